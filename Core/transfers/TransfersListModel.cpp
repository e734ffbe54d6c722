/*
 * Holds the transfer items shown in the view and keeps them in the cache file. Items join through
 * addTransfer or a restore. Their stateChanged and recordChanged signals drive row updates, the
 * total-progress figures (also refreshed by a timer) and saves. A save is made either at once or
 * after the save_timer_ delay. writeCache builds the whole list in memory and hands it to
 * TransfersCacheWriter, either posting it to the writer's thread or writing and waiting. When
 * claimCacheFile finds the file's lock held by another process, saving is turned off and every
 * save and restore leaves the file alone.
 */
#include "transfers/TransfersListModel.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QTimer>
#include <cmath>

#include "transfers/AbstractTransferItem.h"
#include "transfers/MailTransferItem.h"
#include "transfers/StorageTransferItem.h"
#include "transfers/TransfersCacheLock.h"
#include "transfers/TransfersCacheWriter.h"
#include "utils/ApplicationDirectory.h"
#include "utils/Logger.h"
#include "utils/Singleton.h"

Q_LOGGING_CATEGORY(lcTransfers, "tarnvale.transfers")

namespace tarnvale::ui::models {

const QString TransfersListModel::CACHE_FILE_NAME = QStringLiteral("tarnvale.cache");

namespace {
constexpr QDataStream::Version CACHE_STREAM_VERSION = QDataStream::Qt_4_6;
}

TransfersListModel::TransfersListModel(QObject* parent) : QAbstractListModel(parent) {
    // The file sits in the data directory found from the executable's folder. claimCacheFile locks
    // whichever path is set when it runs.
    cache_file_path_ = core::utils::ApplicationDirectory::dataDirectoryFor(
                           QCoreApplication::applicationDirPath()) +
                       QLatin1Char('/') + CACHE_FILE_NAME;

    progress_timer_ = new QTimer(this);
    connect(progress_timer_, &QTimer::timeout, this, &TransfersListModel::updateTotalProgress);
    // The timer repeats, so the summed speeds are re-read on a steady period and not only when an
    // item reports a change.
    progress_timer_->start(PROGRESS_INTERVAL_MS);

    save_timer_ = new QTimer(this);
    // Single-shot: a burst of deferred save requests starts it once, and it fires SAVE_DEBOUNCE_MS
    // after the first of them, not the last.
    save_timer_->setSingleShot(true);
    connect(save_timer_, &QTimer::timeout, this, &TransfersListModel::handleSaveTimer);

    writer_ = std::make_unique<TransfersCacheWriter>();
    // Only posted writes report here. Waiting writes are counted by writeCache itself.
    connect(writer_.get(), &TransfersCacheWriter::written, this, [this](bool ok) {
        if (ok) {
            ++save_count_;
        }
    });

    if (QCoreApplication::instance()) {
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
                &TransfersListModel::handleAboutToQuit);
    }
}

TransfersListModel::~TransfersListModel() {
    // The list saved last reaches the disk before the model (and its lock on the file) goes.
    writer_.reset();
    // Restored items are children of this model and are deleted by the QObject destructor after
    // this body runs. Disconnecting them first keeps their destroyed() handler from touching the
    // model's members then.
    for (AbstractTransferItem* item : std::as_const(transfers_collection_)) {
        disconnect(item, nullptr, this, nullptr);
    }
}

void TransfersListModel::setCacheFilePath(const QString& path) {
    cache_file_path_ = path;
}

bool TransfersListModel::claimCacheFile() {
    // After a success a repeat call does nothing. After a failure a new lock object is made and
    // tried again.
    if (cache_lock_ && cache_lock_->isLocked()) {
        return true;
    }
    cache_lock_ = std::make_unique<TransfersCacheLock>(cache_file_path_);
    if (cache_lock_->tryLock()) {
        cache_unavailable_ = false;
        cache_unavailable_text_.clear();
        return true;
    }
    cache_unavailable_ = true;
    // Stopping the timer and dropping any posted list keeps this process from overwriting the
    // other client's file. A write already under way still ends, because discardPending waits for
    // it.
    auto_save_enabled_ = false;
    save_timer_->stop();
    writer_->discardPending();
    cache_unavailable_text_ = cache_lock_->errorText();
    core::utils::Singleton<core::utils::Logger>::getInstance()->logWarning(
        cache_unavailable_text_ + QStringLiteral(" The saved transfers are left untouched."));
    return false;
}

void TransfersListModel::setAutoSaveEnabled(bool enabled) {
    // Once the file is found locked, auto-save can't be turned back on here.
    if (cache_unavailable_) {
        return;  // another program has the file
    }
    auto_save_enabled_ = enabled;
    if (!enabled) {
        save_timer_->stop();
    }
}

