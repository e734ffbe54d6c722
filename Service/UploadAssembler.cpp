#include "UploadAssembler.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <iterator>

#include "ChunkBuffer.h"
#include "DataDirectory.h"
#include "PartFile.h"

namespace tarnvale::service {

namespace {
int64_t chunkLength(const UploadAssembler::StoredChunk& chunk, int64_t chunk_id) {
    return std::min(chunk.max_chunk_size, chunk.file_size - chunk_id * chunk.max_chunk_size);
}
}  // namespace

UploadAssembler::UploadAssembler(const DataDirectory& dir, uint64_t max_waiting_bytes)
    : dir_(dir), max_waiting_bytes_(max_waiting_bytes) {
    worker_ = std::thread([this]() { run(); });
}

UploadAssembler::~UploadAssembler() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
}

void UploadAssembler::chunkStored(const StoredChunk& chunk,
                                  std::shared_ptr<const ChunkBuffer> bytes,
                                  std::shared_ptr<const DigestLead> followed) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        const Key key{chunk.upload_id, chunk.file_id};
        if (followed && !pending(key)) {
            // Digested on arrival: nothing left for the worker when the file has no gap.
            auto& slot = files_[key];
            if (!slot) slot = std::make_shared<FileState>();
            if (slot->ahead.empty() && adopt(chunk, *followed, *slot)) return;
        }
        if (bytes) {
            if (waiting_bytes_ + bytes->capacity() > max_waiting_bytes_) {
                bytes.reset();
            } else {
                waiting_bytes_ += bytes->capacity();
            }
        }
        jobs_.push_back({chunk, std::move(bytes), std::move(followed)});
    }
    wake_.notify_one();
}

std::optional<DigestLead> UploadAssembler::lead(const std::string& upload_id, int64_t file_id,
                                                int64_t chunk_id) {
    DigestLead lead;
    lead.upload_id = upload_id;
    lead.file_id = file_id;
    lead.chunk_id = chunk_id;
    if (chunk_id == 0) return lead;
    std::lock_guard<std::mutex> lock(mutex_);
    const Key key{upload_id, file_id};
    const auto it = files_.find(key);
    // The worker touches no state outside a job, so with none pending it stands still.
    if (it == files_.end() || !it->second || pending(key)) return std::nullopt;
    const FileState& state = *it->second;
    if (state.failed || !state.ahead.empty() || state.digest.next_chunk != chunk_id ||
        !state.digest.md5.blockState(lead.before)) {
        return std::nullopt;
    }
    return lead;
}

bool UploadAssembler::pending(const Key& key) const {
    if (busy_ && current_ == key) return true;
    return std::any_of(jobs_.begin(), jobs_.end(), [&](const Job& job) {
        return job.chunk.upload_id == key.first && job.chunk.file_id == key.second;
    });
}

bool UploadAssembler::adopt(const StoredChunk& chunk, const DigestLead& followed,
                            FileState& state) {
    Digest& digest = state.digest;
    md5::Md5BlockState now;
    if (state.failed || followed.file_id != chunk.file_id || followed.chunk_id != chunk.chunk_id ||
        (!followed.upload_id.empty() && followed.upload_id != chunk.upload_id) ||
        digest.next_chunk != chunk.chunk_id ||
        digest.size != chunk.chunk_id * chunk.max_chunk_size || !digest.md5.blockState(now)) {
        return false;
    }
    const int64_t length = chunkLength(chunk, chunk.chunk_id);
    const bool same_start = now.bytes == followed.before.bytes &&
                            std::equal(std::begin(now.h), std::end(now.h), followed.before.h);
    if (!same_start || length <= 0 ||
        followed.after.bytes != followed.before.bytes + static_cast<uint64_t>(length)) {
        return false;
    }
    digest.md5.setBlockState(followed.after);
    digest.size += length;
    ++digest.next_chunk;
    return true;
}

