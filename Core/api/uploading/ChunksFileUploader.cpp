/*
 * Splits each added file into chunks of the configured length and computes a digest per chunk and
 * per whole file on the uploader's own thread (run), then drives the service requests from the
 * owner thread: initialise, check chunks, upload the missing ones, finalize. Answers from the
 * shared service are matched to this uploader by the request ids it stored; any other id is
 * ignored. Preparation must end with metaComputed(true) before any request goes out, because the
 * chunk list, digests and stamps it fills are read only afterwards. Chunk bytes are read again at
 * send time, normally on a std::async helper tracked in read_, and come back through a queued
 * call. The atomic is_stopped_ is shared by the preparation thread and the owner thread and is
 * checked at every step that could send or read more.
 */
#include "api/uploading/ChunksFileUploader.h"

#include <fcntl.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <system_error>

#include "Md5Hasher.h"
#include "Md5Lanes.h"
#include "TarnvaleService.h"
#include "api/commands/AbstractApiCommandResult.h"
#include "api/uploading/ChunkInfo.h"
#include "api/uploading/ChunksState.h"
#include "api/uploading/File.h"
#include "utils/Singleton.h"

// Only failure messages go to this category (failWith and the dispose failure), so they can be
// switched on by its name.
Q_LOGGING_CATEGORY(lcUploader, "tarnvale.uploader")

namespace tarnvale::core::api::uploading {

using commands::AbstractApiCommandResult;
using entities::File;

// Emitted repeatedly during preparation with a changing preparing_progress_, so listeners read
// getPreparingProgress() each time this status arrives.
const QString ChunksFileUploader::INIT_STATE = QStringLiteral("Init chunks's meta");

namespace {

const QString SENDING_INFORMATION_STATE = QStringLiteral("Sending transfer's information");
const QString CHECK_CHUNKS_STATE = QStringLiteral("Check chunks");
// Filled with the one-based chunk index, then the one-based file index, as uploadNextChunk does.
const QString UPLOADING_CHUNK_STATE = QStringLiteral("Uploading chunk #%1 of file #%2");
const QString STOPPED_STATE = QStringLiteral("Stopped");
const QString FINALIZE_STATE = QStringLiteral("Finalize");
const QString FINISHED_STATE = QStringLiteral("Finished");

// Used when the answer is missing, or is empty without an error flag; an answer with an error flag
// passes the service's own text instead.
const QString SERVER_UNAVAILABLE =
    QStringLiteral("Server is unavailable, check the internet connection and try again.");
const QString FILE_ID_NOT_FOUND = QStringLiteral("File with target id are not found!");
const QString FILE_TO_SEND_NOT_FOUND = QStringLiteral("File to send are not found");
// Used as a prefix to the path, both when opening fails and when a read fails during preparation.
const QString CANT_OPEN_FILE = QStringLiteral("Can't open file: ");

// Used when the size or modification time differs after preparation, before a chunk is sent, and
// when a chunk's read returns fewer bytes than its length.
QString fileChangedText(const QString& path) {
    return QStringLiteral(
               "The file \"%1\" has changed since this transfer started. Its upload can't be "
               "resumed; remove the transfer and send the file anew.")
        .arg(path);
}

// Large sequential reads while preparing.
constexpr qint64 READ_SIZE = 4 << 20;

// Reads until `size` bytes are in or the file ends; -1 on a read error.
qint64 readFully(QFile& device, char* data, qint64 size) {
    qint64 total = 0;
    // QFile::read may return fewer bytes than asked on an unbuffered device, so the loop keeps
    // reading; a result below `size` therefore means end of file, e.g. asking 4 MiB with 1 MiB
    // left returns 1 MiB.
    while (total < size) {
        const qint64 got = device.read(data + total, size - total);
        if (got < 0) {
            return -1;
        }
        // Zero bytes means end of file; breaking avoids looping forever on it.
        if (got == 0) {
            break;
        }
        total += got;
    }
    return total;
}

// The digest of the current chunk and of the whole file, fed from the same reads. With a
// chunk length that is a whole number of 64-byte blocks (every configured length is) both
// digests go through the two-lane kernel in one pass; otherwise through two plain digests.
class FileDigests {
public:
    // The choice is fixed for the object's life: a chunk length of 8 MiB uses the lanes, while
    // 1000 bytes (1000 % 64 = 40) uses the two plain hashers.
    explicit FileDigests(qint64 chunk_length) : lanes_(chunk_length % 64 == 0) {}

