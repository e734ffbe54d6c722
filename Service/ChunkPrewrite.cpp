/*
 * Writes the leading whole blocks of a chunk straight to their place in the target file with
 * O_DIRECT while the chunk is still arriving. A prewrite exists only while it holds a claim from a
 * ClaimSet on its upload, file and chunk. When the claim is taken away, its callback closes the
 * shared gate under the same mutex that write holds, so no write starts or continues past that
 * point. keepFor lets the receiver confirm that the bytes written match the chunk it stores.
 */
#include "ChunkPrewrite.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tarnvale::service {

namespace {
// O_DIRECT needs the offsets, lengths and buffer addresses to be multiples of this.
constexpr size_t BLOCK = 4096;
}

std::shared_ptr<ChunkPrewrite> ChunkPrewrite::claim(ClaimSet& claims, const std::string& upload_id,
                                                    int64_t file_id, int64_t chunk_id) {
    std::shared_ptr<ChunkPrewrite> prewrite(new ChunkPrewrite(upload_id, file_id, chunk_id));
    // The callback captures the gate by shared pointer, so it still works after this prewrite is
    // destroyed.
    prewrite->claim_ = claims.tryClaim({upload_id, file_id, chunk_id}, [gate = prewrite->gate_]() {
        std::lock_guard<std::mutex> lock(gate->mutex);  // waits for a write under way
        gate->closed = true;
    });
    if (!prewrite->claim_) return nullptr;
    return prewrite;
}

ChunkPrewrite::ChunkPrewrite(std::string upload_id, int64_t file_id, int64_t chunk_id)
    : gate_(std::make_shared<Gate>()),
      upload_id_(std::move(upload_id)),
      file_id_(file_id),
      chunk_id_(chunk_id) {}

ChunkPrewrite::~ChunkPrewrite() {
    release();
    if (fd_ >= 0) ::close(fd_);
}

bool ChunkPrewrite::open(const std::string& path, int64_t offset, size_t size) {
    // Refused when already open or when the offset is negative or not block-aligned; e.g. 8192 is
    // accepted and 8000 is not.
    if (fd_ >= 0 || offset < 0 || offset % static_cast<int64_t>(BLOCK) != 0) return false;
    fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_DIRECT);
    offset_ = offset;
    size_ = size;
    return fd_ >= 0;
}

void ChunkPrewrite::write(const char* data, size_t from, size_t size) {
    std::lock_guard<std::mutex> lock(gate_->mutex);
    // Writes must continue exactly where the last one ended; a gap or a repeat is ignored.
    if (gate_->closed || failed_ || fd_ < 0 || from != written_.load() || from >= size_) return;
    size = std::min(size, size_ - from);
    // Only whole blocks are written; a 10000-byte piece writes 8192 bytes and the tail waits for a
    // later call.
    size -= size % BLOCK;
    if (size == 0 || reinterpret_cast<uintptr_t>(data) % BLOCK != 0) return;
    size_t done = 0;
    while (done < size) {
        const ssize_t n =
            ::pwrite(fd_, data + done, size - done, offset_ + static_cast<int64_t>(from + done));
        if (n < 0 && errno == EINTR) continue;
        // A short write that is not a whole number of blocks marks the prewrite failed, and it
        // stops writing.
        if (n <= 0 || static_cast<size_t>(n) % BLOCK != 0) {
            failed_ = true;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // Records how far the write got, even after a failure, so that later calls must start there.
    written_.store(from + done);
}

bool ChunkPrewrite::keepFor(const std::string& upload_id, int64_t file_id, int64_t chunk_id) {
    // True only for the same upload, file and chunk and only while the claim agrees to be kept.
    return claim_ && upload_id == upload_id_ && file_id == file_id_ && chunk_id == chunk_id_ &&
           claim_->keep();
}

void ChunkPrewrite::release() {
    {
        std::lock_guard<std::mutex> lock(gate_->mutex);
        // The gate is closed before the claim is dropped, so no write can slip in between.
        gate_->closed = true;
    }
    claim_.reset();
}

}  // namespace tarnvale::service
