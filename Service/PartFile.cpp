/*
 * Performs positioned file I/O for uploads through POSIX descriptors. writeAt and copyInto open
 * the target themselves, creating it with mode 0600 but never truncating it. They write with
 * pwrite at the given offset, so other ranges of the file stay as they are, and call fdatasync
 * before reporting success. FdCloser closes each descriptor on every return path. digestRange
 * instead reads, with pread, from a descriptor the caller owns, into a buffer the caller reuses
 * across calls.
 */
#include "PartFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Crypto.h"

namespace tarnvale::service {

namespace {
// O_DIRECT needs the buffer address, file offset and length aligned; writeAt requires all three to
// be multiples of this.
constexpr size_t DIRECT_ALIGNMENT = 4096;
// Small enough to stay in the processor cache between read and digest.
constexpr size_t BUFFER_BYTES = 256 << 10;

// Closes a descriptor at the end of a scope.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

bool aligned(uint64_t value) {
    return value % DIRECT_ALIGNMENT == 0;
}

// Writes everything at `offset`; errno tells why not.
bool pwriteAll(int fd, const char* data, size_t size, int64_t offset) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

int openForWriting(const std::string& path, bool direct) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (direct ? O_DIRECT : 0), 0600);
}
}  // namespace

bool PartFile::writeAt(const std::string& path, int64_t offset, const char* data, size_t size) {
    // A zero size never takes the direct path; the cached path still opens, and so creates, the
    // file.
    bool direct = size > 0 && aligned(reinterpret_cast<uintptr_t>(data)) &&
                  aligned(static_cast<uint64_t>(offset)) && aligned(size);
    if (direct) {
        const int fd = openForWriting(path, true);
        if (fd >= 0) {
            FdCloser closer{fd};
            if (pwriteAll(fd, data, size, offset)) {
                // A failed flush after a direct write is not retried through the cache.
                if (::fdatasync(fd) != 0) return false;
                return true;
            }
            // Some file systems take the flag but refuse the write; a short direct write
            // (a full disk) fails the same way through the cache below.
        } else if (errno != EINVAL) {
            // Only EINVAL, as when the file system lacks O_DIRECT support, falls back to the
            // cache; other open errors are final.
            return false;
        }
    }
    const int fd = openForWriting(path, false);
    if (fd < 0) return false;
    FdCloser closer{fd};
    return pwriteAll(fd, data, size, offset) && ::fdatasync(fd) == 0;
}

bool PartFile::copyInto(const std::string& path, int64_t offset, const std::string& source,
                        int64_t& copied) {
    // `copied` is reset first, so after a failure it holds the bytes already written.
    copied = 0;
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    FdCloser in_closer{in};
    const int out = openForWriting(path, false);
    if (out < 0) return false;
    FdCloser out_closer{out};
    ::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::vector<char> buffer(BUFFER_BYTES);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        // Each block goes to offset + copied; an empty source still creates the target and returns
        // true with `copied` at 0.
        if (!pwriteAll(out, buffer.data(), static_cast<size_t>(n), offset + copied)) return false;
        copied += n;
    }
    return ::fdatasync(out) == 0;
}

bool PartFile::digestRange(int fd, int64_t offset, int64_t length, Md5Stream& md5,
                           std::vector<char>& buffer) {
    // The buffer only grows, so a caller reusing it across ranges allocates once.
    if (buffer.size() < BUFFER_BYTES) buffer.resize(BUFFER_BYTES);
    ::posix_fadvise(fd, offset, length, POSIX_FADV_SEQUENTIAL);
    while (length > 0) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(length, buffer.size()));
        const ssize_t n = ::pread(fd, buffer.data(), want, offset);
        if (n < 0 && errno == EINTR) continue;
        // A zero read means the file ended before `length` bytes. pread leaves the descriptor's
        // file offset unchanged; for example, 600 KiB is read as 256, 256 and 88 KiB when every
        // read is full.
        if (n <= 0) return false;
        md5.update(buffer.data(), static_cast<size_t>(n));
        offset += n;
        length -= n;
    }
    return true;
}

}  // namespace tarnvale::service
