#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QList>

namespace tarnvale::core::network {

// A read-only, random-access device over consecutive byte arrays (e.g. the multipart head,
// a chunk's bytes and the closing boundary), read as one body without joining them. The
// arrays are shared, not copied.
class BodyPartsDevice : public QIODevice {
    Q_OBJECT

public:
    explicit BodyPartsDevice(const QList<QByteArray>& parts, QObject* parent = nullptr);

    bool isSequential() const override { return false; }
    qint64 size() const override { return size_; }
    bool seek(qint64 pos) override;
    bool atEnd() const override { return pos() >= size_; }

protected:
    qint64 readData(char* data, qint64 max_size) override;
    qint64 writeData(const char* data, qint64 max_size) override;

private:
    QList<QByteArray> parts_;
    qint64 size_ = 0;
};

}  // namespace tarnvale::core::network
