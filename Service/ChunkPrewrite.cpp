#include "ChunkPrewrite.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tarnvale::service {

namespace {
constexpr size_t BLOCK = 4096;
}

ChunkPrewrite::ChunkPrewrite(std::unique_ptr<ClaimSet::Claim> claim, std::string upload_id,
                             int64_t file_id, int64_t chunk_id, int fd, int64_t offset, size_t size)
    : claim_(std::move(claim)),
      upload_id_(std::move(upload_id)),
      file_id_(file_id),
      chunk_id_(chunk_id),
      fd_(fd),
      offset_(offset),
      size_(size) {}

ChunkPrewrite::~ChunkPrewrite() {
    if (fd_ >= 0) ::close(fd_);
}

void ChunkPrewrite::write(const char* data, size_t from, size_t size) {
    if (failed_.load() || !claim_ || from != written_.load() || from >= size_) return;
    size = std::min(size, size_ - from);
    size -= size % BLOCK;
    if (size == 0 || reinterpret_cast<uintptr_t>(data) % BLOCK != 0) return;
    size_t done = 0;
    while (done < size) {
        const ssize_t n =
            ::pwrite(fd_, data + done, size - done, offset_ + static_cast<int64_t>(from + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || static_cast<size_t>(n) % BLOCK != 0) {
            failed_.store(true);
            break;
        }
        done += static_cast<size_t>(n);
    }
    written_.store(from + done);
}

bool ChunkPrewrite::isFor(const std::string& upload_id, int64_t file_id, int64_t chunk_id) const {
    return claim_ && upload_id == upload_id_ && file_id == file_id_ && chunk_id == chunk_id_;
}

void ChunkPrewrite::release() {
    claim_.reset();
}

}  // namespace tarnvale::service
