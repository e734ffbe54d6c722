/*
 * Keeps each user's folder tree and stored files in the database and accounts for storage space.
 * Reads open a read Transaction. Changes open a Transaction and commit only after every statement
 * succeeds. usageLocked, requireSpace and placeFiles expect the caller's open transaction, so the
 * space check and the inserts see the same data. deleteFolder removes the rows of a whole subtree,
 * asks BlobStore which blobs lost their last reference, and deletes those blob files only after
 * the commit.
 */
#include "StorageStore.h"

#include <algorithm>
#include <ctime>

#include "AccountStore.h"
#include "ApiError.h"
#include "BlobStore.h"
#include "Database.h"
#include "TextUtils.h"

namespace tarnvale::service {

namespace {
// Normalizes a folder name: converts it to UTF-8, drops control bytes, trims blanks and caps it at
// 255 bytes. It then removes trailing bytes until the cut leaves valid UTF-8. For example, a cut
// after the first of the two bytes of "é" drops that lone byte.
std::string cleanName(const std::string& name) {
    std::string out;
    for (const char c : TextUtils::toUtf8(name)) {
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out.push_back(c);
    }
    out = TextUtils::trim(out);
    if (out.size() > 255) out.resize(255);
    while (!out.empty() && !TextUtils::isValidUtf8(out)) out.pop_back();
    return out;
}
}  // namespace

StorageStore::StorageStore(Database& db, BlobStore& blobs) : db_(db), blobs_(blobs) {}

bool StorageStore::ownsFolder(int64_t user_id, int64_t folder_id) {
    // Matching on both id and user_id makes another user's folder look the same as a missing one.
    auto st = db_.prepare("SELECT 1 FROM folders WHERE id=? AND user_id=?");
    st.bind(1, folder_id).bind(2, user_id);
    return st.step();
}

Folder StorageStore::rootFolder(int64_t user_id) {
    Transaction tx(db_, Transaction::Mode::Read);
    auto st = db_.prepare(
        "SELECT id, parent_id, name, description FROM folders WHERE user_id=? AND parent_id=0 "
        "ORDER BY id LIMIT 1");
    st.bind(1, user_id);
    if (!st.step()) throw ApiError(ApiError::NOT_FOUND, "The storage has no root folder.");
    return Folder{st.getInt(0), 0, st.getText(2), st.getText(3)};
}

std::vector<Folder> StorageStore::folders(int64_t user_id, std::optional<int64_t> parent_id) {
    Transaction tx(db_, Transaction::Mode::Read);
    // Without parent_id, the whole tree of the user comes back, root included.
    auto st = db_.prepare(parent_id ? "SELECT id, parent_id, name, description FROM folders "
                                      "WHERE user_id=? AND parent_id=? ORDER BY id"
                                    : "SELECT id, parent_id, name, description FROM folders "
                                      "WHERE user_id=? ORDER BY id");
    st.bind(1, user_id);
    if (parent_id) st.bind(2, *parent_id);
    std::vector<Folder> out;
    while (st.step()) out.push_back({st.getInt(0), st.getInt(1), st.getText(2), st.getText(3)});
    return out;
}

Folder StorageStore::createFolder(int64_t user_id, int64_t parent_id, const std::string& name,
                                  const std::string& description) {
    const std::string clean = cleanName(name);
    if (clean.empty()) throw ApiError(ApiError::INVALID_REQUEST, "The folder name is empty.");
    const std::string desc = TextUtils::toUtf8(description).substr(0, 4096);
    Transaction tx(db_);
    // The parent is checked inside the same transaction as the insert. A parent id of 0 or less
    // never names a folder here.
    if (parent_id <= 0 || !ownsFolder(user_id, parent_id)) {
        throw ApiError(ApiError::NOT_FOUND, "The parent folder does not exist.");
    }
    db_.prepare(
           "INSERT INTO folders(user_id, parent_id, name, description, created) VALUES(?,?,?,?,?)")
        .bind(1, user_id)
        .bind(2, parent_id)
        .bind(3, clean)
        .bind(4, desc)
        .bind(5, static_cast<int64_t>(std::time(nullptr)))
        .run();
    // The new id is read before the commit, while this connection's last insert is still the
    // folder row.
    Folder folder{db_.lastInsertId(), parent_id, clean, desc};
    tx.commit();
    return folder;
}

void StorageStore::deleteFolder(int64_t user_id, int64_t folder_id) {
    std::vector<std::string> dropped;
    {
        Transaction tx(db_);
        auto st = db_.prepare("SELECT parent_id FROM folders WHERE id=? AND user_id=?");
        st.bind(1, folder_id).bind(2, user_id);
        if (!st.step()) throw ApiError(ApiError::NOT_FOUND, "The folder does not exist.");
        if (st.getInt(0) == 0)
            throw ApiError(ApiError::NOT_ALLOWED, "The root folder cannot be deleted.");
        // Collects the folder and all its descendants: ?1 seeds the tree, and each step adds
        // folders whose parent is already in it. ?2 keeps children of other users out. For
        // example, deleting 5 with children 7 and 8, and 9 under 8, gives 5, 7, 8, 9.
        const char* subtree =
            "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL SELECT f.id FROM folders f "
            "JOIN tree t ON f.parent_id=t.id WHERE f.user_id=?2) ";
        std::vector<std::string> blob_ids;
        auto files = db_.prepare(
            (std::string(subtree) +
             "SELECT blob_id FROM storage_files WHERE folder_id IN (SELECT id FROM tree)")
                .c_str());
        files.bind(1, folder_id).bind(2, user_id);
        while (files.step()) blob_ids.push_back(files.getText(0));
        db_.prepare((std::string(subtree) +
                     "DELETE FROM storage_files WHERE folder_id IN (SELECT id FROM tree)")
                        .c_str())
            .bind(1, folder_id)
            .bind(2, user_id)
            .run();
        db_.prepare((std::string(subtree) + "DELETE FROM folders WHERE id IN (SELECT id FROM tree)")
                        .c_str())
            .bind(1, folder_id)
            .bind(2, user_id)
            .run();
        // BlobStore decides within the transaction which of these blobs no longer have a
        // reference.
        dropped = blobs_.dropUnreferenced(blob_ids);
        tx.commit();
    }
    // Files go only after the commit, so a failed transaction leaves no row pointing at a deleted
    // blob.
    blobs_.removeFiles(dropped);
}

// Each sum uses COALESCE, so a user with no rows counts 0 instead of NULL.
StorageStore::Usage StorageStore::usageLocked(int64_t user_id, int64_t upload_expiry_seconds,
                                              const std::string& newer_than_upload) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    Usage usage;
    auto stored = db_.prepare("SELECT COALESCE(SUM(size),0) FROM storage_files WHERE user_id=?");
    stored.bind(1, user_id);
    stored.step();
    usage.stored = stored.getInt(0);
    auto mailed = db_.prepare(
        "SELECT COALESCE(SUM(f.size),0) FROM mail_files f JOIN mails m ON m.id=f.mail_id "
        "WHERE m.user_id=? AND m.expires>=?");
    mailed.bind(1, user_id).bind(2, now);
    mailed.step();
    usage.mailed = mailed.getInt(0);
    // Open and finalized uploads hold their bytes until a mail or a folder takes them (then
    // they are USED and count there) or they are disposed of or abandoned.
    auto uploading = db_.prepare(
        "SELECT COALESCE(SUM(total_size),0) FROM uploads WHERE user_id=? AND state IN (0,1) "
        "AND last_activity>=? AND (?='' OR rowid < (SELECT rowid FROM uploads WHERE id=?))");
    uploading.bind(1, user_id)
        .bind(2, now - upload_expiry_seconds)
        .bind(3, newer_than_upload)
        .bind(4, newer_than_upload);
    uploading.step();
    usage.uploading = uploading.getInt(0);
    return usage;
}

