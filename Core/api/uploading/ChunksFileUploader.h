#pragma once

// The chunked uploader of one transfer.
//
// Phases (each follows from the flags and the outstanding requests):
//
//               startUploading()            metaComputed(true)
//   Unprepared ----------------> Preparing --------------------+
//       ^   ^                      |  |                         |
//       |   +------- stop ---------+  +-- unreadable file       v
//       |            (no signal)         error(), metaComputed(false)
//       |                                                       |
//       |                    known (resumeUploading) ?          |
//       |           no: "Sending transfer's information"        |
//       |                +--------------------------------------+
//       |                v                                      | yes: "Check chunks"
//   Initialising --init answer--> Checking <--------------------+
//                                  |    ^
//            state: chunks missing |    |    state: valid -> "Finalize"
//                                  v    |    v
//   "Uploading chunk #c of file #f" Uploading  Finalising --answer--> "Finished",
//     (a chunk answer sends the    |    |                       uploadingFinished(id)
//      next: N in flight at most)  |    | last missing chunk done
//  last chunk in flight answered,  |
//  stop pending                    v
//                     Paused ("Stopped") --startUploading()--> Checking
//
// Uploading keeps up to getParallelChunks() chunk requests in flight (1 by default: declare,
// send, wait for the answer, next). The missing chunks go out in order; their answers may
// come in any order. A chunk counts as stored once the service has answered it. A stop lets
// the chunks in flight end and sends no more; "Stopped" follows the last of their answers.
// A refused chunk sends no more either: its error is emitted once the chunks in flight have
// ended, and only the answered chunks count as stored.
//
// Any error answer, an empty answer, a refused call (nobody logged in), a stale or hostile
// state answer or a file changed since preparation emits error(text); the failed request is
// no longer outstanding, and the next startUploading() continues from the flags: an
// unprepared upload prepares again, an upload whose initialisation failed initialises again,
// a known upload asks the service for its state again and sends only what is missing.
//
// Threads: run() (the preparation: one pass of large sequential reads per file that yields
// the chunk digests and the whole-file digest through the two-lane kernel) is the only code
// on the uploader's own thread. A chunk's bytes for sending are read on a short-lived helper
// thread (the next chunk while the ones in flight go up; one read at a time, so at most
// getParallelChunks() + 1 chunks are in memory) and come back in a queued call, so
// the owner thread never waits for the disk. Everything else runs on the thread that owns the
// object (the GUI thread), where the facade delivers its answers.
// The preparation writes its results into members the owner thread reads only after
// metaComputed(true) has arrived (queued). The stop flag and the progress figure are atomics.
// The destructor stops the preparation and waits for it.

#include <QHash>
#include <QList>
#include <QString>
#include <QThread>
#include <atomic>
#include <future>
#include <vector>

namespace tarnvale::core {
class TarnvaleService;
}
namespace tarnvale::core::api::commands {
class AbstractApiCommandResult;
}
namespace tarnvale::core::api::entities {
class File;
}

namespace tarnvale::core::api::uploading {

class ChunkInfo;

class ChunksFileUploader : public QThread {
    Q_OBJECT

public:
    static const QString INIT_STATE;

    ChunksFileUploader();
    explicit ChunksFileUploader(const QList<entities::File*>& files);
    ~ChunksFileUploader() override;

    // Files must be added before the first start. They are not owned.
    void addFile(entities::File* file);

    void setMaxChunkSize(qint64 max_size);
    qint64 getMaxChunkSize() const { return max_chunk_size_; }
    // Chunk requests in flight at once while uploading (at least 1, the default).
    void setParallelChunks(int count);
    int getParallelChunks() const { return parallel_chunks_; }

    // The service already knows this upload: the next start asks for its state.
    void resumeUploading(const QString& uploading_id);

    void startUploading();
    // No chunk goes out after it; the chunks in flight end (or the next chunk read while
    // preparing).
    void stopUploading();
    // Asks the service to drop the upload's chunks, when the service knows the upload.
    void disposeUploading();

    qint64 getTotalSize() const { return total_size_; }
    int getFilesCount() const { return files_collection_.size(); }
    entities::File* getFileById(int file_id) const;
    QList<ChunkInfo*> getChunks() const { return chunks_info_collection_; }
    QString getUploadingId() const { return uploading_id_; }
    int getPreparingProgress() const { return preparing_progress_.load(); }

    // Whole-file digest computed in the preparation pass (32 lower-case hex digits); empty
    // before preparation or for an unknown id. The initialisation request uses it, so a file
    // is not read a third time.
    QString getFileMd5(int file_id) const { return files_md5_.value(file_id); }

