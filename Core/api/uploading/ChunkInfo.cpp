/*
 * Defines the ChunkInfo constructor and the check of a chunk against the declared per-file chunk
 * counts.
 */
#include "api/uploading/ChunkInfo.h"

namespace tarnvale::core::api::uploading {

ChunkInfo::ChunkInfo(int file_id, int chunk_id, qint64 chunk_size, const QString& chunk_md5)
    : file_id_(file_id), chunk_id_(chunk_id), chunk_size_(chunk_size), chunk_md5_(chunk_md5) {}

bool ChunkInfo::isWithin(const QList<int>& chunk_counts) const {
    // With counts {3, 1}, file 1 chunk 0 passes, file 1 chunk 1 and file 2 fail, and UNKNOWN_ID
    // fails either check.
    if (file_id_ < 0 || file_id_ >= chunk_counts.size()) {
        return false;
    }
    return chunk_id_ >= 0 && chunk_id_ < chunk_counts.at(file_id_);
}

}  // namespace tarnvale::core::api::uploading
