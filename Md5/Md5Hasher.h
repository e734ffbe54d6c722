#pragma once

// Incremental digest over Qt byte arrays.
//
//     Md5Hasher whole, chunk;
//     while (reading) {                      // one pass over the data
//         whole.addData(block);
//         chunk.addData(block);              // or the part of it in this chunk
//         if (chunk_complete) { digests << chunk.hexResult(); chunk.reset(); }
//     }
//     QString file_md5 = whole.hexResult();
//
// Hashers are independent values: feeding the same buffer to several of them
// gives each its own digest. result()/hexResult() do not end the digest; more
// data may follow and a later result covers everything fed so far.

#include <QByteArray>
#include <QString>

#include "md5.h"

namespace tarnvale::md5 {

class Md5Hasher {
public:
    Md5Hasher();

    void reset();
    void addData(const char* data, qint64 length);
    void addData(const QByteArray& data);

    // Number of bytes fed since construction or the last reset().
    qint64 size() const;

    // 16-byte digest of everything fed so far.
    QByteArray result() const;
    // The same as 32 lower-case hexadecimal digits.
    QString hexResult() const;

private:
    MD5Context context_;
};

}  // namespace tarnvale::md5
