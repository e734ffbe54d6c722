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

    // Before checking a password: the milliseconds to wait before the next attempt may be
    // checked, or 0 when this one may. An attempt let through is counted as a failure right
    // away, so attempts made side by side cannot slip past the count while their passwords are
    // checked; succeeded() takes it back.
    int64_t begin(const std::string& kind, const std::string& key);
    // The password was right: the count starts again.
    void succeeded(const std::string& kind, const std::string& key);

    // The delay after `failures` failures in a row (0 below FREE_FAILURES).
    static int64_t delayAfter(int64_t failures);
    // "Too many failed attempts. Try again in 30 seconds."
    static std::string refusalText(int64_t wait_ms);

private:
    static std::string normalisedKey(const std::string& key);

    Database& db_;
};

}  // namespace tarnvale::service