std::shared_ptr<UploadAssembler::Digest> UploadAssembler::take(const std::string& upload_id,
                                                               int64_t file_id) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Other uploads' chunks may keep coming; only this upload's have to be done.
    idle_.wait(lock, [&]() {
        if (stopping_) return true;
        if (busy_ && current_.first == upload_id) return false;
        return std::none_of(jobs_.begin(), jobs_.end(),
                            [&](const Job& job) { return job.chunk.upload_id == upload_id; });
    });
    const auto it = files_.find({upload_id, file_id});
    if (it == files_.end()) return nullptr;
    std::shared_ptr<FileState> state = std::move(it->second);
    files_.erase(it);
    if (state->failed || state->digest.next_chunk == 0) return nullptr;
    return std::shared_ptr<Digest>(state, &state->digest);
}

void UploadAssembler::drop(const std::string& upload_id) {
    std::vector<Job> dropped_jobs;  // their buffers go outside the lock
    std::vector<std::shared_ptr<FileState>> dropped_files;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
        if (it->chunk.upload_id == upload_id) {
            if (it->bytes) waiting_bytes_ -= it->bytes->capacity();
            dropped_jobs.push_back(std::move(*it));
            it = jobs_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = files_.lower_bound({upload_id, INT64_MIN});
         it != files_.end() && it->first.first == upload_id;) {
        dropped_files.push_back(std::move(it->second));
        it = files_.erase(it);
    }
}

void UploadAssembler::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this]() { return stopping_ || !jobs_.empty(); });
        if (stopping_) break;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        // The state is looked up with the job taken, so that a drop() in between finds
        // neither and nothing of the upload comes back.
        auto& slot = files_[{job.chunk.upload_id, job.chunk.file_id}];
        if (!slot) slot = std::make_shared<FileState>();
        std::shared_ptr<FileState> state = slot;
        busy_ = true;
        current_ = {job.chunk.upload_id, job.chunk.file_id};
        lock.unlock();
        // Only this thread touches a file's state until take() hands it over, which waits.
        try {
            process(job, *state);
        } catch (const std::exception&) {
            state->failed = true;
        }
        const uint64_t held = job.bytes ? job.bytes->capacity() : 0;
        job.bytes.reset();
        state.reset();
        lock.lock();
        waiting_bytes_ -= held;
        busy_ = false;
        idle_.notify_all();
    }
    busy_ = false;
    jobs_.clear();
    waiting_bytes_ = 0;
    idle_.notify_all();
    files_.clear();
}

void UploadAssembler::process(const Job& job, FileState& state) {
    Digest& digest = state.digest;
    const int64_t chunk_id = job.chunk.chunk_id;
    if (state.failed || chunk_id < digest.next_chunk) return;
    if (chunk_id > digest.next_chunk) {
        state.ahead.insert(chunk_id);
        return;
    }
    int fd = -1;
    bool ok = true;
    if (job.followed && adopt(job.chunk, *job.followed, state)) {
        // digested on arrival
    } else if (job.bytes &&
               static_cast<int64_t>(job.bytes->size()) == chunkLength(job.chunk, chunk_id)) {
        digest.md5.update(job.bytes->data(), job.bytes->size());
        digest.size += static_cast<int64_t>(job.bytes->size());
        ++digest.next_chunk;
    } else {
        ok = digestFromDisk(job.chunk, chunk_id, state, fd);
    }
    // The gap is closed: continue with what was stored after it.
    while (ok && !state.ahead.empty() && *state.ahead.begin() == digest.next_chunk) {
        state.ahead.erase(state.ahead.begin());
        ok = digestFromDisk(job.chunk, digest.next_chunk, state, fd);
    }
    if (fd >= 0) ::close(fd);
    if (!ok) state.failed = true;
}

bool UploadAssembler::digestFromDisk(const StoredChunk& chunk, int64_t chunk_id, FileState& state,
                                     int& fd) {
    if (fd < 0) {
        fd = ::open(dir_.partPath(chunk.upload_id, chunk.file_id).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
    }
    const int64_t length = chunkLength(chunk, chunk_id);
    if (length <= 0 || !PartFile::digestRange(fd, chunk_id * chunk.max_chunk_size, length,
                                              state.digest.md5, buffer_)) {
        return false;
    }
    state.digest.size += length;
    ++state.digest.next_chunk;
    return true;
}

}  // namespace tarnvale::service
