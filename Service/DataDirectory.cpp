/*
 * Maps the service's files and folders onto two roots, the data root and a storage root that
 * defaults to it, and creates them at start. Ids that become path sections are first checked to be
 * lower-case hex, so a path built here stays inside its folder. Cleaning of tmp/ spares anything
 * changed recently, since other instances may share the storage.
 */
#include "DataDirectory.h"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <stdexcept>

#include "Crypto.h"

namespace fs = std::filesystem;

namespace tarnvale::service {

namespace {
// Keeps a lone "/" intact: "/data//" becomes "/data", and "/" stays "/".
std::string withoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}
}  // namespace

DataDirectory::DataDirectory(std::string root, std::string storage)
    : root_(withoutTrailingSlash(std::move(root))),
      storage_(storage.empty() ? root_ : withoutTrailingSlash(std::move(storage))) {}

void DataDirectory::prepare(bool clean_temp, int64_t min_age_seconds) const {
    fs::create_directories(root_);
    // The empty section creates the storage root itself.
    for (const char* sub : {"", "/blobs", "/uploads", "/tmp", "/outbox"}) {
        fs::create_directories(storage_ + sub);
    }
    if (clean_temp) {
        const std::time_t cutoff = std::time(nullptr) - min_age_seconds;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(tempDir(), ec)) {
            // With min_age_seconds 3600, an entry touched ten minutes ago is kept; with 0, every
            // entry is removed. Errors go to ec, so one entry that cannot be removed does not stop
            // start-up.
            if (min_age_seconds > 0 && changedSince(entry.path().string(), cutoff)) continue;
            fs::remove_all(entry.path(), ec);
        }
    }
}

bool DataDirectory::changedSince(const std::string& path, std::time_t cutoff) {
    struct stat info {};
    // lstat judges a symbolic link itself, not its target.
    if (::lstat(path.c_str(), &info) != 0) return true;  // gone, or not ours to judge
    return info.st_mtime >= cutoff || info.st_ctime >= cutoff;
}

bool DataDirectory::isSafeId(const std::string& id) {
    if (id.empty() || id.size() > 64) return false;
    for (const char c : id) {
        // Only 0-9 and a-f pass, so no '/', '.' or upper-case letter can reach a path.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string DataDirectory::blobPath(const std::string& blob_id) const {
    if (!isSafeId(blob_id)) throw std::runtime_error("unsafe blob id");
    return blobsDir() + "/" + blob_id;
}

std::string DataDirectory::uploadDir(const std::string& upload_id) const {
    if (!isSafeId(upload_id)) throw std::runtime_error("unsafe upload id");
    return storage_ + "/uploads/" + upload_id;
}

std::string DataDirectory::partPath(const std::string& upload_id, int64_t file_id) const {
    return uploadDir(upload_id) + "/" + std::to_string(file_id) + ".part";
}

std::string DataDirectory::newTempPath() const {
    return tempDir() + "/" + Crypto::randomHex(16);
}

}  // namespace tarnvale::service
