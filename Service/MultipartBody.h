#pragma once

#include <fstream>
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
// on the way. Temporary files that the handler did not move away are removed afterwards.
class MultipartBody : public RequestBody, private MultipartParser::Listener {
public:
    static constexpr size_t MAX_TEXT_BYTES = 1024 * 1024;

    MultipartBody(const std::string& boundary, std::string query, const DataDirectory& dir,
                  size_t max_files, FormHandler handler);
    ~MultipartBody() override;

    bool write(const char* data, size_t size) override;
    HttpAnswer finish() override;

private:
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
    std::unique_ptr<std::ofstream> out_;
    Md5Stream md5_;
    std::string refusal_;
};

}  // namespace tarnvale::service
