#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Crypto.h"
#include "DigestLead.h"

namespace tarnvale::service {

class ChunkBuffer;
class DataDirectory;

// Follows the stored chunks of open uploads with each file's whole-file MD5, so that
// finalizing does not digest everything at once. A worker thread digests each stored chunk
// that is the next one of its file: from the chunk's bytes in memory when the request handed
// them over, else read back from the file's part file. Chunks stored after a gap are read back
// once the gap closes; chunks stored before a restart of the service are left to finalize,
// which continues from whatever was digested. Nothing here is trusted: finalize still checks
// the whole file's size and MD5.
//
// A chunk may bring its bytes already digested into the file's running digest (lead() gave it
// the digest as it stood when the chunk began to arrive). That result is taken, instead of a
// pass of the follower's own, when the chunk is the file's next one and the digest has not
// moved since.
class UploadAssembler {
public:
    // The digest of a file's first `next_chunk` chunks (`size` bytes).
    struct Digest {
        Md5Stream md5;
        int64_t next_chunk = 0;
        int64_t size = 0;
    };
    // What the worker needs to know of a stored chunk.
    struct StoredChunk {
        std::string upload_id;
        int64_t file_id = 0;
        int64_t chunk_id = 0;
        int64_t file_size = 0;
        int64_t max_chunk_size = 0;
    };

    static constexpr uint64_t DEFAULT_MAX_WAITING_BYTES = 64ull << 20;

    explicit UploadAssembler(const DataDirectory& dir,
                             uint64_t max_waiting_bytes = DEFAULT_MAX_WAITING_BYTES);
    ~UploadAssembler();
    UploadAssembler(const UploadAssembler&) = delete;
    UploadAssembler& operator=(const UploadAssembler&) = delete;

    // The chunk is stored in its file's part file; `bytes` are its contents (may be null).
    // While more than max_waiting_bytes wait for the worker, the bytes are let go and the
    // worker reads the chunk back from the part file instead.
    void chunkStored(const StoredChunk& chunk, std::shared_ptr<const ChunkBuffer> bytes,
                     std::shared_ptr<const DigestLead> followed = nullptr);
    // The running digest of the file, if its next chunk to digest is `chunk_id`, it stands at
    // a block boundary and nothing is pending for it. A file's first chunk starts from scratch.
    std::optional<DigestLead> lead(const std::string& upload_id, int64_t file_id, int64_t chunk_id);
    // Waits for the upload's queued chunks, then hands over the digest of the file (null if
    // nothing usable). The follower forgets the file.
    std::shared_ptr<Digest> take(const std::string& upload_id, int64_t file_id);
    // Forgets the upload (queued chunks included).
    void drop(const std::string& upload_id);

private:
    struct FileState {
        Digest digest;
        std::set<int64_t> ahead;  // stored chunks past a gap
        bool failed = false;
    };
    struct Job {
        StoredChunk chunk;
        std::shared_ptr<const ChunkBuffer> bytes;
        std::shared_ptr<const DigestLead> followed;
    };
    using Key = std::pair<std::string, int64_t>;

    void run();
    // Takes the chunk's digest result if it continues the file's digest; false if it doesn't.
    static bool adopt(const StoredChunk& chunk, const DigestLead& followed, FileState& state);
    // With mutex_ held: whether a job of the file waits or is in hand.
    bool pending(const Key& key) const;
    void process(const Job& job, FileState& state);
    // Digests chunk `chunk_id` of the job's file from its part file.
    bool digestFromDisk(const StoredChunk& chunk, int64_t chunk_id, FileState& state, int& fd);

    const DataDirectory& dir_;
    const uint64_t max_waiting_bytes_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Job> jobs_;
    uint64_t waiting_bytes_ = 0;
    std::map<Key, std::shared_ptr<FileState>> files_;
    bool busy_ = false;
    Key current_;  // the upload and file of the job in hand while busy_
    bool stopping_ = false;
    std::vector<char> buffer_;
    std::thread worker_;
};

}  // namespace tarnvale::service
