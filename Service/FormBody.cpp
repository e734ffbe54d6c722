/*
 * Gathers a url-encoded body in memory. On finish it parses the query and then the body into one
 * FormData, so a name found in both keeps the body's value, and calls the handler with an empty
 * file list.
 */
#include "FormBody.h"

namespace tarnvale::service {

FormBody::FormBody(std::string query, FormHandler handler)
    : query_(std::move(query)), handler_(std::move(handler)) {}

bool FormBody::write(const char* data, size_t size) {
    body_.append(data, size);
    return true;
}

HttpAnswer FormBody::finish() {
    FormData form = FormData::parseUrlEncoded(query_);
    const FormData posted = FormData::parseUrlEncoded(body_);
    for (const auto& [key, value] : posted.fields()) form.set(key, value);
    std::vector<ReceivedFile> none;
    return handler_(form, none);
}

}  // namespace tarnvale::service
