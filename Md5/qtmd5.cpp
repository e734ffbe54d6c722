#include "qtmd5.h"

#include <QByteArray>
#include <QFile>
#include <memory>

#include "Md5Hasher.h"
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
        text[2 * i] = kDigits[digest[i] >> 4];
        text[2 * i + 1] = kDigits[digest[i] & 0x0f];
    }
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
    Md5Hasher whole;
    Md5Hasher chunk;
    for (;;) {
        if (stop != nullptr && stop->load()) return FileDigests();
        const qint64 n = file.read(block.get(), FILE_READ_BLOCK_SIZE);
        if (n < 0) return FileDigests();
        if (n == 0) break;
        whole.addData(block.get(), n);

        // Split the block at chunk boundaries.
        qint64 pos = 0;
        while (pos < n) {
            const qint64 take = qMin(n - pos, chunk_size - chunk.size());
            chunk.addData(block.get() + pos, take);
            pos += take;
            if (chunk.size() == chunk_size) {
                out.chunk_md5 << chunk.hexResult();
                out.chunk_sizes << chunk_size;
                chunk.reset();
            }
        }
    }
    if (chunk.size() > 0) {
        out.chunk_md5 << chunk.hexResult();
        out.chunk_sizes << chunk.size();
    }
    out.file_md5 = whole.hexResult();
    out.ok = true;
    return out;
}

}  // namespace tarnvale::md5
