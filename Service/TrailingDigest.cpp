#include "TrailingDigest.h"

#include <algorithm>
#include <system_error>

#include "Md5Lanes.h"

namespace tarnvale::service {

TrailingDigest::TrailingDigest(const char* data, const md5::Md5BlockState* second, RangeSink after_hash)
    : data_(data), after_hash_(std::move(after_hash)), two_(second != nullptr) {
    if (second) second_ = *second;
    try {
        thread_ = std::thread([this]() { run(); });
    } catch (const std::system_error&) {
        // No thread: the bytes are hashed when the digest is asked for.
    }
}

TrailingDigest::~TrailingDigest() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quitting_ = true;  // a digest nobody asked for is not finished
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void TrailingDigest::advance(size_t filled) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wake = filled / STEP != filled_ / STEP;
        filled_ = filled;
    }
    if (wake) wake_.notify_one();
}

void TrailingDigest::run() {
    size_t done = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&]() { return quitting_ || ending_ || filled_ >= done + STEP; });
        if (quitting_) break;
        if (two_ && ending_) {
            // What is left is hashed twice over on two threads: the second state goes to the
            // thread that ends the digest, this one finishes the first. The second state is
            // not touched here from now on.
            split_at_ = done;
            split_ready_ = true;
            split_.notify_all();
            const size_t blocks_end = filled_ - filled_ % 64;
            lock.unlock();
            md5_.setBlockState(first_);
            if (blocks_end > done) md5_.update(data_ + done, blocks_end - done);
            done = blocks_end;
            lock.lock();
            break;
        }
        // Whole steps only while bytes arrive; the rest when asked to end. With two states,
        // one step per turn, so that an end asked for meanwhile is seen soon.
        size_t end = ending_ ? filled_ : filled_ - (filled_ - done) % STEP;
        if (two_) end = std::min(end, done + STEP);
        if (end > done) {
            lock.unlock();
            hash(done, end);
            if (after_hash_) after_hash_(data_ + done, done, end - done);
            done = end;
            lock.lock();
        }
        // (With two states, the turn above ends the digest.)
        if (!two_ && ending_ && done >= filled_) break;
    }
    hashed_ = done;
    thread_done_ = true;
    split_.notify_all();
}

Md5Stream& TrailingDigest::stop(size_t filled) {
    if (stopped_) return md5_;
    stopped_ = true;
    if (!two_) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            filled_ = filled;
            ending_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
    } else {
        const size_t blocks_end = filled - filled % 64;
        size_t from = 0;  // where the second state stands
        if (thread_.joinable()) {
            std::unique_lock<std::mutex> lock(mutex_);
            filled_ = filled;
            ending_ = true;
            wake_.notify_one();
            split_.wait(lock, [&]() { return split_ready_ || thread_done_; });
            from = split_ready_ ? split_at_ : blocks_end;
        }
        // The bytes not yet written ahead go out while both states take the rest.
        std::thread writer;
        if (after_hash_ && from < blocks_end) {
            try {
                writer = std::thread([this, from, blocks_end]() {
                    after_hash_(data_ + from, from, blocks_end - from);
                });
            } catch (const std::system_error&) {
                // written when the chunk is stored
            }
        }
        if (from < blocks_end) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(data_);
            if (thread_.joinable()) {
                Md5Stream second;
                second.setBlockState(second_);
                second.update(data_ + from, blocks_end - from);
                second.blockState(second_);
            } else {
                md5::Md5Lanes::feedBoth(first_, second_, bytes + from, (blocks_end - from) / 64);
            }
        }
        if (thread_.joinable()) {
            thread_.join();
        } else {
            md5_.setBlockState(first_);
            hashed_ = blocks_end;
        }
        if (writer.joinable()) writer.join();
        second_done_ = hashed_ == filled;
    }
    if (hashed_ < filled) md5_.update(data_ + hashed_, filled - hashed_);
    hashed_ = filled;
    return md5_;
}

std::string TrailingDigest::finishHex(size_t filled) {
    // After an earlier stop() more bytes may have gone to the stream alone.
    if (stopped_) second_done_ = false;
    return stop(filled).finishHex();
}

void TrailingDigest::hash(size_t from, size_t to) {
    if (!two_) {
        md5_.update(data_ + from, to - from);
        return;
    }
    md5::Md5Lanes::feedBoth(first_, second_, reinterpret_cast<const unsigned char*>(data_) + from,
                       (to - from) / 64);
}

}  // namespace tarnvale::service
