#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tarnvale::service {

class ChunkBuffer;

// The memory that chunk uploads may be received into, shared by all requests. A request asks
// for a buffer as large as its body may grow; when the budget cannot cover it, the request
// receives into a temporary file instead. Buffers give their share back when they go, wherever
// that happens (a request, the digest follower), so each holds on to its budget.
//
// A few blocks given back are kept for the next requests, so that a steady stream of chunks
// does not map, fault in and unmap fresh pages for every chunk.
class ChunkMemory : public std::enable_shared_from_this<ChunkMemory> {
public:
    static constexpr uint64_t DEFAULT_BUDGET = 256ull << 20;
    // Blocks kept for reuse, at most this many bytes in all (and never more than the budget).
    static constexpr uint64_t MAX_SPARE_BYTES = 48ull << 20;

    static std::shared_ptr<ChunkMemory> create(uint64_t budget);

    // A buffer of at least `capacity` bytes, or null when the budget has no room for it (or
    // the capacity is 0, or the allocation fails).
    std::unique_ptr<ChunkBuffer> allocate(size_t capacity);

    uint64_t budget() const { return budget_; }
    uint64_t inUse() const { return used_.load(); }
    // Bytes held in blocks kept for reuse.
    uint64_t spare() const;

    ~ChunkMemory();
    ChunkMemory(const ChunkMemory&) = delete;
    ChunkMemory& operator=(const ChunkMemory&) = delete;

private:
    friend class ChunkBuffer;
    explicit ChunkMemory(uint64_t budget) : budget_(budget) {}
    struct Block {
        char* data;
        size_t size;
    };
    // Takes back a buffer's block and its share of the budget.
    void release(char* data, size_t size);

    const uint64_t budget_;
    std::atomic<uint64_t> used_{0};
    mutable std::mutex spare_mutex_;
    std::vector<Block> spare_;  // guarded by spare_mutex_
    uint64_t spare_bytes_ = 0;  // guarded by spare_mutex_
};

}  // namespace tarnvale::service
