#pragma once

#include <QtGlobal>

namespace tarnvale::core::api {

// The question whether a transfer may go: how many files, how many bytes in all.
class FilesCollectionInfo {
public:
    FilesCollectionInfo(qint64 files_size, int count) : files_size_(files_size), count_(count) {}

    qint64 getFilesSize() const { return files_size_; }
    int getCount() const { return count_; }

private:
    qint64 files_size_;
    int count_;
};

}  // namespace tarnvale::core::api
