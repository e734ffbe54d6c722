/*
 * Wraps one MD5Context as a value: construction and reset() initialise it, addData() passes bytes
 * to MD5Update, and size() reads the context's running byte count.
 */
#include "Md5Hasher.h"

#include "qtmd5.h"

namespace tarnvale::md5 {

Md5Hasher::Md5Hasher() {
    MD5Init(&context_);
}

void Md5Hasher::reset() {
    MD5Init(&context_);
}

void Md5Hasher::addData(const char* data, qint64 length) {
    // Zero or negative lengths and a null pointer are ignored, so size() never goes down.
    if (data == nullptr || length <= 0) return;
    MD5Update(&context_, data, static_cast<std::size_t>(length));
}

void Md5Hasher::addData(const QByteArray& data) {
    addData(data.constData(), data.size());
}

qint64 Md5Hasher::size() const {
    return static_cast<qint64>(context_.count);
}

QByteArray Md5Hasher::result() const {
    // MD5Final pads and then zeroes the context it finishes, so a copy is finalised and context_
    // keeps accepting data.
    MD5Context copy = context_;
    unsigned char digest[16];
    MD5Final(digest, &copy);
    return QByteArray(reinterpret_cast<const char*>(digest), 16);
}

QString Md5Hasher::hexResult() const {
    MD5Context copy = context_;
    unsigned char digest[16];
    MD5Final(digest, &copy);
    return digestToHex(digest);
}

}  // namespace tarnvale::md5
