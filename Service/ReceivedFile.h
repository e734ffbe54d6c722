#pragma once

#include <cstdint>
#include <string>

namespace tarnvale::service {

// A file part of a multipart request, received as it arrived into a temporary file.
struct ReceivedFile {
    std::string field;      // the part's name
    std::string filename;   // the part's filename attribute, as the client sent it
    std::string temp_path;  // the file the bytes are in; removed unless adopted
    int64_t size = 0;
    std::string md5;  // lower-case hex of the contents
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
