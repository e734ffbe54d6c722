#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnvale::service {

class Md5Stream;

// Reading and writing ranges of the files that uploads build in place (one per upload file,
// each chunk at chunk id x max_chunk_size).
class PartFile {
public:
    // Writes `size` bytes at `offset` (creating the file) and flushes them to disk. Bypasses the
    // page cache when address, offset and size are aligned to 4096 bytes and the file system
    // allows it; writes through the cache otherwise.
    static bool writeAt(const std::string& path, int64_t offset, const char* data, size_t size);
    // Copies the whole file at `source` to `offset` of the file at `path` (creating it) and
    // flushes it to disk; `copied` gets the number of bytes.
    static bool copyInto(const std::string& path, int64_t offset, const std::string& source,
                         int64_t& copied);
    // Feeds `md5` with `length` bytes of `fd` from `offset`; false on a read error or when the
    // file ends early.
    static bool digestRange(int fd, int64_t offset, int64_t length, Md5Stream& md5,
                            std::vector<char>& buffer);
};

}  // namespace tarnvale::service
