#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvale::service {

// Named text fields of one request: the query string, a form body or the plain parts of a
// multipart body. A name given twice keeps its last value, the way the client's map does.
class FormData {
public:
    // Parses "a=1&b=2&" (trailing and doubled '&' allowed), decoding %XX and '+'.
    static FormData parseUrlEncoded(std::string_view text);

    void set(const std::string& name, const std::string& value);
    // A field as the client wrote it, without a form encoding around it: a plain part of a
    // multipart body.
    void setRaw(const std::string& name, const std::string& value);
    bool has(const std::string& name) const;
    // The field's value, or an empty text when absent.
    std::string get(const std::string& name) const;
    std::optional<std::string> find(const std::string& name) const;
    // The value as a decimal integer; nullopt when absent or not a number.
    std::optional<int64_t> getInt(const std::string& name) const;
    // A description field as UTF-8. The client percent-encodes a description once: a form
    // body's decoding has undone that already, a multipart part's text is decoded here.
    std::string getDescription(const std::string& name) const;
    // Copies every field of other over this one's, keeping which are raw.
    void merge(const FormData& other);

    const std::map<std::string, std::string>& fields() const { return fields_; }
    size_t size() const { return fields_.size(); }

private:
    std::map<std::string, std::string> fields_;
    std::set<std::string> raw_;
};

}  // namespace tarnvale::service
