/*
 * Keeps a request's text fields in a map by name, plus a set of names whose values are stored as
 * the client wrote them. set() clears that raw mark, setRaw() adds it, and merge() carries it
 * over. getDescription() uses the mark to decide whether to percent-decode once more.
 */
#include "FormData.h"

#include "TextUtils.h"

namespace tarnvale::service {

FormData FormData::parseUrlEncoded(std::string_view text) {
    FormData form;
    size_t pos = 0;
    // The test uses <= so that text after the last '&', or a whole text with no '&', is still
    // parsed. Empty pairs from "&&" or a trailing '&' are skipped, so "a=1&&b" gives a="1" and
    // b="".
    while (pos <= text.size()) {
        size_t amp = text.find('&', pos);
        if (amp == std::string_view::npos) amp = text.size();
        const std::string_view pair = text.substr(pos, amp - pos);
        if (!pair.empty()) {
            const size_t eq = pair.find('=');
            const std::string_view key = eq == std::string_view::npos ? pair : pair.substr(0, eq);
            const std::string_view value =
                eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
            // A pair without '=' becomes a field with an empty value.
            form.set(TextUtils::percentDecode(key, true), TextUtils::percentDecode(value, true));
        }
        pos = amp + 1;
    }
    return form;
}

void FormData::set(const std::string& name, const std::string& value) {
    fields_[name] = value;
    raw_.erase(name);
}

void FormData::setRaw(const std::string& name, const std::string& value) {
    fields_[name] = value;
    raw_.insert(name);
}

void FormData::merge(const FormData& other) {
    for (const auto& [name, value] : other.fields_) {
        if (other.raw_.count(name) != 0) {
            setRaw(name, value);
        } else {
            set(name, value);
        }
    }
}

bool FormData::has(const std::string& name) const {
    return fields_.count(name) != 0;
}

std::string FormData::get(const std::string& name) const {
    const auto it = fields_.find(name);
    return it == fields_.end() ? std::string() : it->second;
}

std::optional<std::string> FormData::find(const std::string& name) const {
    const auto it = fields_.find(name);
    if (it == fields_.end()) return std::nullopt;
    return it->second;
}

std::optional<int64_t> FormData::getInt(const std::string& name) const {
    const auto it = fields_.find(name);
    if (it == fields_.end()) return std::nullopt;
    // The value is trimmed first, so " 42 " gives 42.
    return TextUtils::parseInt(TextUtils::trim(it->second));
}

std::string FormData::getDescription(const std::string& name) const {
    const std::string value = get(name);
    if (raw_.count(name) == 0) {
        return TextUtils::toUtf8(value);  // the form's decoding was the one
    }
    // A raw part still carries the client's one percent-encoding, which is undone here.
    return TextUtils::toUtf8(TextUtils::percentDecode(value, false));
}

}  // namespace tarnvale::service
