/*
 * Guards the cache file with a QLockFile named after it. tryLock takes the lock without waiting
 * and, on failure, builds errorText from what it learns about the holder. The destructor releases
 * it.
 */
#include "transfers/TransfersCacheLock.h"

#include <QLockFile>

namespace tarnvale::ui::models {

TransfersCacheLock::TransfersCacheLock(const QString& cache_file_path)
    : lock_file_path_(cache_file_path + QStringLiteral(".lock")),
      lock_(std::make_unique<QLockFile>(lock_file_path_)) {
    // A lock is stale only when its process is gone (QLockFile checks the pid and host).
    lock_->setStaleLockTime(0);
}

TransfersCacheLock::~TransfersCacheLock() {
    unlock();
}

bool TransfersCacheLock::tryLock() {
    // Already held by this object, so no new attempt, and errorText stays as it was.
    if (lock_->isLocked()) {
        return true;
    }
    // A zero timeout tries once, so the caller never blocks on another client.
    if (lock_->tryLock(0)) {
        error_text_.clear();
        return true;
    }
    qint64 pid = 0;
    QString host;
    QString application;
    // The holder is named only for a lock held elsewhere whose info can be read. Any other failure
    // gets the lock's path.
    if (lock_->error() == QLockFile::LockFailedError &&
        lock_->getLockInfo(&pid, &host, &application)) {
        error_text_ = QStringLiteral(
                          "The saved transfers are in use by another running client "
                          "(%1, process %2) and are left untouched here. Close it first to "
                          "work with them.")
                          .arg(application.isEmpty() ? QStringLiteral("unknown") : application)
                          .arg(pid);
    } else {
        error_text_ = QStringLiteral("Can't lock the saved transfers (%1).").arg(lock_file_path_);
    }
    return false;
}

void TransfersCacheLock::unlock() {
    if (lock_ && lock_->isLocked()) {
        lock_->unlock();
    }
}

bool TransfersCacheLock::isLocked() const {
    return lock_->isLocked();
}

}  // namespace tarnvale::ui::models
