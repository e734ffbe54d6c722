/*
 * Offers stateless text helpers: percent coding, UTF-8 checking and repair, XML and HTML escaping,
 * strict integer parsing, ASCII case and blank handling, client file-name cleanup, hex output and
 * UTC time formatting. One UTF-8 decoder serves validation and the XML filter. toUtf8 runs first
 * in xmlSafe and safeFileName, so they read only valid UTF-8. htmlEscape builds on xmlSafe.
 */
#include "TextUtils.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>

namespace tarnvale::service {

namespace {
// Gives the value of one hex digit in either case, or -1 for any other character.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Encodes one code point in 1 to 4 bytes. For example, 0xE9 becomes C3 A9 and 0x20AC becomes E2 82
// AC. toUtf8 passes only byte values below 0x100 here, so it uses the first two branches.
void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Decodes one UTF-8 sequence at text[i]; returns its length or 0 when invalid.
size_t decodeUtf8(std::string_view text, size_t i, uint32_t& cp) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t len = 0;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        // The lead byte sets the length, and its low bits start the code point. Continuation bytes
        // each add 6 bits below.
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid.
    if (i + len > text.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        const auto cc = static_cast<unsigned char>(text[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms (such as C0 80 for NUL), code points above 0x10FFFF and UTF-16 surrogates are
    // rejected.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return len;
}
}  // namespace

std::string TextUtils::percentDecode(std::string_view text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // For example, "a%2Fb+c" with plus_as_space gives "a/b c". When either of the two
                // characters is not hex, the '%' is copied as it is.
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        if (c == '+' && plus_as_space) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string TextUtils::percentEncode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // For example, a blank becomes "%20" and "é" in UTF-8 becomes "%C3%A9", in upper-case hex.
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

bool TextUtils::isValidUtf8(std::string_view text) {
    uint32_t cp = 0;
    for (size_t i = 0; i < text.size();) {
        const size_t len = decodeUtf8(text, i, cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string TextUtils::toUtf8(std::string_view text) {
    // Bytes that already form valid UTF-8 stay as they are; otherwise every byte is taken as one
    // Latin-1 character. So "caf" followed by byte E9 becomes "café", and each non-ASCII byte
    // grows to two.
    if (isValidUtf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() * 2);
    for (const char ch : text) appendUtf8(out, static_cast<unsigned char>(ch));
    return out;
}

std::string TextUtils::xmlSafe(std::string_view text) {
    const std::string utf8 = toUtf8(text);
    std::string out;
    out.reserve(utf8.size());
    uint32_t cp = 0;
    for (size_t i = 0; i < utf8.size();) {
        // The input comes from toUtf8, so each step decodes a full sequence and len is never 0.
        const size_t len = decodeUtf8(utf8, i, cp);
        const bool allowed =
            (cp >= 0x20 && cp != 0xFFFE && cp != 0xFFFF) || cp == 0x9 || cp == 0xA || cp == 0xD;
        if (allowed) out.append(utf8, i, len);
        i += len;
    }
    return out;
}

std::string TextUtils::htmlEscape(std::string_view text) {
    const std::string safe = xmlSafe(text);
    std::string out;
    out.reserve(safe.size() + 16);
    // Escaping byte by byte is enough because these ASCII bytes never occur inside a multi-byte
    // UTF-8 sequence.
    for (const char c : safe) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

std::optional<int64_t> TextUtils::parseInt(std::string_view text) {
    // Twenty bytes fit a '-' and the 19 digits of the largest int64_t. An empty text or a lone '-'
    // gives no value.
    if (text.empty() || text.size() > 20) return std::nullopt;
    bool negative = false;
    size_t i = 0;
    if (text[0] == '-') {
        negative = true;
        i = 1;
        if (text.size() == 1) return std::nullopt;
    }
    uint64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    }
    return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
}

std::string TextUtils::toLower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string TextUtils::trim(std::string_view text) {
    size_t b = 0;
    size_t e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t' || text[b] == '\r' || text[b] == '\n')) ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r' ||
                     text[e - 1] == '\n')) {
        --e;
    }
    return std::string(text.substr(b, e - b));
}

bool TextUtils::iequals(std::string_view a, std::string_view b) {
    // Comparing sizes first skips the copies when the lengths differ. Only ASCII letters fold.
    return a.size() == b.size() && toLower(a) == toLower(b);
}

bool TextUtils::startsWith(std::string_view text, std::string_view prefix) {
    // substr stops at the end of a shorter text, so the comparison then fails unless both are
    // equal.
    return text.substr(0, prefix.size()) == prefix;
}

std::string TextUtils::safeFileName(std::string_view client_name) {
    std::string name(client_name);
    // Keeps what follows the last '/' or '\'. For example, "C:\dir\a.txt" gives "a.txt", and
    // "dir/" gives an empty name that becomes "file".
    const size_t cut = name.find_last_of("/\\");
    if (cut != std::string::npos) name = name.substr(cut + 1);
    std::string clean;
    for (const char c : toUtf8(name)) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) continue;
        clean.push_back(c);
    }
    clean = trim(clean);
    if (clean.size() > 255) clean.resize(255);
    while (!clean.empty() && !isValidUtf8(clean)) clean.pop_back();
    if (clean.empty() || clean == "." || clean == "..") clean = "file";
    return clean;
}

std::string TextUtils::toHex(const unsigned char* data, size_t size) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        // High nibble first: the byte 0xAB gives "ab".
        out.push_back(hex[data[i] >> 4]);
        out.push_back(hex[data[i] & 15]);
    }
    return out;
}

bool TextUtils::isMd5Hex(std::string_view text) {
    // Exactly 32 hex digits, in either case.
    if (text.size() != 32) return false;
    for (const char c : text) {
        if (hexValue(c) < 0) return false;
    }
    return true;
}

std::string TextUtils::isoTimeNow() {
    const auto now = std::chrono::system_clock::now();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // Whole seconds go to gmtime_r. The remainder, 0 to 999, becomes the milliseconds field.
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms % 1000));
    return buf;
}

std::string TextUtils::rfc5322Date(int64_t unix_seconds) {
    const std::time_t secs = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[64];
    // For example, 0 gives "Thu, 01 Jan 1970 00:00:00 +0000".
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", days[tm.tm_wday],
                  tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return buf;
}

std::string TextUtils::isoDate(int64_t unix_seconds) {
    const std::time_t secs = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    // For example, 0 gives "1970-01-01 00:00 UTC".
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d UTC", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min);
    return buf;
}

}  // namespace tarnvale::service
