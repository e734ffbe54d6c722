#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Md5Lanes.h"

namespace tarnvale::service {

class ChunkPrewrite;

// A file's running digest handed to a chunk while the chunk arrives, so that the chunk's bytes
// go through the chunk's own digest and the file's in one pass. Which chunk a request carries
// is only certain once the whole request is in; the follower adopts `after` only if the stored
// chunk turns out to be this one and its digest still stands at `before`.
struct DigestLead {
    std::string upload_id;  // empty: any upload (a file's first chunk starts from scratch)
    int64_t file_id = 0;
    int64_t chunk_id = 0;
    md5::Md5BlockState before;
    md5::Md5BlockState after;  // once the chunk's bytes went through
};

// What the service has ready for a chunk on its way in: a running digest to carry through its
// bytes, and a place to write them to as they come.
struct ChunkLead {
    std::optional<DigestLead> digest;
    std::shared_ptr<ChunkPrewrite> prewrite;
};

}  // namespace tarnvale::service
