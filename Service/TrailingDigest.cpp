#include "TrailingDigest.h"

#include <system_error>

namespace tarnvale::service {

TrailingDigest::TrailingDigest(const char* data) : data_(data) {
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
        // Whole steps only while bytes arrive; the rest when asked to end.
        const size_t end = ending_ ? filled_ : filled_ - (filled_ - done) % STEP;
        if (end > done) {
            lock.unlock();
            md5_.update(data_ + done, end - done);
            done = end;
            lock.lock();
        }
        if (ending_ && done >= filled_) break;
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
        if (hashed_ < filled) md5_.update(data_ + hashed_, filled - hashed_);
        hashed_ = filled;
        stopped_ = true;
    }
    return md5_;
}

std::string TrailingDigest::finishHex(size_t filled) {
    return stop(filled).finishHex();
}

}  // namespace tarnvale::service
