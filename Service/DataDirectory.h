#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace tarnvale::service {

// Layout of the service's data directory:
//   service.db            metadata (SQLite, WAL), unless the metadata is on a database server
//   access.log            one line per request
// and of its storage directory, the same folder unless told otherwise (several instances over
// one database share one storage directory, on real deployments a network file system):
//   blobs/<id>            stored file contents, named by generated ids only
//   uploads/<upload id>/<file>.part      each file of an upload in progress, its chunks
//                                        written in place once they pass their checks
//   tmp/                  files being received; emptied at start
//   outbox/*.eml          delivered mail messages, one per recipient
class DataDirectory {
public:
    explicit DataDirectory(std::string root, std::string storage = {});

    // Creates the folders; with clean_temp, empties tmp/ (left-overs of a stopped service) of
    // what was last changed at least min_age_seconds ago: other instances sharing the storage
    // may be writing the rest.
    void prepare(bool clean_temp, int64_t min_age_seconds = 0) const;

    const std::string& root() const { return root_; }
    const std::string& storage() const { return storage_; }
    std::string blobsDir() const { return storage_ + "/blobs"; }
    std::string databasePath() const { return root_ + "/service.db"; }
    std::string accessLogPath() const { return root_ + "/access.log"; }
    std::string outboxDir() const { return storage_ + "/outbox"; }
    std::string tempDir() const { return storage_ + "/tmp"; }
    std::string blobPath(const std::string& blob_id) const;
    std::string uploadDir(const std::string& upload_id) const;
    std::string partPath(const std::string& upload_id, int64_t file_id) const;
    // A fresh, unused path under tmp/.
    std::string newTempPath() const;
    // Ids that may become path sections: lower-case hex only.
    static bool isSafeId(const std::string& id);
    // True when path was written, linked or renamed at or after cutoff (or cannot be read):
    // a file another instance may still be working on.
    static bool changedSince(const std::string& path, std::time_t cutoff);

private:
    std::string root_;
    std::string storage_;
};

}  // namespace tarnvale::service
