#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tarnvale::service {

// The bytes of a file part kept in memory (a chunk, whose slot is known only once the request's
// fields have arrived). Page-aligned, so that a whole chunk can go to the disk without passing
// through the page cache; not zero-filled: only the first `size` bytes are the part's.
struct ReceivedBytes {
    explicit ReceivedBytes(size_t capacity);
    ~ReceivedBytes();
    ReceivedBytes(const ReceivedBytes&) = delete;
    ReceivedBytes& operator=(const ReceivedBytes&) = delete;

    static constexpr size_t ALIGNMENT = 4096;
    char* data = nullptr;  // null when the memory could not be had
    size_t size = 0;
    size_t capacity = 0;

private:
    size_t allocated_ = 0;
};

// A file part of a multipart request, received as it arrived: into a temporary file, or, for a
// chunk, into memory.
struct ReceivedFile {
    std::string field;      // the part's name
    std::string filename;   // the part's filename attribute, as the client sent it
    std::string temp_path;  // the file the bytes are in; removed unless adopted (empty: memory)
    int64_t size = 0;
    std::string md5;  // lower-case hex of the contents; empty for bytes kept in memory
    std::shared_ptr<const ReceivedBytes> memory;  // the bytes, when kept in memory
};

// A stored file ready to be placed into a folder or a mail.
struct StoredFile {
    std::string name;  // display name (never used as a path)
    std::string description;
    std::string blob_id;
    int64_t size = 0;
    std::string md5;
};

}  // namespace tarnvale::service
