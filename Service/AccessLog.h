#pragma once

#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>

namespace tarnvale::service {

// One line per request: time, peer, method, target, status, body bytes received, milliseconds.
// Status 0 marks a connection that was dropped or left without an answer.
class AccessLog {
public:
    explicit AccessLog(const std::string& path);
    void record(const std::string& remote, const std::string& method, const std::string& target,
                unsigned status, uint64_t bytes_in, int64_t milliseconds,
                const std::string& note = {});

private:
    std::mutex mutex_;
    std::ofstream out_;
};

}  // namespace tarnvale::service
