#include "MultipartBody.h"

#include <filesystem>

#include "ApiError.h"
#include "ChunkBuffer.h"
#include "ChunkMemory.h"
#include "ChunkPrewrite.h"
#include "DataDirectory.h"
#include "TrailingDigest.h"
#include "XmlAnswer.h"

namespace tarnvale::service {

namespace {
const char* const CANNOT_STORE = "The service cannot store the file.";
}

MultipartBody::MultipartBody(const std::string& boundary, std::string query,
                             const DataDirectory& dir, size_t max_files, FormHandler handler)
    : MultipartBody(
          boundary, std::move(query), dir, max_files, nullptr, 0,
          [handler = std::move(handler)](const FormData& form, std::vector<ReceivedFile>& files,
                                         MemoryParts&) { return handler(form, files); }) {}

MultipartBody::MultipartBody(const std::string& boundary, std::string query,
                             const DataDirectory& dir, size_t max_files,
                             std::shared_ptr<ChunkMemory> memory, size_t memory_capacity,
                             MemoryFormHandler handler)
    : parser_(boundary, this),
      query_(std::move(query)),
      dir_(dir),
      max_files_(max_files),
      memory_(std::move(memory)),
      memory_capacity_(memory_capacity),
      handler_(std::move(handler)) {}

MultipartBody::~MultipartBody() {
    out_.reset();
    std::error_code ec;
    for (const auto& f : files_) {
        if (!f.temp_path.empty()) std::filesystem::remove(f.temp_path, ec);
    }
}

bool MultipartBody::write(const char* data, size_t size) {
    return parser_.feed(data, size);
}

bool MultipartBody::openTempFile() {
    files_.back().temp_path = dir_.newTempPath();
    out_ = std::make_unique<std::ofstream>(files_.back().temp_path,
                                           std::ios::binary | std::ios::trunc);
    if (!*out_) {
        refusal_ = CANNOT_STORE;
        return false;
    }
    return true;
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
    files_.push_back(file);
    memory_parts_.emplace_back();
    trailing_.reset();
    lead_.reset();
    if (memory_) {
        memory_parts_.back() = memory_->allocate(memory_capacity_);
        if (memory_parts_.back()) {
            // The receiving thread only copies; the digest trails on a thread of its own.
            TrailingDigest::RangeSink write_ahead;
            if (lead_finder_) {
                ChunkLead lead = lead_finder_(part.name, part.filename);
                lead_ = std::move(lead.digest);
                if (lead.prewrite) {
                    files_.back().prewrite = lead.prewrite;
                    write_ahead = [prewrite = lead.prewrite.get()](const char* data, size_t from,
                                                                   size_t size) {
                        prewrite->write(data, from, size);
                    };
                }
            }
            trailing_ = std::make_unique<TrailingDigest>(memory_parts_.back()->data(),
                                                         lead_ ? &lead_->before : nullptr,
                                                         std::move(write_ahead));
            return true;
        }
    }
    return openTempFile();
}

bool MultipartBody::partData(const char* data, size_t size) {
    if (in_file_) {
        files_.back().size += static_cast<int64_t>(size);
        std::shared_ptr<ChunkBuffer>& buffer = memory_parts_.back();
        if (buffer) {
            if (buffer->append(data, size)) {
                trailing_->advance(buffer->size());
                return true;
            }
            // More than the buffer holds (the body limit should prevent it): go on on disk.
            if (!openTempFile()) return false;
            out_->write(buffer->data(), static_cast<std::streamsize>(buffer->size()));
            trailing_->stop(buffer->size());
            buffer.reset();
        }
        (trailing_ ? trailing_->stop(0) : md5_).update(data, size);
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
    if (in_file_) {
        if (trailing_) {
            const ChunkBuffer* buffer = memory_parts_.back().get();
            files_.back().md5 = trailing_->finishHex(buffer ? buffer->size() : 0);
            // Only a part that stayed in memory went through the second digest whole.
            if (buffer && lead_ && trailing_->secondState()) {
                lead_->after = *trailing_->secondState();
                files_.back().followed = std::make_shared<const DigestLead>(std::move(*lead_));
            }
            lead_.reset();
            trailing_.reset();
        } else {
            files_.back().md5 = md5_.finishHex();
        }
        if (!out_) return true;  // in memory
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
    return handler_(form, files_, memory_parts_);
}

}  // namespace tarnvale::service
