#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace tarnvale::ui::models {

// Puts the bytes of a transfers list on disk: a QSaveFile (owner-only mode, every byte
// written and flushed, synced and renamed over the old file by the commit), so a failed write
// leaves the previous file and a reader never sees a half-written one.
//
// post() hands the write to a thread of the writer's own, so the caller (the GUI thread) never
// waits for the disk. Writes are never two at once; a posted write that has not begun yet is
// replaced by a later one (the latest list wins). written() follows each posted write that
// ran, queued to the writer's thread of affinity. write() writes at once and waits: it drops a
// posted write not begun yet and waits for the one under way. The destructor completes the
// write posted last (and any under way) before it returns.
class TransfersCacheWriter : public QObject {
    Q_OBJECT

public:
    explicit TransfersCacheWriter(QObject* parent = nullptr);
    ~TransfersCacheWriter() override;

    void post(const QString& path, const QByteArray& bytes);
    bool write(const QString& path, const QByteArray& bytes);
    // Waits until no posted write is waiting or under way.
    void waitForIdle();
    // Drops a posted write not begun yet and waits for the one under way.
    void discardPending();
    bool isIdle() const;
    // Runs on the writer's thread before each posted write (tests hold the thread with it).
    // Set before the first post().
    void setBeforeWriteHook(std::function<void()> hook) { before_write_ = std::move(hook); }

    // The write itself, on the calling thread.
    static bool writeFile(const QString& path, const QByteArray& bytes);

signals:
    void written(bool ok);

private:
    struct Job {
        QString path;
        QByteArray bytes;
    };

    void run();
    // With mutex_ held: waits until the thread is between writes.
    void waitForRunning(std::unique_lock<std::mutex>& lock);
    // With mutex_ held: waits for the thread to be between writes, then writes on the calling
    // thread with the lock let go meanwhile; returns with the lock held and no write running.
    bool writeInTurn(std::unique_lock<std::mutex>& lock, const QString& path,
                     const QByteArray& bytes);

    mutable std::mutex mutex_;
    std::condition_variable wake_;  // the thread: a job is there, or stop
    std::condition_variable idle_;  // the callers: a write has ended
    std::optional<Job> pending_;
    bool running_ = false;  // a write is under way (the thread's or write()'s)
    std::atomic<bool> stop_{false};
    std::function<void()> before_write_;
    std::thread thread_;
};

}  // namespace tarnvale::ui::models
