#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ClaimSet.h"

namespace tarnvale::service {

// A chunk's bytes written into its file's part file while they still arrive, before anything
// about the request is checked. Which chunk a request carries is certain only once it is all
// in, so the place is a guess; it is only ever a chunk that is declared, not stored and claimed
// for this request, so nothing written there counts until the request that wrote it stores the
// chunk. A guess that turns out wrong leaves bytes in a slot that is still missing; they are
// written over when the chunk comes.
//
// The claim gives way to any other request that comes to store the same chunk: writing ahead
// stops for good before that request goes on, so a slow request never holds up another.
//
// Pieces go straight to the disk (they are aligned); the request that stores the chunk writes
// whatever is left and flushes.
class ChunkPrewrite {
public:
    // Claims the chunk's slot, if nobody holds it now; null otherwise.
    static std::shared_ptr<ChunkPrewrite> claim(ClaimSet& claims, const std::string& upload_id,
                                                int64_t file_id, int64_t chunk_id);
    ~ChunkPrewrite();
    ChunkPrewrite(const ChunkPrewrite&) = delete;
    ChunkPrewrite& operator=(const ChunkPrewrite&) = delete;

    // Opens the part file at `path` (which must exist) for direct writes of the chunk's bytes
    // at `offset`, never more than its declared `size`, so the file never grows past its end.
    bool open(const std::string& path, int64_t offset, size_t size);
    // Writes bytes [from, from + size) of the chunk, which start at `data`: only pieces that
    // continue what is written and are whole 4096-byte blocks at an aligned address. After a
    // failed write, or once the claim gave way, nothing more is written.
    void write(const char* data, size_t from, size_t size);
    // Bytes [0, written()) of the chunk are in the part file (not flushed yet).
    size_t written() const { return written_.load(); }

    // Whether these are the chunk's bytes and the claim still holds; if so, it is kept from
    // now on (the request goes on to store the chunk).
    bool keepFor(const std::string& upload_id, int64_t file_id, int64_t chunk_id);
    // Stops writing and lets the claim go (the chunk turned out to be another one).
    void release();

private:
    // Shared with the claim's yield, which may come after the prewrite is gone.
    struct Gate {
        std::mutex mutex;
        bool closed = false;  // guarded by mutex
    };

    ChunkPrewrite(std::string upload_id, int64_t file_id, int64_t chunk_id);

    std::shared_ptr<Gate> gate_;
    std::unique_ptr<ClaimSet::Claim> claim_;
    const std::string upload_id_;
    const int64_t file_id_;
    const int64_t chunk_id_;
    int fd_ = -1;
    int64_t offset_ = 0;
    size_t size_ = 0;
    std::atomic<size_t> written_{0};
    bool failed_ = false;  // guarded by gate_->mutex
};

}  // namespace tarnvale::service
