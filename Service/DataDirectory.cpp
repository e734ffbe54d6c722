#include "DataDirectory.h"

#include <filesystem>
#include <stdexcept>

#include "Crypto.h"

namespace fs = std::filesystem;

namespace tarnvale::service {

DataDirectory::DataDirectory(std::string root) : root_(std::move(root)) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

void DataDirectory::prepare(bool clean_temp) const {
    for (const char* sub : {"", "/blobs", "/uploads", "/tmp", "/outbox"}) {
        fs::create_directories(root_ + sub);
    }
    if (clean_temp) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(tempDir(), ec)) {
            fs::remove_all(entry.path(), ec);
        }
    }
}

bool DataDirectory::isSafeId(const std::string& id) {
    if (id.empty() || id.size() > 64) return false;
    for (const char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string DataDirectory::blobPath(const std::string& blob_id) const {
    if (!isSafeId(blob_id)) throw std::runtime_error("unsafe blob id");
    return root_ + "/blobs/" + blob_id;
}

std::string DataDirectory::uploadDir(const std::string& upload_id) const {
    if (!isSafeId(upload_id)) throw std::runtime_error("unsafe upload id");
    return root_ + "/uploads/" + upload_id;
}

std::string DataDirectory::partPath(const std::string& upload_id, int64_t file_id) const {
    return uploadDir(upload_id) + "/" + std::to_string(file_id) + ".part";
}

std::string DataDirectory::newTempPath() const {
    return tempDir() + "/" + Crypto::randomHex(16);
}

}  // namespace tarnvale::service
