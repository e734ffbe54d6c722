#pragma once

#include <QString>
#include <memory>

class QLockFile;

namespace tarnvale::ui::models {

// Makes sure one process at a time drives a "tarnvale.cache": a QLockFile beside it
// ("tarnvale.cache.lock"). A lock left by a process that died is taken over.
class TransfersCacheLock {
public:
    explicit TransfersCacheLock(const QString& cache_file_path);
    ~TransfersCacheLock();

    // False when another live process holds the lock; errorText() then says which.
    bool tryLock();
    void unlock();
    bool isLocked() const;
    QString errorText() const { return error_text_; }
    QString getLockFilePath() const { return lock_file_path_; }

private:
    QString lock_file_path_;
    std::unique_ptr<QLockFile> lock_;
    QString error_text_;
};

}  // namespace tarnvale::ui::models
