#include "ChunkMemory.h"

#include <cstdlib>

#include "ChunkBuffer.h"

namespace tarnvale::service {

std::shared_ptr<ChunkMemory> ChunkMemory::create(uint64_t budget) {
    return std::shared_ptr<ChunkMemory>(new ChunkMemory(budget));
}

std::unique_ptr<ChunkBuffer> ChunkMemory::allocate(size_t capacity) {
    if (capacity == 0) return nullptr;
    const uint64_t rounded = (static_cast<uint64_t>(capacity) + ChunkBuffer::ALIGNMENT - 1) /
                             ChunkBuffer::ALIGNMENT * ChunkBuffer::ALIGNMENT;
    uint64_t used = used_.load();
    do {
        if (rounded > budget_ || used > budget_ - rounded) return nullptr;
    } while (!used_.compare_exchange_weak(used, used + rounded));
    void* data = nullptr;
    if (::posix_memalign(&data, ChunkBuffer::ALIGNMENT, static_cast<size_t>(rounded)) != 0) {
        release(rounded);
        return nullptr;
    }
    return std::unique_ptr<ChunkBuffer>(new ChunkBuffer(
        shared_from_this(), static_cast<char*>(data), static_cast<size_t>(rounded)));
}

void ChunkMemory::release(uint64_t bytes) {
    used_.fetch_sub(bytes);
}

}  // namespace tarnvale::service
