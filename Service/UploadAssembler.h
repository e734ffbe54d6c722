#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnvale::service {

class DataDirectory;
class Database;
class Md5Stream;
}  // namespace tarnvale::service

namespace tarnvale::md5 {
struct MD5Context;
}

namespace tarnvale::service {

// Follows the stored chunks of each upload file with the file's whole-file MD5, in chunk order,
// so that finalize has little left to digest. The running digest lives in the file's database
// row (how many chunks it covers, and the MD5 state as plain data), never in process memory:
// a restarted service, or another one on the same data directory, continues where it stood.
// One worker at a time works on a file; it holds the row's digest claim, and others leave the
// file to it. Nothing here is trusted: finalize still checks the whole file's size and MD5.
class UploadAssembler {
public:
    // Claims older than this are taken over (their holder is taken to be gone).
    static constexpr int64_t CLAIM_SECONDS = 60;

    UploadAssembler(Database& db, const DataDirectory& dir);
    UploadAssembler(const UploadAssembler&) = delete;
    UploadAssembler& operator=(const UploadAssembler&) = delete;

    // Digests the stored chunks that follow the file's digest, as far as they go without a
    // gap. Returns at once when another worker holds the file; that one then takes these
    // chunks too. Blocks on the disk: call it on a worker thread.
    void advance(const std::string& upload_id, int64_t file_id);
    // For finalize, with every chunk stored: continues the file's digest as the database holds
    // it over the rest of the part file at `fd` (`size` bytes long) and leaves the result in
    // `md5`; with from_start, digests the whole part file instead. Does not wait for a worker
    // that is digesting the file, nor change its row. `continued` tells whether a stored state
    // was used.
    bool complete(const std::string& upload_id, int64_t file_id, int fd, int64_t size,
                  Md5Stream& md5, bool from_start, bool& continued);
    // A new owner name for a claim: unique to this process and call.
    std::string newOwner();

    // The digest state as stored in the database, and back; false for text that is not one.
    static std::string encodeState(const Md5Stream& md5);
    static bool decodeState(const std::string& text, Md5Stream& md5, uint64_t& bytes);
    static std::string encodeContext(const md5::MD5Context& ctx);
    static bool decodeContext(const std::string& text, md5::MD5Context& ctx);

private:
    // Digests what it can while holding the file's claim as `owner`.
    void digestStored(const std::string& upload_id, int64_t file_id, const std::string& owner);

    Database& db_;
    const DataDirectory& dir_;
    const std::string instance_;
    std::atomic<uint64_t> owners_{0};
};

}  // namespace tarnvale::service
