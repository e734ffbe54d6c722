#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnvale::service {

// Small text helpers shared by the request parsers, the XML and HTML writers and the mailer.
class TextUtils {
public:
    // Decodes %XX escapes; with plus_as_space, '+' becomes a blank (form rules).
    // Malformed escapes are kept as they are.
    static std::string percentDecode(std::string_view text, bool plus_as_space);
    // Percent-encodes everything except unreserved characters (RFC 3986).
    static std::string percentEncode(std::string_view text);

    // Returns the text as UTF-8: valid UTF-8 stays, anything else is read as Latin-1.
    static std::string toUtf8(std::string_view text);
    static bool isValidUtf8(std::string_view text);
    // Drops characters that XML 1.0 cannot carry (NUL and other C0 controls but tab, LF, CR).
    static std::string xmlSafe(std::string_view utf8);
    // Escapes &, <, >, " and ' for HTML text and attribute values (after xmlSafe).
    static std::string htmlEscape(std::string_view utf8);

    // Strict decimal parsing: optional '-', digits only, no overflow.
    static std::optional<int64_t> parseInt(std::string_view text);

    static std::string toLower(std::string_view text);
    static std::string trim(std::string_view text);
    static bool iequals(std::string_view a, std::string_view b);
    static bool startsWith(std::string_view text, std::string_view prefix);

    // A display name for a file taken from a client: last section of a '/' or '\' path,
    // without control characters; "." and ".." and empty names become "file".
    static std::string safeFileName(std::string_view client_name);

    // Lower-case hex of the bytes.
    static std::string toHex(const unsigned char* data, size_t size);
    static bool isMd5Hex(std::string_view text);

    // Time stamps: ISO 8601 UTC with milliseconds, and the RFC 5322 date form.
    static std::string isoTimeNow();
    static std::string rfc5322Date(int64_t unix_seconds);
    static std::string isoDate(int64_t unix_seconds);
};

}  // namespace tarnvale::service
