#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include "api/commands/ApiCommandArguments.h"

namespace tarnvale::core::api::uploading {

// One chunk of one file: the uploader's own description (size and digest, later the
// content and the upload identifier) or an entry of the service's list of missing chunks
// (file id and chunk index only). Two descriptions name the same chunk exactly when file id
// and chunk index are equal. Handed to the upload-chunk command as its argument bag.
class ChunkInfo : public commands::ApiCommandArguments {
public:
    // A file id or chunk index the service sent missing, not numeric or too large: it
    // matches no declared chunk.
    static constexpr int UNKNOWN_ID = -1;

    ChunkInfo(int file_id, int chunk_id, qint64 chunk_size, const QString& chunk_md5);

    void setUploadingId(const QString& uploading_id) { uploading_id_ = uploading_id; }
    QString getUploadingId() const { return uploading_id_; }
    int getFileId() const { return file_id_; }
    // The chunk's index within its file.
    int getId() const { return chunk_id_; }
    QString getMD5() const { return chunk_md5_; }
    qint64 getSize() const { return chunk_size_; }
    void setContent(const QByteArray& content) { content_ = content; }
    QByteArray getContent() const { return content_; }

    bool isSameChunk(const ChunkInfo& other) const {
        return file_id_ == other.file_id_ && chunk_id_ == other.chunk_id_;
    }

    // True when file id and chunk index name a declared chunk: chunk_counts[f] is the number
    // of chunks declared for file f, for every file of the upload.
    bool isWithin(const QList<int>& chunk_counts) const;

private:
    QString uploading_id_;
    int file_id_;
    int chunk_id_;
    qint64 chunk_size_;
    QString chunk_md5_;
    QByteArray content_;
};

}  // namespace tarnvale::core::api::uploading