    void startChunk() {
        // Only the chunk's state is reset; file_ and file_tail_ carry on across chunks, so the
        // file digest covers every chunk in order.
        chunk_ = md5::Md5BlockState();
        chunk_tail_.clear();
        chunk_hasher_.reset();
    }

    // `last` marks the final bytes of the file; every other call gives whole blocks when the
    // lanes are used (reads of whole blocks within a chunk of whole blocks).
    void add(const char* data, qint64 size, bool last) {
        if (!lanes_) {
            chunk_hasher_.addData(data, size);
            file_hasher_.addData(data, size);
            return;
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(data);
        // Only whole 64-byte blocks go to the lanes; e.g. a final read of 100 bytes feeds 1 block
        // and keeps the other 36 bytes as the tail.
        const size_t blocks = size_t(size) / 64;
        md5::Md5Lanes::feedBoth(chunk_, file_, bytes, blocks);
        const qint64 rest = size - qint64(blocks) * 64;
        if (rest > 0) {
            Q_ASSERT(last);
            Q_UNUSED(last);
            // The leftover bytes end both the last chunk and the file, so both tails hold the same
            // copy; only the file's final read can leave a rest.
            chunk_tail_ = QByteArray(data + blocks * 64, rest);
            file_tail_ = chunk_tail_;
        }
    }

    // Read after the chunk's last add and before the next startChunk, as prepareFile does.
    QString chunkHex() const {
        if (!lanes_) {
            return chunk_hasher_.hexResult();
        }
        return hexOf(chunk_, chunk_tail_);
    }

    QString fileHex() const {
        if (!lanes_) {
            return file_hasher_.hexResult();
        }
        return hexOf(file_, file_tail_);
    }

private:
    // Completes a digest from a block state plus its leftover tail bytes and returns the hex text
    // as a QString.
    static QString hexOf(const md5::Md5BlockState& state, const QByteArray& tail) {
        const std::string hex = md5::Md5Lanes::finishHex(
            state, reinterpret_cast<const unsigned char*>(tail.constData()), size_t(tail.size()));
        return QString::fromLatin1(hex.data(), qsizetype(hex.size()));
    }

    // With lanes_ the block states and tails are used; without it only the two Md5Hasher members
    // are.
    const bool lanes_;
    md5::Md5BlockState chunk_;
    md5::Md5BlockState file_;
    QByteArray chunk_tail_;
    QByteArray file_tail_;
    md5::Md5Hasher chunk_hasher_;
    md5::Md5Hasher file_hasher_;
};

// Milliseconds since the epoch; compared for exact equality after preparation and before every
// chunk is sent.
qint64 modifiedMs(const QFileInfo& info) {
    return info.lastModified().toMSecsSinceEpoch();
}

}  // namespace

ChunksFileUploader::ChunksFileUploader() {
    init();
}

// Null entries are dropped by addFile; the order of `files` becomes the file ids assigned in
// run().
ChunksFileUploader::ChunksFileUploader(const QList<File*>& files) {
    init();
    for (File* file : files) {
        addFile(file);
    }
}

void ChunksFileUploader::init() {
    // The service is one shared instance, so its answer and progress signals reach every connected
    // uploader; each uploader filters by its own request ids.
    service_ = utils::Singleton<TarnvaleService>::getInstance();
    connect(service_, &TarnvaleService::apiResultAvailable, this,
            &ChunksFileUploader::handleApiResult);
    connect(service_, &TarnvaleService::apiUploadProgress, this,
            &ChunksFileUploader::handleUploadingProgress);
    // metaComputed is emitted from run() on the uploader's thread, while this object lives on the
    // owner thread, so the signal is queued and the slot runs on the owner thread.
    connect(this, &ChunksFileUploader::metaComputed, this, &ChunksFileUploader::handleMetaComputed);
    // finished is emitted from the preparation thread; queued the same way, it lets a stopped
    // preparation be started again (see startUploading).
    connect(this, &QThread::finished, this, &ChunksFileUploader::handlePreparationThreadFinished);
}

ChunksFileUploader::~ChunksFileUploader() {
    // Never destroyed under a running preparation: stop it and wait.
    is_stopped_ = true;
    wait();
    // The chunk descriptions are deleted only after wait(), since run() appends to
    // chunks_info_collection_; read_, the last member, is destroyed first and its futures wait for
    // any helper read still running.
    clearOwnChunks();
}

// The File objects are referenced, not owned; ids are assigned in run() by their position here.
void ChunksFileUploader::addFile(File* file) {
    if (file) {
        files_collection_.append(file);
    }
}

void ChunksFileUploader::setMaxChunkSize(qint64 max_size) {
    // Must be positive before the first start and must equal the length used in preparation, since
    // chunkOffset multiplies a chunk index by it.
    max_chunk_size_ = max_size;
}

void ChunksFileUploader::setParallelChunks(int count) {
    // A count of 0 or -3 becomes 1, so the window always admits one request.
    parallel_chunks_ = qMax(1, count);
}

void ChunksFileUploader::resumeUploading(const QString& uploading_id) {
    // After preparation, startUploading then skips initialisation and asks the service for the
    // chunk state of this id.
    is_initialized_ = true;
    uploading_id_ = uploading_id;
}

bool ChunksFileUploader::hasOutstandingRequest() const {
    // waiting_for_read_ counts as outstanding so a restart doesn't begin a second send while a
    // chunk's bytes are read; a pending dispose does not count.
    return api_response_init_ != 0 || !uploads_in_flight_.isEmpty() ||
           api_response_get_state_ != 0 || api_response_finalize_ != 0 || waiting_for_read_;
}

File* ChunksFileUploader::getFileById(int file_id) const {
    // Linear search; returns nullptr for an id no file has, and callers check for it.
    for (File* file : files_collection_) {
        if (file->getId() == file_id) {
            return file;
        }
    }
    return nullptr;
}

void ChunksFileUploader::clearOwnChunks() {
    // The read state is dropped first, since its ids name chunks about to be deleted.
    forgetRead();
    chunks_to_upload_.clear();
    current_chunk_number_ = nullptr;
    // Answers still to come for these chunks are not taken up any more.
    uploads_in_flight_.clear();
    upload_sent_.clear();
    qDeleteAll(chunks_info_collection_);
    chunks_info_collection_.clear();
}

void ChunksFileUploader::startUploading() {
    // exchange clears the stop and reports whether one was pending; a stopped preparation ends
    // without a signal, so that fact is needed below.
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
        // A non-positive length is refused before any state is cleared or the thread started.
        if (max_chunk_size_ <= 0) {
            failWith(QStringLiteral("The chunk length of this transfer is not set."));
            return;
        }
        // A failed or stopped earlier preparation may have left partial chunks, digests and
        // stamps; run() appends to them, so they are cleared before start().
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
        // The service receives the uploader itself; a refused call leaves api_response_init_ at 0,
        // so nothing counts as outstanding and the next start tries again.
        api_response_init_ = checkedRequest(service_->callInitChunks(this));
        return;
    }

