/*
 * Models one local file of an upload: path, description, a blank-free alias, and two byte counters
 * the uploader sets or adds to, from which getUploadedProgress derives a percentage; size and
 * digest are read from disk at each call.
 */
#include "api/uploading/File.h"

#include <QFileInfo>

#include "MD5Helper.h"

namespace tarnvale::core::api::entities {

File::File(const QString& file_path, const QString& file_description)
    : path_(file_path), description_(file_description) {}

void File::setAlias(const QString& file_name) {
    alias_ = file_name;
    alias_.remove(QLatin1Char(' '));
}

QString File::getAlias() const {
    return alias_.isEmpty() ? getFullName() : alias_;
}

QString File::getFullName() const {
    return path_.section(QLatin1Char('/'), -1);
}

qint64 File::getSize() const {
    QFileInfo info(path_);
    return info.exists() ? info.size() : 0;
}

QString File::getMd5() const {
    return tarnvale::md5::MD5Helper::getMD5(path_);
}

qreal File::getUploadedProgress() const {
    qint64 size = getSize();
    if (size == 0) {
        size = 1;
    }
    // Example: size 200 with 150 uploaded and 30 current gives 90.0; size 0 with 5 bytes counted
    // gives 500, capped to 100.
    const qreal progress =
        static_cast<qreal>(uploaded_bytes_count_ + current_bytes_count_) * 100.0 / size;
    return progress >= 100.0 ? 100.0 : progress;
}

}  // namespace tarnvale::core::api::entities
