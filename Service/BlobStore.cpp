/*
 * Keeps file contents as files under the blobs directory, named by random 16-byte hex ids, with
 * one database row per blob. A file is first moved or linked under blobs/, then the caller records
 * its row inside a transaction. Rows lose their blob once no storage, mail or upload file refers
 * to it, and the files themselves are deleted only after the commit. collectGarbage reconciles the
 * two sides at start.
 */
#include "BlobStore.h"

#include <ctime>
#include <filesystem>
#include <set>

#include "Crypto.h"
#include "DataDirectory.h"
#include "Database.h"

namespace fs = std::filesystem;

namespace tarnvale::service {

BlobStore::BlobStore(Database& db, const DataDirectory& dir) : db_(db), dir_(dir) {}

std::string BlobStore::adoptFile(const std::string& temp_path) {
    // The id is fresh random hex; the rename throws on failure, so no id is returned for a file
    // that was not moved.
    const std::string id = Crypto::randomHex(16);
    fs::rename(temp_path, dir_.blobPath(id));
    return id;
}

std::string BlobStore::linkFile(const std::string& path) {
    const std::string id = Crypto::randomHex(16);
    std::error_code ec;
    // A hard link failure is not reported: the code falls back to a rename, which throws if it
    // fails too.
    fs::create_hard_link(path, dir_.blobPath(id), ec);
    if (ec) fs::rename(path, dir_.blobPath(id));
    return id;
}

void BlobStore::insertRow(const std::string& blob_id, int64_t size, const std::string& md5) {
    db_.prepare("INSERT INTO blobs(id, size, md5, created) VALUES(?,?,?,?)")
        .bind(1, blob_id)
        .bind(2, size)
        .bind(3, md5)
        .bind(4, static_cast<int64_t>(std::time(nullptr)))
        .run();
}

std::vector<std::string> BlobStore::dropUnreferenced(const std::vector<std::string>& candidates) {
    std::vector<std::string> dropped;
    for (const auto& id : candidates) {
        // ?1 is bound once and used in all three counts; the blob is only unreferenced when their
        // sum is 0.
        auto st = db_.prepare(
            "SELECT (SELECT COUNT(*) FROM storage_files WHERE blob_id=?1) + "
            "(SELECT COUNT(*) FROM mail_files WHERE blob_id=?1) + "
            "(SELECT COUNT(*) FROM upload_files WHERE blob_id=?1)");
        st.bind(1, id);
        st.step();
        if (st.getInt(0) == 0) {
            db_.prepare("DELETE FROM blobs WHERE id=?").bind(1, id).run();
            dropped.push_back(id);
        }
    }
    return dropped;
}

void BlobStore::removeFiles(const std::vector<std::string>& blob_ids) const {
    std::error_code ec;
    for (const auto& id : blob_ids) fs::remove(dir_.blobPath(id), ec);
}

void BlobStore::collectGarbage(int64_t min_age_seconds) {
    std::vector<std::string> dropped;
    std::set<std::string> known;
    {
        // Ids are read, dropped and re-read in one transaction, so known holds exactly the rows
        // left after the drop.
        Transaction tx(db_);
        std::vector<std::string> all;
        auto st = db_.prepare("SELECT id FROM blobs");
        while (st.step()) all.push_back(st.getText(0));
        dropped = dropUnreferenced(all);
        auto left = db_.prepare("SELECT id FROM blobs");
        while (left.step()) known.insert(left.getText(0));
        tx.commit();
    }
    // The dropped files are removed after the commit, so a failed commit never loses a file whose
    // row still exists.
    removeFiles(dropped);
    // A file becomes a blob before the database knows it: only files nobody linked or
    // renamed for min_age_seconds are left-overs.
    const std::time_t cutoff = std::time(nullptr) - min_age_seconds;
    std::error_code ec;
    // If the blobs directory cannot be opened, ec is set and the loop does not run.
    for (const auto& entry : fs::directory_iterator(dir_.blobsDir(), ec)) {
        const std::string name = entry.path().filename().string();
        if (known.count(name)) continue;
        // With min_age_seconds 0 every file without a row is removed.
        if (min_age_seconds > 0 && DataDirectory::changedSince(entry.path().string(), cutoff))
            continue;
        fs::remove(entry.path(), ec);
    }
}

}  // namespace tarnvale::service
