#include "UploadAssembler.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "DataDirectory.h"

namespace tarnvale::service {

namespace {
// Small enough to stay in the processor cache between digest and write; large single writes
// into the page cache also turned out several times slower per byte.
constexpr size_t BUFFER_BYTES = 256 << 10;

// Closes a descriptor at the end of a scope.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}
}  // namespace

UploadAssembler::Partial::~Partial() {
    if (!path.empty()) std::remove(path.c_str());
}

UploadAssembler::UploadAssembler(const DataDirectory& dir) : dir_(dir) {
    worker_ = std::thread([this]() { run(); });
}

UploadAssembler::~UploadAssembler() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        jobs_.clear();
    }
    wake_.notify_all();
    worker_.join();
}

bool UploadAssembler::appendFile(int out, const std::string& chunk_path, Md5Stream& md5,
                                 int64_t& size, std::vector<char>& buffer) {
    if (buffer.size() < BUFFER_BYTES) buffer.resize(BUFFER_BYTES);
    const int in = ::open(chunk_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    FdCloser closer{in};
    ::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        md5.update(buffer.data(), static_cast<size_t>(n));
        if (!writeAll(out, buffer.data(), static_cast<size_t>(n))) return false;
        size += n;
    }
}

void UploadAssembler::chunkStored(const std::string& upload_id, int64_t file_id, int64_t chunk_id) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        jobs_.push_back({upload_id, file_id, chunk_id});
    }
    wake_.notify_one();
}

std::shared_ptr<UploadAssembler::Partial> UploadAssembler::take(const std::string& upload_id,
                                                                int64_t file_id) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Other uploads' chunks may keep coming; only this upload's have to be done.
    idle_.wait(lock, [&]() {
        if (stopping_) return true;
        if (busy_ && current_upload_ == upload_id) return false;
        for (const Job& job : jobs_) {
            if (job.upload_id == upload_id) return false;
        }
        return true;
    });
    const auto it = partials_.find({upload_id, file_id});
    if (it == partials_.end()) return nullptr;
    std::shared_ptr<Partial> partial = std::move(it->second);
    partials_.erase(it);
    if (partial->failed || partial->next_chunk == 0) return nullptr;
    return partial;
}

void UploadAssembler::drop(const std::string& upload_id) {
    std::vector<std::shared_ptr<Partial>> dropped;  // removed outside the lock
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = partials_.lower_bound({upload_id, INT64_MIN});
         it != partials_.end() && it->first.first == upload_id;) {
        dropped.push_back(std::move(it->second));
        it = partials_.erase(it);
    }
}

void UploadAssembler::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this]() { return stopping_ || !jobs_.empty(); });
        if (stopping_) break;
        const Job job = std::move(jobs_.front());
        jobs_.pop_front();
        busy_ = true;
        current_upload_ = job.upload_id;
        lock.unlock();
        process(job);
        lock.lock();
        busy_ = false;
        idle_.notify_all();
    }
    busy_ = false;
    idle_.notify_all();
    partials_.clear();
}

void UploadAssembler::process(const Job& job) {
    std::shared_ptr<Partial> partial;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& slot = partials_[{job.upload_id, job.file_id}];
        if (!slot) {
            if (job.chunk_id != 0) {
                partials_.erase({job.upload_id, job.file_id});
                return;
            }
            slot = std::make_shared<Partial>();
        }
        if (slot->failed || slot->next_chunk != job.chunk_id) return;
        partial = slot;
    }
    // Only this thread touches a partial until take() hands it over, which waits for it.
    bool ok = false;
    try {
        if (partial->path.empty()) partial->path = dir_.newTempPath();
        const int out =
            ::open(partial->path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (out >= 0) {
            FdCloser closer{out};
            ok = appendFile(out, dir_.chunkPath(job.upload_id, job.file_id, job.chunk_id),
                            partial->md5, partial->size, buffer_);
        }
    } catch (const std::exception&) {
        ok = false;
    }
    if (ok) {
        ++partial->next_chunk;
    } else {
        partial->failed = true;
    }
}

}  // namespace tarnvale::service
