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

    int64_t usedBytes(int64_t user_id);
    // Inside an open transaction: places the files into an owned folder; a name already in the
    // folder becomes "name (2).ext", "name (3).ext", ... Checks the plan's storage space.
    void placeFiles(int64_t user_id, const Plan& plan, int64_t folder_id,
                    const std::vector<StoredFile>& files);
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
