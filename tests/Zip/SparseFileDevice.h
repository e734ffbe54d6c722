#pragma once

#include <QIODevice>
#include <QString>

// A write-only file device that turns runs of zeros appended at the end of the
// file into holes, so an archive that holds gigabytes of zeros takes almost no
// disk space and no time to write, yet reads back byte for byte.
class SparseFileDevice : public QIODevice {
public:
    explicit SparseFileDevice(const QString& path);
    ~SparseFileDevice() override;

    bool open(OpenMode mode) override;
    void close() override;
    bool isSequential() const override { return false; }
    qint64 size() const override { return end_; }

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 len) override;

private:
    QString path_;
    int fd_ = -1;
    qint64 end_ = 0;
};
