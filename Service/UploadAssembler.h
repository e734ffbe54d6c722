#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Crypto.h"

namespace tarnvale::service {

class DataDirectory;

// Builds the whole files of open uploads while their chunks arrive, so that finalizing does
// not read and digest everything at once. A worker thread appends each stored chunk that is
// the next one of its file (in chunk order) to a temporary file and feeds the file's MD5.
// Chunks that arrive out of order, or after a restart of the service, are left to finalize,
// which continues from whatever the worker has built (or starts from the first chunk).
// Nothing here is trusted: finalize still checks the whole file's size and MD5.
class UploadAssembler {
public:
    // A file built from its first `next_chunk` chunks.
    struct Partial {
        ~Partial();  // removes `path` unless it was taken over (cleared)
        std::string path;
        int64_t next_chunk = 0;
        int64_t size = 0;
        Md5Stream md5;
        bool failed = false;
    };

    explicit UploadAssembler(const DataDirectory& dir);
    ~UploadAssembler();
    UploadAssembler(const UploadAssembler&) = delete;
    UploadAssembler& operator=(const UploadAssembler&) = delete;

    // The chunk is in place under its final path.
    void chunkStored(const std::string& upload_id, int64_t file_id, int64_t chunk_id);
    // Waits for the queued chunks, then hands over what was built of the file (null if
    // nothing usable). The caller owns the partial file from then on.
    std::shared_ptr<Partial> take(const std::string& upload_id, int64_t file_id);
    // Forgets the upload and removes what was built of it.
    void drop(const std::string& upload_id);

    // Appends the file at `chunk_path` to the open descriptor `out`, feeding `md5`; adds the
    // bytes copied to `size`. False on any read or write failure.
    static bool appendFile(int out, const std::string& chunk_path, Md5Stream& md5, int64_t& size,
                           std::vector<char>& buffer);

private:
    struct Job {
        std::string upload_id;
        int64_t file_id;
        int64_t chunk_id;
    };
    using Key = std::pair<std::string, int64_t>;

    void run();
    void process(const Job& job);

    const DataDirectory& dir_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Job> jobs_;
    std::map<Key, std::shared_ptr<Partial>> partials_;
    bool busy_ = false;
    std::string current_upload_;  // the upload of the job in hand while busy_
    bool stopping_ = false;
    std::vector<char> buffer_;
    std::thread worker_;
};

}  // namespace tarnvale::service
