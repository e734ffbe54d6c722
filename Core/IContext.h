#pragma once

#include <QDataStream>

namespace tarnvale::core {

// What the user typed into a send form. A transfer item holds and deletes either kind
// through this base.
class IContext {
public:
    virtual ~IContext() = default;

protected:
    // Context records keep one byte layout whatever the caller's stream settings: the
    // encodings of stream version 4.6, big-endian. The caller's settings come back when
    // the guard goes.
    class StreamFormatGuard {
    public:
        explicit StreamFormatGuard(QDataStream* stream)
            : stream_(stream), version_(stream->version()), byte_order_(stream->byteOrder()) {
            stream_->setVersion(QDataStream::Qt_4_6);
            stream_->setByteOrder(QDataStream::BigEndian);
        }
        ~StreamFormatGuard() {
            stream_->setVersion(version_);
            stream_->setByteOrder(byte_order_);
        }
        StreamFormatGuard(const StreamFormatGuard&) = delete;
        StreamFormatGuard& operator=(const StreamFormatGuard&) = delete;

    private:
        QDataStream* stream_;
        int version_;
        QDataStream::ByteOrder byte_order_;
    };
};

}  // namespace tarnvale::core
