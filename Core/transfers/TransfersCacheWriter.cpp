#include "transfers/TransfersCacheWriter.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSaveFile>
#include <system_error>

Q_LOGGING_CATEGORY(lcTransfersWriter, "tarnvale.transfers")

namespace tarnvale::ui::models {

TransfersCacheWriter::TransfersCacheWriter(QObject* parent) : QObject(parent) {}

TransfersCacheWriter::~TransfersCacheWriter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();  // after the write posted last
    }
    // written() calls posted by the thread and not delivered yet go with this object.
}

void TransfersCacheWriter::post(const QString& path, const QByteArray& bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    pending_ = Job{path, bytes};
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread([this]() { run(); });
        } catch (const std::system_error&) {
            // No thread to be had: the write is made here, and reported as a posted one.
            pending_.reset();
            const bool ok = writeInTurn(lock, path, bytes);
            idle_.notify_all();
            QMetaObject::invokeMethod(
                this, [this, ok]() { emit written(ok); }, Qt::QueuedConnection);
            return;
        }
    }
    lock.unlock();
    wake_.notify_one();
}

bool TransfersCacheWriter::write(const QString& path, const QByteArray& bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    pending_.reset();  // this write holds a later list
    const bool ok = writeInTurn(lock, path, bytes);
    lock.unlock();
    idle_.notify_all();
    wake_.notify_all();
    return ok;
}

void TransfersCacheWriter::waitForIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this]() { return !pending_ && !running_; });
}

void TransfersCacheWriter::discardPending() {
    std::unique_lock<std::mutex> lock(mutex_);
    pending_.reset();
    waitForRunning(lock);
}

bool TransfersCacheWriter::isIdle() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !pending_ && !running_;
}

bool TransfersCacheWriter::writeInTurn(std::unique_lock<std::mutex>& lock, const QString& path,
                                       const QByteArray& bytes) {
    waitForRunning(lock);
    running_ = true;
    lock.unlock();
    const bool ok = writeFile(path, bytes);
    lock.lock();
    running_ = false;
    return ok;
}

void TransfersCacheWriter::waitForRunning(std::unique_lock<std::mutex>& lock) {
    idle_.wait(lock, [this]() { return !running_; });
}

void TransfersCacheWriter::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this]() { return stop_ || (pending_ && !running_); });
        if (!pending_ || running_) {
            return;  // stopping, and nothing (more) to write
        }
        const Job job = std::move(*pending_);
        pending_.reset();
        running_ = true;
        lock.unlock();
        if (before_write_) {
            before_write_();
        }
        const bool ok = writeFile(job.path, job.bytes);
        QMetaObject::invokeMethod(
            this, [this, ok]() { emit written(ok); }, Qt::QueuedConnection);
        lock.lock();
        running_ = false;
        idle_.notify_all();
    }
}

bool TransfersCacheWriter::writeFile(const QString& path, const QByteArray& bytes) {
    bool ok = false;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly)) {
        // The list holds mail passwords: only the user may read it, whatever mode an older
        // file had. The mode is set on the new file before any byte is written. Every byte
        // must have reached the disk before the commit (a short write, e.g. at a file size
        // limit, would otherwise leave a truncated list).
        ok = file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) &&
             file.write(bytes) == bytes.size() && file.flush() &&
             file.error() == QFileDevice::NoError;
        if (ok) {
            ok = file.commit();
        } else {
            file.cancelWriting();
        }
        if (!ok) {
            qCWarning(lcTransfersWriter) << "writing" << path << "failed (" << file.errorString()
                                         << "); the previous list stays";
        }
    } else {
        qCWarning(lcTransfersWriter) << "can't write" << path << file.errorString();
    }
    return ok;
}

}  // namespace tarnvale::ui::models
