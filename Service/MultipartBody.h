#pragma once

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Crypto.h"
#include "DigestLead.h"
#include "FormBody.h"
#include "MultipartParser.h"

namespace tarnvale::service {

class ChunkBuffer;
class ChunkMemory;
class TrailingDigest;
class DataDirectory;

// File parts that were received into memory, one entry per received file (null where the part
// went to a temporary file).
using MemoryParts = std::vector<std::shared_ptr<ChunkBuffer>>;
using MemoryFormHandler = std::function<HttpAnswer(
    const FormData& form, std::vector<ReceivedFile>& files, MemoryParts& memory)>;
// What is ready for a file part going into memory, by the part's name and filename.
using LeadFinder = std::function<ChunkLead(const std::string& name, const std::string& filename)>;

// A multipart/form-data body: plain parts become form fields (their total size capped), file
// parts are written to temporary files under the data directory as they arrive, with their
// size and MD5. Temporary files that the handler did not move away are removed afterwards.
// With a memory budget, a file part is received into a buffer of `memory_capacity` bytes
// instead (its ReceivedFile then has no temporary path) when the budget has room for it.
class MultipartBody : public RequestBody, private MultipartParser::Listener {
public:
    static constexpr size_t MAX_TEXT_BYTES = 1024 * 1024;

    MultipartBody(const std::string& boundary, std::string query, const DataDirectory& dir,
                  size_t max_files, FormHandler handler);
    MultipartBody(const std::string& boundary, std::string query, const DataDirectory& dir,
                  size_t max_files, std::shared_ptr<ChunkMemory> memory, size_t memory_capacity,
                  MemoryFormHandler handler);
    ~MultipartBody() override;

    bool write(const char* data, size_t size) override;
    HttpAnswer finish() override;

    // A file part received into memory goes through the offered digest as well (the result is
    // its ReceivedFile's `followed`) and is written to the offered place as it arrives.
    void setLeadFinder(LeadFinder finder) { lead_finder_ = std::move(finder); }

private:
    bool partBegin(const MultipartParser::PartInfo& part) override;
    bool partData(const char* data, size_t size) override;
    bool partEnd() override;
    // Opens the current file part's temporary file.
    bool openTempFile();

    MultipartParser parser_;
    std::string query_;
    const DataDirectory& dir_;
    size_t max_files_;
    std::shared_ptr<ChunkMemory> memory_;
    size_t memory_capacity_ = 0;
    MemoryFormHandler handler_;
    LeadFinder lead_finder_;
    std::optional<DigestLead> lead_;  // of the current file part
    FormData form_;
    std::vector<ReceivedFile> files_;
    MemoryParts memory_parts_;
    size_t text_bytes_ = 0;
    bool in_file_ = false;
    std::string current_name_;
    std::string current_text_;
    std::unique_ptr<std::ofstream> out_;
    Md5Stream md5_;
    // The digest of the current file part while it goes into memory; declared after
    // memory_parts_, so it ends before the buffer it reads goes.
    std::unique_ptr<TrailingDigest> trailing_;
    std::string refusal_;
};

}  // namespace tarnvale::service
