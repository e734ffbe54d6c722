#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <memory>

class QDataStream;

namespace tarnvale::core {
class IContext;
class TarnvaleService;
}  // namespace tarnvale::core
namespace tarnvale::core::api::commands {
class AbstractApiCommandResult;
}
namespace tarnvale::core::api::entities {
class File;
}
namespace tarnvale::core::api::uploading {
class ChunksFileUploader;
}

namespace tarnvale::ui::models {

// One job the user started: files that go up through a chunked uploader and then become a
// mail (MailTransferItem) or storage entries (StorageTransferItem).
//
// States: new -> start() -> running -> stop()/saving -> paused -> start() -> running;
// running -> error -> failed -> start() (clears the error) -> running;
// running -> uploader done -> final call -> finished (start() then does nothing).
//
// Ownership: the item owns its uploader, its context and its files (given with addFile);
// all are deleted with the item. An item must live on the thread of the service facade
// (the GUI thread); its destructor stops the uploader's preparation and waits for it.
class AbstractTransferItem : public QObject {
    Q_OBJECT

public:
    static constexpr qint16 TRANSFER_TO_MAIL = 1;
    static constexpr qint16 TRANSFER_TO_STORAGE = 2;
    static constexpr qint16 UNDEFINED = 3;

    static const QString UNDEFINED_SERVER_ERROR;

    // Takes ownership of the context; null is allowed (loadFromStream supplies one).
    explicit AbstractTransferItem(core::IContext* context);
    ~AbstractTransferItem() override;

    // Takes ownership of the file and hands it to the uploader. Add files before start().
    void addFile(core::api::entities::File* file);

    void start();
    void stop();
    // Asks the service to drop the upload's chunks.
    void dispose();

    void markInterrupted() { is_interrupted = true; }
    void removeInterruptedMark() { is_interrupted = false; }
    bool isInterrupted() const { return is_interrupted; }
    // True once the item has been running in this process (a restored item that was never
    // started keeps the mark it was saved with).
    bool hasRunInThisProcess() const { return has_run_; }

    bool isFinished() const { return is_finished; }
    bool isRunning() const { return is_running; }
    bool isStarted() const { return is_started; }
    bool hasError() const { return !error.isEmpty(); }
    // The call that lets the service drop the upload's chunks is still waiting for its answer.
    bool isDisposing() const;
    QString getError() const { return error; }
    QString getStatus() const { return status; }
    int getPreparingProgress() const { return preparing_progress_; }
    QString getTitle() const { return title; }
    QString getTitleDetails() const { return title_details; }
    // The title as rows and notices show it: a storage transfer adds what its files are
    // called, since its folder alone does not tell transfers apart.
    virtual QString getDisplayTitle() const { return title; }
    // Smoothed speed in bytes per millisecond.
    qint64 getUploadingSpeed() const { return uploading_speed; }
    qint64 getUploadedBytes() const { return uploaded_bytes; }
    qint64 getMaxSpeed() const { return max_speed; }
    // Sum of the files' sizes, computed on first use.
    qint64 getTotalSize();
    // The size of the file at that position as it was when the transfer took it (a folder's
    // archive is gone once the transfer is over; a restored item keeps the saved sizes).
    qint64 getFileSize(int index) const;
    // The download page of a sent mail, as the service answered; empty for storage transfers
    // and for mails not sent yet.
    QString getLink() const { return link_; }
    // Running, not paused: started, not running, no error, not finished.
    bool isPaused() const { return is_started && !is_running && !is_finished && !hasError(); }
    // "<name>", "<name> and N more" or empty: what the files of the item are called.
    QString getFilesSummary() const;
    QList<core::api::entities::File*> getFiles() const { return files_collection; }
    core::IContext* getContext() const { return context.get(); }
    core::api::uploading::ChunksFileUploader* getUploader() const { return uploader.get(); }
    // The service's identifier of this upload; empty until it gave one.
    QString getUploadingId() const;
    virtual qint16 getType() const = 0;

    // Pauses the item (stop()), then writes its record: the fields of earlier versions, the
    // context's record, then the extension block (link, file sizes) that readers of earlier
    // records do without (see AbstractTransferItem.cpp).
    virtual void saveToStream(QDataStream* stream);
    // Writes the record as it is, without pausing a running item (crash-safe snapshots).
    void writeToStream(QDataStream* stream) const;
    // Reads a record written by saveToStream into a freshly constructed item. False when the
    // stream ended early or held impossible values; the item is then unusable.
    virtual bool loadFromStream(QDataStream* stream);

signals:
    void stateChanged(tarnvale::ui::models::AbstractTransferItem* item);
    void uploadingFinished(tarnvale::ui::models::AbstractTransferItem* item);
    // Something the saved record holds has changed: at_once for what must not be lost
    // (start, stop, upload identifier, failure, success), otherwise progress only.
    void recordChanged(tarnvale::ui::models::AbstractTransferItem* item, bool at_once);

public slots:
    void handleUploadingError(const QString& message);
    void handleStatusChanged(const QString& new_status);
    void handleUploadingReport(qint64 current_uploaded, qint64 total_uploaded, float percent);
    void handleUploadingFinished(const QString& uploading_id);
    // The service's chunk state says how many bytes it holds: the progress shown follows it.
    void handleStoredBytesKnown(qint64 stored_bytes);
    virtual void postUploading(const QString& uploading_id) = 0;

protected:
    // Milliseconds on a monotonic clock; the speed windows are measured with it.
    virtual qint64 currentTimeMs() const;

    // The final call's answer (both kinds alike).
    void processPostUploadResult(int id, core::api::commands::AbstractApiCommandResult* result);
    // Context record of the derived kind.
    virtual void writeContext(QDataStream* stream) const = 0;
    virtual bool readContext(QDataStream* stream) = 0;
    virtual void updateTitles() = 0;
    // Sets the link of a sent mail from the final call's answer.
    void setLink(const QString& link) { link_ = link; }

    core::TarnvaleService* service() const { return service_; }

    std::unique_ptr<core::IContext> context;
    QList<core::api::entities::File*> files_collection;
    bool is_finished = false;
    bool is_running = false;
    bool is_interrupted = false;
    bool is_started = false;
    std::unique_ptr<core::api::uploading::ChunksFileUploader> uploader;
    int post_upload_call_id = 0;
    qint64 last_time_ = 0;
    qint64 bytes_uploaded_per_second_ = 0;
    QString title;
    QString title_details;
    qint64 uploading_speed = 0;
    qint64 uploaded_bytes = 0;
    qint64 total_size = 0;
    qint64 max_speed = 0;
    QString status;
    QString error;
    int preparing_progress_ = 0;
    bool has_run_ = false;
    QString link_;

private:
    // The record's extension block (see writeToStream); false when it is damaged.
    void writeExtension(QDataStream* stream) const;
    bool readExtension(QDataStream* stream);
    QList<qint64> file_sizes_;
    qint64 last_reported_bytes_ = 0;

    core::TarnvaleService* service_ = nullptr;
};

}  // namespace tarnvale::ui::models
