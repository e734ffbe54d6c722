#include "api/uploading/ChunksFileUploader.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <cmath>
#include <future>
#include <memory>
#include <system_error>

#include "Md5Hasher.h"
#include "TarnvaleService.h"
#include "api/commands/AbstractApiCommandResult.h"
#include "api/uploading/ChunkInfo.h"
#include "api/uploading/ChunksState.h"
#include "api/uploading/File.h"
#include "utils/Singleton.h"

Q_LOGGING_CATEGORY(lcUploader, "tarnvale.uploader")

namespace tarnvale::core::api::uploading {

using commands::AbstractApiCommandResult;
using entities::File;

const QString ChunksFileUploader::INIT_STATE = QStringLiteral("Init chunks's meta");

namespace {

const QString SENDING_INFORMATION_STATE = QStringLiteral("Sending transfer's information");
const QString CHECK_CHUNKS_STATE = QStringLiteral("Check chunks");
const QString UPLOADING_CHUNK_STATE = QStringLiteral("Uploading chunk #%1 of file #%2");
const QString STOPPED_STATE = QStringLiteral("Stopped");
const QString FINALIZE_STATE = QStringLiteral("Finalize");
const QString FINISHED_STATE = QStringLiteral("Finished");

const QString SERVER_UNAVAILABLE =
    QStringLiteral("Server is unavailable, check the internet connection and try again.");
const QString FILE_ID_NOT_FOUND = QStringLiteral("File with target id are not found!");
const QString FILE_TO_SEND_NOT_FOUND = QStringLiteral("File to send are not found");
const QString CANT_OPEN_FILE = QStringLiteral("Can't open file: ");

QString fileChangedText(const QString& path) {
    return QStringLiteral(
               "The file \"%1\" has changed since this transfer started. Its upload can't be "
               "resumed; remove the transfer and send the file anew.")
        .arg(path);
}

// Chunks at least this long get the file's digest computed on a second thread.
constexpr qint64 PARALLEL_DIGEST_BYTES = 1 << 20;

qint64 modifiedMs(const QFileInfo& info) {
    return info.lastModified().toMSecsSinceEpoch();
}

}  // namespace

ChunksFileUploader::ChunksFileUploader() {
    init();
}

ChunksFileUploader::ChunksFileUploader(const QList<File*>& files) {
    init();
    for (File* file : files) {
        addFile(file);
    }
}

void ChunksFileUploader::init() {
    service_ = utils::Singleton<TarnvaleService>::getInstance();
    connect(service_, &TarnvaleService::apiResultAvailable, this,
            &ChunksFileUploader::handleApiResult);
    connect(service_, &TarnvaleService::apiUploadProgress, this,
            &ChunksFileUploader::handleUploadingProgress);
    connect(this, &ChunksFileUploader::metaComputed, this, &ChunksFileUploader::handleMetaComputed);
    connect(this, &QThread::finished, this, &ChunksFileUploader::handlePreparationThreadFinished);
}

ChunksFileUploader::~ChunksFileUploader() {
    // Never destroyed under a running preparation: stop it and wait.
    is_stopped_ = true;
    wait();
    clearOwnChunks();
}

void ChunksFileUploader::addFile(File* file) {
    if (file) {
        files_collection_.append(file);
    }
}

void ChunksFileUploader::setMaxChunkSize(qint64 max_size) {
    max_chunk_size_ = max_size;
}

void ChunksFileUploader::resumeUploading(const QString& uploading_id) {
    is_initialized_ = true;
    uploading_id_ = uploading_id;
}

bool ChunksFileUploader::hasOutstandingRequest() const {
    return api_response_init_ != 0 || api_response_upload_ != 0 || api_response_get_state_ != 0 ||
           api_response_finalize_ != 0;
}

File* ChunksFileUploader::getFileById(int file_id) const {
    for (File* file : files_collection_) {
        if (file->getId() == file_id) {
            return file;
        }
    }
    return nullptr;
}

void ChunksFileUploader::clearOwnChunks() {
    prefetch_ = ChunkPrefetch();
    chunks_to_upload_.clear();
    current_chunk_number_ = nullptr;
    qDeleteAll(chunks_info_collection_);
    chunks_info_collection_.clear();
}

void ChunksFileUploader::startUploading() {
    const bool was_stopping = is_stopped_.exchange(false);

    if (!has_meta_data_) {
        if (isRunning()) {
            // A preparation is still running; if it was told to stop it ends without a
            // signal, so start it again once it has ended.
            if (was_stopping) {
                restart_preparation_ = true;
            }
            return;
        }
        if (max_chunk_size_ <= 0) {
            failWith(QStringLiteral("The chunk length of this transfer is not set."));
            return;
        }
        clearOwnChunks();
        files_md5_.clear();
        files_stamp_.clear();
        total_size_ = 0;
        preparing_progress_ = 0;
        emit statusChanged(INIT_STATE);
        start();
        return;
    }

    // A request is on its way: its answer carries the upload on (a chunk answer no longer
    // sees the stop that was just cleared).
    if (hasOutstandingRequest()) {
        return;
    }

    if (!is_initialized_) {
        emit statusChanged(SENDING_INFORMATION_STATE);
        api_response_init_ = checkedRequest(service_->callInitChunks(this));
        return;
    }

    emit statusChanged(CHECK_CHUNKS_STATE);
    api_response_get_state_ = checkedRequest(service_->callCheckChunks(uploading_id_));
}

void ChunksFileUploader::stopUploading() {
    is_stopped_ = true;
}

void ChunksFileUploader::disposeUploading() {
    if (is_initialized_ && !uploading_id_.isEmpty()) {
        const int id = service_->callDisposeChunks(uploading_id_);
        api_response_dispose_ = id > 0 ? id : 0;
    }
}

int ChunksFileUploader::checkedRequest(int request_id) {
    if (request_id == TarnvaleService::UNDEFINED) {
        failWith(TarnvaleService::ERROR_NOT_LOGGED);
        return 0;
    }
    return request_id;
}

void ChunksFileUploader::failWith(const QString& message) {
    qCDebug(lcUploader) << "upload" << uploading_id_ << "failed:" << message;
    emit error(message);
}

// ---------------------------------------------------------------------------------------------
// Preparation (the uploader's own thread)

void ChunksFileUploader::run() {
    qint64 total = 0;
    int counter = 0;
    for (File* file : std::as_const(files_collection_)) {
        if (is_stopped_) {
            return;
        }
        const int file_id = counter++;
        file->setId(file_id);
        if (!prepareFile(file, file_id)) {
            if (is_stopped_) {
                return;
            }
            emit metaComputed(false);
            return;
        }
        total += files_stamp_.value(file_id).size;
    }
    total_size_ = total;
    has_meta_data_ = true;
    emit metaComputed(true);
}

bool ChunksFileUploader::prepareFile(File* file, int file_id) {
    const QString path = file->getPath();
    QFile device(path);
    if (!device.open(QIODevice::ReadOnly)) {
        emit error(CANT_OPEN_FILE + path);
        return false;
    }
    const QFileInfo before(path);
    FileStamp stamp;
    stamp.size = device.size();
    stamp.modified_ms = modifiedMs(before);

    // One pass: each chunk is read once and fed to its own digest and to the file's. A file
    // of one chunk has the chunk's digest; otherwise the file's digest of a large chunk runs
    // on a helper thread while this one computes the chunk's.
    md5::Md5Hasher whole;
    md5::Md5Hasher part;
    const bool single_chunk = stamp.size <= max_chunk_size_;
    int chunk_index = 0;
    qint64 read_total = 0;
    bool at_end = false;
    // One buffer for every chunk of the file (fresh pages for each chunk cost more than the
    // copy). A file of one chunk needs one byte more than its size to see its end.
    QByteArray buffer(single_chunk ? stamp.size + 1 : max_chunk_size_, Qt::Uninitialized);
    while (!at_end && !is_stopped_) {
        const qint64 got = device.read(buffer.data(), qMin<qint64>(buffer.size(), max_chunk_size_));
        if (got <= 0) {
            if (got < 0 || (device.error() != QFileDevice::NoError && !device.atEnd())) {
                emit error(CANT_OPEN_FILE + path);
                return false;
            }
            at_end = true;
            preparing_progress_ = 100;
            emit statusChanged(INIT_STATE);
            break;
        }
        const char* bytes = buffer.constData();
        part.reset();
        if (single_chunk) {
            part.addData(bytes, got);
            whole = part;
        } else if (got >= PARALLEL_DIGEST_BYTES) {
            std::future<void> whole_done;
            try {
                whole_done = std::async(std::launch::async,
                                        [&whole, bytes, got]() { whole.addData(bytes, got); });
            } catch (const std::system_error&) {
                whole.addData(bytes, got);  // no thread to be had: one after the other
            }
            part.addData(bytes, got);
            if (whole_done.valid()) {
                whole_done.get();
            }
        } else {
            whole.addData(bytes, got);
            part.addData(bytes, got);
        }
        read_total += got;
        chunks_info_collection_.append(new ChunkInfo(file_id, chunk_index, got, part.hexResult()));
        ++chunk_index;
        const double figure =
            stamp.size > 0 ? chunk_index * double(max_chunk_size_) * 100.0 / double(stamp.size)
                           : 100.0;
        preparing_progress_ = int(std::floor(figure + 0.5));
        emit statusChanged(INIT_STATE);
    }
    device.close();
    if (is_stopped_) {
        return false;
    }
    // A file that changed while it was read would be declared with digests that match no
    // state of it.
    const QFileInfo after(path);
    if (read_total != stamp.size || after.size() != stamp.size ||
        modifiedMs(after) != stamp.modified_ms) {
        emit error(fileChangedText(path));
        return false;
    }
    files_md5_.insert(file_id, whole.hexResult());
    files_stamp_.insert(file_id, stamp);
    return true;
}

void ChunksFileUploader::handleMetaComputed(bool result) {
    // A stop that arrived while the last signal of the preparation was on its way holds.
    if (result && !is_stopped_) {
        startUploading();
    }
}

void ChunksFileUploader::handlePreparationThreadFinished() {
    if (restart_preparation_) {
        restart_preparation_ = false;
        if (!has_meta_data_ && !is_stopped_) {
            startUploading();
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Answers (owner thread)

void ChunksFileUploader::handleApiResult(int request_id, AbstractApiCommandResult* result) {
    if (request_id <= 0) {
        return;
    }
    enum class Kind { Init, Upload, State, Finalize, Dispose } kind;
    if (request_id == api_response_init_) {
        kind = Kind::Init;
        api_response_init_ = 0;
    } else if (request_id == api_response_upload_) {
        kind = Kind::Upload;
        api_response_upload_ = 0;
    } else if (request_id == api_response_get_state_) {
        kind = Kind::State;
        api_response_get_state_ = 0;
    } else if (request_id == api_response_finalize_) {
        kind = Kind::Finalize;
        api_response_finalize_ = 0;
    } else if (request_id == api_response_dispose_) {
        kind = Kind::Dispose;
        api_response_dispose_ = 0;
    } else {
        return;
    }

    if (kind == Kind::Upload && current_chunk_number_) {
        current_chunk_number_->setContent(QByteArray());
    }

    const bool failed = !result || result->hasError() || result->isEmpty();
    if (failed) {
        const QString message =
            !result || !result->hasError() ? SERVER_UNAVAILABLE : result->getErrorMessages();
        if (kind == Kind::Upload) {
            current_chunk_number_ = nullptr;
        }
        if (kind == Kind::Dispose) {
            // The transfer is over; the service drops abandoned uploads on its own.
            qCDebug(lcUploader) << "dispose of" << uploading_id_ << "failed:" << message;
            return;
        }
        failWith(message);
        return;
    }

    switch (kind) {
        case Kind::Init: {
            const QString id = result->getString();
            if (id.isEmpty()) {
                failWith(
                    QStringLiteral("The service accepted the transfer but gave no upload "
                                   "identifier."));
                return;
            }
            uploading_id_ = id;
            is_initialized_ = true;
            emit uploadingIdReceived(uploading_id_);
            api_response_get_state_ = checkedRequest(service_->callCheckChunks(uploading_id_));
            break;
        }
        case Kind::Upload:
            handleChunkAnswer();
            break;
        case Kind::State:
            handleStateAnswer(result);
            break;
        case Kind::Finalize:
            emit statusChanged(FINISHED_STATE);
            emit uploadingFinished(uploading_id_);
            break;
        case Kind::Dispose:
            break;
    }
}

void ChunksFileUploader::handleChunkAnswer() {
    ChunkInfo* chunk = current_chunk_number_;
    current_chunk_number_ = nullptr;
    if (chunk) {
        if (File* file = getFileById(chunk->getFileId())) {
            file->addUploadedBytes(chunk->getSize());
            file->setCurrentBytes(0);
        }
        chunks_to_upload_.removeOne(chunk);
    }
    if (chunks_to_upload_.isEmpty()) {
        api_response_get_state_ = checkedRequest(service_->callCheckChunks(uploading_id_));
    } else if (is_stopped_) {
        emit statusChanged(STOPPED_STATE);
    } else {
        uploadNextChunk();
    }
}

void ChunksFileUploader::handleStateAnswer(AbstractApiCommandResult* result) {
    std::unique_ptr<ChunksState> state(result->takeData<ChunksState>());
    if (!state) {
        failWith(
            QStringLiteral("The service's answer about the state of the upload can't be "
                           "read."));
        return;
    }
    // The listed entries carry only file id and chunk index; they are matched with the own
    // descriptions below and stay with the state, which deletes them.
    const QList<ChunkInfo*> missing = state->getInvalidChunksView();

    if (state->isValid()) {
        emit storedBytesKnown(total_size_);
        emit statusChanged(FINALIZE_STATE);
        api_response_finalize_ = checkedRequest(service_->callFinalizeChunks(uploading_id_));
        return;
    }
    if (missing.isEmpty()) {
        failWith(
            QStringLiteral("The service reports the upload as incomplete but names no "
                           "missing chunk. Remove the transfer and send the files anew."));
        return;
    }

    QList<ChunkInfo*> to_upload;
    for (ChunkInfo* chunk : missing) {
        ChunkInfo* own = findOwnChunk(chunk->getFileId(), chunk->getId());
        if (!own) {
            failWith(QStringLiteral("The service asks for chunk #%1 of file #%2, which this "
                                    "transfer does not have: the files or the chunk length "
                                    "differ from those the upload was started with. Remove the "
                                    "transfer and send the files anew.")
                         .arg(chunk->getId() + 1)
                         .arg(chunk->getFileId() + 1));
            return;
        }
        if (!to_upload.contains(own)) {
            to_upload.append(own);
        }
    }
    chunks_to_upload_ = to_upload;
    prefetch_ = ChunkPrefetch();

    QHash<int, qint64> missing_bytes;
    for (ChunkInfo* own : std::as_const(chunks_to_upload_)) {
        missing_bytes[own->getFileId()] += own->getSize();
    }
    qint64 all_missing = 0;
    for (auto it = missing_bytes.cbegin(); it != missing_bytes.cend(); ++it) {
        all_missing += it.value();
        if (File* file = getFileById(it.key())) {
            file->setUploadedBytes(files_stamp_.value(it.key()).size - it.value());
            file->setCurrentBytes(0);
        }
    }
    emit storedBytesKnown(qMax<qint64>(0, total_size_ - all_missing));
    uploadNextChunk();
}

ChunkInfo* ChunksFileUploader::findOwnChunk(int file_id, int chunk_id) const {
    for (ChunkInfo* chunk : chunks_info_collection_) {
        if (chunk->getFileId() == file_id && chunk->getId() == chunk_id) {
            return chunk;
        }
    }
    return nullptr;
}

bool ChunksFileUploader::fileChangedSincePreparation(File* file, int file_id) const {
    const FileStamp stamp = files_stamp_.value(file_id);
    const QFileInfo info(file->getPath());
    return !info.exists() || info.size() != stamp.size || modifiedMs(info) != stamp.modified_ms;
}

void ChunksFileUploader::uploadNextChunk() {
    if (chunks_to_upload_.isEmpty()) {
        return;
    }
    ChunkInfo* chunk = chunks_to_upload_.first();
    current_chunk_number_ = chunk;
    emit statusChanged(UPLOADING_CHUNK_STATE.arg(chunk->getId() + 1).arg(chunk->getFileId() + 1));
    chunk->setUploadingId(uploading_id_);

    File* file = getFileById(chunk->getFileId());
    if (!file) {
        current_chunk_number_ = nullptr;
        failWith(FILE_ID_NOT_FOUND);
        return;
    }
    QFile device(file->getPath());
    if (!device.open(QIODevice::ReadOnly)) {
        current_chunk_number_ = nullptr;
        failWith(FILE_TO_SEND_NOT_FOUND);
        return;
    }
    if (fileChangedSincePreparation(file, chunk->getFileId())) {
        current_chunk_number_ = nullptr;
        failWith(fileChangedText(file->getPath()));
        return;
    }
    QByteArray bytes = takePrefetched(chunk);
    if (bytes.size() != chunk->getSize() && device.seek(qint64(chunk->getId()) * max_chunk_size_)) {
        bytes = device.read(chunk->getSize());
    }
    device.close();
    if (bytes.size() != chunk->getSize()) {
        current_chunk_number_ = nullptr;
        failWith(fileChangedText(file->getPath()));
        return;
    }
    chunk->setContent(bytes);
    bytes = QByteArray();
    api_response_upload_ = checkedRequest(service_->callUploadChunk(chunk));
    if (api_response_upload_ == 0) {
        chunk->setContent(QByteArray());
        current_chunk_number_ = nullptr;
        return;
    }
    startPrefetch();
}

void ChunksFileUploader::startPrefetch() {
    prefetch_ = ChunkPrefetch();
    const ChunkInfo* next = chunks_to_upload_.value(1);
    const File* file = next ? getFileById(next->getFileId()) : nullptr;
    if (!file || next->getSize() <= 0) {
        return;
    }
    const QString path = file->getPath();
    const qint64 offset = qint64(next->getId()) * max_chunk_size_;
    const qint64 size = next->getSize();
    try {
        prefetch_.bytes = std::async(std::launch::async, [path, offset, size]() {
            QFile device(path);
            QByteArray bytes;
            if (device.open(QIODevice::ReadOnly) && device.seek(offset)) {
                bytes = device.read(size);
            }
            return bytes;
        });
    } catch (const std::system_error&) {
        return;  // no thread to be had: the chunk is read when it is sent
    }
    prefetch_.file_id = next->getFileId();
    prefetch_.chunk_id = next->getId();
}

QByteArray ChunksFileUploader::takePrefetched(const ChunkInfo* chunk) {
    QByteArray bytes;
    if (prefetch_.bytes.valid() && prefetch_.file_id == chunk->getFileId() &&
        prefetch_.chunk_id == chunk->getId()) {
        bytes = prefetch_.bytes.get();
    }
    prefetch_ = ChunkPrefetch();
    return bytes;
}

void ChunksFileUploader::handleUploadingProgress(int request_id, qint64 current, qint64 total) {
    Q_UNUSED(total);
    if (request_id <= 0 || request_id != api_response_upload_ || is_stopped_) {
        return;
    }
    const qint64 uploaded_chunk_count = chunks_info_collection_.size() - chunks_to_upload_.size();
    const qint64 total_uploading = uploaded_chunk_count * max_chunk_size_ + current;
    const qint64 bytes_uploaded = total_uploading - total_uploading_old_;
    total_uploading_old_ = total_uploading;
    if (current_chunk_number_) {
        if (File* file = getFileById(current_chunk_number_->getFileId())) {
            file->setCurrentBytes(current);
        }
    }
    const float percent =
        total_size_ > 0 ? float(std::floor(total_uploading * 100.0 / total_size_ + 0.5)) : 0.0f;
    emit uploadingReport(bytes_uploaded, total_uploading, percent);
}

}  // namespace tarnvale::core::api::uploading