int64_t StorageStore::usedBytes(int64_t user_id, int64_t upload_expiry_seconds) {
    Transaction tx(db_, Transaction::Mode::Read);
    return usageLocked(user_id, upload_expiry_seconds).total();
}

void StorageStore::requireSpace(int64_t user_id, const Plan& plan, int64_t adding,
                                int64_t upload_expiry_seconds,
                                const std::string& newer_than_upload) {
    const Usage usage = usageLocked(user_id, upload_expiry_seconds, newer_than_upload);
    // Written as a subtraction instead of usage plus adding. With a plan of 1000 bytes and usage
    // of 900, adding 100 passes and 101 throws with 100 left.
    if (adding <= plan.storage_bytes - usage.total()) return;
    // Usage can already exceed the plan, for example after a plan change; the message then says 0
    // are left instead of a negative number.
    const int64_t left = std::max<int64_t>(0, plan.storage_bytes - usage.total());
    throw ApiError(ApiError::LIMIT_EXCEEDED,
                   "Not enough storage space: these files need " + std::to_string(adding) +
                       " bytes, and " + std::to_string(left) + " of the " +
                       std::to_string(plan.storage_bytes) + " bytes of your plan " + plan.name +
                       " are left (stored files " + std::to_string(usage.stored) +
                       ", files of mails not yet expired " + std::to_string(usage.mailed) +
                       ", uploads in progress " + std::to_string(usage.uploading) + ").");
}

