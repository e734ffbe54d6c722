#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "DigestLead.h"

namespace tarnvale::service {

// A file part of a multipart request, received as it arrived: into a temporary file, or, for
// a chunk of an upload received within the memory budget, into a memory buffer the request
// hands over separately (then temp_path is empty).
struct ReceivedFile {
    std::string field;      // the part's name
    std::string filename;   // the part's filename attribute, as the client sent it
    std::string temp_path;  // the file the bytes are in, if any; removed unless adopted
    int64_t size = 0;
    std::string md5;  // lower-case hex of the contents
    // The file's running digest carried through the chunk's bytes on arrival, if it was led.
    std::shared_ptr<const DigestLead> followed;
    // Where the bytes were written on arrival, if they were (a chunk received into memory).
    std::shared_ptr<ChunkPrewrite> prewrite;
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
