/*
 * Keeps the state of one upload job built around a ChunksFileUploader. The constructor wires the
 * uploader's signals to the handle slots, which update status, progress, speed and errors and emit
 * stateChanged and recordChanged. When the uploader finishes, the derived class's postUploading
 * makes the final call, and processPostUploadResult turns its answer into finished or failed.
 * writeToStream and loadFromStream write and read the item's record, which ends with a versioned
 * extension block holding the link and the files' sizes. loadFromStream adds files, so it expects
 * a freshly constructed item.
 */
#include "transfers/AbstractTransferItem.h"

#include <QDataStream>
#include <QElapsedTimer>
#include <QIODevice>
#include <cmath>

#include "IContext.h"
#include "TarnvaleService.h"
#include "api/commands/AbstractApiCommandResult.h"
#include "api/uploading/ChunksFileUploader.h"
#include "api/uploading/File.h"
#include "utils/Configuration.h"
#include "utils/Singleton.h"

namespace tarnvale::ui::models {

using core::api::entities::File;
using core::api::uploading::ChunksFileUploader;
using core::utils::Configuration;
using core::utils::Singleton;

const QString AbstractTransferItem::UNDEFINED_SERVER_ERROR =
    QStringLiteral("Undefined server error");

namespace {
// A record never holds more files than this; a larger count is a damaged file.
constexpr qint64 MAX_FILES_IN_RECORD = 1000000;

// The record's extension block. Records of earlier versions end with the context's record;
// what follows them in a list is the next item's type tag (1 or 2) or the end of the file.
// A record of this version goes on with this marker, which no type tag ever had, and one
// length-prefixed block (QByteArray: quint32 length, bytes) written as a stream of its own
// (Qt 4.6, big-endian):
//   qint32  block version (1)
//   QString download link of a sent mail (empty for storage transfers and unsent mails)
//   qint64  number of files N, then N times qint64: each file's size when it was added
// Later versions append fields to the block; a reader reads the fields it knows and skips
// the rest of the block with it. A record without the marker loads as before.
constexpr qint16 EXTENSION_MARKER = 0x7464;
constexpr qint32 EXTENSION_VERSION = 1;
// The block is written with its own fixed stream version and byte order, independent of the outer
// stream's settings, so its layout does not change with them.
constexpr QDataStream::Version EXTENSION_STREAM_VERSION = QDataStream::Qt_4_6;

// True when the next two bytes of the stream are the extension marker; reads nothing.
bool extensionFollows(QDataStream* stream) {
    QIODevice* device = stream->device();
    if (device == nullptr || stream->status() != QDataStream::Ok) {
        return false;
    }
    // peek consumes nothing, so a record without the marker leaves the next item's type tag in
    // place for the caller.
    const QByteArray next = device->peek(2);
    // Fewer than two bytes left means the end of the data, not an extension.
    if (next.size() != 2) {
        return false;
    }
    QDataStream probe(next);
    // The marker is written through the outer stream, so it is decoded here with that stream's
    // byte order.
    probe.setByteOrder(stream->byteOrder());
    qint16 marker = 0;
    probe >> marker;
    return marker == EXTENSION_MARKER;
}
}  // namespace

AbstractTransferItem::AbstractTransferItem(core::IContext* context_in)
    : context(context_in),
      uploader(std::make_unique<ChunksFileUploader>()),
      service_(Singleton<core::TarnvaleService>::getInstance()) {
    // Chunk size and parallel count come from the configuration; loadFromStream replaces the chunk
    // size with the saved one.
    uploader->setMaxChunkSize(Singleton<Configuration>::getInstance()->getMaxChunkSize());
    uploader->setParallelChunks(Singleton<Configuration>::getInstance()->getParallelChunks());
    connect(uploader.get(), &ChunksFileUploader::error, this,
            &AbstractTransferItem::handleUploadingError);
    connect(uploader.get(), &ChunksFileUploader::statusChanged, this,
            &AbstractTransferItem::handleStatusChanged);
    connect(uploader.get(), &ChunksFileUploader::uploadingReport, this,
            &AbstractTransferItem::handleUploadingReport);
    connect(uploader.get(), &ChunksFileUploader::uploadingFinished, this,
            &AbstractTransferItem::handleUploadingFinished);
    connect(uploader.get(), &ChunksFileUploader::storedBytesKnown, this,
            &AbstractTransferItem::handleStoredBytesKnown);
    // A new upload identifier changes what the record holds, so the record is asked to be saved at
    // once.
    connect(uploader.get(), &ChunksFileUploader::uploadingIdReceived, this,
            [this](const QString&) { emit recordChanged(this, true); });
}

AbstractTransferItem::~AbstractTransferItem() {
    // The uploader's destructor stops its preparation and waits for it; it goes before the
    // files it reads.
    uploader.reset();
    // The files are owned by the item and freed only after the uploader that reads them is gone.
    qDeleteAll(files_collection);
    files_collection.clear();
}

void AbstractTransferItem::addFile(File* file) {
    if (!file) {
        return;
    }
    uploader->addFile(file);
    files_collection.append(file);
    // The size at the time of adding is kept, so the item can still report it after the file
    // itself is gone.
    file_sizes_.append(file->getSize());
    // Zero marks the total as not computed, so the next getTotalSize sums the sizes again, now
    // including this file.
    total_size = 0;
    updateTitles();
}

qint64 AbstractTransferItem::getFileSize(int index) const {
    if (index < 0 || index >= files_collection.size()) {
        return 0;
    }
    const qint64 known = file_sizes_.value(index);
    // A missing or zero recorded size falls back to the file's current size.
    return known > 0 ? known : files_collection.at(index)->getSize();
}

QString AbstractTransferItem::getFilesSummary() const {
    if (files_collection.isEmpty()) {
        return QString();
    }
    const QString first = files_collection.first()->getFullName();
    if (files_collection.size() == 1) {
        return first;
    }
    // Three files give, for example, "a.txt and 2 more".
    return QStringLiteral("%1 and %2 more").arg(first).arg(files_collection.size() - 1);
}

QString AbstractTransferItem::getUploadingId() const {
    return uploader->getUploadingId();
}

qint64 AbstractTransferItem::currentTimeMs() const {
    // One clock is shared by all items and started on the first call; only differences between its
    // readings are used.
    static QElapsedTimer clock = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return clock.elapsed();
}

void AbstractTransferItem::start() {
    if (is_finished) {
        return;
    }
    // Starting again after a failure clears the error, so the item counts as running rather than
    // failed.
    if (hasError()) {
        error.clear();
    }
    is_started = true;
    // On an item that is already running, only is_started is set; the uploader is not started a
    // second time.
    if (!is_running) {
        is_running = true;
        has_run_ = true;
        // Resetting the window start and its byte counter makes the first speed sample measure
        // only this run.
        last_time_ = currentTimeMs();
        bytes_uploaded_per_second_ = 0;
        uploader->startUploading();
        emit stateChanged(this);
        emit recordChanged(this, true);
    }
}

void AbstractTransferItem::stop() {
    if (!is_running) {
        return;
    }
    is_running = false;
    uploader->stopUploading();
    uploading_speed = 0;
    // The figure shown while running lags by up to one speed window; a paused row shows what
    // the uploader reported last.
    if (last_reported_bytes_ > uploaded_bytes) {
        // The shown figure is capped at the total size.
        uploaded_bytes = qMin(last_reported_bytes_, getTotalSize());
    }
    emit stateChanged(this);
    emit recordChanged(this, true);
}

void AbstractTransferItem::dispose() {
    uploader->disposeUploading();
}

bool AbstractTransferItem::isDisposing() const {
    return uploader->isDisposing();
}

qint64 AbstractTransferItem::getTotalSize() {
    // A total that sums to zero, for example when all files are empty, is computed again on each
    // call.
    if (total_size == 0) {
        for (int i = 0; i < files_collection.size(); ++i) {
            total_size += getFileSize(i);
        }
    }
    return total_size;
}

void AbstractTransferItem::handleStoredBytesKnown(qint64 stored_bytes) {
    if (is_finished || stored_bytes < 0) {
        return;
    }
    // The service's count is capped at the total. last_reported_bytes_ is set as well, so a later
    // stop() does not raise the figure from an older report.
    uploaded_bytes = qMin(stored_bytes, getTotalSize());
    last_reported_bytes_ = uploaded_bytes;
    emit stateChanged(this);
    emit recordChanged(this, false);
}

void AbstractTransferItem::handleStatusChanged(const QString& new_status) {
    status = new_status;
    preparing_progress_ = uploader->getPreparingProgress();
    emit stateChanged(this);
}

void AbstractTransferItem::handleUploadingReport(qint64 current_uploaded, qint64 total_uploaded,
                                                 float percent) {
    Q_UNUSED(percent);
    // Reports that arrive while the item is paused are dropped.
    if (!is_running) {
        return;
    }
    last_reported_bytes_ = total_uploaded;
    const qint64 now = currentTimeMs();
    const qint64 delta = now - last_time_;
    // Bytes are collected until more than a second has passed. Then the sample is bytes per
    // millisecond, blended one part in six into the speed. For example, 3000000 bytes over 1500 ms
    // give a sample of 2000; a previous speed of 1200 becomes (5·1200+2000)/6 = 1333.
    if (delta <= 1000) {
        bytes_uploaded_per_second_ += current_uploaded;
        return;
    }
    last_time_ = now;
    const qint64 sample = qint64(std::llround(double(bytes_uploaded_per_second_) / double(delta)));
    bytes_uploaded_per_second_ = 0;
    uploading_speed = qint64((5.0 * double(uploading_speed) + double(sample)) / 6.0);
    uploaded_bytes = total_uploaded;
    // A report beyond the total is capped, and the speed is shown as 0.
    if (uploaded_bytes > getTotalSize()) {
        uploaded_bytes = getTotalSize();
        uploading_speed = 0;
    }
    if (uploading_speed < 0) {
        uploading_speed = 0;
    }
    if (uploading_speed > max_speed) {
        max_speed = uploading_speed;
    }
    emit stateChanged(this);
    emit recordChanged(this, false);
}

void AbstractTransferItem::handleUploadingError(const QString& message) {
    // An empty message is replaced, so hasError() is true after every failure.
    error = message.isEmpty() ? UNDEFINED_SERVER_ERROR : message;
    stop();
    // stop() returns early on an item that is not running, so these signals make sure the failure
    // is still shown and saved.
    emit stateChanged(this);
    emit recordChanged(this, true);
}

void AbstractTransferItem::handleUploadingFinished(const QString& uploading_id) {
    uploading_speed = 0;
    uploaded_bytes = getTotalSize();
    emit stateChanged(this);
    Singleton<Configuration>::getInstance()->setSpeedValue(max_speed);
    postUploading(uploading_id);
}

void AbstractTransferItem::processPostUploadResult(
    int id, core::api::commands::AbstractApiCommandResult* result) {
    // Only the answer to the pending final call counts. Resetting the id below makes a repeated or
    // late answer do nothing.
    if (id <= 0 || id != post_upload_call_id) {
        return;
    }
    post_upload_call_id = 0;
    // Success needs a result that has no error and is not empty; the service's chunks are then
    // released.
    if (result && !result->hasError() && !result->isEmpty()) {
        is_finished = true;
        is_running = false;
        emit stateChanged(this);
        emit recordChanged(this, true);
        emit uploadingFinished(this);
        uploader->disposeUploading();
        return;
    }
    // A missing result, or an empty one without an error, is treated as an unreachable service.
    if (!result || !result->hasError()) {
        handleUploadingError(
            QStringLiteral("Server is unavailable, check the internet connection and try again."));
        return;
    }
    handleUploadingError(result->getErrorMessages());
}

void AbstractTransferItem::saveToStream(QDataStream* stream) {
    // The item is paused first, so the saved record never holds a running state.
    stop();
    writeToStream(stream);
}

void AbstractTransferItem::writeToStream(QDataStream* stream) const {
    QDataStream& out = *stream;
    // The field order must match loadFromStream exactly; the record has no field names.
    out << uploader->getUploadingId() << title << title_details << qint64(uploading_speed)
        << qint64(uploaded_bytes) << is_finished << is_interrupted << is_started
        << qint64(uploader->getMaxChunkSize()) << qint64(max_speed)
        << qint64(files_collection.size());
    for (File* file : files_collection) {
        out << file->getPath() << file->getDescription() << qint64(file->getUploadedBytes())
            << qint64(file->getCurrentBytes());
    }
    writeContext(stream);
    writeExtension(stream);
}

void AbstractTransferItem::writeExtension(QDataStream* stream) const {
    QByteArray block;
    {
        QDataStream out(&block, QIODevice::WriteOnly);
        out.setVersion(EXTENSION_STREAM_VERSION);
        out.setByteOrder(QDataStream::BigEndian);
        out << EXTENSION_VERSION << link_ << qint64(files_collection.size());
        for (int i = 0; i < files_collection.size(); ++i) {
            out << qint64(getFileSize(i));
        }
    }
    *stream << EXTENSION_MARKER << block;
}

bool AbstractTransferItem::readExtension(QDataStream* stream) {
    qint16 marker = 0;
    QByteArray block;
    *stream >> marker >> block;
    if (stream->status() != QDataStream::Ok || marker != EXTENSION_MARKER) {
        return false;
    }
    QDataStream in(block);
    in.setVersion(EXTENSION_STREAM_VERSION);
    in.setByteOrder(QDataStream::BigEndian);
    qint32 version = 0;
    QString link;
    qint64 count = 0;
    in >> version >> link >> count;
    // Any version from 1 upward is accepted. Fields a later version appends stay unread inside the
    // block.
    if (in.status() != QDataStream::Ok || version < 1 || count < 0 || count > MAX_FILES_IN_RECORD) {
        return false;
    }
    QList<qint64> sizes;
    for (qint64 i = 0; i < count; ++i) {
        qint64 size = 0;
        in >> size;
        if (in.status() != QDataStream::Ok || size < 0) {
            return false;
        }
        sizes.append(size);
    }
    link_ = link;
    // Saved sizes are used only when their count matches the loaded files; otherwise each file's
    // own size stays in place. The link is taken either way.
    if (sizes.size() == files_collection.size()) {
        file_sizes_ = sizes;
        total_size = 0;
    }
    return true;
}

bool AbstractTransferItem::loadFromStream(QDataStream* stream) {
    QDataStream& in = *stream;
    QString uploading_id;
    qint64 speed = 0;
    qint64 uploaded = 0;
    qint64 chunk_size = 0;
    qint64 top_speed = 0;
    qint64 file_count = 0;
    in >> uploading_id >> title >> title_details >> speed >> uploaded >> is_finished >>
        is_interrupted >> is_started >> chunk_size >> top_speed >> file_count;
    // A chunk size of zero or less, or a file count out of range, means the record is damaged.
    if (in.status() != QDataStream::Ok || file_count < 0 || file_count > MAX_FILES_IN_RECORD ||
        chunk_size <= 0) {
        return false;
    }
    if (!uploading_id.isEmpty()) {
        // The uploader resumes under the saved identifier before the files are added to it.
        uploader->resumeUploading(uploading_id);
    }
    uploading_speed = speed;
    uploaded_bytes = uploaded;
    uploader->setMaxChunkSize(chunk_size);
    max_speed = top_speed;
    for (qint64 i = 0; i < file_count; ++i) {
        QString path;
        QString description;
        qint64 file_uploaded = 0;
        qint64 file_current = 0;
        in >> path >> description >> file_uploaded >> file_current;
        if (in.status() != QDataStream::Ok) {
            return false;
        }
        auto* file = new File(path, description);
        file->setUploadedBytes(file_uploaded);
        file->setCurrentBytes(file_current);
        // addFile hands the file to the uploader, records its current size (0 if the file is gone)
        // and updates the titles.
        addFile(file);
    }
    if (!readContext(stream) || in.status() != QDataStream::Ok) {
        return false;
    }
    if (extensionFollows(stream)) {
        if (!readExtension(stream)) {
            return false;
        }
    } else if (is_finished) {
        // A record of an earlier version holds no sizes. A finished transfer's files were
        // uploaded whole, so the uploaded bytes of a file that is gone (a sent folder's
        // archive) are its size.
        for (int i = 0; i < files_collection.size(); ++i) {
            if (file_sizes_.value(i) <= 0) {
                // A gone file recorded a size of 0; its uploaded bytes take its place.
                file_sizes_[i] = files_collection.at(i)->getUploadedBytes();
            }
        }
        total_size = 0;
        if (getTotalSize() == 0) {
            // With no size known for any file, the saved uploaded bytes serve as the total.
            total_size = uploaded_bytes;
        }
    }
    // The last reported figure starts equal to the loaded progress, so stop() on a restored item
    // does not change it.
    last_reported_bytes_ = uploaded_bytes;
    updateTitles();
    return true;
}

}  // namespace tarnvale::ui::models