    bool isPrepared() const { return has_meta_data_.load(); }
    bool isInitialized() const { return is_initialized_; }
    bool isStopRequested() const { return is_stopped_.load(); }
    // True while a request of this uploader waits for its answer.
    bool hasOutstandingRequest() const;
    // True while the dispose call waits for its answer.
    bool isDisposing() const { return api_response_dispose_ != 0; }

signals:
    void metaComputed(bool result);
    void error(const QString& message);
    void statusChanged(const QString& status);
    void uploadingReport(qint64 current_uploaded, qint64 total_uploaded, float percent);
    void uploadingFinished(const QString& uploading_id);
    // The service's chunk state: it holds this many bytes of the upload.
    void storedBytesKnown(qint64 stored_bytes);
    // The service has handed out the identifier of this upload (initialisation answer).
    void uploadingIdReceived(const QString& uploading_id);

public slots:
    void handleApiResult(int request_id,
                         tarnvale::core::api::commands::AbstractApiCommandResult* result);
    void handleUploadingProgress(int request_id, qint64 current, qint64 total);
    void handleMetaComputed(bool result);

protected:
    void run() override;

private slots:
    void handlePreparationThreadFinished();

private:
    // What the preparation saw of a file, to notice a change before its chunks are sent.
    struct FileStamp {
        qint64 size = -1;
        qint64 modified_ms = 0;
    };

    void init();
    bool prepareFile(entities::File* file, int file_id);
    void uploadNextChunk(ChunkInfo* chunk);
    void handleStateAnswer(commands::AbstractApiCommandResult* result);
    void handleChunkAnswer(ChunkInfo* chunk);
    // A chunk failed: nothing more goes out; the error follows once nothing is in flight.
    void failChunk(const QString& message);
    // Sends chunks until as many as allowed are in flight (or waiting for their bytes).
    void fillChunkWindow();
    // Once nothing is in flight: the pending chunk error, the pause, or nothing.
    void settleWhenIdle();
    ChunkInfo* nextUnsentChunk(const ChunkInfo* after = nullptr) const;
    bool isInFlight(const ChunkInfo* chunk) const;
    void showCurrentBytes(int file_id);
    ChunkInfo* findOwnChunk(int file_id, int chunk_id) const;
    // Checks a facade answer; -1 (refused, nobody logged in) becomes an error and 0.
    int checkedRequest(int request_id);
    // Bytes of the chunks the service confirmed as stored in this run or before it.
    qint64 confirmedBytes() const;
    void failWith(const QString& message);
    bool fileChangedSincePreparation(entities::File* file, int file_id) const;
    void clearOwnChunks();
    // Chunk bytes are read on a helper thread, never on the owner thread: the current chunk
    // when it was not read ahead, and the next one while the current one goes up. The
    // request of the current chunk goes out once its bytes are in.
    void sendCurrentChunk();
    void sendChunk(ChunkInfo* chunk, QByteArray bytes);
    void handleChunkRead(quint64 token, const QByteArray& bytes);
    bool startRead(const ChunkInfo* chunk);
    void forgetRead();
    QString chunkPath(const ChunkInfo* chunk) const;
    qint64 chunkOffset(const ChunkInfo* chunk) const;
    static QByteArray readChunk(const QString& path, qint64 offset, qint64 size);

    core::TarnvaleService* service_ = nullptr;
    QString uploading_id_;
    QList<entities::File*> files_collection_;
    qint64 max_chunk_size_ = 0;
    qint64 total_size_ = 0;
    QList<ChunkInfo*> chunks_info_collection_;  // owned
    QList<ChunkInfo*> chunks_to_upload_;        // entries of chunks_info_collection_
    int api_response_init_ = 0;
    int parallel_chunks_ = 1;
    // The chunk requests in flight: request id -> chunk, and the bytes each has sent.
    QHash<int, ChunkInfo*> uploads_in_flight_;
    QHash<int, qint64> upload_sent_;
    // The first error of a chunk, emitted once no chunk is in flight any more.
    QString pending_chunk_error_;
    bool has_pending_chunk_error_ = false;
    int api_response_get_state_ = 0;
    int api_response_finalize_ = 0;
    int api_response_dispose_ = 0;
    // The chunk whose bytes are being read before its request goes out.
    ChunkInfo* current_chunk_number_ = nullptr;
    qint64 total_uploading_old_ = 0;
    std::atomic<bool> is_stopped_{false};
    bool is_initialized_ = false;
    std::atomic<bool> has_meta_data_{false};
    std::atomic<int> preparing_progress_{0};

    QHash<int, QString> files_md5_;
    QHash<int, FileStamp> files_stamp_;
    bool restart_preparation_ = false;

    struct ChunkRead {
        int file_id = -1;  // the chunk being read or read
        int chunk_id = -1;
        quint64 token = 0;  // which read the answer belongs to
        bool running = false;
        bool done = false;
        QByteArray bytes;  // once done
        std::future<void> thread;
        std::vector<std::future<void>> ending;  // earlier reads, joined once they have ended
    };
    // The current chunk waits for its bytes (counts as an outstanding request).
    bool waiting_for_read_ = false;
    // Last: its end waits for a read still running, which may post to this object.
    ChunkRead read_;
};

}  // namespace tarnvale::core::api::uploading
