/*
 * Implements MD5 over an MD5Context: MD5Init sets the initial words, MD5Update keeps a partial
 * 64-byte block in the buffer and runs whole blocks straight from the caller's memory, and
 * MD5Final pads, appends the bit length and writes the 16-byte digest. MD5UpdateBoth feeds the
 * same bytes to two contexts and, when both sit at the same offset in a block, runs their whole
 * blocks through one interleaved loop. The count is the running byte total and count & 63 the
 * number of bytes waiting in the buffer, so every update keeps the two in step. MD5Final leaves
 * the context zeroed, so MD5Init must run again before it is reused.
 */
#include "md5.h"

#include <cstring>

namespace tarnvale::md5 {
namespace {

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// When the compiler does not report the byte order, the portable byte-by-byte load below is used.
#define TARNVALE_MD5_LITTLE_ENDIAN 1
#else
#define TARNVALE_MD5_LITTLE_ENDIAN 0
#endif

// Reads the little-endian 32-bit word at p (the block need not be aligned).
inline std::uint32_t loadWord(const unsigned char* p) {
#if TARNVALE_MD5_LITTLE_ENDIAN
    // memcpy is defined for unaligned memory of any type, and on a little-endian machine the bytes
    // already form the word.
    std::uint32_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
#else
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
#endif
}

// Writes the word least-significant byte first on any processor, the order of both the digest and
// the appended length.
inline void storeWord(unsigned char* p, std::uint32_t w) {
    p[0] = static_cast<unsigned char>(w);
    p[1] = static_cast<unsigned char>(w >> 8);
    p[2] = static_cast<unsigned char>(w >> 16);
    p[3] = static_cast<unsigned char>(w >> 24);
}

// The round table only uses shifts from 4 to 23, so neither shift here is by 32.
inline std::uint32_t rotl(std::uint32_t x, int s) {
    return (x << s) | (x >> (32 - s));
}

// One step of each round. `b` is always the most recently computed word, so
// every term that does not need it (the message word, the constant and the
// parts of the round function built from c and d) is added first and the
// dependency chain through b stays short.
#define MD5_STEP_F(a, b, c, d, k, s, t)   \
    a += loadWord(block + 4 * (k)) + (t); \
    a += (d) ^ ((b) & ((c) ^ (d)));       \
    a = rotl(a, s) + (b)
// (b & d) and (c & ~d) never share a set bit, so or-ing them equals adding them, which lets the
// c/d term be added before b.
#define MD5_STEP_G(a, b, c, d, k, s, t)                  \
    a += loadWord(block + 4 * (k)) + (t) + ((c) & ~(d)); \
    a += (b) & (d);                                      \
    a = rotl(a, s) + (b)
#define MD5_STEP_H(a, b, c, d, k, s, t)   \
    a += loadWord(block + 4 * (k)) + (t); \
    a += (b) ^ ((c) ^ (d));               \
    a = rotl(a, s) + (b)
#define MD5_STEP_I(a, b, c, d, k, s, t)   \
    a += loadWord(block + 4 * (k)) + (t); \
    a += (c) ^ ((b) | ~(d));              \
    a = rotl(a, s) + (b)

// The 64 steps of the four rounds: function, registers, message word, shift
// and constant.
#define MD5_ROUNDS(STEP)                     \
    STEP(F, a, b, c, d, 0, 7, 0xd76aa478u)   \
    STEP(F, d, a, b, c, 1, 12, 0xe8c7b756u)  \
    STEP(F, c, d, a, b, 2, 17, 0x242070dbu)  \
    STEP(F, b, c, d, a, 3, 22, 0xc1bdceeeu)  \
    STEP(F, a, b, c, d, 4, 7, 0xf57c0fafu)   \
    STEP(F, d, a, b, c, 5, 12, 0x4787c62au)  \
    STEP(F, c, d, a, b, 6, 17, 0xa8304613u)  \
    STEP(F, b, c, d, a, 7, 22, 0xfd469501u)  \
    STEP(F, a, b, c, d, 8, 7, 0x698098d8u)   \
    STEP(F, d, a, b, c, 9, 12, 0x8b44f7afu)  \
    STEP(F, c, d, a, b, 10, 17, 0xffff5bb1u) \
    STEP(F, b, c, d, a, 11, 22, 0x895cd7beu) \
    STEP(F, a, b, c, d, 12, 7, 0x6b901122u)  \
    STEP(F, d, a, b, c, 13, 12, 0xfd987193u) \
    STEP(F, c, d, a, b, 14, 17, 0xa679438eu) \
    STEP(F, b, c, d, a, 15, 22, 0x49b40821u) \
    STEP(G, a, b, c, d, 1, 5, 0xf61e2562u)   \
    STEP(G, d, a, b, c, 6, 9, 0xc040b340u)   \
    STEP(G, c, d, a, b, 11, 14, 0x265e5a51u) \
    STEP(G, b, c, d, a, 0, 20, 0xe9b6c7aau)  \
    STEP(G, a, b, c, d, 5, 5, 0xd62f105du)   \
    STEP(G, d, a, b, c, 10, 9, 0x02441453u)  \
    STEP(G, c, d, a, b, 15, 14, 0xd8a1e681u) \
    STEP(G, b, c, d, a, 4, 20, 0xe7d3fbc8u)  \
    STEP(G, a, b, c, d, 9, 5, 0x21e1cde6u)   \
    STEP(G, d, a, b, c, 14, 9, 0xc33707d6u)  \
    STEP(G, c, d, a, b, 3, 14, 0xf4d50d87u)  \
    STEP(G, b, c, d, a, 8, 20, 0x455a14edu)  \
    STEP(G, a, b, c, d, 13, 5, 0xa9e3e905u)  \
    STEP(G, d, a, b, c, 2, 9, 0xfcefa3f8u)   \
    STEP(G, c, d, a, b, 7, 14, 0x676f02d9u)  \
    STEP(G, b, c, d, a, 12, 20, 0x8d2a4c8au) \
    STEP(H, a, b, c, d, 5, 4, 0xfffa3942u)   \
    STEP(H, d, a, b, c, 8, 11, 0x8771f681u)  \
    STEP(H, c, d, a, b, 11, 16, 0x6d9d6122u) \
    STEP(H, b, c, d, a, 14, 23, 0xfde5380cu) \
    STEP(H, a, b, c, d, 1, 4, 0xa4beea44u)   \
    STEP(H, d, a, b, c, 4, 11, 0x4bdecfa9u)  \
    STEP(H, c, d, a, b, 7, 16, 0xf6bb4b60u)  \
    STEP(H, b, c, d, a, 10, 23, 0xbebfbc70u) \
    STEP(H, a, b, c, d, 13, 4, 0x289b7ec6u)  \
    STEP(H, d, a, b, c, 0, 11, 0xeaa127fau)  \
    STEP(H, c, d, a, b, 3, 16, 0xd4ef3085u)  \
    STEP(H, b, c, d, a, 6, 23, 0x04881d05u)  \
    STEP(H, a, b, c, d, 9, 4, 0xd9d4d039u)   \
    STEP(H, d, a, b, c, 12, 11, 0xe6db99e5u) \
    STEP(H, c, d, a, b, 15, 16, 0x1fa27cf8u) \
    STEP(H, b, c, d, a, 2, 23, 0xc4ac5665u)  \
    STEP(I, a, b, c, d, 0, 6, 0xf4292244u)   \
    STEP(I, d, a, b, c, 7, 10, 0x432aff97u)  \
    STEP(I, c, d, a, b, 14, 15, 0xab9423a7u) \
    STEP(I, b, c, d, a, 5, 21, 0xfc93a039u)  \
    STEP(I, a, b, c, d, 12, 6, 0x655b59c3u)  \
    STEP(I, d, a, b, c, 3, 10, 0x8f0ccc92u)  \
    STEP(I, c, d, a, b, 10, 15, 0xffeff47du) \
    STEP(I, b, c, d, a, 1, 21, 0x85845dd1u)  \
    STEP(I, a, b, c, d, 8, 6, 0x6fa87e4fu)   \
    STEP(I, d, a, b, c, 15, 10, 0xfe2ce6e0u) \
    STEP(I, c, d, a, b, 6, 15, 0xa3014314u)  \
    STEP(I, b, c, d, a, 13, 21, 0x4e0811a1u) \
    STEP(I, a, b, c, d, 4, 6, 0xf7537e82u)   \
    STEP(I, d, a, b, c, 11, 10, 0xbd3af235u) \
    STEP(I, c, d, a, b, 2, 15, 0x2ad7d2bbu)  \
    STEP(I, b, c, d, a, 9, 21, 0xeb86d391u)  \
    /* end */

#define MD5_ONE(F, a, b, c, d, k, s, t) MD5_STEP_##F(a, b, c, d, k, s, t);
// Pasting "2" onto the register names runs the same step, with the same message word and constant,
// on the second digest's a2, b2, c2, d2.
#define MD5_TWO(F, a, b, c, d, k, s, t) \
    MD5_STEP_##F(a, b, c, d, k, s, t);  \
    MD5_STEP_##F(a##2, b##2, c##2, d##2, k, s, t);

// Processes `blocks` consecutive 64-byte blocks.
inline void transformBlocks(std::uint32_t state[4], const unsigned char* block,
                            std::size_t blocks) {
    // The state stays in locals across all blocks and is written back once at the end.
    std::uint32_t a = state[0];
    std::uint32_t b = state[1];
    std::uint32_t c = state[2];
    std::uint32_t d = state[3];

    for (; blocks != 0; --blocks, block += 64) {
        // The words at the start of the block are added back after its 64 steps; without this the
        // result would not be MD5.
        const std::uint32_t aa = a, bb = b, cc = c, dd = d;
        MD5_ROUNDS(MD5_ONE)
        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }

    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

// Runs two digests over the same blocks side by side. Each digest is one long
// chain of dependent operations; interleaving two independent chains keeps the
// processor's other execution units busy, so the pair costs little more than one.
inline void transformBlocksTwice(std::uint32_t state[4], std::uint32_t state2[4],
                                 const unsigned char* block, std::size_t blocks) {
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t a2 = state2[0], b2 = state2[1], c2 = state2[2], d2 = state2[3];

    for (; blocks != 0; --blocks, block += 64) {
        const std::uint32_t aa = a, bb = b, cc = c, dd = d;
        const std::uint32_t aa2 = a2, bb2 = b2, cc2 = c2, dd2 = d2;
        MD5_ROUNDS(MD5_TWO)
        a += aa;
        b += bb;
        c += cc;
        d += dd;
        a2 += aa2;
        b2 += bb2;
        c2 += cc2;
        d2 += dd2;
    }

    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
    state2[0] = a2;
    state2[1] = b2;
    state2[2] = c2;
    state2[3] = d2;
}

#undef MD5_ONE
#undef MD5_TWO
#undef MD5_ROUNDS
#undef MD5_STEP_F
#undef MD5_STEP_G
#undef MD5_STEP_H
#undef MD5_STEP_I

}  // namespace

// Also zeroes count, so the buffer is treated as empty.
void MD5Init(MD5Context* ctx) {
    ctx->state[0] = 0x67452301u;
    ctx->state[1] = 0xefcdab89u;
    ctx->state[2] = 0x98badcfeu;
    ctx->state[3] = 0x10325476u;
    ctx->count = 0;
}

void MD5Transform(std::uint32_t state[4], const unsigned char block[64]) {
    transformBlocks(state, block, 1);
}

void MD5Update(MD5Context* ctx, const void* data, std::size_t length) {
    if (length == 0) return;
    const auto* in = static_cast<const unsigned char*>(data);
    // Bytes already waiting in the buffer; for example, count 70 gives used 6.
    const std::size_t used = static_cast<std::size_t>(ctx->count & 63u);
    // The count is raised up front so that each return below, including the early one, leaves it
    // matching what was consumed or buffered.
    ctx->count += length;

    // Complete a block left over from the previous call first.
    if (used != 0) {
        const std::size_t room = 64 - used;
        // For example, used 60 and length 3: room is 4, the three bytes just join the buffer and
        // no block is run.
        if (length < room) {
            std::memcpy(ctx->buffer + used, in, length);
            return;
        }
        std::memcpy(ctx->buffer + used, in, room);
        transformBlocks(ctx->state, ctx->buffer, 1);
        in += room;
        length -= room;
    }

    // Whole blocks straight from the caller's memory, no copy.
    const std::size_t blocks = length / 64;
    if (blocks != 0) {
        transformBlocks(ctx->state, in, blocks);
        in += blocks * 64;
        length -= blocks * 64;
    }

    // At most 63 bytes remain and they go to the start of the buffer; count & 63 now equals their
    // number, as the next call expects.
    if (length != 0) std::memcpy(ctx->buffer, in, length);
}

void MD5UpdateBoth(MD5Context* a, MD5Context* b, const void* data, std::size_t length) {
    // The interleaved loop needs both contexts at the same offset and distinct; otherwise the
    // bytes go to each context by its own MD5Update.
    if (a == b || (a->count & 63u) != (b->count & 63u)) {
        MD5Update(a, data, length);
        MD5Update(b, data, length);
        return;
    }
    const auto* in = static_cast<const unsigned char*>(data);

    // Both are at the same offset in a block: complete that block in each.
    const std::size_t used = static_cast<std::size_t>(a->count & 63u);
    if (used != 0) {
        // For example, used 10 and length 100: take is 54 and both contexts reach a block
        // boundary; when length is shorter than the room, it is all taken and the steps below see
        // length 0.
        const std::size_t take = length < 64 - used ? length : 64 - used;
        MD5Update(a, in, take);
        MD5Update(b, in, take);
        in += take;
        length -= take;
    }

    const std::size_t blocks = length / 64;
    if (blocks != 0) {
        // Both contexts are now at offset 0, so their whole blocks run together; the counts are
        // raised here because MD5Update is bypassed.
        transformBlocksTwice(a->state, b->state, in, blocks);
        a->count += blocks * 64;
        b->count += blocks * 64;
        in += blocks * 64;
        length -= blocks * 64;
    }

    // The last fewer-than-64 bytes are buffered in each context; with length 0 these calls return
    // at once.
    MD5Update(a, in, length);
    MD5Update(b, in, length);
}

void MD5Final(unsigned char digest[16], MD5Context* ctx) {
    // Bytes become bits; the shift drops the top three bits, so the length is kept modulo 2^64
    // bits.
    const std::uint64_t bit_count = ctx->count << 3;
    // Always below 64, so writing the 0x80 byte stays inside the buffer.
    std::size_t used = static_cast<std::size_t>(ctx->count & 63u);

    // A single 0x80 byte, zeros up to 56 bytes modulo 64, then the length in
    // bits as a 64-bit little-endian number.
    ctx->buffer[used++] = 0x80;
    // If 56 or more bytes were waiting, the 8-byte length no longer fits: the block is zero-filled
    // and run, and the length goes into a fresh block. With 55 waiting, used becomes 56 and the
    // length fits.
    if (used > 56) {
        std::memset(ctx->buffer + used, 0, 64 - used);
        transformBlocks(ctx->state, ctx->buffer, 1);
        used = 0;
    }
    std::memset(ctx->buffer + used, 0, 56 - used);
    // Low word first, then high word: a 64-bit little-endian number in the last 8 bytes.
    storeWord(ctx->buffer + 56, static_cast<std::uint32_t>(bit_count));
    storeWord(ctx->buffer + 60, static_cast<std::uint32_t>(bit_count >> 32));
    transformBlocks(ctx->state, ctx->buffer, 1);

    // The digest is the four state words in order, each little-endian.
    for (int i = 0; i < 4; ++i) storeWord(digest + 4 * i, ctx->state[i]);

    // Leave nothing of the message behind in memory.
    volatile unsigned char* wipe = reinterpret_cast<volatile unsigned char*>(ctx);
    // Volatile writes keep the compiler from dropping these stores as dead; the zeroed state also
    // means the context needs MD5Init before further use.
    for (std::size_t i = 0; i < sizeof *ctx; ++i) wipe[i] = 0;
}

}  // namespace tarnvale::md5
