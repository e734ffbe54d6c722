#pragma once

#include <QString>

#include "api/entities/EntityWithId.h"

namespace tarnvale::core::api::entities {

// A local file taking part in a transfer. The id is the file's position in its upload
// (0 for the first file), set by the chunked uploader when it cuts the files.
class File : public EntityWithId {
public:
    File(const QString& file_path, const QString& file_description);

    // Stores the name with every blank removed.
    void setAlias(const QString& file_name);
    // The alias, or getFullName() when no alias was set.
    QString getAlias() const;
    // The last "/"-separated section of the path.
    QString getFullName() const;
    QString getPath() const { return path_; }
    QString getDescription() const { return description_; }

    // The size on disk, asked anew at every call; 0 for a missing file.
    qint64 getSize() const;
    // The digest of the whole content as 32 lower-case hexadecimal digits, computed anew
    // at every call (reads the whole file); empty when the file cannot be read.
    QString getMd5() const;

    void setUploadedBytes(qint64 bytes) { uploaded_bytes_count_ = bytes; }
    qint64 getUploadedBytes() const { return uploaded_bytes_count_; }
    void addUploadedBytes(qint64 bytes) { uploaded_bytes_count_ += bytes; }
    void setCurrentBytes(qint64 bytes) { current_bytes_count_ = bytes; }
    qint64 getCurrentBytes() const { return current_bytes_count_; }
    void addCurrentBytes(qint64 bytes) { current_bytes_count_ += bytes; }

    // (uploaded + current) * 100 / size, a size of 0 counting as 1, capped at 100.0.
    qreal getUploadedProgress() const;

private:
    QString path_;
    QString description_;
    QString alias_;
    qint64 uploaded_bytes_count_ = 0;
    qint64 current_bytes_count_ = 0;
};

}  // namespace tarnvale::core::api::entities