int TransfersListModel::rowCount(const QModelIndex& parent) const {
    Q_UNUSED(parent);
    return transfers_collection_.size();
}

QVariant TransfersListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || role != Qt::DisplayRole || index.row() < 0 ||
        index.row() >= transfers_collection_.size()) {
        return QVariant();
    }
    // The row's item pointer is carried as an unsigned integer in the display role. Every other
    // role, and any row out of range, is empty.
    return QVariant(qulonglong(quintptr(transfers_collection_.at(index.row()))));
}

QVariant TransfersListModel::headerData(int, Qt::Orientation, int) const {
    return QVariant();
}

void TransfersListModel::addTransfer(AbstractTransferItem* item) {
    if (!item) {
        return;
    }
    const int row = transfers_collection_.size();
    beginInsertRows(QModelIndex(), row, row);
    transfers_collection_.append(item);
    endInsertRows();
    // UniqueConnection keeps an item passed in twice from being connected twice.
    connect(item, &AbstractTransferItem::stateChanged, this, &TransfersListModel::handleDataChanged,
            Qt::UniqueConnection);
    connect(item, &AbstractTransferItem::recordChanged, this,
            &TransfersListModel::handleRecordChanged, Qt::UniqueConnection);
    connect(item, &QObject::destroyed, this, [this, item]() {
        // An item deleted while listed leaves the list (and is not saved any more).
        const int index = transfers_collection_.indexOf(item);
        if (index >= 0) {
            beginRemoveRows(QModelIndex(), index, index);
            transfers_collection_.removeAt(index);
            endRemoveRows();
            requestSave(true);
        }
    });
    // After the insert come a whole-list dataChanged, fresh totals and an immediate save. The save
    // is skipped during a restore because is_loading_ blocks requestSave.
    emit dataChanged(QModelIndex(), QModelIndex());
    updateTotalProgress();
    requestSave(true);
}

void TransfersListModel::removeTransfer(AbstractTransferItem* item) {
    const int index = transfers_collection_.indexOf(item);
    if (index < 0) {
        return;
    }
    beginRemoveRows(QModelIndex(), index, index);
    transfers_collection_.removeAt(index);
    endRemoveRows();
    disconnect(item, nullptr, this, nullptr);
    // The item is stopped and disconnected here, but not deleted.
    item->stop();
    emit dataChanged(QModelIndex(), QModelIndex());
    updateTotalProgress();
    requestSave(true);
}

void TransfersListModel::discardTransfer(AbstractTransferItem* item) {
    if (!transfers_collection_.contains(item)) {
        return;
    }
    // Only an unfinished item that already has an uploading id is stopped and disposed. Any other
    // item is simply removed.
    if (!item->isFinished() && !item->getUploadingId().isEmpty()) {
        item->stop();
        item->dispose();
    }
    removeTransfer(item);
}

AbstractTransferItem* TransfersListModel::findTransferByIndex(int row) const {
    if (row < 0 || row >= transfers_collection_.size()) {
        return nullptr;
    }
    return transfers_collection_.at(row);
}

bool TransfersListModel::hasInterruptedTransfers() const {
    for (AbstractTransferItem* item : transfers_collection_) {
        if (item->isInterrupted()) {
            return true;
        }
    }
    return false;
}

void TransfersListModel::handleDataChanged(AbstractTransferItem* item) {
    const int row = transfers_collection_.indexOf(item);
    if (row < 0) {
        return;
    }
    const QModelIndex changed = createIndex(row, 0, item);
    emit dataChanged(changed, changed);
    updateTotalProgress();
}

void TransfersListModel::updateTotalProgress() {
    const int count = transfers_collection_.size();
    qint64 uploaded = 0;
    qint64 speed_sum = 0;
    qint64 total = 0;
    int idle = 0;
    int finished = 0;
    int failed = 0;
    for (AbstractTransferItem* item : std::as_const(transfers_collection_)) {
        // Each transfer counts with at most its own size: a finished one is whole, and a
        // figure past the total (a restored record, a re-sent chunk) does not push the
        // header past 100 %.
        const qint64 size = item->getTotalSize();
        // For example, size 1000 with 1200 bytes reported counts as 1000, and -5 counts as 0.
        uploaded += item->isFinished() ? size : qBound<qint64>(0, item->getUploadedBytes(), size);
        speed_sum += item->getUploadingSpeed();
        total += size;
        // A finished or non-running item counts as idle. The rest are active, and the speed is
        // averaged over them.
        if (item->isFinished() || !item->isRunning()) {
            ++idle;
        }
        finished += item->isFinished() ? 1 : 0;
        failed += item->hasError() ? 1 : 0;
    }
    const int active = count - idle;
    const QList<int> counts = {count, active, finished, failed};
    // The counts signal fires only when one of the four numbers changes.
    if (counts != last_counts_) {
        last_counts_ = counts;
        emit transferCountsChanged(count, active, finished, failed);
    }
    if (count == 0) {
        emit totalProgressChanged(0, 0, 0);
        return;
    }
    // For example, speeds 300 and 500 with two items active give 400. With none active the sum is
    // divided by 1.
    const qint64 speed = std::llround(double(speed_sum) / double(active == 0 ? 1 : active));
    const int progress =
        total == 0 ? 0 : qBound(0, int(std::lround(double(uploaded) * 100.0 / double(total))), 100);
    // An unchanged percentage is not sent again while something runs. Once every item is idle it
    // is sent on each call, with speed 0.
    if (progress == total_progress_ && idle != count) {
        return;
    }
    total_progress_ = progress;
    emit totalProgressChanged(progress, count, idle == count ? 0 : speed);
}

