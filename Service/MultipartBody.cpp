#include "MultipartBody.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "ApiError.h"
#include "DataDirectory.h"
#include "XmlAnswer.h"

namespace tarnvale::service {

namespace {
const char* const CANNOT_STORE = "The service cannot store the file.";
std::atomic<size_t> memory_budget{0};
std::atomic<size_t> memory_left{0};
}  // namespace

namespace {
// Buffers of chunks already handled, kept for the next ones: fresh memory costs a page fault
// and a zeroed page for every 4 KiB. The buffers kept and those in use stay within the budget.
constexpr size_t SPARE_ROUNDING = 1024 * 1024;
std::mutex spare_mutex;
size_t spare_bytes = 0;
// Owns the kept buffers: they go with the process's static objects, and a buffer given back
// after that is freed at once.
struct SpareBuffers {
    std::vector<std::pair<char*, size_t>> list;
    bool alive = true;
    ~SpareBuffers() {
        std::lock_guard<std::mutex> lock(spare_mutex);
        for (const auto& buffer : list) std::free(buffer.first);
        list.clear();
        alive = false;
    }
};
SpareBuffers spare;
}  // namespace

ReceivedBytes::ReceivedBytes(size_t wanted) {
    const size_t rounded =
        (std::max<size_t>(wanted, 1) + SPARE_ROUNDING - 1) / SPARE_ROUNDING * SPARE_ROUNDING;
    {
        std::lock_guard<std::mutex> lock(spare_mutex);
        auto best = spare.list.end();
        for (auto it = spare.list.begin(); it != spare.list.end(); ++it) {
            if (it->second >= rounded && (best == spare.list.end() || it->second < best->second))
                best = it;
        }
        if (best != spare.list.end()) {
            data = best->first;
            allocated_ = best->second;
            spare_bytes -= best->second;
            spare.list.erase(best);
        }
    }
    if (!data) {
        data = static_cast<char*>(std::aligned_alloc(ALIGNMENT, rounded));
        allocated_ = data ? rounded : 0;
    }
    capacity = data ? wanted : 0;
}

ReceivedBytes::~ReceivedBytes() {
    if (!data) return;
    {
        std::lock_guard<std::mutex> lock(spare_mutex);
        const size_t budget = memory_budget.load();
        if (spare.alive && spare_bytes + allocated_ + (budget - memory_left.load()) <= budget) {
            spare.list.emplace_back(data, allocated_);
            spare_bytes += allocated_;
            return;
        }
    }
    std::free(data);
}

// The writes of a body's temporary files, shared with the background jobs that do them. One
// job at a time drains the batches in order; the body never waits for it on its own thread.
struct MultipartBody::Writer {
    struct Batch {
        std::string path;
        std::vector<char> bytes;
        bool last = false;  // the part ends with this batch: the file is closed
    };

    std::mutex mutex;
    std::deque<Batch> waiting;
    bool busy = false;  // a job is draining
    bool failed = false;
    bool abandoned = false;              // the body is gone: its files go once the job ends
    std::vector<std::string> leftovers;  // those files
    std::function<void()> resume;        // the server's, when it waits
    bool resume_when_idle = false;
    int fd = -1;  // used by the draining job only (or by the body once no job runs)
    std::string fd_path;

    ~Writer() { closeFile(); }

