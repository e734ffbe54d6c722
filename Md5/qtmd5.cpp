/*
 * Computes MD5 digests of byte arrays and files with the MD5Context functions and turns them into
 * lower-case hex text. Files are read into one heap buffer of FILE_READ_BLOCK_SIZE bytes, so
 * memory use stays bounded. The chunked variant gives each piece of a block to a whole-file
 * context and a per-chunk context together. It finishes and restarts the chunk context at each
 * chunk boundary, and finishes the file context only after end of file.
 */
#include "qtmd5.h"

#include <QByteArray>
#include <QFile>
#include <memory>

#include "md5.h"

namespace tarnvale::md5 {

void qtMD5(const QByteArray& src, unsigned char* digest) {
    MD5Context ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, src.constData(), static_cast<std::size_t>(src.size()));
    MD5Final(digest, &ctx);
}

QString qtMD5(const QByteArray& src) {
    unsigned char digest[16];
    qtMD5(src, digest);
    return digestToHex(digest);
}

QString digestToHex(const unsigned char digest[16]) {
    static const char kDigits[] = "0123456789abcdef";
    char text[32];
    for (int i = 0; i < 16; ++i) {
        // The high nibble comes first, then the low one: a byte 0xA7 becomes 'a' then '7', so the
        // text keeps the byte order.
        text[2 * i] = kDigits[digest[i] >> 4];
        text[2 * i + 1] = kDigits[digest[i] & 0x0f];
    }
    // All 32 characters are ASCII, so Latin-1 decoding is exact. The explicit length is needed
    // because text has no terminator.
    return QString::fromLatin1(text, 32);
}

namespace {

// Opens `file` for reading straight into the caller's buffer (no extra copy
// through the device's own buffer).
bool openForDigest(QFile& file) {
    return file.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

}  // namespace

QString qtMD5ForFile(const QString& file_name) {
    QFile file(file_name);
    if (!openForDigest(file)) return QString();

    std::unique_ptr<char[]> block(new char[FILE_READ_BLOCK_SIZE]);
    MD5Context ctx;
    MD5Init(&ctx);
    for (;;) {
        const qint64 n = file.read(block.get(), FILE_READ_BLOCK_SIZE);
        if (n < 0) return QString();  // a failed read is not the end of the file
        if (n == 0) break;
        MD5Update(&ctx, block.get(), static_cast<std::size_t>(n));
    }
    unsigned char digest[16];
    MD5Final(digest, &ctx);
    return digestToHex(digest);
}

FileDigests qtMD5ForFileChunks(const QString& file_name, qint64 chunk_size,
                               const std::atomic<bool>* stop) {
    FileDigests out;
    if (chunk_size <= 0) return out;
    QFile file(file_name);
    if (!openForDigest(file)) return out;

    std::unique_ptr<char[]> block(new char[FILE_READ_BLOCK_SIZE]);
    MD5Context whole;
    MD5Context chunk;
    MD5Init(&whole);
    MD5Init(&chunk);
    qint64 in_chunk = 0;  // bytes of the current chunk digested so far
    unsigned char digest[16];
    for (;;) {
        // The stop flag is checked before each read, so a stop waits at most for the read in
        // progress, and partial chunk results are dropped.
        if (stop != nullptr && stop->load()) return FileDigests();
        const qint64 n = file.read(block.get(), FILE_READ_BLOCK_SIZE);
        if (n < 0) return FileDigests();
        if (n == 0) break;

        // Split the block at chunk boundaries; each piece goes to both digests.
        qint64 pos = 0;
        while (pos < n) {
            // A piece never crosses a chunk boundary. With chunk_size 25000000, the third
            // 10000000-byte block splits into 5000000 bytes that close the first chunk and 5000000
            // that start the second.
            const qint64 take = qMin(n - pos, chunk_size - in_chunk);
            MD5UpdateBoth(&whole, &chunk, block.get() + pos, static_cast<std::size_t>(take));
            pos += take;
            in_chunk += take;
            if (in_chunk == chunk_size) {
                MD5Final(digest, &chunk);
                out.chunk_md5 << digestToHex(digest);
                out.chunk_sizes << chunk_size;
                MD5Init(&chunk);
                in_chunk = 0;
            }
        }
    }
    // When the file length is a multiple of chunk_size, in_chunk ends at 0, so no empty trailing
    // chunk is added.
    if (in_chunk > 0) {
        MD5Final(digest, &chunk);
        out.chunk_md5 << digestToHex(digest);
        out.chunk_sizes << in_chunk;
    }
    MD5Final(digest, &whole);
    out.file_md5 = digestToHex(digest);
    out.ok = true;
    return out;
}

}  // namespace tarnvale::md5
