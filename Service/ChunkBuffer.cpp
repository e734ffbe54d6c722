/*
 * Holds one chunk's bytes in a block lent by ChunkMemory, appending within a fixed capacity and
 * handing the block back on destruction.
 */
#include "ChunkBuffer.h"

#include <cstring>

#include "ChunkMemory.h"

namespace tarnvale::service {

ChunkBuffer::ChunkBuffer(std::shared_ptr<ChunkMemory> owner, char* data, size_t capacity)
    : owner_(std::move(owner)), data_(data), capacity_(capacity) {}

ChunkBuffer::~ChunkBuffer() {
    owner_->release(data_, capacity_);
}

bool ChunkBuffer::append(const char* bytes, size_t count) {
    // size_ never exceeds capacity_, so the subtraction cannot wrap around.
    if (count > capacity_ - size_) return false;
    std::memcpy(data_ + size_, bytes, count);
    size_ += count;
    return true;
}

}  // namespace tarnvale::service
