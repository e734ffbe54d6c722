#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnvale::md5 {

// The running state of an MD5 digest after a whole number of 64-byte blocks.
struct Md5BlockState {
    uint32_t h[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};  // A, B, C, D
    uint64_t bytes = 0;  // bytes fed so far, a multiple of 64
};

// Two MD5 digests over the same bytes in one pass. MD5 is a chain of dependent steps, so one
// digest leaves most of a core idle; the two states go through their steps side by side in
// vector registers and cost about as much as one. Used where a chunk's own digest and its
// file's running digest both cover the chunk's bytes.
//
//     Md5BlockState chunk;                     // starts from the initial state
//     Md5BlockState file = ...;                // the file's digest up to this chunk
//     Md5Lanes::feedBoth(chunk, file, data, size / 64);
//     std::string chunk_md5 = Md5Lanes::finishHex(chunk, data + size / 64 * 64, size % 64);
//
// The vector kernel is picked once from what the processor offers; every kernel gives the same
// digests.
class Md5Lanes {
public:
    enum class Kernel { Scalar, Sse2, Avx512 };

    // Feeds `blocks` 64-byte blocks at `data` to both states.
    static void feedBoth(Md5BlockState& first, Md5BlockState& second, const unsigned char* data,
                         size_t blocks);
    // Feeds `blocks` 64-byte blocks at `data` to one state.
    static void feed(Md5BlockState& state, const unsigned char* data, size_t blocks);
    // The digest (32 lower-case hexadecimal digits) of the state's bytes followed by `size`
    // more bytes at `tail` (any length). The state itself is not changed.
    static std::string finishHex(const Md5BlockState& state, const unsigned char* tail,
                                 size_t size);

    // The kernel feedBoth() uses.
    static Kernel kernel();
    static const char* kernelName(Kernel kernel);
    // Whether this processor can run `kernel`.
    static bool supports(Kernel kernel);
    // Makes feedBoth() use `kernel` (for tests and benchmarks); false, and nothing changed,
    // when the processor cannot run it.
    static bool useKernel(Kernel kernel);
};

}  // namespace tarnvale::md5
