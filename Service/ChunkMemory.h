#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tarnvale::service {

class ChunkBuffer;

// The memory that chunk uploads may be received into, shared by all requests. A request asks
// for a buffer as large as its body may grow; when the budget cannot cover it, the request
// receives into a temporary file instead. Buffers give their share back when they go, wherever
// that happens (a request, the digest follower), so each holds on to its budget.
class ChunkMemory : public std::enable_shared_from_this<ChunkMemory> {
public:
    static constexpr uint64_t DEFAULT_BUDGET = 256ull << 20;

    static std::shared_ptr<ChunkMemory> create(uint64_t budget);

    // A buffer of at least `capacity` bytes, or null when the budget has no room for it (or
    // the capacity is 0, or the allocation fails).
    std::unique_ptr<ChunkBuffer> allocate(size_t capacity);

    uint64_t budget() const { return budget_; }
    uint64_t inUse() const { return used_.load(); }

private:
    friend class ChunkBuffer;
    explicit ChunkMemory(uint64_t budget) : budget_(budget) {}
    void release(uint64_t bytes);

    const uint64_t budget_;
    std::atomic<uint64_t> used_{0};
};

}  // namespace tarnvale::service
