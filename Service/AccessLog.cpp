/*
 * Appends one space-separated line per request to a file opened in append mode. A mutex keeps
 * lines from different threads apart, and every line is flushed at once.
 */
#include "AccessLog.h"

#include "TextUtils.h"

namespace tarnvale::service {

AccessLog::AccessLog(const std::string& path) : out_(path, std::ios::app) {}

void AccessLog::record(const std::string& remote, const std::string& method,
                       const std::string& target, unsigned status, uint64_t bytes_in,
                       int64_t milliseconds, const std::string& note) {
    std::string safe_target;
    // The target is cut to 512 bytes, and control bytes, space and DEL become '_', so it stays a
    // single field on one line.
    for (const char c : target.substr(0, 512)) {
        const auto u = static_cast<unsigned char>(c);
        safe_target.push_back(u < 0x21 || u == 0x7F ? '_' : c);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    out_ << TextUtils::isoTimeNow() << ' ' << remote << ' ' << method << ' ' << safe_target << ' '
         << status << ' ' << bytes_in << "B " << milliseconds << "ms";
    if (!note.empty()) out_ << ' ' << note;
    out_ << '\n';
    out_.flush();
}

}  // namespace tarnvale::service
