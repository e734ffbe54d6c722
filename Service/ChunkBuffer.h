#pragma once

#include <cstddef>
#include <memory>

namespace tarnvale::service {

class ChunkMemory;

// The bytes of one received chunk, in memory aligned for direct disk writes. Made by
// ChunkMemory; gives its share of the budget back when it goes.
class ChunkBuffer {
public:
    static constexpr size_t ALIGNMENT = 4096;

    ~ChunkBuffer();
    ChunkBuffer(const ChunkBuffer&) = delete;
    ChunkBuffer& operator=(const ChunkBuffer&) = delete;

    const char* data() const { return data_; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    // False (and nothing appended) when the bytes do not fit.
    bool append(const char* bytes, size_t count);

private:
    friend class ChunkMemory;
    ChunkBuffer(std::shared_ptr<ChunkMemory> owner, char* data, size_t capacity);

    std::shared_ptr<ChunkMemory> owner_;
    char* data_;
    size_t capacity_;
    size_t size_ = 0;
};

}  // namespace tarnvale::service
