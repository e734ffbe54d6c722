#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ReceivedFile.h"

namespace tarnvale::service {

class BlobStore;
class Database;
struct Plan;

struct Folder {
    int64_t id = 0;
    int64_t parent_id = 0;
    std::string name;
    std::string description;
};

// The users' storage: a tree of folders per user (one root with parent id 0) and the files in it.
class StorageStore {
public:
    StorageStore(Database& db, BlobStore& blobs);

    Folder rootFolder(int64_t user_id);
    // All folders of the user, or only the children of parent_id.
    std::vector<Folder> folders(int64_t user_id, std::optional<int64_t> parent_id);
    Folder createFolder(int64_t user_id, int64_t parent_id, const std::string& name,
                        const std::string& description);
    // Deletes an owned folder that is not the root, with its sub-folders and their files.
    void deleteFolder(int64_t user_id, int64_t folder_id);

    // What counts against a user's storage space: files in storage, the files of mails that
    // have not expired, and the declared size of uploads that are neither handed on (their
    // files then count where they went) nor abandoned (idle past the upload expiry).
    struct Usage {
        int64_t stored = 0;
        int64_t mailed = 0;
        int64_t uploading = 0;
        int64_t total() const { return stored + mailed + uploading; }
    };
    // Inside an open transaction. With `newer_than_upload`, only uploads declared before that
    // one count (so of two declared side by side, the later one gives way).
    Usage usageLocked(int64_t user_id, int64_t upload_expiry_seconds,
                      const std::string& newer_than_upload = {});
    int64_t usedBytes(int64_t user_id, int64_t upload_expiry_seconds);
    // Inside an open transaction: throws LIMIT_EXCEEDED, saying why, when `adding` more bytes
    // would pass the plan's storage space.
    void requireSpace(int64_t user_id, const Plan& plan, int64_t adding,
                      int64_t upload_expiry_seconds, const std::string& newer_than_upload = {});
    // Inside an open transaction: places the files into an owned folder; a name already in the
    // folder becomes "name (2).ext", "name (3).ext", ... Checks the plan's storage space.
    void placeFiles(int64_t user_id, const Plan& plan, int64_t folder_id,
                    const std::vector<StoredFile>& files, int64_t upload_expiry_seconds);
    static std::string numberedName(const std::string& name, int n);

    struct StorageEntry {
        int64_t id = 0;
        std::string name;
        std::string description;
        std::string blob_id;
        int64_t size = 0;
    };
    std::vector<StorageEntry> files(int64_t user_id, int64_t folder_id);

private:
    bool ownsFolder(int64_t user_id, int64_t folder_id);

    Database& db_;
    BlobStore& blobs_;
};

}  // namespace tarnvale::service
