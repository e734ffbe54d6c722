#include "Md5Lanes.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tarnvale::md5 {

namespace {

constexpr uint32_t kK[64] = {
    0xd76aa478u, 0xe8c7b756u, 0x242070dbu, 0xc1bdceeeu, 0xf57c0fafu, 0x4787c62au, 0xa8304613u,
    0xfd469501u, 0x698098d8u, 0x8b44f7afu, 0xffff5bb1u, 0x895cd7beu, 0x6b901122u, 0xfd987193u,
    0xa679438eu, 0x49b40821u, 0xf61e2562u, 0xc040b340u, 0x265e5a51u, 0xe9b6c7aau, 0xd62f105du,
    0x02441453u, 0xd8a1e681u, 0xe7d3fbc8u, 0x21e1cde6u, 0xc33707d6u, 0xf4d50d87u, 0x455a14edu,
    0xa9e3e905u, 0xfcefa3f8u, 0x676f02d9u, 0x8d2a4c8au, 0xfffa3942u, 0x8771f681u, 0x6d9d6122u,
    0xfde5380cu, 0xa4beea44u, 0x4bdecfa9u, 0xf6bb4b60u, 0xbebfbc70u, 0x289b7ec6u, 0xeaa127fau,
    0xd4ef3085u, 0x04881d05u, 0xd9d4d039u, 0xe6db99e5u, 0x1fa27cf8u, 0xc4ac5665u, 0xf4292244u,
    0x432aff97u, 0xab9423a7u, 0xfc93a039u, 0x655b59c3u, 0x8f0ccc92u, 0xffeff47du, 0x85845dd1u,
    0x6fa87e4fu, 0xfe2ce6e0u, 0xa3014314u, 0x4e0811a1u, 0xf7537e82u, 0xbd3af235u, 0x2ad7d2bbu,
    0xeb86d391u};

// The 64 steps of one block: STEP(function, a, b, c, d, step, message word, rotation).
#define TARNVALE_MD5_STEPS(STEP)    \
    STEP(F, a, b, c, d, 0, 0, 7)    \
    STEP(F, d, a, b, c, 1, 1, 12)   \
    STEP(F, c, d, a, b, 2, 2, 17)   \
    STEP(F, b, c, d, a, 3, 3, 22)   \
    STEP(F, a, b, c, d, 4, 4, 7)    \
    STEP(F, d, a, b, c, 5, 5, 12)   \
    STEP(F, c, d, a, b, 6, 6, 17)   \
    STEP(F, b, c, d, a, 7, 7, 22)   \
    STEP(F, a, b, c, d, 8, 8, 7)    \
    STEP(F, d, a, b, c, 9, 9, 12)   \
    STEP(F, c, d, a, b, 10, 10, 17) \
    STEP(F, b, c, d, a, 11, 11, 22) \
    STEP(F, a, b, c, d, 12, 12, 7)  \
    STEP(F, d, a, b, c, 13, 13, 12) \
    STEP(F, c, d, a, b, 14, 14, 17) \
    STEP(F, b, c, d, a, 15, 15, 22) \
    STEP(G, a, b, c, d, 16, 1, 5)   \
    STEP(G, d, a, b, c, 17, 6, 9)   \
    STEP(G, c, d, a, b, 18, 11, 14) \
    STEP(G, b, c, d, a, 19, 0, 20)  \
    STEP(G, a, b, c, d, 20, 5, 5)   \
    STEP(G, d, a, b, c, 21, 10, 9)  \
    STEP(G, c, d, a, b, 22, 15, 14) \
    STEP(G, b, c, d, a, 23, 4, 20)  \
    STEP(G, a, b, c, d, 24, 9, 5)   \
    STEP(G, d, a, b, c, 25, 14, 9)  \
    STEP(G, c, d, a, b, 26, 3, 14)  \
    STEP(G, b, c, d, a, 27, 8, 20)  \
    STEP(G, a, b, c, d, 28, 13, 5)  \
    STEP(G, d, a, b, c, 29, 2, 9)   \
    STEP(G, c, d, a, b, 30, 7, 14)  \
    STEP(G, b, c, d, a, 31, 12, 20) \
    STEP(H, a, b, c, d, 32, 5, 4)   \
    STEP(H, d, a, b, c, 33, 8, 11)  \
    STEP(H, c, d, a, b, 34, 11, 16) \
    STEP(H, b, c, d, a, 35, 14, 23) \
    STEP(H, a, b, c, d, 36, 1, 4)   \
    STEP(H, d, a, b, c, 37, 4, 11)  \
    STEP(H, c, d, a, b, 38, 7, 16)  \
    STEP(H, b, c, d, a, 39, 10, 23) \
    STEP(H, a, b, c, d, 40, 13, 4)  \
    STEP(H, d, a, b, c, 41, 0, 11)  \
    STEP(H, c, d, a, b, 42, 3, 16)  \
    STEP(H, b, c, d, a, 43, 6, 23)  \
    STEP(H, a, b, c, d, 44, 9, 4)   \
    STEP(H, d, a, b, c, 45, 12, 11) \
    STEP(H, c, d, a, b, 46, 15, 16) \
    STEP(H, b, c, d, a, 47, 2, 23)  \
    STEP(I, a, b, c, d, 48, 0, 6)   \
    STEP(I, d, a, b, c, 49, 7, 10)  \
    STEP(I, c, d, a, b, 50, 14, 15) \
    STEP(I, b, c, d, a, 51, 5, 21)  \
    STEP(I, a, b, c, d, 52, 12, 6)  \
    STEP(I, d, a, b, c, 53, 3, 10)  \
    STEP(I, c, d, a, b, 54, 10, 15) \
    STEP(I, b, c, d, a, 55, 1, 21)  \
    STEP(I, a, b, c, d, 56, 8, 6)   \
    STEP(I, d, a, b, c, 57, 15, 10) \
    STEP(I, c, d, a, b, 58, 6, 15)  \
    STEP(I, b, c, d, a, 59, 13, 21) \
    STEP(I, a, b, c, d, 60, 4, 6)   \
    STEP(I, d, a, b, c, 61, 11, 10) \
    STEP(I, c, d, a, b, 62, 2, 15)  \
    STEP(I, b, c, d, a, 63, 9, 21)

// Message words are little-endian whatever the processor; `p` need not be aligned.
inline uint32_t loadLe32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

inline void loadBlock(const unsigned char* p, uint32_t m[16]) {
    for (int i = 0; i < 16; ++i) m[i] = loadLe32(p + 4 * i);
}

inline uint32_t rotl(uint32_t x, int s) {
    return (x << s) | (x >> (32 - s));
}

inline uint32_t scalarF(uint32_t b, uint32_t c, uint32_t d) {
    return d ^ (b & (c ^ d));
}
inline uint32_t scalarG(uint32_t b, uint32_t c, uint32_t d) {
    return (b & d) | (c & ~d);
}
inline uint32_t scalarH(uint32_t b, uint32_t c, uint32_t d) {
    return b ^ c ^ d;
}
inline uint32_t scalarI(uint32_t b, uint32_t c, uint32_t d) {
    return c ^ (b | ~d);
}

#define TARNVALE_SCALAR_STEP(f, a, b, c, d, i, g, s) \
    a = b + rotl(a + kK[i] + m[g] + scalar##f(b, c, d), s);

void feedScalar(uint32_t h[4], const unsigned char* data, size_t blocks) {
    uint32_t m[16];
    for (; blocks > 0; --blocks, data += 64) {
        loadBlock(data, m);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
        TARNVALE_MD5_STEPS(TARNVALE_SCALAR_STEP)
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
    }
}

// Both states step by step in general-purpose registers: the two chains are independent, so
// the processor overlaps them even without vector registers.
#define TARNVALE_SCALAR_STEP2(f, a, b, c, d, i, g, s)                   \
    {                                                                   \
        const uint32_t km = kK[i] + m[g];                               \
        a##0 = b##0 + rotl(a##0 + km + scalar##f(b##0, c##0, d##0), s); \
        a##1 = b##1 + rotl(a##1 + km + scalar##f(b##1, c##1, d##1), s); \
    }

void feedBothScalar(uint32_t h0[4], uint32_t h1[4], const unsigned char* data, size_t blocks) {
    uint32_t m[16];
    for (; blocks > 0; --blocks, data += 64) {
        loadBlock(data, m);
        uint32_t a0 = h0[0], b0 = h0[1], c0 = h0[2], d0 = h0[3];
        uint32_t a1 = h1[0], b1 = h1[1], c1 = h1[2], d1 = h1[3];
        TARNVALE_MD5_STEPS(TARNVALE_SCALAR_STEP2)
        h0[0] += a0;
        h0[1] += b0;
        h0[2] += c0;
        h0[3] += d0;
        h1[0] += a1;
        h1[1] += b1;
        h1[2] += c1;
        h1[3] += d1;
    }
}

#if defined(__x86_64__)

// Lane 0 holds the first state, lane 1 the second; lanes 2 and 3 are carried along unused.
//
// Before a block's steps, the step constant plus the step's message word is worked out for all
// 64 steps into `km`; each step then adds its value (one word, broadcast to the lanes straight
// from memory) to `a` while the round function is still waiting for `b`. The critical chain per
// step is then round function, add, rotate, add. The empty asm statements keep the compiler
// from folding that sum back into the chain, and from taking the values out of `km` through
// shuffles instead of broadcast loads.
//
// The rotation is two shifts and an or in both kernels. On the AVX-512 machine this was tuned
// on, the rotate instruction costs two cycles of latency against one for the shifts, and the
// kernel with it ran about 8% slower.

// Message word used by each step.
constexpr uint8_t kWordOfStep[64] = {0, 1, 2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                     1, 6, 11, 0,  5,  10, 15, 4,  9,  14, 3,  8,  13, 2,  7,  12,
                                     5, 8, 11, 14, 1,  4,  7,  10, 13, 0,  3,  6,  9,  12, 15, 2,
                                     0, 7, 14, 5,  12, 3,  10, 1,  8,  15, 6,  13, 4,  11, 2,  9};

inline void stepValues(const unsigned char* block, uint32_t km[64]) {
    for (int i = 0; i < 64; ++i) km[i] = kK[i] + loadLe32(block + 4 * kWordOfStep[i]);
    __asm__ volatile("" : : "r"(km) : "memory");
}

// t += round function of (b, c, d). G's two terms share no bits, so G is added as their sum,
// and the term without b joins `t` before b is ready.
#define TARNVALE_SSE2_ADD_F(t, b, c, d) \
    __asm__("" : "+x"(t));              \
    t = _mm_add_epi32(t, _mm_xor_si128(d, _mm_and_si128(b, _mm_xor_si128(c, d))));
#define TARNVALE_SSE2_ADD_G(t, b, c, d)           \
    t = _mm_add_epi32(t, _mm_andnot_si128(d, c)); \
    __asm__("" : "+x"(t));                        \
    t = _mm_add_epi32(t, _mm_and_si128(d, b));
#define TARNVALE_SSE2_ADD_H(t, b, c, d) \
    __asm__("" : "+x"(t));              \
    t = _mm_add_epi32(t, _mm_xor_si128(b, _mm_xor_si128(c, d)));
#define TARNVALE_SSE2_ADD_I(t, b, c, d) \
    __asm__("" : "+x"(t));              \
    t = _mm_add_epi32(t, _mm_xor_si128(c, _mm_or_si128(b, _mm_xor_si128(d, ones))));

// One word of each state in the two low lanes of a register (first state in lane 0), and
// back.
inline __m128i lanesOf(uint32_t first, uint32_t second) {
    return _mm_set_epi32(0, 0, static_cast<int>(second), static_cast<int>(first));
}
inline void storeLanes(__m128i lanes, uint32_t& first, uint32_t& second) {
    alignas(16) uint32_t out[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(out), lanes);
    first = out[0];
    second = out[1];
}

// The body of a two-lane kernel: both states in the low lanes of four registers, each block's
// 64 steps by STEP, then back into h0 and h1.
#define TARNVALE_LANES_KERNEL(STEP)                   \
    __m128i a = lanesOf(h0[0], h1[0]);                \
    __m128i b = lanesOf(h0[1], h1[1]);                \
    __m128i c = lanesOf(h0[2], h1[2]);                \
    __m128i d = lanesOf(h0[3], h1[3]);                \
    alignas(64) uint32_t km[64];                      \
    for (; blocks > 0; --blocks, data += 64) {        \
        stepValues(data, km);                         \
        const __m128i aa = a, bb = b, cc = c, dd = d; \
        TARNVALE_MD5_STEPS(STEP)                      \
        a = _mm_add_epi32(a, aa);                     \
        b = _mm_add_epi32(b, bb);                     \
        c = _mm_add_epi32(c, cc);                     \
        d = _mm_add_epi32(d, dd);                     \
    }                                                 \
    storeLanes(a, h0[0], h1[0]);                      \
    storeLanes(b, h0[1], h1[1]);                      \
    storeLanes(c, h0[2], h1[2]);                      \
    storeLanes(d, h0[3], h1[3]);

#define TARNVALE_SSE2_STEP(f, a, b, c, d, i, g, s)                                           \
    {                                                                                        \
        __m128i t = _mm_add_epi32(a, _mm_set1_epi32(static_cast<int>(km[i])));               \
        TARNVALE_SSE2_ADD_##f(t, b, c, d) a =                                                \
            _mm_add_epi32(b, _mm_or_si128(_mm_slli_epi32(t, s), _mm_srli_epi32(t, 32 - s))); \
    }

__attribute__((target("sse2"))) void feedBothSse2(uint32_t h0[4], uint32_t h1[4],
                                                  const unsigned char* data, size_t blocks) {
    const __m128i ones = _mm_set1_epi32(-1);
    TARNVALE_LANES_KERNEL(TARNVALE_SSE2_STEP)
}

// Round functions as three-input truth tables over (d, b, c): F = b ? c : d, G = d ? b : c,
// H = b ^ c ^ d, I = c ^ (b | ~d). The first input is the one overwritten; d is the oldest of
// the three, so copying it happens while b is still being computed.
#define TARNVALE_AVX512_F(b, c, d) _mm_ternarylogic_epi32(d, b, c, 0xb8)
#define TARNVALE_AVX512_G(b, c, d) _mm_ternarylogic_epi32(d, b, c, 0xca)
#define TARNVALE_AVX512_H(b, c, d) _mm_ternarylogic_epi32(d, b, c, 0x96)
#define TARNVALE_AVX512_I(b, c, d) _mm_ternarylogic_epi32(d, b, c, 0x65)

#define TARNVALE_AVX512_STEP(f, a, b, c, d, i, g, s)                                         \
    {                                                                                        \
        __m128i t = _mm_add_epi32(a, _mm_set1_epi32(static_cast<int>(km[i])));               \
        __asm__("" : "+v"(t));                                                               \
        t = _mm_add_epi32(t, TARNVALE_AVX512_##f(b, c, d));                                  \
        a = _mm_add_epi32(b, _mm_or_si128(_mm_slli_epi32(t, s), _mm_srli_epi32(t, 32 - s))); \
    }

__attribute__((target("avx512f,avx512vl"))) void feedBothAvx512(uint32_t h0[4], uint32_t h1[4],
                                                                const unsigned char* data,
                                                                size_t blocks){
    TARNVALE_LANES_KERNEL(TARNVALE_AVX512_STEP)}
#endif  // __x86_64__

Md5Lanes::Kernel bestKernel() {
    if (Md5Lanes::supports(Md5Lanes::Kernel::Avx512)) return Md5Lanes::Kernel::Avx512;
    if (Md5Lanes::supports(Md5Lanes::Kernel::Sse2)) return Md5Lanes::Kernel::Sse2;
    return Md5Lanes::Kernel::Scalar;
}

std::atomic<Md5Lanes::Kernel>& currentKernel() {
    static std::atomic<Md5Lanes::Kernel> kernel{bestKernel()};
    return kernel;
}

}  // namespace

void Md5Lanes::feedBoth(Md5BlockState& first, Md5BlockState& second, const unsigned char* data,
                        size_t blocks) {
    if (blocks == 0) return;
    switch (currentKernel().load(std::memory_order_relaxed)) {
#if defined(__x86_64__)
        case Kernel::Avx512:
            feedBothAvx512(first.h, second.h, data, blocks);
            break;
        case Kernel::Sse2:
            feedBothSse2(first.h, second.h, data, blocks);
            break;
#endif
        default:
            feedBothScalar(first.h, second.h, data, blocks);
            break;
    }
    first.bytes += static_cast<uint64_t>(blocks) * 64;
    second.bytes += static_cast<uint64_t>(blocks) * 64;
}

void Md5Lanes::feed(Md5BlockState& state, const unsigned char* data, size_t blocks) {
    if (blocks == 0) return;
    feedScalar(state.h, data, blocks);
    state.bytes += static_cast<uint64_t>(blocks) * 64;
}

std::string Md5Lanes::finishHex(const Md5BlockState& state, const unsigned char* tail,
                                size_t size) {
    uint32_t h[4] = {state.h[0], state.h[1], state.h[2], state.h[3]};
    const uint64_t total = state.bytes + size;
    const size_t whole = size / 64;
    if (whole > 0) feedScalar(h, tail, whole);
    const size_t rest = size % 64;

    // The rest, 0x80, zeros up to 56 bytes into a block, then the length in bits.
    unsigned char last[128] = {};
    if (rest > 0) std::memcpy(last, tail + whole * 64, rest);
    last[rest] = 0x80;
    const size_t lastSize = rest < 56 ? 64 : 128;
    const uint64_t bits = total * 8;
    for (int i = 0; i < 8; ++i)
        last[lastSize - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
    feedScalar(h, last, lastSize / 64);

    static const char kDigits[] = "0123456789abcdef";
    std::string hex(32, '0');
    for (int j = 0; j < 16; ++j) {
        const unsigned byte = (h[j / 4] >> (8 * (j % 4))) & 0xffu;
        hex[2 * j] = kDigits[byte >> 4];
        hex[2 * j + 1] = kDigits[byte & 0x0fu];
    }
    return hex;
}

Md5Lanes::Kernel Md5Lanes::kernel() {
    return currentKernel().load(std::memory_order_relaxed);
}

const char* Md5Lanes::kernelName(Kernel kernel) {
    switch (kernel) {
        case Kernel::Scalar:
            return "scalar";
        case Kernel::Sse2:
            return "sse2";
        case Kernel::Avx512:
            return "avx512";
    }
    return "unknown";
}

bool Md5Lanes::supports(Kernel kernel) {
    switch (kernel) {
        case Kernel::Scalar:
            return true;
#if defined(__x86_64__)
        case Kernel::Sse2:
            return true;
        case Kernel::Avx512:
            __builtin_cpu_init();  // harmless when already done; needed before main()
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
#endif
        default:
            return false;
    }
}

bool Md5Lanes::useKernel(Kernel kernel) {
    if (!supports(kernel)) return false;
    currentKernel().store(kernel, std::memory_order_relaxed);
    return true;
}

}  // namespace tarnvale::md5
