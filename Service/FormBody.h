#pragma once

#include <functional>
#include <string>
#include <vector>

#include "FormData.h"
#include "HttpTypes.h"
#include "ReceivedFile.h"

namespace tarnvale::service {

using FormHandler =
    std::function<HttpAnswer(const FormData& form, std::vector<ReceivedFile>& files)>;

// A query string plus an optional application/x-www-form-urlencoded body, gathered in memory
// (the router caps its size).
class FormBody : public RequestBody {
public:
    FormBody(std::string query, FormHandler handler);
    bool write(const char* data, size_t size) override;
    HttpAnswer finish() override;

private:
    std::string query_;
    std::string body_;
    FormHandler handler_;
};

}  // namespace tarnvale::service