    emit statusChanged(CHECK_CHUNKS_STATE);
    // Used for both a resumed upload and a restart after a pause; the answer decides between
    // finalising and sending the missing chunks.
    api_response_get_state_ = checkedRequest(service_->callCheckChunks(uploading_id_));
}

void ChunksFileUploader::stopUploading() {
    // Only the flag is set: run() checks it between reads, fillChunkWindow sends no more, and
    // progress reports are ignored while it holds.
    is_stopped_ = true;
}

void ChunksFileUploader::disposeUploading() {
    if (is_initialized_ && !uploading_id_.isEmpty()) {
        const int id = service_->callDisposeChunks(uploading_id_);
        // Only a positive id is kept, so a refused call leaves nothing pending and isDisposing()
        // stays false.
        api_response_dispose_ = id > 0 ? id : 0;
    }
}

int ChunksFileUploader::checkedRequest(int request_id) {
    // On UNDEFINED the error is emitted here and 0 is returned, which no stored request id
    // matches.
    if (request_id == TarnvaleService::UNDEFINED) {
        failWith(TarnvaleService::ERROR_NOT_LOGGED);
        return 0;
    }
    return request_id;
}

qint64 ChunksFileUploader::confirmedBytes() const {
    // Chunks leave chunks_to_upload_ only when their answer arrives, so chunks in flight count as
    // unconfirmed; e.g. total 10 MiB with two 4 MiB chunks listed gives 2 MiB, and the result is
    // clamped at 0.
    qint64 confirmed = total_size_;
    for (const ChunkInfo* chunk : std::as_const(chunks_to_upload_)) {
        confirmed -= chunk->getSize();
    }
    return qMax<qint64>(0, confirmed);
}

void ChunksFileUploader::failWith(const QString& message) {
    qCDebug(lcUploader) << "upload" << uploading_id_ << "failed:" << message;
    emit error(message);
}

// ---------------------------------------------------------------------------------------------
// Preparation (the uploader's own thread)

void ChunksFileUploader::run() {
    // Runs on the uploader's own thread. A stop returns without any signal; startUploading and
    // handlePreparationThreadFinished handle that case.
    qint64 total = 0;
    int counter = 0;
    for (File* file : std::as_const(files_collection_)) {
        if (is_stopped_) {
            return;
        }
        // File ids are list positions from 0; findOwnChunk later matches the service's listed
        // chunks by this id and the chunk index.
        const int file_id = counter++;
        file->setId(file_id);
        if (!prepareFile(file, file_id)) {
            if (is_stopped_) {
                return;
            }
            // prepareFile has already emitted the error unless the failure came from a stop, which
            // is reported by no signal.
            emit metaComputed(false);
            return;
        }
        total += files_stamp_.value(file_id).size;
    }
    total_size_ = total;
    // Set before the signal, so the owner thread sees the upload as prepared when the queued
    // metaComputed(true) arrives.
    has_meta_data_ = true;
    emit metaComputed(true);
}

bool ChunksFileUploader::prepareFile(File* file, int file_id) {
    const QString path = file->getPath();
    QFile device(path);
    // Unbuffered because the reads are already large; the descriptor is also handed to
    // posix_fadvise where that hint exists.
    if (!device.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        emit error(CANT_OPEN_FILE + path);
        return false;
    }
#if defined(POSIX_FADV_SEQUENTIAL)
    ::posix_fadvise(device.handle(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    // The stamp is taken after opening: the size from the open device, the time from the path.
    const QFileInfo before(path);
    FileStamp stamp;
    stamp.size = device.size();
    stamp.modified_ms = modifiedMs(before);

    // One pass: every read is fed to the chunk's digest and the file's digest at once.
    FileDigests digests(max_chunk_size_);
    // The buffer is the smaller of READ_SIZE and the chunk length; e.g. with 10 MiB chunks each
    // chunk is read as 4, 4 and 2 MiB.
    QByteArray buffer(int(qMin<qint64>(READ_SIZE, max_chunk_size_)), Qt::Uninitialized);
    int chunk_index = 0;
    qint64 read_total = 0;
    bool at_end = false;
    while (!at_end && !is_stopped_) {
        // One chunk, in reads of at most READ_SIZE bytes; a short read is the end of the file.
        digests.startChunk();
        qint64 chunk_length = 0;
        while (chunk_length < max_chunk_size_ && !is_stopped_) {
            // Never reads past the chunk's end, so every read within a chunk is a whole number of
            // blocks and only a short read ends the file.
            const qint64 wanted = qMin<qint64>(buffer.size(), max_chunk_size_ - chunk_length);
            const qint64 got = readFully(device, buffer.data(), wanted);
            if (got < 0) {
                emit error(CANT_OPEN_FILE + path);
                return false;
            }
            // `last` is true exactly when the read came up short, which is the only read that may
            // leave a rest in FileDigests.
            digests.add(buffer.constData(), got, got < wanted);
            chunk_length += got;
            if (got < wanted) {
                at_end = true;
                break;
            }
        }
        if (is_stopped_) {
            break;
        }
        // An empty chunk means either an empty file (no chunk is recorded for it) or a file whose
        // length is a multiple of the chunk length: an 8 MiB file with 4 MiB chunks reads two full
        // chunks, then 0 bytes here.
        if (chunk_length == 0) {
            preparing_progress_ = 100;
            emit statusChanged(INIT_STATE);
            break;
        }
        read_total += chunk_length;
        chunks_info_collection_.append(
            new ChunkInfo(file_id, chunk_index, chunk_length, digests.chunkHex()));
        ++chunk_index;
        // Rounded percentage of the file covered so far; e.g. a 10 MiB file with 4 MiB chunks
        // gives 40 after the first chunk and 80 after the second.
        const double figure =
            stamp.size > 0 ? chunk_index * double(max_chunk_size_) * 100.0 / double(stamp.size)
                           : 100.0;
        preparing_progress_ = int(std::floor(figure + 0.5));
        emit statusChanged(INIT_STATE);
        if (at_end) {
            // The short read was the end-of-file read.
            preparing_progress_ = 100;
            emit statusChanged(INIT_STATE);
        }
    }
    device.close();
    if (is_stopped_) {
        return false;
    }
    // A file that changed while it was read would be declared with digests that match no
    // state of it.
    const QFileInfo after(path);
    // Any growth, shrink or touch during the pass rejects the file; e.g. a file that grew while
    // being read has read_total larger than the stamped size.
    if (read_total != stamp.size || after.size() != stamp.size ||
        modifiedMs(after) != stamp.modified_ms) {
        emit error(fileChangedText(path));
        return false;
    }
    // Stored only for a file that passed the check; the stamp is later used to detect changes
    // before sending and to rebuild uploaded bytes from a state answer.
    files_md5_.insert(file_id, digests.fileHex());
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
    // Acts only when startUploading met a stopping preparation and asked for it to start again
    // once it ended.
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
    // Zero means no request to this uploader, so non-positive ids are never matched against the
    // stored ones.
    if (request_id <= 0) {
        return;
    }
    // Each stored id is cleared before handling, so the request no longer counts as outstanding
    // and the handlers may issue the next call.
    enum class Kind { Init, Upload, State, Finalize, Dispose } kind;
    ChunkInfo* answered_chunk = nullptr;
    if (request_id == api_response_init_) {
        kind = Kind::Init;
        api_response_init_ = 0;
    } else if (uploads_in_flight_.contains(request_id)) {
        kind = Kind::Upload;
        answered_chunk = uploads_in_flight_.take(request_id);
        upload_sent_.remove(request_id);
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

    if (answered_chunk) {
        // An answered chunk drops its bytes whether it succeeded or failed, so only chunks in
        // flight hold content.
        answered_chunk->setContent(QByteArray());
    }

    // A missing result, an error flag or an empty result all count as failure; the message is the
    // service's text only when the error flag is set.
    const bool failed = !result || result->hasError() || result->isEmpty();
    if (failed) {
        const QString message =
            !result || !result->hasError() ? SERVER_UNAVAILABLE : result->getErrorMessages();
        if (kind == Kind::Upload) {
            // The refused chunk's bytes were counted while they went out; the figure goes
            // back to what the service confirmed, so a paused or restored row doesn't claim
            // them. The chunks still in flight end first.
            if (answered_chunk) {
                // Recomputed before failChunk so this file's current bytes cover only the chunks
                // still in flight.
                showCurrentBytes(answered_chunk->getFileId());
            }
            failChunk(message);
            return;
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
            // An empty identifier couldn't address later calls, so it fails here and leaves
            // is_initialized_ false for the next start to initialise again.
            if (id.isEmpty()) {
                failWith(
                    QStringLiteral("The service accepted the transfer but gave no upload "
                                   "identifier."));
                return;
            }
            uploading_id_ = id;
            is_initialized_ = true;
            emit uploadingIdReceived(uploading_id_);
            // The state is asked right away; for a new upload it lists every chunk as missing,
            // which fills chunks_to_upload_.
            api_response_get_state_ = checkedRequest(service_->callCheckChunks(uploading_id_));
            break;
        }
        case Kind::Upload:
            handleChunkAnswer(answered_chunk);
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

void ChunksFileUploader::handleChunkAnswer(ChunkInfo* chunk) {
    // The chunk leaves chunks_to_upload_, so confirmedBytes rises, and its size moves from the
    // file's current bytes to its uploaded bytes.
    if (chunk) {
        chunks_to_upload_.removeOne(chunk);
        if (File* file = getFileById(chunk->getFileId())) {
            file->addUploadedBytes(chunk->getSize());
        }
        showCurrentBytes(chunk->getFileId());
    }
    if (has_pending_chunk_error_ || is_stopped_) {
        settleWhenIdle();
    } else if (chunks_to_upload_.isEmpty()) {
        api_response_get_state_ = checkedRequest(service_->callCheckChunks(uploading_id_));
    } else {
        fillChunkWindow();
    }
}

void ChunksFileUploader::failChunk(const QString& message) {
    // Only the first chunk error is kept; later ones are dropped, and one error is emitted.
    if (!has_pending_chunk_error_) {
        has_pending_chunk_error_ = true;
        pending_chunk_error_ = message;
    }
    settleWhenIdle();
}

void ChunksFileUploader::settleWhenIdle() {
    // Every chunk answer and every read end returns here, so only the last of them settles.
    if (!uploads_in_flight_.isEmpty() || waiting_for_read_) {
        return;
    }
    // Order: a pending error first (reported with the confirmed figure), then a pause, then a
    // state check once nothing is left, otherwise sending resumes.
    if (has_pending_chunk_error_) {
        const QString message = pending_chunk_error_;
        has_pending_chunk_error_ = false;
        pending_chunk_error_.clear();
        emit storedBytesKnown(confirmedBytes());
        failWith(message);
        return;
    }
    if (is_stopped_ && !chunks_to_upload_.isEmpty()) {
        // Paused between chunks: the figure is what the service confirmed, not what the last
        // progress reports of the sent chunks said.
        emit storedBytesKnown(confirmedBytes());
        emit statusChanged(STOPPED_STATE);
    } else if (chunks_to_upload_.isEmpty()) {
        api_response_get_state_ = checkedRequest(service_->callCheckChunks(uploading_id_));
    } else {
        // The stop was taken back while the last chunks were in flight.
        fillChunkWindow();
    }
}

bool ChunksFileUploader::isInFlight(const ChunkInfo* chunk) const {
    // A linear scan over the values; the window holds at most getParallelChunks() entries.
    for (auto it = uploads_in_flight_.cbegin(); it != uploads_in_flight_.cend(); ++it) {
        if (it.value() == chunk) {
            return true;
        }
    }
    return false;
}

ChunkInfo* ChunksFileUploader::nextUnsentChunk(const ChunkInfo* after) const {
    // With `after`, scanning begins behind that chunk; e.g. list [A, B, C] with A in flight and B
    // being read yields C, and an `after` not in the list yields nullptr.
    bool passed = after == nullptr;
    for (ChunkInfo* chunk : chunks_to_upload_) {
        if (!passed) {
            passed = chunk == after;
            continue;
        }
        if (chunk != current_chunk_number_ && !isInFlight(chunk)) {
            return chunk;
        }
    }
    return nullptr;
}

void ChunksFileUploader::showCurrentBytes(int file_id) {
    File* file = getFileById(file_id);
    if (!file) {
        return;
    }
    qint64 sending = 0;
    // Only requests still in flight count; answered ones are already in the file's uploaded bytes,
    // so nothing is counted twice.
    for (auto it = uploads_in_flight_.cbegin(); it != uploads_in_flight_.cend(); ++it) {
        if (it.value()->getFileId() == file_id) {
            sending += upload_sent_.value(it.key());
        }
    }
    file->setCurrentBytes(sending);
}

void ChunksFileUploader::fillChunkWindow() {
    // One chunk waits for its bytes at a time; its read's end comes back here.
    while (!is_stopped_ && !has_pending_chunk_error_ && !waiting_for_read_ &&
           uploads_in_flight_.size() < parallel_chunks_) {
        ChunkInfo* next = nextUnsentChunk();
        if (!next) {
            return;
        }
        uploadNextChunk(next);
    }
}

void ChunksFileUploader::handleStateAnswer(AbstractApiCommandResult* result) {
    // The unique_ptr takes ownership of the state data, which is deleted with it at the end of
    // this method.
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
        // Stored bytes are reported as the whole total before the finalize call goes out.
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
    // Listed entries are replaced by the uploader's own descriptions, in the order the service
    // lists them, with duplicates dropped.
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
    // The new list may not include a chunk that was read ahead, so the read state is dropped.
    forgetRead();

    // Each file's uploaded bytes become its stamped size minus its missing bytes; e.g. a 10 MiB
    // file whose 2 MiB last chunk is missing shows 8 MiB. Files with nothing missing are left
    // unchanged.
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
    // A fresh state answer starts a clean round, so any error left from the round before is
    // dropped.
    has_pending_chunk_error_ = false;
    pending_chunk_error_.clear();
    fillChunkWindow();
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
    // An id without a stamp gets the default size of -1 and so always counts as changed.
    const FileStamp stamp = files_stamp_.value(file_id);
    const QFileInfo info(file->getPath());
    return !info.exists() || info.size() != stamp.size || modifiedMs(info) != stamp.modified_ms;
}

void ChunksFileUploader::uploadNextChunk(ChunkInfo* chunk) {
    // Set before the checks; each failure clears it again, so nextUnsentChunk does not keep
    // skipping the chunk later.
    current_chunk_number_ = chunk;
    emit statusChanged(UPLOADING_CHUNK_STATE.arg(chunk->getId() + 1).arg(chunk->getFileId() + 1));
    chunk->setUploadingId(uploading_id_);

    File* file = getFileById(chunk->getFileId());
    if (!file) {
        current_chunk_number_ = nullptr;
        failChunk(FILE_ID_NOT_FOUND);
        return;
    }
    QFile device(file->getPath());
    // Opened only to check that it can be opened; the bytes are read later, by readChunk.
    if (!device.open(QIODevice::ReadOnly)) {
        current_chunk_number_ = nullptr;
        failChunk(FILE_TO_SEND_NOT_FOUND);
        return;
    }
    if (fileChangedSincePreparation(file, chunk->getFileId())) {
        current_chunk_number_ = nullptr;
        failChunk(fileChangedText(file->getPath()));
        return;
    }
    device.close();
    // The bytes are read on a helper thread; the request goes out when they are in.
    waiting_for_read_ = true;
    sendCurrentChunk();
}

void ChunksFileUploader::sendCurrentChunk() {
    // Either waits for a running read, uses a finished read when it belongs to this chunk, or
    // starts a new read; if no thread can be started, the read is done here on the owner thread.
    ChunkInfo* chunk = current_chunk_number_;
    if (!waiting_for_read_ || !chunk) {
        waiting_for_read_ = false;
        current_chunk_number_ = nullptr;
        return;
    }
    if (read_.running) {
        return;  // handleChunkRead() comes back here
    }
    // Matching by file id and chunk index discards bytes read ahead for a different chunk.
    if (read_.done && read_.file_id == chunk->getFileId() && read_.chunk_id == chunk->getId()) {
        QByteArray bytes;
        bytes.swap(read_.bytes);
        forgetRead();
        sendChunk(chunk, bytes);
        return;
    }
    forgetRead();
    waiting_for_read_ = true;
    if (!startRead(chunk)) {
        // No thread to be had: read here.
        waiting_for_read_ = false;
        sendChunk(chunk, readChunk(chunkPath(chunk), chunkOffset(chunk), chunk->getSize()));
    }
}

void ChunksFileUploader::sendChunk(ChunkInfo* chunk, QByteArray bytes) {
    current_chunk_number_ = nullptr;
    if (has_pending_chunk_error_) {
        // Another chunk failed while this one was read: it doesn't go out.
        settleWhenIdle();
        return;
    }
    // A short read, including an empty one from a failed open or seek, is treated as a changed
    // file; e.g. 3 MiB read for a 4 MiB chunk.
    if (bytes.size() != chunk->getSize()) {
        File* file = getFileById(chunk->getFileId());
        failChunk(fileChangedText(file ? file->getPath() : QString()));
        return;
    }
    chunk->setContent(bytes);
    // The local copy is released right after the chunk takes its content.
    bytes = QByteArray();
    const int request_id = service_->callUploadChunk(chunk);
    if (request_id == TarnvaleService::UNDEFINED || request_id == 0) {
        chunk->setContent(QByteArray());
        failChunk(TarnvaleService::ERROR_NOT_LOGGED);
        return;
    }
    uploads_in_flight_.insert(request_id, chunk);
    // Progress starts at 0 so showCurrentBytes and handleUploadingProgress count this request from
    // now on.
    upload_sent_.insert(request_id, 0);
    // The next chunk is read while the ones in flight go up.
    if (const ChunkInfo* next = nextUnsentChunk(chunk)) {
        if (!read_.running) {
            startRead(next);
        }
    }
    fillChunkWindow();
}

void ChunksFileUploader::handleChunkRead(quint64 token, const QByteArray& bytes) {
    // A stale token means the read was superseded by a newer one; its bytes are ignored.
    if (token != read_.token) {
        return;
    }
    read_.running = false;
    // After forgetRead the ids are -1, so bytes from a read running at that moment match no chunk
    // in sendCurrentChunk and are dropped there.
    read_.done = true;
    read_.bytes = bytes;
    if (waiting_for_read_) {
        sendCurrentChunk();
    }
}

QString ChunksFileUploader::chunkPath(const ChunkInfo* chunk) const {
    const File* file = getFileById(chunk->getFileId());
    return file ? file->getPath() : QString();
}

qint64 ChunksFileUploader::chunkOffset(const ChunkInfo* chunk) const {
    // Every chunk but a file's last has the full length, so index × length is its start; e.g.
    // index 3 with 4 MiB chunks starts at 12 MiB.
    return qint64(chunk->getId()) * max_chunk_size_;
}

QByteArray ChunksFileUploader::readChunk(const QString& path, qint64 offset, qint64 size) {
    QFile device(path);
    QByteArray bytes;
    if (size > 0 && device.open(QIODevice::ReadOnly | QIODevice::Unbuffered) &&
        device.seek(offset)) {
        // Reads touch no member, so the helper thread calls this directly; a read error truncates
        // to empty, and a short file to the bytes it had.
        bytes = QByteArray(size, Qt::Uninitialized);
        const qint64 got = readFully(device, bytes.data(), size);
        bytes.truncate(qMax<qint64>(got, 0));
    }
    return bytes;
}

bool ChunksFileUploader::startRead(const ChunkInfo* chunk) {
    // Only one read runs at a time, so sendChunk's read ahead and sendCurrentChunk never overlap.
    if (read_.running) {
        return false;
    }
    // Threads whose answers are in are at their very end; they are joined once they have
    // ended, never waited for here.
    if (read_.thread.valid()) {
        // The earlier future moves to `ending`, and those already finished are removed; removing a
        // ready future does not block.
        read_.ending.push_back(std::move(read_.thread));
    }
    read_.ending.erase(std::remove_if(read_.ending.begin(), read_.ending.end(),
                                      [](const std::future<void>& thread) {
                                          return thread.wait_for(std::chrono::seconds(0)) ==
                                                 std::future_status::ready;
                                      }),
                       read_.ending.end());
    const QString path = chunkPath(chunk);
    const qint64 offset = chunkOffset(chunk);
    const qint64 size = chunk->getSize();
    // The token is advanced only once std::async has succeeded, so a failed start leaves the
    // previous read's state untouched.
    const quint64 token = read_.token + 1;
    try {
        // The bytes come back in a queued call. The future's end waits for the thread, so
        // `this` outlives the posting; a call posted to an object already gone is dropped.
        read_.thread = std::async(std::launch::async, [this, path, offset, size, token]() {
            const QByteArray bytes = readChunk(path, offset, size);
            QMetaObject::invokeMethod(
                this, [this, token, bytes]() { handleChunkRead(token, bytes); },
                Qt::QueuedConnection);
        });
    } catch (const std::system_error&) {
        return false;
    }
    read_.token = token;
    read_.running = true;
    read_.done = false;
    read_.bytes = QByteArray();
    read_.file_id = chunk->getFileId();
    read_.chunk_id = chunk->getId();
    return true;
}

void ChunksFileUploader::forgetRead() {
    // A read still running is left to end on its own; its bytes are dropped when they are in.
    read_.file_id = -1;
    read_.chunk_id = -1;
    read_.done = false;
    read_.bytes = QByteArray();
    waiting_for_read_ = false;
}

void ChunksFileUploader::handleUploadingProgress(int request_id, qint64 current, qint64 total) {
    Q_UNUSED(total);
    // Reports are ignored while stopped, and for requests not in flight, such as those cleared by
    // clearOwnChunks.
    if (request_id <= 0 || is_stopped_) {
        return;
    }
    ChunkInfo* chunk = uploads_in_flight_.value(request_id);
    if (!chunk) {
        return;
    }
    upload_sent_.insert(request_id, current);
    qint64 sending = 0;
    for (auto it = upload_sent_.cbegin(); it != upload_sent_.cend(); ++it) {
        sending += it.value();
    }
    // The figure counts answered chunks at the full chunk length plus the bytes in flight; e.g. 2
    // answered 4 MiB chunks plus 1 MiB in flight gives 9 MiB, 50 percent of 18 MiB.
    const qint64 uploaded_chunk_count = chunks_info_collection_.size() - chunks_to_upload_.size();
    const qint64 total_uploading = uploaded_chunk_count * max_chunk_size_ + sending;
    // The first value is the change since the previous report, which is kept in
    // total_uploading_old_.
    const qint64 bytes_uploaded = total_uploading - total_uploading_old_;
    total_uploading_old_ = total_uploading;
    showCurrentBytes(chunk->getFileId());
    const float percent =
        total_size_ > 0 ? float(std::floor(total_uploading * 100.0 / total_size_ + 0.5)) : 0.0f;
    emit uploadingReport(bytes_uploaded, total_uploading, percent);
}

}  // namespace tarnvale::core::api::uploading
