#pragma once

#include <cstdint>
#include <string>

namespace tarnvale::service {

// Layout of the service's data directory:
//   service.db            metadata (SQLite, WAL)
//   blobs/<id>            stored file contents, named by generated ids only
//   uploads/<upload id>/<file>.part      each file of an upload in progress, its chunks
//                                        written in place once they pass their checks
//   tmp/                  files being received; emptied at start
//   outbox/*.eml          delivered mail messages, one per recipient
//   access.log            one line per request
class DataDirectory {
public:
    explicit DataDirectory(std::string root);

    // Creates the folders; with clean_temp, empties tmp/ (left-overs of a stopped service).
    void prepare(bool clean_temp) const;

    const std::string& root() const { return root_; }
    std::string databasePath() const { return root_ + "/service.db"; }
    std::string accessLogPath() const { return root_ + "/access.log"; }
    std::string outboxDir() const { return root_ + "/outbox"; }
    std::string tempDir() const { return root_ + "/tmp"; }
    std::string blobPath(const std::string& blob_id) const;
    std::string uploadDir(const std::string& upload_id) const;
    std::string partPath(const std::string& upload_id, int64_t file_id) const;
    // A fresh, unused path under tmp/.
    std::string newTempPath() const;
    // Ids that may become path sections: lower-case hex only.
    static bool isSafeId(const std::string& id);

private:
    std::string root_;
};

}  // namespace tarnvale::service
