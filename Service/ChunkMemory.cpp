/*
 * Hands out aligned blocks for chunk buffers within a byte budget. allocate reserves the rounded
 * size from used_ with a lock-free loop before it takes memory, reusing a kept block of equal size
 * or allocating a fresh one. release, called by a ChunkBuffer's destructor, keeps the block for
 * reuse or frees it, and always returns its share of the budget.
 */
#include "ChunkMemory.h"

#include <algorithm>
#include <cstdlib>

#include "ChunkBuffer.h"

namespace tarnvale::service {

std::shared_ptr<ChunkMemory> ChunkMemory::create(uint64_t budget) {
    return std::shared_ptr<ChunkMemory>(new ChunkMemory(budget));
}

std::unique_ptr<ChunkBuffer> ChunkMemory::allocate(size_t capacity) {
    if (capacity == 0) return nullptr;
    // Rounds up to whole 4096-byte units, e.g. 5000 becomes 8192 and 4096 stays 4096.
    const uint64_t rounded = (static_cast<uint64_t>(capacity) + ChunkBuffer::ALIGNMENT - 1) /
                             ChunkBuffer::ALIGNMENT * ChunkBuffer::ALIGNMENT;
    uint64_t used = used_.load();
    do {
        // Written as used > budget_ - rounded so the sum cannot overflow. A failed
        // compare_exchange reloads used and checks the budget again.
        if (rounded > budget_ || used > budget_ - rounded) return nullptr;
    } while (!used_.compare_exchange_weak(used, used + rounded));
    {
        // A kept block of the same size is reused as it is.
        std::lock_guard<std::mutex> lock(spare_mutex_);
        // Only an exact size match is reused; a larger kept block is not split.
        for (auto it = spare_.begin(); it != spare_.end(); ++it) {
            if (it->size != rounded) continue;
            char* data = it->data;
            spare_bytes_ -= it->size;
            spare_.erase(it);
            return std::unique_ptr<ChunkBuffer>(
                new ChunkBuffer(shared_from_this(), data, static_cast<size_t>(rounded)));
        }
    }
    void* data = nullptr;
    if (::posix_memalign(&data, ChunkBuffer::ALIGNMENT, static_cast<size_t>(rounded)) != 0) {
        // The reservation made above is returned when the allocation fails.
        used_.fetch_sub(rounded);
        return nullptr;
    }
    return std::unique_ptr<ChunkBuffer>(new ChunkBuffer(
        shared_from_this(), static_cast<char*>(data), static_cast<size_t>(rounded)));
}

void ChunkMemory::release(char* data, size_t size) {
    // The spare limit is the smaller of MAX_SPARE_BYTES and the budget.
    const uint64_t limit = std::min<uint64_t>(MAX_SPARE_BYTES, budget_);
    {
        std::lock_guard<std::mutex> lock(spare_mutex_);
        // Room is made by letting the oldest kept blocks go: sizes change with the uploads.
        while (!spare_.empty() && spare_bytes_ + size > limit) {
            std::free(spare_.front().data);
            spare_bytes_ -= spare_.front().size;
            spare_.erase(spare_.begin());
        }
        // A block larger than the limit is not kept even after every spare is freed; it is freed
        // below.
        if (spare_bytes_ + size <= limit) {
            spare_.push_back({data, size});
            spare_bytes_ += size;
            data = nullptr;
        }
    }
    // data is null when the block was kept, and freeing null does nothing.
    std::free(data);
    used_.fetch_sub(size);
}

uint64_t ChunkMemory::spare() const {
    std::lock_guard<std::mutex> lock(spare_mutex_);
    return spare_bytes_;
}

ChunkMemory::~ChunkMemory() {
    for (const Block& block : spare_) std::free(block.data);
}

}  // namespace tarnvale::service
