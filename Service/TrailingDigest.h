#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include "Crypto.h"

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
class TrailingDigest {
public:
    explicit TrailingDigest(const char* data);
    ~TrailingDigest();
    TrailingDigest(const TrailingDigest&) = delete;
    TrailingDigest& operator=(const TrailingDigest&) = delete;

    // Bytes [0, filled) are final.
    void advance(size_t filled);
    // Hashes up to `filled` and stops the thread; later bytes go to stream() directly.
    Md5Stream& stop(size_t filled);
    // The digest of [0, filled) plus whatever went to stream() after stop().
    std::string finishHex(size_t filled);

private:
    // Bytes the thread takes in one go: large enough that waking it is rare.
    static constexpr size_t STEP = 1 << 20;

    void run();

    const char* data_;
    Md5Stream md5_;
    std::mutex mutex_;
    std::condition_variable wake_;
    size_t filled_ = 0;      // guarded by mutex_
    size_t hashed_ = 0;      // written by the thread while it runs, read after join
    bool ending_ = false;    // hash the rest, then end
    bool quitting_ = false;  // end now
    bool stopped_ = false;
    std::thread thread_;
};

}  // namespace tarnvale::service
