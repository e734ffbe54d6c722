#pragma once

// MD5 message digest as defined in RFC 1321, implemented here from the RFC.
//
// Low-level interface (C style, no allocation, no Qt):
//
//     tarnvale::md5::MD5Context ctx;
//     tarnvale::md5::MD5Init(&ctx);
//     tarnvale::md5::MD5Update(&ctx, data, length);   // any number of times
//     unsigned char digest[16];
//     tarnvale::md5::MD5Final(digest, &ctx);          // ctx is wiped afterwards
//
// Streaming several digests in one pass: an MD5Context holds the whole state of
// one digest, so independent contexts can be fed the same bytes. The chunk
// uploader keeps one context for the whole file and one for the current chunk,
// reads each block of the file once and hands the same buffer to both with
// MD5UpdateBoth(&file_ctx, &chunk_ctx, block, n) (or two MD5Update calls);
// when a chunk ends it finishes the chunk context and re-initialises it, and
// after the last block it finishes the file context. `Md5Hasher` (Md5Hasher.h) wraps this
// for Qt types, and `qtMD5ForFileChunks` (qtmd5.h) does the whole pass.

#include <cstddef>
#include <cstdint>

namespace tarnvale::md5 {

struct MD5Context {
    std::uint32_t state[4];    // A, B, C, D
    std::uint64_t count;       // number of bytes fed so far
    unsigned char buffer[64];  // bytes of an incomplete block
};

// Starts a new digest.
void MD5Init(MD5Context* ctx);

// Feeds `length` bytes. `data` may be null only when `length` is 0.
void MD5Update(MD5Context* ctx, const void* data, std::size_t length);

// Feeds the same bytes to two contexts; the result is exactly that of
// MD5Update(a, ...) followed by MD5Update(b, ...). When both contexts are at
// the same offset within a 64-byte block (a whole-file context and a chunk
// context are, whenever the chunk length is a multiple of 64) the two digests
// are computed side by side, which costs little more than computing one.
void MD5UpdateBoth(MD5Context* a, MD5Context* b, const void* data, std::size_t length);

// Pads, writes the 16-byte digest (first byte first) and wipes the context.
// The context must be initialised again before it is reused.
void MD5Final(unsigned char digest[16], MD5Context* ctx);

// Applies the four rounds to one 64-byte block.
void MD5Transform(std::uint32_t state[4], const unsigned char block[64]);

}  // namespace tarnvale::md5
