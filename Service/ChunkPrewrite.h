#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ClaimSet.h"

namespace tarnvale::service {

// A chunk's bytes written into its file's part file while they still arrive, before anything
// about the request is checked. Which chunk a request carries is certain only once it is all
// in, so the place is a guess; it is only ever a chunk that is declared, not stored and claimed
// by this request for as long as it lives, so nothing written there counts until the request
// that wrote it stores the chunk. A guess that turns out wrong leaves bytes in a slot that is
// still missing; they are written over when the chunk comes.
//
// Pieces go straight to the disk (they are aligned); the request that stores the chunk writes
// whatever is left and flushes.
class ChunkPrewrite {
public:
    // `fd` is open for direct writes into the part file; the prewrite closes it. Nothing is
    // written past the chunk's declared `size`, so the file never grows past its own end.
    ChunkPrewrite(std::unique_ptr<ClaimSet::Claim> claim, std::string upload_id, int64_t file_id,
                  int64_t chunk_id, int fd, int64_t offset, size_t size);
    ~ChunkPrewrite();
    ChunkPrewrite(const ChunkPrewrite&) = delete;
    ChunkPrewrite& operator=(const ChunkPrewrite&) = delete;

    // Writes bytes [from, from + size) of the chunk, which start at `data`; only pieces that
    // continue what is written and are whole 4096-byte blocks at an aligned address. After a
    // failed write nothing more is written.
    void write(const char* data, size_t from, size_t size);
    // Bytes [0, written()) of the chunk are in the part file (not flushed yet).
    size_t written() const { return written_.load(); }

    bool isFor(const std::string& upload_id, int64_t file_id, int64_t chunk_id) const;
    // Lets the claim go (the chunk turned out to be another one).
    void release();

private:
    std::unique_ptr<ClaimSet::Claim> claim_;
    const std::string upload_id_;
    const int64_t file_id_;
    const int64_t chunk_id_;
    int fd_;
    const int64_t offset_;
    const size_t size_;
    std::atomic<size_t> written_{0};
    std::atomic<bool> failed_{false};
};

}  // namespace tarnvale::service