    void closeFile() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    bool writeBatch(const Batch& batch) {
        if (fd < 0 || fd_path != batch.path) {
            closeFile();
            fd = ::open(batch.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            fd_path = batch.path;
            if (fd < 0) return false;
        }
        const char* data = batch.bytes.data();
        size_t left = batch.bytes.size();
        while (left > 0) {
            const ssize_t n = ::write(fd, data, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data += n;
            left -= static_cast<size_t>(n);
        }
        if (batch.last) {
            const int result = ::close(fd);
            fd = -1;
            if (result != 0) return false;
        }
        return true;
    }

    // On a worker: writes `batch` and every batch queued behind it.
    void drain(Batch batch) {
        for (;;) {
            const bool ok = !failed && writeBatch(batch);
            std::function<void()> wake;
            std::vector<std::string> remove;
            bool more = false;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (!ok) failed = true;
                more = !waiting.empty();
                if (more) {
                    batch = std::move(waiting.front());
                    waiting.pop_front();
                }
                if (!more || !resume_when_idle) {
                    wake = std::move(resume);
                    resume = nullptr;
                }
                if (!more) {
                    busy = false;
                    if (abandoned) {
                        closeFile();
                        remove.swap(leftovers);
                    }
                }
            }
            std::error_code ec;
            for (const auto& path : remove) std::filesystem::remove(path, ec);
            if (wake) wake();
            if (!more) return;
        }
    }
};

bool MultipartBody::reserveMemory(size_t bytes) {
    size_t left = memory_left.load();
    do {
        if (left < bytes) return false;
    } while (!memory_left.compare_exchange_weak(left, left - bytes));
    return true;
}

void MultipartBody::setMemoryBudget(size_t bytes) {
    memory_budget = bytes;
    memory_left = bytes;
}

MultipartBody::MultipartBody(const std::string& boundary, std::string query,
                             const DataDirectory& dir, size_t max_files, FormHandler handler,
                             size_t memory_bytes, Background background)
    : parser_(boundary, this),
      query_(std::move(query)),
      dir_(dir),
      max_files_(max_files),
      handler_(std::move(handler)),
      writer_(std::make_shared<Writer>()),
      background_(std::move(background)),
      memory_bytes_(memory_bytes) {}

MultipartBody::~MultipartBody() {
    // Temporary files still being written go once their writes are over; the handler may
    // still hold bytes kept in memory: they are counted until the body goes, which the server
    // does once the answer is made.
    std::vector<std::string> paths;
    for (const auto& f : files_) {
        if (!f.temp_path.empty()) paths.push_back(f.temp_path);
    }
    bool busy = false;
    {
        std::lock_guard<std::mutex> lock(writer_->mutex);
        writer_->abandoned = true;
        writer_->resume = nullptr;
        busy = writer_->busy;
        if (busy) writer_->leftovers = paths;
    }
    if (!busy) {
        writer_->closeFile();
        std::error_code ec;
        for (const auto& path : paths) std::filesystem::remove(path, ec);
    }
    files_.clear();
    memory_.reset();
    memory_left += memory_bytes_;
}

bool MultipartBody::write(const char* data, size_t size) {
    return parser_.feed(data, size);
}

bool MultipartBody::partBegin(const MultipartParser::PartInfo& part) {
    current_name_ = part.name;
    current_text_.clear();
    in_file_ = part.has_filename;
    if (!in_file_) return true;
    if (files_.size() >= max_files_) {
        refusal_ = max_files_ == 0 ? "This call takes no file parts." : "Too many file parts.";
        return false;
    }
    ReceivedFile file;
    file.field = part.name;
    file.filename = part.filename;
    if (memory_bytes_ > 0 && files_.empty()) {
        memory_ = std::make_shared<ReceivedBytes>(memory_bytes_);
        if (!memory_->data) {
            refusal_ = CANNOT_STORE;
            return false;
        }
        file.memory = memory_;
        files_.push_back(file);
        return true;
    }
    memory_.reset();
    file.temp_path = dir_.newTempPath();
    files_.push_back(file);
    fill_.clear();
    return true;
}

bool MultipartBody::submit(bool last) {
    Writer::Batch batch{files_.back().temp_path, std::move(fill_), last};
    fill_ = std::vector<char>();
    {
        std::lock_guard<std::mutex> lock(writer_->mutex);
        if (writer_->failed) {
            refusal_ = CANNOT_STORE;
            return false;
        }
        if (writer_->busy) {
            writer_->waiting.push_back(std::move(batch));
            return true;
        }
        writer_->busy = true;
    }
    auto job = [writer = writer_, batch = std::move(batch)]() mutable {
        writer->drain(std::move(batch));
    };
    if (background_) {
        background_(std::move(job));
    } else {
        job();
    }
    return true;
}

bool MultipartBody::waitsFor(std::function<void()> resume, bool all) {
    std::lock_guard<std::mutex> lock(writer_->mutex);
    if (all ? !writer_->busy : writer_->waiting.empty()) return false;
    writer_->resume = std::move(resume);
    writer_->resume_when_idle = all;
    return true;
}

bool MultipartBody::partData(const char* data, size_t size) {
    if (in_file_ && memory_) {
        if (size > memory_->capacity - memory_->size) {
            refusal_ = "The request is too large.";
            return false;
        }
        std::memcpy(memory_->data + memory_->size, data, size);
        memory_->size += size;
        files_.back().size += static_cast<int64_t>(size);
        return true;
    }
    if (in_file_) {
        files_.back().size += static_cast<int64_t>(size);
        md5_.update(data, size);
        while (size > 0) {
            if (fill_.capacity() < WRITE_BATCH) fill_.reserve(WRITE_BATCH);
            const size_t take = std::min(size, WRITE_BATCH - fill_.size());
            fill_.insert(fill_.end(), data, data + take);
            data += take;
            size -= take;
            if (fill_.size() == WRITE_BATCH && !submit(false)) return false;
        }
        return true;
    }
    text_bytes_ += size;
    if (text_bytes_ > MAX_TEXT_BYTES) {
        refusal_ = "The form fields are too large.";
        return false;
    }
    current_text_.append(data, size);
    return true;
}

bool MultipartBody::partEnd() {
    if (in_file_ && memory_) {
        memory_.reset();
        return true;
    }
    if (in_file_) {
        files_.back().md5 = md5_.finishHex();
        return submit(true);
    }
    form_.setRaw(current_name_, current_text_);
    return true;
}

HttpAnswer MultipartBody::finish() {
    bool written = true;
    {
        // The server waited for the writes (waitsFor with `all`); a body finished without
        // that counts writes still under way as failed.
        std::lock_guard<std::mutex> lock(writer_->mutex);
        written = !writer_->busy && !writer_->failed;
    }
    if (!written && refusal_.empty()) refusal_ = CANNOT_STORE;
    if (!parser_.finish() || !written) {
        const std::string why =
            refusal_.empty() ? "Malformed multipart body: " + parser_.errorString() : refusal_;
        return HttpAnswer::xml(XmlAnswer::error(ApiError::INVALID_REQUEST, why));
    }
    FormData form = FormData::parseUrlEncoded(query_);
    form.merge(form_);
    return handler_(form, files_);
}

}  // namespace tarnvale::service
