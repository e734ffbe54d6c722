/*
 * Writes an archive to a file through pwrite at the position QIODevice tracks. Zero runs appended
 * at or past the end are skipped and only raise the end mark, and close truncates the file to that
 * mark, so they read back as zeros. Reading is not supported.
 */
#include "SparseFileDevice.h"

#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <algorithm>

SparseFileDevice::SparseFileDevice(const QString& path) : path_(path) {}

SparseFileDevice::~SparseFileDevice() {
    close();
}

bool SparseFileDevice::open(OpenMode mode) {
    // The mode passed in reaches only QIODevice: the file is always opened write-only and emptied,
    // and end_ starts again at 0.
    fd_ = ::open(QFile::encodeName(path_).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd_ < 0) return false;
    end_ = 0;
    return QIODevice::open(mode | QIODevice::Unbuffered);
}

void SparseFileDevice::close() {
    if (fd_ >= 0) {
        // A trailing hole still counts towards the file's size.
        if (::ftruncate(fd_, end_) != 0) setErrorString(QStringLiteral("ftruncate failed"));
        ::close(fd_);
        fd_ = -1;
    }
    QIODevice::close();
}

qint64 SparseFileDevice::readData(char*, qint64) {
    return -1;
}

qint64 SparseFileDevice::writeData(const char* data, qint64 len) {
    const qint64 at = pos();
    const bool zeros = std::all_of(data, data + len, [](char c) { return c == 0; });
    // Only appended zeros become holes; anything written over existing bytes
    // (patched headers) goes to the file.
    if (!(zeros && at >= end_)) {
        qint64 done = 0;
        while (done < len) {
            const ssize_t n = ::pwrite(fd_, data + done, size_t(len - done), off_t(at + done));
            // A short pwrite is retried from where it stopped; a failure reports the bytes already
            // written, or -1 if there are none.
            if (n <= 0) return done > 0 ? done : -1;
            done += n;
        }
    }
    // Skipped zeros still move the end. For example, 4096 zeros written at 1000 with end_ at 1000
    // write nothing and set end_ to 5096.
    end_ = std::max(end_, at + len);
    return len;
}
