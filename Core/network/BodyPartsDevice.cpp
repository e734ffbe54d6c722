/*
 * Presents a list of byte arrays as one read-only, seekable body: the constructor sums their sizes
 * and opens the device, and readData maps the current position onto the parts.
 */
#include "network/BodyPartsDevice.h"

#include <algorithm>
#include <cstring>

namespace tarnvale::core::network {

BodyPartsDevice::BodyPartsDevice(const QList<QByteArray>& parts, QObject* parent)
    : QIODevice(parent), parts_(parts) {
    for (const QByteArray& part : parts_) {
        size_ += part.size();
    }
    // Qt's own read buffer would copy every byte once more.
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

bool BodyPartsDevice::seek(qint64 pos) {
    if (pos < 0 || pos > size_) {
        return false;
    }
    return QIODevice::seek(pos);
}

qint64 BodyPartsDevice::readData(char* data, qint64 max_size) {
    qint64 offset = pos();
    qint64 copied = 0;
    // Example: parts of 10, 5 and 20 bytes, position 12, max 8: the first part is skipped (offset
    // becomes 2), 3 bytes come from the second and 5 from the third.
    for (const QByteArray& part : std::as_const(parts_)) {
        if (copied >= max_size) {
            break;
        }
        if (offset >= part.size()) {
            offset -= part.size();
            continue;
        }
        const qint64 length = std::min<qint64>(part.size() - offset, max_size - copied);
        std::memcpy(data + copied, part.constData() + offset, size_t(length));
        copied += length;
        offset = 0;
    }
    return copied;
}

qint64 BodyPartsDevice::writeData(const char*, qint64) {
    return -1;
}

}  // namespace tarnvale::core::network
