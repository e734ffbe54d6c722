#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "Crypto.h"
#include "Md5Lanes.h"

namespace tarnvale::service {

// The MD5 of bytes that arrive into a buffer that never moves, computed on a thread of its own
// that trails the arrival, so the receiving thread only copies. The receiver reports how far
// the buffer is filled; finishHex() waits for the rest and returns the digest.
//
//     TrailingDigest digest(buffer.data());
//     ... append to the buffer ...; digest.advance(buffer.size());
//     std::string md5 = digest.finishHex(buffer.size());
//
// If no thread can be had, everything is hashed in finishHex().
//
// Given a second state (another digest the same bytes continue, e.g. the file's running
// digest), both go through the bytes in one pass. secondState() is the second digest after all
// the bytes, when they came to whole 64-byte blocks and none went to stream() after stop().
//
// `after_hash`, if given, sees the bytes in order, range by range [from, from + size), on a
// thread other than the receiver's: each range the trailing thread hashes and, with two states,
// the whole blocks left at stop(), while the two digests take them. It never sees what stop()
// hashes without a thread, nor, with two states, a last part of a block.
class TrailingDigest {
public:
    using RangeSink = std::function<void(const char* data, size_t from, size_t size)>;

    explicit TrailingDigest(const char* data, const md5::Md5BlockState* second = nullptr,
                            RangeSink after_hash = {});
    ~TrailingDigest();
    TrailingDigest(const TrailingDigest&) = delete;
    TrailingDigest& operator=(const TrailingDigest&) = delete;

    // Bytes [0, filled) are final.
    void advance(size_t filled);
    // Hashes up to `filled` and stops the thread; later bytes go to stream() directly.
    Md5Stream& stop(size_t filled);
    // The digest of [0, filled) plus whatever went to stream() after stop().
    std::string finishHex(size_t filled);
    // After finishHex(): the second state continued through [0, filled), if it could be.
    const md5::Md5BlockState* secondState() const { return second_done_ ? &second_ : nullptr; }

private:
    // Bytes the thread takes in one go: large enough that waking it is rare.
    static constexpr size_t STEP = 256 << 10;

    void run();
    // Hashes [from, to) into the digest (both states when there are two).
    void hash(size_t from, size_t to);

    const char* data_;
    const RangeSink after_hash_;
    Md5Stream md5_;
    // With a second state, both run as block states until stop() moves the first into md5_.
    const bool two_;
    md5::Md5BlockState first_;
    md5::Md5BlockState second_;
    bool second_done_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    size_t filled_ = 0;    // guarded by mutex_
    size_t hashed_ = 0;    // written by the thread while it runs, read after join
    bool ending_ = false;  // hash the rest, then end
    std::condition_variable split_;
    bool split_ready_ = false;  // the thread handed the second state over at split_at_
    size_t split_at_ = 0;
    bool thread_done_ = false;
    bool quitting_ = false;  // end now
    bool stopped_ = false;
    std::thread thread_;
};

}  // namespace tarnvale::service
