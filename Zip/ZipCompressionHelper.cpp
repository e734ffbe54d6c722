/*
 * Packs one folder into a zip archive on this QThread. startCompression picks the archive path in
 * a fresh temporary folder and starts the thread. run counts the tree's entries and bytes, then
 * compress creates, fills and closes the archive through Zip. Zip's progress signals are queued
 * back to the helper's own thread, where the percent only ever rises. A stop request and the end
 * of packing meet through the atomic is_aborted_ and is_finished_ flags, so whichever side comes
 * second removes the archive, and does so only once.
 */
#include "ZipCompressionHelper.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>

#include "zip/Zip.h"
#include "zip/ZipLogging.h"

namespace tarnvale::zip {

namespace {

// The name the recipient sees: the folder's last non-empty path section.
QString archiveBaseName(const QString& folder) {
    // "a/b/" gives "b". An empty or all-slash folder gives an empty name, and the archive is then
    // called "_directory.zip".
    const QStringList sections = folder.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return sections.isEmpty() ? QString() : sections.last();
}

}  // namespace

// The queued connections need an event loop running in the helper's own thread. The direct one
// makes abortCompression run in whichever thread calls stopAndRollBack, since run() has no event
// loop that could receive it.
ZipCompressionHelper::ZipCompressionHelper(QObject* parent)
    : QThread(parent), zip_(std::make_unique<Zip>()) {
    // The writer reports from the packing thread; progress is computed where
    // the helper lives.
    connect(zip_.get(), &Zip::entryAdded, this, &ZipCompressionHelper::entryAdded,
            Qt::QueuedConnection);
    connect(zip_.get(), &Zip::bytesProcessed, this, &ZipCompressionHelper::bytesProcessed,
            Qt::QueuedConnection);
    connect(this, &ZipCompressionHelper::compressionAborted, zip_.get(), &Zip::abortCompression,
            Qt::DirectConnection);
}

// wait() returns at once when the thread never started. A finished archive is left on disk here.
ZipCompressionHelper::~ZipCompressionHelper() {
    if (isRunning()) {
        is_aborted_.store(true);
        zip_->abortCompression();
    }
    wait();
}

void ZipCompressionHelper::startCompression(const QString& target_name) {
    // One folder per helper.
    if (isRunning() || !temp_file_name_.isEmpty()) {
        qCWarning(lcTarnvaleZip) << "The helper already packs" << target_name_;
        return;
    }

    target_name_ = target_name;
    const QString fileName = archiveBaseName(target_name) + QStringLiteral("_directory.zip");

    temp_dir_ = std::make_unique<QTemporaryDir>(
        QDir::temp().absoluteFilePath(QStringLiteral("tarnvale-zip-XXXXXX")));
    temp_dir_->setAutoRemove(false);  // the archive lives until stopAndRollBack()
    if (temp_dir_->isValid()) {
        temp_file_name_ = temp_dir_->filePath(fileName);
    } else {
        qCWarning(lcTarnvaleZip) << "Unable to create a private temporary folder:"
                                 << temp_dir_->errorString();
        temp_dir_.reset();
        temp_file_name_ = QDir::temp().absolutePath() + QLatin1Char('/') + fileName;
    }

    // These counters belong to the helper's thread and are reset before the packing thread can
    // queue any progress.
    added_entries_count_ = 0;
    processed_bytes_ = 0;
    current_progress_ = 0;
    start(QThread::InheritPriority);
}

void ZipCompressionHelper::run() {
    total_bytes_.store(0);
    // Counting adds each file's size to total_bytes_ as it goes, so both totals are set before
    // compressingStarted() is emitted.
    total_entries_count_.store(getDirectoryEntryCount(target_name_));
    qCDebug(lcTarnvaleZip) << "Packing" << target_name_ << "with" << total_entries_count_.load()
                           << "entries into" << temp_file_name_;

    emit compressingStarted();

    // An abort during counting skips packing, but still leads to removeArchive below.
    if (!is_aborted_.load()) compress(temp_file_name_, target_name_, QString());

    // Finished first, then the stop request: together with stopAndRollBack(),
    // which does it the other way round, one side always sees the other.
    is_finished_.store(true);
    // An aborted packing never emits compressingFinished().
    if (is_aborted_.load()) {
        removeArchive();
    } else {
        emit compressingFinished();
    }
}

// The stop flag is set before is_finished_ is read. If packing has already ended, the archive is
// removed here; otherwise the abort signal reaches Zip and run() removes it.
void ZipCompressionHelper::stopAndRollBack() {
    is_aborted_.store(true);
    if (is_finished_.load()) {
        removeArchive();
    } else {
        emit compressionAborted();
    }
}

QString ZipCompressionHelper::getCompressedFileName() const {
    return temp_file_name_;
}

bool ZipCompressionHelper::hasError() const {
    return has_error_.load();
}

QString ZipCompressionHelper::getErrorString() const {
    return has_error_.load() ? error_string_ : QString();
}

void ZipCompressionHelper::removeArchive() {
    // Both threads may get here; exchange lets only the first one remove anything.
    if (is_removed_.exchange(true)) return;
    if (!temp_file_name_.isEmpty()) QFile::remove(temp_file_name_);
    if (temp_dir_) temp_dir_->remove();
    qCDebug(lcTarnvaleZip) << "Removed" << temp_file_name_;
}

// The message is always printed to stdout, but only the first one is kept. A later close failure
// therefore cannot hide the error that caused it.
void ZipCompressionHelper::report(const QString& message) {
    std::fputs((message + QStringLiteral("\n\n")).toLocal8Bit().constData(), stdout);
    std::fflush(stdout);
    if (!has_error_.load()) {
        error_string_ = message;
        has_error_.store(true);
    }
}

// The archive is closed even after a failed add, so the file is not left open; run() passes an
// empty password.
bool ZipCompressionHelper::compress(const QString& zip_archive_name, const QString& dir,
                                    const QString& pwd) {
    if (!QFileInfo(dir).isDir()) {
        report(QStringLiteral("Directory does not exist."));
        return false;
    }

    Zip::ErrorCode ec = zip_->createArchive(zip_archive_name, true);
    if (ec != Zip::Ok) {
        report(QStringLiteral("Unable to create archive: ") + zip_->formatError(ec));
        return false;
    }

    zip_->setPassword(pwd);
    ec = zip_->addDirectory(dir, Zip::RelativePaths, Zip::AutoFull);
    const bool added = ec == Zip::Ok;
    if (!added) report(QStringLiteral("Unable to add directory: ") + zip_->formatError(ec));

    // An archive without its central directory is unreadable, so a failed
    // close fails the packing too.
    ec = zip_->closeArchive();
    const bool closed = ec == Zip::Ok;
    if (!closed) report(QStringLiteral("Unable to close the archive: ") + zip_->formatError(ec));

    return added && closed;
}

// Counts each file and folder at any depth, skipping symbolic links, and stops early on abort. For
// example, a folder "a" holding 10-byte and 5-byte files counts 3 entries and adds 15 bytes.
int ZipCompressionHelper::getDirectoryEntryCount(const QString& directory) {
    const QFileInfoList list = QDir(directory).entryInfoList(
        QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Unsorted);
    int count = 0;
    for (const QFileInfo& item : list) {
        if (is_aborted_.load()) break;
        count += 1;
        if (item.isDir()) {
            count += getDirectoryEntryCount(item.canonicalFilePath());
        } else {
            total_bytes_.fetch_add(item.size());
        }
    }
    return count;
}

void ZipCompressionHelper::entryAdded() {
    ++added_entries_count_;
    updateProgress();
}

void ZipCompressionHelper::bytesProcessed(qint64 bytes) {
    processed_bytes_ += bytes;
    updateProgress();
}

// For example, 6 of 15 bytes packed gives 40. With no bytes at all, the share of entries added is
// used instead. Values are capped at 100 and emitted only when higher than the last, and an empty
// tree reports nothing.
void ZipCompressionHelper::updateProgress() {
    const int total = total_entries_count_.load();
    if (total <= 0) return;
    const qint64 total_bytes = total_bytes_.load();
    // The tree may have gained entries or bytes since it was counted.
    const qint64 percent = total_bytes > 0 ? processed_bytes_ * 100 / total_bytes
                                           : qint64(added_entries_count_) * 100 / total;
    const int bounded = int(std::min<qint64>(percent, 100));
    if (bounded > current_progress_) {
        current_progress_ = bounded;
        emit progressChanged(bounded);
    }
}

}  // namespace tarnvale::zip
