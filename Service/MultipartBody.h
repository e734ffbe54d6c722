#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Crypto.h"
#include "FormBody.h"
#include "MultipartParser.h"

namespace tarnvale::service {

class DataDirectory;

// A multipart/form-data body: plain parts become form fields (their total size capped), file
// parts are written to temporary files under the data directory as they arrive, digested (MD5)
// on the way. The writes run in the background (the worker pool), in batches, one at a time
// per body; while a batch waits behind the one being written, the server reads no further, so
// a body holds little memory however large its files. Temporary files that the handler did
// not move away are removed afterwards.
// With `memory_bytes`, the first file part is kept in memory instead (no larger than that, and
// not digested here): a chunk, which the handler writes straight into its slot once the fields
// have named it. The I/O threads then touch no disk for it. Memory for such parts comes from
// one budget for the whole process (reserveMemory); past it, parts go to temporary files.
class MultipartBody : public RequestBody, private MultipartParser::Listener {
public:
    static constexpr size_t MAX_TEXT_BYTES = 1024 * 1024;

    using Background = std::function<void(std::function<void()>)>;
    static constexpr size_t WRITE_BATCH = 256 * 1024;

    // `memory_bytes` must have been reserved with reserveMemory(); the body gives it back.
    // `background` runs the writes of temporary files (inline when empty).
    MultipartBody(const std::string& boundary, std::string query, const DataDirectory& dir,
                  size_t max_files, FormHandler handler, size_t memory_bytes = 0,
                  Background background = {});

    // Sets the budget: the file parts all requests together may keep in memory. Called once,
    // before the first request.
    static void setMemoryBudget(size_t bytes);
    // Takes `bytes` from the budget; false, and nothing taken, when it has not that much left.
    static bool reserveMemory(size_t bytes);
    ~MultipartBody() override;

    bool write(const char* data, size_t size) override;
    bool waitsFor(std::function<void()> resume, bool all) override;
    HttpAnswer finish() override;

private:
    struct Writer;
    // Hands the bytes gathered for the current file part to the writer.
    bool submit(bool last);

    bool partBegin(const MultipartParser::PartInfo& part) override;
    bool partData(const char* data, size_t size) override;
    bool partEnd() override;

    MultipartParser parser_;
    std::string query_;
    const DataDirectory& dir_;
    size_t max_files_;
    FormHandler handler_;
    FormData form_;
    std::vector<ReceivedFile> files_;
    size_t text_bytes_ = 0;
    bool in_file_ = false;
    std::string current_name_;
    std::string current_text_;
    std::shared_ptr<Writer> writer_;
    std::vector<char> fill_;  // bytes of the current file part not handed on yet
    Background background_;
    std::shared_ptr<ReceivedBytes> memory_;  // the part being kept in memory
    size_t memory_bytes_ = 0;                // reserved from the budget until destruction
    Md5Stream md5_;
    std::string refusal_;
};

}  // namespace tarnvale::service