std::string StorageStore::numberedName(const std::string& name, int n) {
    // The number goes before the last dot: "report.pdf" gives "report (2).pdf". A name without a
    // dot, or one whose only dot is its first character, gets it at the end: "notes" gives "notes
    // (2)", ".profile" gives ".profile (2)".
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name + " (" + std::to_string(n) + ")";
    return name.substr(0, dot) + " (" + std::to_string(n) + ")" + name.substr(dot);
}

void StorageStore::placeFiles(int64_t user_id, const Plan& plan, int64_t folder_id,
                              const std::vector<StoredFile>& files, int64_t upload_expiry_seconds) {
    if (!ownsFolder(user_id, folder_id)) {
        throw ApiError(ApiError::NOT_FOUND, "The folder does not exist.");
    }
    int64_t adding = 0;
    for (const auto& f : files) adding += f.size;
    // The whole batch is checked at once, so either all files fit or none are placed.
    requireSpace(user_id, plan, adding, upload_expiry_seconds);
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    for (const auto& f : files) {
        std::string name = f.name;
        // Tries the name as given, then "(2)", "(3)" and so on until no file in the folder has it.
        // Each file is inserted before the next is checked, so two files of one batch with the
        // same name also get distinct names.
        for (int n = 2;; ++n) {
            auto exists = db_.prepare("SELECT 1 FROM storage_files WHERE folder_id=? AND name=?");
            exists.bind(1, folder_id).bind(2, name);
            if (!exists.step()) break;
            name = numberedName(f.name, n);
        }
        db_.prepare(
               "INSERT INTO storage_files(user_id, folder_id, name, description, blob_id, size, "
               "md5, created) VALUES(?,?,?,?,?,?,?,?)")
            .bind(1, user_id)
            .bind(2, folder_id)
            .bind(3, name)
            .bind(4, f.description)
            .bind(5, f.blob_id)
            .bind(6, f.size)
            .bind(7, f.md5)
            .bind(8, now)
            .run();
    }
}

std::vector<StorageStore::StorageEntry> StorageStore::files(int64_t user_id, int64_t folder_id) {
    Transaction tx(db_, Transaction::Mode::Read);
    auto st = db_.prepare(
        "SELECT id, name, description, blob_id, size FROM storage_files WHERE user_id=? AND "
        "folder_id=? ORDER BY id");
    st.bind(1, user_id).bind(2, folder_id);
    std::vector<StorageEntry> out;
    while (st.step()) {
        out.push_back({st.getInt(0), st.getText(1), st.getText(2), st.getText(3), st.getInt(4)});
    }
    return out;
}

}  // namespace tarnvale::service
