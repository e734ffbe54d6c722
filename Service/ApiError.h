#pragma once

#include <stdexcept>
#include <string>

namespace tarnvale::service {

// A refusal that travels to the client as an envelope error with a code and a message.
class ApiError : public std::runtime_error {
public:
    // Codes of the service's envelope errors.
    enum Code {
        WRONG_PASSWORD = -1,
        NOT_LOGGED_IN = -2,
        UNKNOWN_EMAIL = -3,
        INVALID_REQUEST = -4,
        NOT_FOUND = -5,
        LIMIT_EXCEEDED = -6,
        WRONG_STATE = -7,
        CHECKSUM_MISMATCH = -8,
        TOO_LARGE = -9,
        INTERNAL = -10,
        INJECTED_FAULT = -11,
        NOT_ALLOWED = -12,
        TOO_MANY_ATTEMPTS = -13,
    };

    ApiError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

}  // namespace tarnvale::service
