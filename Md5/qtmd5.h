#pragma once

// Qt-facing digest functions. Every digest is RFC 1321 MD5 computed by md5.h;
// the text form is 32 lower-case hexadecimal digits, first byte first.

#include <QList>
#include <QString>
#include <QStringList>
#include <atomic>

class QByteArray;

namespace tarnvale::md5 {

// Size of the blocks in which files are read; memory use stays at one block
// whatever the file size.
constexpr qint64 FILE_READ_BLOCK_SIZE = 10000000;

// Writes the 16-byte digest of `src` to `digest`.
void qtMD5(const QByteArray& src, unsigned char* digest);

// The digest of `src` as 32 lower-case hexadecimal digits.
QString qtMD5(const QByteArray& src);

// The digest of the file's content as 32 lower-case hexadecimal digits; an
// empty string when the file cannot be opened or a read fails part-way.
QString qtMD5ForFile(const QString& file_name);

// 32 lower-case hexadecimal digits for a 16-byte digest.
QString digestToHex(const unsigned char digest[16]);

// Result of qtMD5ForFileChunks.
struct FileDigests {
    bool ok = false;            // false: not opened, read failed, or stopped
    QString file_md5;           // digest of the whole file
    QStringList chunk_md5;      // digest of each chunk, in file order
    QList<qint64> chunk_sizes;  // length of each chunk; all but the last are chunk_size
};

// One read pass over the file that yields the whole-file digest and the digest
// of each consecutive `chunk_size`-byte chunk (the last chunk may be shorter;
// an empty file has no chunk). Reads in FILE_READ_BLOCK_SIZE blocks and feeds
// each block to a whole-file context and to the current chunk's context with
// MD5UpdateBoth; with a chunk length that is a multiple of 64 the two digests
// cost little more than the file digest alone. When
// `stop` is given it is polled between blocks; a stop returns ok == false.
// `chunk_size` must be positive.
FileDigests qtMD5ForFileChunks(const QString& file_name, qint64 chunk_size,
                               const std::atomic<bool>* stop = nullptr);

}  // namespace tarnvale::md5
