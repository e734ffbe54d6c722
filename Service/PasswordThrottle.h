#pragma once

#include <cstdint>
#include <string>

namespace tarnvale::service {

class Database;

// Slows down password guessing. Failed checks are counted per kind of secret ("login" with the
// e-mail given, "download" with the mail's token) in the database, never in process memory,
// so every thread and every instance on the same data sees the same counts. After
// FREE_FAILURES failures in a row each further attempt waits BASE_DELAY_MS, doubling with
// every failure up to MAX_DELAY_MS. While the wait runs, attempts are refused at once without
// checking the password: nothing sleeps. A success clears the count.
class PasswordThrottle {
public:
    static constexpr int64_t FREE_FAILURES = 5;
    static constexpr int64_t BASE_DELAY_MS = 1000;
    static constexpr int64_t MAX_DELAY_MS = 15 * 60 * 1000;
    // Counts nobody has added to for this long are forgotten.
    static constexpr int64_t FORGET_AFTER_MS = 24 * 3600 * 1000;

    explicit PasswordThrottle(Database& db);

    struct Attempt {
        int64_t wait_ms = 0;   // > 0: refused, try again after this long
        int64_t failures = 0;  // failures in a row before this attempt
        bool counted = false;  // already counted as a failure
    };
    // Before checking a password: whether it may be checked now. Once one more failure would
    // start the delays, the attempt is counted as a failure right away, so that attempts made
    // side by side take turns instead of slipping past the count while their passwords are
    // checked; succeeded() takes it back. Below that, nothing is written.
    Attempt begin(const std::string& kind, const std::string& key);
    // The password (or the account) was wrong: counts the failure unless begin() did.
    void failed(const std::string& kind, const std::string& key, const Attempt& attempt);
    // The password was right: the count starts again.
    void succeeded(const std::string& kind, const std::string& key, const Attempt& attempt);

    // The delay after `failures` failures in a row (0 below FREE_FAILURES).
    static int64_t delayAfter(int64_t failures);
    // "Too many failed attempts. Try again in 30 seconds."
    static std::string refusalText(int64_t wait_ms);

private:
    static std::string normalisedKey(const std::string& key);
    // Inside an open write transaction: `failures` in a row, the last one now.
    void record(const std::string& kind, const std::string& normalised_key, int64_t failures,
                int64_t now);

    Database& db_;
};

}  // namespace tarnvale::service
