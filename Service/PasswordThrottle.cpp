/*
 * Tracks failed password checks per kind and key in the password_failures table and turns them
 * into waits. begin() reads the count and, when the next failure would start the delays, writes
 * that failure in advance. failed() adds a failure only if begin() did not, and succeeded()
 * deletes the row. Every write goes through record(), which sets next_allowed from delayAfter().
 */
#include "PasswordThrottle.h"

#include <chrono>

#include "Database.h"
#include "TextUtils.h"

namespace tarnvale::service {

namespace {
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}
}  // namespace

PasswordThrottle::PasswordThrottle(Database& db) : db_(db) {}

// All three public calls pass their keys through here, so " A@B " and "a@b" share one row.
std::string PasswordThrottle::normalisedKey(const std::string& key) {
    // E-mail addresses compare without case; an overlong key is cut (no valid one is as long).
    std::string k = TextUtils::toLower(TextUtils::trim(key));
    if (k.size() > 320) k.resize(320);
    return k;
}

// With the constants shown, 4 failures give 0, 5 give 1000 and 7 give 4000. The loop stops once
// the cap is reached, so large counts never overflow; 15 failures reach 1024000, which is clipped
// to 900000.
int64_t PasswordThrottle::delayAfter(int64_t failures) {
    if (failures < FREE_FAILURES) return 0;
    int64_t delay = BASE_DELAY_MS;
    for (int64_t i = FREE_FAILURES; i < failures && delay < MAX_DELAY_MS; ++i) delay *= 2;
    return std::min(delay, MAX_DELAY_MS);
}

std::string PasswordThrottle::refusalText(int64_t wait_ms) {
    // Rounds up and never shows less than one second, so 0 ms reads "1 second". From 120 seconds
    // on it rounds up to minutes, so 150000 ms reads "3 minutes".
    const int64_t seconds = std::max<int64_t>(1, (wait_ms + 999) / 1000);
    std::string when;
    if (seconds >= 120) {
        when = std::to_string((seconds + 59) / 60) + " minutes";
    } else {
        when = std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
    }
    return "Too many failed attempts. Try again in " + when + ".";
}

PasswordThrottle::Attempt PasswordThrottle::begin(const std::string& kind, const std::string& key) {
    const std::string k = normalisedKey(key);
    const int64_t now = nowMs();
    Attempt attempt;
    {
        Transaction tx(db_, Transaction::Mode::Read);
        auto st = db_.prepare(
            "SELECT failures, next_allowed FROM password_failures WHERE kind=? AND key=?");
        st.bind(1, kind).bind(2, k);
        if (st.step()) {
            attempt.failures = st.getInt(0);
            if (st.getInt(1) > now) attempt.wait_ms = st.getInt(1) - now;
        }
    }
    // With 3 failures so far, even a fourth would leave the count below FREE_FAILURES, so nothing
    // is written. From 4 on, this attempt's own failure would set a wait.
    if (attempt.wait_ms > 0 || attempt.failures + 1 < FREE_FAILURES) return attempt;
    // Counted in advance: read again under the write lock, as another attempt may have
    // counted itself meanwhile.
    Transaction tx(db_);
    auto st =
        db_.prepare("SELECT failures, next_allowed FROM password_failures WHERE kind=? AND key=?");
    st.bind(1, kind).bind(2, k);
    if (st.step()) {
        attempt.failures = st.getInt(0);
        if (st.getInt(1) > now) {
            attempt.wait_ms = st.getInt(1) - now;
            return attempt;
        }
    }
    // next_allowed now lies ahead, so attempts running alongside are refused until this one
    // reports. counted stops failed() from adding it a second time.
    record(kind, k, attempt.failures + 1, now);
    tx.commit();
    attempt.counted = true;
    return attempt;
}

void PasswordThrottle::failed(const std::string& kind, const std::string& key,
                              const Attempt& attempt) {
    if (attempt.counted) return;
    const std::string k = normalisedKey(key);
    const int64_t now = nowMs();
    Transaction tx(db_);
    // Each failure also drops the rows of every kind and key that have been idle longer than
    // FORGET_AFTER_MS.
    db_.prepare("DELETE FROM password_failures WHERE last_failure < ?")
        .bind(1, now - FORGET_AFTER_MS)
        .run();
    auto st =
        db_.prepare((std::string("SELECT failures FROM password_failures WHERE kind=? AND key=?") +
                     db_.forUpdate())
                        .c_str());
    st.bind(1, kind).bind(2, k);
    record(kind, k, (st.step() ? st.getInt(0) : 0) + 1, now);
    tx.commit();
}

void PasswordThrottle::record(const std::string& kind, const std::string& normalised_key,
                              int64_t failures, int64_t now) {
    // Below FREE_FAILURES delayAfter() is 0, so next_allowed equals now and the row causes no
    // wait.
    db_.prepare(
           "INSERT INTO password_failures(kind, key, failures, last_failure, next_allowed) "
           "VALUES(?,?,?,?,?) ON CONFLICT(kind, key) DO UPDATE SET failures=excluded.failures, "
           "last_failure=excluded.last_failure, next_allowed=excluded.next_allowed")
        .bind(1, kind)
        .bind(2, normalised_key)
        .bind(3, failures)
        .bind(4, now)
        .bind(5, now + delayAfter(failures))
        .run();
}

void PasswordThrottle::succeeded(const std::string& kind, const std::string& key,
                                 const Attempt& attempt) {
    if (attempt.failures == 0 && !attempt.counted) return;  // nothing was counted
    Transaction tx(db_);
    db_.prepare("DELETE FROM password_failures WHERE kind=? AND key=?")
        .bind(1, kind)
        .bind(2, normalisedKey(key))
        .run();
    tx.commit();
}

}  // namespace tarnvale::service
