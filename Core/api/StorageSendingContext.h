#pragma once

#include <QList>
#include <QString>

namespace tarnvale::core {
class StorageContext;
}

namespace tarnvale::core::api {

namespace entities {
class File;
}

// What the final storage upload call needs once the files are up: the form context, the upload
// identifier the service gave the chunked upload, and the files in their order. Neither
// the context nor the files are owned.
class StorageSendingContext {
public:
    explicit StorageSendingContext(StorageContext* context) : context_(context) {}

    StorageContext* getStorageContext() const { return context_; }
    void setUploadingId(const QString& uploading_id) { uploading_id_ = uploading_id; }
    QString getUploadingId() const { return uploading_id_; }
    void addFile(entities::File* file) { files_collection_.append(file); }
    QList<entities::File*> getFiles() const { return files_collection_; }

    // True when the files were uploaded in chunks (an upload identifier is set); otherwise
    // the request carries the files themselves.
    bool IsUploadViaUploader() const { return !uploading_id_.isEmpty(); }

private:
    StorageContext* context_;
    QString uploading_id_;
    QList<entities::File*> files_collection_;
};

}  // namespace tarnvale::core::api