// ---------------------------------------------------------------------------------------------
// Saving and restoring

void TransfersListModel::handleRecordChanged(AbstractTransferItem* item, bool at_once) {
    if (!transfers_collection_.contains(item)) {
        return;
    }
    requestSave(at_once);
}

void TransfersListModel::requestSave(bool at_once) {
    // is_writing_ blocks the saves that items request while writeCache marks or pauses them.
    // is_loading_ blocks the one save per addTransfer during a restore.
    if (!auto_save_enabled_ || is_loading_ || is_closed_ || is_writing_) {
        return;
    }
    if (at_once) {
        save_timer_->stop();
        has_unsaved_progress_ = false;
        writeCache(false, false);
        return;
    }
    // A deferred save only marks the list dirty, and handleSaveTimer writes it if it is still
    // dirty.
    has_unsaved_progress_ = true;
    if (!save_timer_->isActive()) {
        save_timer_->start(SAVE_DEBOUNCE_MS);
    }
}

void TransfersListModel::handleSaveTimer() {
    // An at-once save in the meantime clears has_unsaved_progress_, so the timer then writes
    // nothing.
    if (has_unsaved_progress_ && auto_save_enabled_ && !is_closed_) {
        has_unsaved_progress_ = false;
        writeCache(false, false);
    }
}

void TransfersListModel::handleAboutToQuit() {
    // On quit the list is written and waited for, so the latest progress reaches the disk before
    // the event loop ends.
    if (auto_save_enabled_ && !is_closed_) {
        saveSnapshot();
    }
}

bool TransfersListModel::saveSnapshot() {
    // Writes now and waits. Running items are marked interrupted but keep running.
    save_timer_->stop();
    has_unsaved_progress_ = false;
    return writeCache(false, true);
}

bool TransfersListModel::saveStateToCache() {
    save_timer_->stop();
    has_unsaved_progress_ = false;
    // With pause_running, running items are marked interrupted and then stopped, so the next load
    // starts them again.
    const bool ok = writeCache(true, true);
    // The list is final for this run; later changes (the pauses just made, the quit) must not
    // overwrite the interrupted marks.
    is_closed_ = true;
    return ok;
}

bool TransfersListModel::writeCache(bool pause_running, bool wait) {
    if (cache_unavailable_) {
        return false;
    }
    // Pausing items makes them report changes; those must not start a nested write.
    const bool was_writing = is_writing_;
    is_writing_ = true;
    for (AbstractTransferItem* item : std::as_const(transfers_collection_)) {
        // A running item is saved as interrupted, so a restore starts it again. An item that ran
        // in this process and has stopped loses the mark. Items that never ran here keep the mark
        // they were restored with.
        if (item->isRunning()) {
            item->markInterrupted();
            if (pause_running) {
                item->stop();
            }
        } else if (item->hasRunInThisProcess()) {
            item->removeInterruptedMark();
        }
    }

    // The list is put together here, in memory; the writer puts it on disk (on its own thread
    // unless the caller waits for the outcome).
    QByteArray bytes;
    {
        QDataStream stream(&bytes, QIODevice::WriteOnly);
        stream.setVersion(CACHE_STREAM_VERSION);
        stream.setByteOrder(QDataStream::BigEndian);
        // The layout is a big-endian qint32 count, then for each item its qint16 type and its own
        // record, with no record lengths. restoreFromCache reads the same layout.
        stream << qint32(transfers_collection_.size());
        for (AbstractTransferItem* item : std::as_const(transfers_collection_)) {
            stream << qint16(item->getType());
            item->writeToStream(&stream);
        }
    }
    // The flag is set back to its earlier value, not cleared, so an outer write's guard stays up.
    is_writing_ = was_writing;
    if (!wait) {
        // True here only means the list was handed over. The outcome arrives later through
        // written().
        writer_->post(cache_file_path_, bytes);
        return true;
    }
    // write() drops any posted list not begun yet, since this one is newer, and waits for a write
    // under way.
    const bool ok = writer_->write(cache_file_path_, bytes);
    if (ok) {
        ++save_count_;
    }
    return ok;
}

