#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QString>
#include <memory>

class QTimer;

namespace tarnvale::ui::models {

class AbstractTransferItem;
class TransfersCacheLock;
class TransfersCacheWriter;

// Every transfer of the running client in one flat list, in the order added (restored items
// first). The display role of a row is the item's address as a qulonglong.
//
// The list lives in "tarnvale.cache": a qint32 count, then per item a qint16 type and the
// item's record (stream version 4.6, big-endian).
//
// Persistence: once loadStateFromCache() has run (or setAutoSaveEnabled(true) was called),
// the list is written at once when an item is added or removed, starts, stops, receives its
// upload identifier, finishes or fails, and at most every 2 s when only progress changed.
// Those snapshots and saveSnapshot() mark running items interrupted without stopping them
// (an item that ran in this process and no longer runs loses the mark; a restored item that
// was never started keeps it);
// saveStateToCache() (the save-on-exit path) pauses them, and no snapshot follows it. Every
// write goes through a QSaveFile: a failed write leaves the previous list in place.
//
// The list is put together on the model's thread; the automatic saves are put on disk by a
// TransfersCacheWriter on a thread of its own, so the GUI thread never waits for the disk. They
// are never two at once, and a save not begun yet gives way to a later one (the latest list
// wins). saveSnapshot() and saveStateToCache() write at once and wait for the outcome. The
// save requested last is on disk before the model goes.
//
// The model does not own the items; removing an item does not delete it.
class TransfersListModel : public QAbstractListModel {
    Q_OBJECT

public:
    static const QString CACHE_FILE_NAME;  // "tarnvale.cache"
    static constexpr int PROGRESS_INTERVAL_MS = 500;
    static constexpr int SAVE_DEBOUNCE_MS = 2000;

    explicit TransfersListModel(QObject* parent = nullptr);
    ~TransfersListModel() override;

    // Default: "tarnvale.cache" in the application's data directory (beside the executable
    // when that is writable).
    void setCacheFilePath(const QString& path);
    QString getCacheFilePath() const { return cache_file_path_; }

    // Takes the lock on the cache file (TransfersCacheLock), held until the model goes. When
    // another program holds it, the model leaves the file alone from then on: nothing is
    // restored or saved, and getCacheUnavailableText() says who has it. A program that holds
    // the lock itself need not call this.
    bool claimCacheFile();
    bool isCacheUnavailable() const { return cache_unavailable_; }
    QString getCacheUnavailableText() const { return cache_unavailable_text_; }

    void setAutoSaveEnabled(bool enabled);
    bool isAutoSaveEnabled() const { return auto_save_enabled_; }

    void addTransfer(AbstractTransferItem* item);
    void removeTransfer(AbstractTransferItem* item);
    // The user's removal for good: an unfinished transfer that the service holds an upload for
    // is stopped and that upload disposed (uploader/dispose.xml), then the item is removed.
    // The removal neither waits for nor depends on the answer. (removeTransfer alone keeps
    // the upload, for a list that is saved and restored later.)
    void discardTransfer(AbstractTransferItem* item);
    AbstractTransferItem* findTransferByIndex(int row) const;
    QList<AbstractTransferItem*> getTransfers() const { return transfers_collection_; }
    bool hasInterruptedTransfers() const;

    // Pauses running items, marks them interrupted and writes the list. Returns false when
    // the file could not be written (the previous file is then untouched).
    bool saveStateToCache();
    // Writes the list without pausing anything; running items are marked interrupted.
    bool saveSnapshot();
    // Restores the saved list (items are created with parent = this model, and started at
    // once when they were interrupted) and turns on auto-save.
    void loadStateFromCache();
    // Restores the saved list; interrupted items are started only when start_interrupted.
    // Auto-save is left as it is. False when the file was damaged (what could be read stays).
    bool restoreFromCache(bool start_interrupted);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    // Number of cache writes that reached the disk so far (for diagnostics); an automatic save
    // counts once its write has ended and the model's thread has heard of it.
    int getSaveCount() const { return save_count_; }
    // Waits until every save requested so far is on disk (or has failed), and counts it.
    void waitForSaves();

signals:
    void totalProgressChanged(int progress, int count, qint64 speed);
    // How many transfers there are, how many run, are finished and have failed; emitted by
    // updateTotalProgress() before totalProgressChanged whenever one of them changed.
    void transferCountsChanged(int count, int active, int finished, int failed);

public slots:
    void handleDataChanged(tarnvale::ui::models::AbstractTransferItem* item);
    void updateTotalProgress();

private slots:
    void handleRecordChanged(tarnvale::ui::models::AbstractTransferItem* item, bool at_once);
    void handleSaveTimer();
    void handleAboutToQuit();

private:
    // Returns the outcome of the write when `wait`; otherwise posts it to the writer.
    bool writeCache(bool pause_running, bool wait);
    // Moves a damaged file to "<cache>.bad-<UTC time>" and logs it; returns the new path, or
    // "" when it could not be moved.
    QString keepDamagedCache();
    void requestSave(bool at_once);

    QList<AbstractTransferItem*> transfers_collection_;
    int total_progress_ = 0;
    // count, active, finished, failed as last emitted.
    QList<int> last_counts_;
    QTimer* progress_timer_ = nullptr;
    QTimer* save_timer_ = nullptr;
    QString cache_file_path_;
    bool auto_save_enabled_ = false;
    bool is_loading_ = false;
    bool is_writing_ = false;
    bool is_closed_ = false;  // saveStateToCache() ran: the list is final
    bool has_unsaved_progress_ = false;
    int save_count_ = 0;
    std::unique_ptr<TransfersCacheLock> cache_lock_;
    std::unique_ptr<TransfersCacheWriter> writer_;  // goes before the lock
    bool cache_unavailable_ = false;
    QString cache_unavailable_text_;
};

}  // namespace tarnvale::ui::models
