#pragma once

#include <string>
#include <vector>

#include "ReceivedFile.h"

namespace tarnvale::service {

class Database;
class DataDirectory;

// File contents under blobs/, named by generated ids. A blob lives while a storage file, a mail
// file or an upload refers to it.
class BlobStore {
public:
    BlobStore(Database& db, const DataDirectory& dir);

    // Moves a finished temporary file under blobs/ and returns its new id. The caller records
    // it with insertRow inside its transaction; a blob file without a row is removed at start.
    std::string adoptFile(const std::string& temp_path);
    // Makes a finished file under the data directory a blob without moving it (a second name
    // under blobs/, or a move where the file system has no hard links) and returns its id.
    // The caller records it like adoptFile's and removes the old name after the commit, so a
    // stop in between leaves the file where it was.
    std::string linkFile(const std::string& path);
    // Inside an open transaction.
    void insertRow(const std::string& blob_id, int64_t size, const std::string& md5);
    // Inside an open transaction: deletes the rows of those blobs that nothing refers to any more
    // and returns their ids; remove their files with removeFiles after the commit.
    std::vector<std::string> dropUnreferenced(const std::vector<std::string>& candidates);
    void removeFiles(const std::vector<std::string>& blob_ids) const;
    // At start: removes blob files without a row and rows that nothing refers to. Files
    // changed within min_age_seconds stay: another instance may be about to record them.
    void collectGarbage(int64_t min_age_seconds = 0);

private:
    Database& db_;
    const DataDirectory& dir_;
};

}  // namespace tarnvale::service
