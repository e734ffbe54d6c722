#include "MultipartBody.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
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
std::vector<std::pair<char*, size_t>> spare_buffers;
size_t spare_bytes = 0;
}  // namespace

ReceivedBytes::ReceivedBytes(size_t wanted) {
    const size_t rounded =
        (std::max<size_t>(wanted, 1) + SPARE_ROUNDING - 1) / SPARE_ROUNDING * SPARE_ROUNDING;
    {
        std::lock_guard<std::mutex> lock(spare_mutex);
        auto best = spare_buffers.end();
        for (auto it = spare_buffers.begin(); it != spare_buffers.end(); ++it) {
            if (it->second >= rounded && (best == spare_buffers.end() || it->second < best->second))
                best = it;
        }
        if (best != spare_buffers.end()) {
            data = best->first;
            allocated_ = best->second;
            spare_bytes -= best->second;
            spare_buffers.erase(best);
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
        if (spare_bytes + allocated_ + (budget - memory_left.load()) <= budget) {
            spare_buffers.emplace_back(data, allocated_);
            spare_bytes += allocated_;
            return;
        }
    }
    std::free(data);
}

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
                             size_t memory_bytes)
    : parser_(boundary, this),
      query_(std::move(query)),
      dir_(dir),
      max_files_(max_files),
      handler_(std::move(handler)),
      memory_bytes_(memory_bytes) {}

MultipartBody::~MultipartBody() {
    // The handler may still hold the bytes; they are counted until the body goes, which the
    // server does once the answer is made.
    out_.reset();
    std::error_code ec;
    for (const auto& f : files_) {
        if (!f.temp_path.empty()) std::filesystem::remove(f.temp_path, ec);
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
    out_ = std::make_unique<std::ofstream>(files_.back().temp_path,
                                           std::ios::binary | std::ios::trunc);
    if (!*out_) {
        refusal_ = CANNOT_STORE;
        return false;
    }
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
        out_->write(data, static_cast<std::streamsize>(size));
        if (!*out_) {
            refusal_ = CANNOT_STORE;
            return false;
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
        out_->close();
        const bool ok = static_cast<bool>(*out_);
        out_.reset();
        if (!ok) refusal_ = CANNOT_STORE;
        return ok;
    }
    form_.setRaw(current_name_, current_text_);
    return true;
}

HttpAnswer MultipartBody::finish() {
    if (!parser_.finish()) {
        const std::string why =
            refusal_.empty() ? "Malformed multipart body: " + parser_.errorString() : refusal_;
        return HttpAnswer::xml(XmlAnswer::error(ApiError::INVALID_REQUEST, why));
    }
    FormData form = FormData::parseUrlEncoded(query_);
    form.merge(form_);
    return handler_(form, files_);
}

}  // namespace tarnvale::service
