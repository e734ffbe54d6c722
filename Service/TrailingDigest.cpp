#include "TrailingDigest.h"

#include <system_error>

namespace tarnvale::service {

TrailingDigest::TrailingDigest(const char* data, const Md5BlockState* second, RangeSink after_hash)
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
        // Whole steps only while bytes arrive; the rest when asked to end (two states go by
        // whole blocks, stop() takes the last part of one).
        size_t end = ending_ ? filled_ : filled_ - (filled_ - done) % STEP;
        if (two_) end -= (end - done) % 64;
        if (end > done) {
            lock.unlock();
            hash(done, end);
            if (after_hash_) after_hash_(data_ + done, done, end - done);
            done = end;
            lock.lock();
        }
        if (ending_ && filled_ - done < (two_ ? 64 : 1)) break;
    }
    hashed_ = done;
}

Md5Stream& TrailingDigest::stop(size_t filled) {
    if (!stopped_) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            filled_ = filled;
            ending_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
        if (two_) {
            const size_t blocks_end = filled - (filled - hashed_) % 64;
            if (hashed_ < blocks_end) hash(hashed_, blocks_end);
            hashed_ = blocks_end;
            second_done_ = hashed_ == filled;
            md5_.setBlockState(first_);
        }
        if (hashed_ < filled) md5_.update(data_ + hashed_, filled - hashed_);
        hashed_ = filled;
        stopped_ = true;
    }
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
    Md5Lanes::feedBoth(first_, second_, reinterpret_cast<const unsigned char*>(data_) + from,
                       (to - from) / 64);
}

}  // namespace tarnvale::service