void TransfersListModel::waitForSaves() {
    writer_->waitForIdle();
    // The outcomes of the writes just ended are counted now.
    QCoreApplication::sendPostedEvents(writer_.get(), QEvent::MetaCall);
}

QString TransfersListModel::keepDamagedCache() {
    // The stamp is UTC to the second. Another damaged file in the same second gets -1, -2 and so
    // on until the name is free.
    const QString stamp =
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString aside = cache_file_path_ + QStringLiteral(".bad-") + stamp;
    for (int n = 1; QFileInfo::exists(aside); ++n) {
        aside = cache_file_path_ + QStringLiteral(".bad-") + stamp + QLatin1Char('-') +
                QString::number(n);
    }
    QString line;
    if (QFile::rename(cache_file_path_, aside)) {
        line = QStringLiteral(
                   "The saved transfers in %1 are damaged; the transfers before the "
                   "damage were restored and the file was kept as %2")
                   .arg(cache_file_path_, aside);
    } else {
        // An empty return means the file stayed where it was.
        aside.clear();
        line = QStringLiteral(
                   "The saved transfers in %1 are damaged and could not be moved "
                   "aside; they are left as they are")
                   .arg(cache_file_path_);
    }
    core::utils::Singleton<core::utils::Logger>::getInstance()->logWarning(line);
    return aside;
}

void TransfersListModel::loadStateFromCache() {
    // A load begins a new run of the list (after a change of account, say): a save on the
    // way out of the previous one must not keep it from being saved again.
    is_closed_ = false;
    if (cache_unavailable_) {
        return;
    }
    // Interrupted items are started as soon as the restore ends.
    restoreFromCache(true);
    auto_save_enabled_ = true;
    // A non-empty list is written back at once. After damage, this puts a new file with the
    // readable entries in place of the one moved aside.
    if (!transfers_collection_.isEmpty()) {
        saveSnapshot();
    }
}

bool TransfersListModel::restoreFromCache(bool start_interrupted) {
    bool damaged = false;
    if (cache_unavailable_) {
        // A locked-out model adds nothing and reports no damage.
        return true;
    }
    // What this model saved last is what it reads.
    writer_->waitForIdle();
    QFile file(cache_file_path_);
    // A missing or unreadable file is not damage: the list stays as it is and true is returned.
    if (file.open(QIODevice::ReadOnly)) {
        is_loading_ = true;
        QDataStream stream(&file);
        stream.setVersion(CACHE_STREAM_VERSION);
        stream.setByteOrder(QDataStream::BigEndian);
        qint32 count = 0;
        stream >> count;
        // In either case the loop below reads nothing, because it stops on a bad stream or a count
        // below 1.
        if (stream.status() != QDataStream::Ok || count < 0) {
            qCWarning(lcTransfers) << "the count of saved transfers is damaged";
            damaged = true;
        }
        QList<AbstractTransferItem*> to_start;
        for (qint32 i = 0; i < count && stream.status() == QDataStream::Ok; ++i) {
            qint16 type = 0;
            stream >> type;
            if (stream.status() != QDataStream::Ok) {
                damaged = true;
                break;
            }
            AbstractTransferItem* item = nullptr;
            // Items are built with a null context and take their record from the stream.
            if (type == AbstractTransferItem::TRANSFER_TO_MAIL) {
                item = new MailTransferItem(nullptr);
            } else if (type == AbstractTransferItem::TRANSFER_TO_STORAGE) {
                item = new StorageTransferItem(nullptr);
            } else {
                // With no record lengths in the list an unknown record can't be skipped, so the
                // restore ends here.
                qCWarning(lcTransfers) << "unknown transfer type" << type << "ends the restore";
                damaged = true;
                break;
            }
            // As a child of the model it is deleted with the model. A record that fails to load is
            // deleted at once.
            item->setParent(this);
            if (!item->loadFromStream(&stream)) {
                qCWarning(lcTransfers) << "transfer record" << i << "is damaged; restore ends";
                delete item;
                damaged = true;
                break;
            }
            // is_loading_ keeps addTransfer from saving once for each restored item.
            addTransfer(item);
            if (item->isInterrupted()) {
                to_start.append(item);
            }
        }
        file.close();
        if (damaged) {
            // The entries after the damage can't be read; the ones before stay in the list
            // (and are written anew by the next save). The file itself is kept aside.
            keepDamagedCache();
        }
        is_loading_ = false;
        // The items are started only after is_loading_ is cleared, so their changes can trigger
        // saves again.
        if (start_interrupted) {
            for (AbstractTransferItem* item : std::as_const(to_start)) {
                item->start();
            }
        }
    }
    emit dataChanged(QModelIndex(), QModelIndex());
    updateTotalProgress();
    return !damaged;
}

}  // namespace tarnvale::ui::models
