/*
 * Delivers outbound mail from an outbox table that other instances share, one message at a time on
 * a background thread. enqueue and recordRefused add rows. run calls deliverNext until nothing is
 * due, then sleeps until the next due time, capped at POLL_MS, or until wake() or stop().
 * deliverNext claims a row by stamping it with this instance's id and a deadline, reads the
 * message file from the outbox directory, sends it, moves the file into sent/ or failed/, and
 * records the outcome through finish. finish changes only rows this instance still holds.
 * Temporary failures are retried with doubling delays until the mail expires.
 */
#include "MailDelivery.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "Crypto.h"
#include "DataDirectory.h"
#include "Database.h"
#include "TextUtils.h"

namespace fs = std::filesystem;

namespace tarnvale::service {

namespace {
// How long a claim holds beyond the longest session: another instance takes the message over
// only when this one has surely given up on it.
constexpr int64_t CLAIM_MARGIN_MS = 60 * 1000;
// The longest wait between looks at the spool (other instances add messages to it too).
constexpr int64_t POLL_MS = 5 * 1000;

// Uses wall-clock time, not a steady clock, so the times stored in the table can be compared
// across processes.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string hostName() {
    char name[256] = {};
    // Passing one byte less than the buffer keeps its last zero, so the name stays terminated even
    // if it is cut short.
    if (::gethostname(name, sizeof name - 1) != 0) return "host";
    return name;
}
}  // namespace

// A copy of the picked row; expires_ms is expires_at, which is already in milliseconds.
struct MailDelivery::Claim {
    std::string name;
    int64_t mail_id = 0;
    std::string recipient;
    int64_t attempts = 0;  // before this one
    int64_t expires_ms = 0;
};

MailDelivery::MailDelivery(Database& db, const DataDirectory& dir, SmtpSettings settings)
    : db_(db),
      dir_(dir),
      settings_(std::move(settings)),
      sender_(settings_),
      instance_(hostName() + ":" + std::to_string(::getpid()) + ":" + Crypto::randomHex(4)) {
    SmtpSender::initialiseLibrary();
}

MailDelivery::~MailDelivery() {
    stop();
}

void MailDelivery::start() {
    // Calling start again does nothing while the thread runs; clearing stop_ lets a stopped
    // delivery start again.
    if (thread_.joinable()) return;
    stop_ = false;
    thread_ = std::thread([this]() { run(); });
}

void MailDelivery::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The flag is set under the mutex so run cannot test it just before waiting and then miss
        // the notify; a second call, as from the destructor, only joins nothing.
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void MailDelivery::wake() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The flag stays set until run's wait sees it, so a wake that arrives while run is busy
        // still causes one more look.
        woken_ = true;
    }
    wake_.notify_all();
}

void MailDelivery::enqueue(Database& db, const std::string& name, int64_t mail_id,
                           const std::string& recipient, int64_t expires) {
    // expires is in seconds and is stored in milliseconds; for example, 90 becomes 90000.
    // next_attempt_at is set to now, so the message is due at once.
    insert(db, name, mail_id, recipient, expires, "queued", "");
}

void MailDelivery::recordRefused(Database& db, const std::string& name, int64_t mail_id,
                                 const std::string& recipient, int64_t expires,
                                 const std::string& reason) {
    insert(db, name, mail_id, recipient, expires, "failed", reason);
}

void MailDelivery::insert(Database& db, const std::string& name, int64_t mail_id,
                          const std::string& recipient, int64_t expires, const char* state,
                          const std::string& reply) {
    const int64_t now = nowMs();
    // ON CONFLICT(name) DO NOTHING keeps the first row when a name is enqueued twice.
    db.prepare(
          "INSERT INTO outbox_messages(name, mail_id, recipient, state, attempts, "
          "next_attempt_at, expires_at, last_reply, updated_at) VALUES(?,?,?,?,0,?,?,?,?) "
          "ON CONFLICT(name) DO NOTHING")
        .bind(1, name)
        .bind(2, mail_id)
        .bind(3, recipient)
        .bind(4, std::string(state))
        .bind(5, now)
        .bind(6, expires * 1000)
        .bind(7, reply)
        .bind(8, now)
        .run();
}

void MailDelivery::run() {
    while (!stop_) {
        bool worked = false;
        try {
            worked = deliverNext();
        } catch (const std::exception& e) {
            log(std::string("mail delivery: ") + e.what());
        }
        // After a delivery or a lost claim, the loop looks again at once without waiting.
        if (worked) continue;
        int64_t wait_ms = POLL_MS;
        try {
            const int64_t now = nowMs();
            // A due time already past gives a 1 ms wait; one that is 12 s away gives POLL_MS,
            // 5000.
            wait_ms = std::clamp<int64_t>(nextDueMs(now) - now, 1, POLL_MS);
        } catch (const std::exception& e) {
            log(std::string("mail delivery: ") + e.what());
        }
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, std::chrono::milliseconds(wait_ms),
                       [this]() { return woken_ || stop_.load(); });
        // Cleared after each wait, so one wake causes one extra look.
        woken_ = false;
    }
}

// Returns the earliest moment work may appear: an unclaimed row's next attempt, or one millisecond
// after a live claim ends, when another instance could take it over. The result is capped at now
// plus POLL_MS.
int64_t MailDelivery::nextDueMs(int64_t now_ms) {
    Transaction tx(db_, Transaction::Mode::Read);
    int64_t due = now_ms + POLL_MS;
    auto unclaimed = db_.prepare(
        "SELECT MIN(next_attempt_at) FROM outbox_messages WHERE state='queued' AND "
        "(claimed_until IS NULL OR claimed_until < ?)");
    unclaimed.bind(1, now_ms);
    if (unclaimed.step() && !unclaimed.isNull(0)) due = std::min(due, unclaimed.getInt(0));
    auto claimed = db_.prepare(
        "SELECT MIN(claimed_until) FROM outbox_messages WHERE state='queued' AND "
        "claimed_until >= ?");
    claimed.bind(1, now_ms);
    if (claimed.step() && !claimed.isNull(0)) due = std::min(due, claimed.getInt(0) + 1);
    return due;
}

// Returns false only when no row is due; a lost claim or any outcome returns true.
bool MailDelivery::deliverNext() {
    const int64_t now = nowMs();
    Claim claim;
    {
        Transaction tx(db_);
        auto pick = db_.prepare(
            "SELECT name, mail_id, recipient, attempts, expires_at FROM outbox_messages WHERE "
            "state='queued' AND next_attempt_at <= ? AND (claimed_until IS NULL OR "
            "claimed_until < ?) ORDER BY next_attempt_at, name LIMIT 1");
        pick.bind(1, now).bind(2, now);
        if (!pick.step()) return false;
        claim = {pick.getText(0), pick.getInt(1), pick.getText(2), pick.getInt(3), pick.getInt(4)};
        // the claim holds only if nobody took the message meanwhile
        db_.prepare(
               "UPDATE outbox_messages SET claimed_by=?, claimed_until=?, updated_at=? WHERE "
               "name=? AND state='queued' AND (claimed_until IS NULL OR claimed_until < ?)")
            .bind(1, instance_)
            .bind(2, now + settings_.send_timeout_ms + CLAIM_MARGIN_MS)
            .bind(3, now)
            .bind(4, claim.name)
            .bind(5, now)
            .run();
        // Zero changed rows means another instance claimed the row between the select and the
        // update; the transaction is left uncommitted.
        if (db_.changes() != 1) return true;
        tx.commit();
    }
    const std::string what = "mail " + claim.name + " to " + claim.recipient + ": ";

    const std::string path = dir_.outboxDir() + "/" + claim.name;
    std::error_code ec;
    // Looks for the file in sent/ and failed/ before calling it missing. attempted is false, so
    // the attempts count stays unchanged.
    if (!fs::exists(path, ec)) {
        // moved already, by a run that stopped before it could record it
        if (fs::exists(dir_.outboxDir() + "/sent/" + claim.name, ec)) {
            finish(claim, "sent", "delivered before a restart", now, false);
        } else if (fs::exists(dir_.outboxDir() + "/failed/" + claim.name, ec)) {
            finish(claim, "failed", "refused before a restart", now, false);
        } else {
            finish(claim, "failed", "the message file is missing", now, false);
            log(what + "not delivered: the message file is missing");
        }
        return true;
    }
    // Expiry is checked before the file is read or sent.
    if (now >= claim.expires_ms) {
        moveMessage(claim.name, "failed");
        finish(claim, "failed", "expired before it could be delivered", now, false);
        log(what + "not delivered: the mail expired");
        return true;
    }
    std::string message;
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        // A read failure keeps the row queued and retries after retry_base_ms without counting an
        // attempt.
        if (!in) {
            finish(claim, "queued", "cannot read the message file", now + settings_.retry_base_ms,
                   false);
            return true;
        }
        message = content.str();
    }

    // The stop flag is passed along so a send can end early when the service stops.
    const SmtpSender::Result result = sender_.send(claim.recipient, message, stop_);
    const int64_t done = nowMs();
    const std::string reply = TextUtils::toUtf8(result.reply);
    switch (result.outcome) {
        case SmtpSender::Outcome::Delivered:
            if (!moveMessage(claim.name, "sent")) {
                log(what + "delivered, but could not be moved to sent/");
            }
            finish(claim, "sent", reply, done, true);
            log(what + "delivered (" + reply + ")");
            break;
        case SmtpSender::Outcome::Permanent:
            moveMessage(claim.name, "failed");
            finish(claim, "failed", reply, done, true);
            log(what + "refused, not tried again: " + reply);
            break;
        case SmtpSender::Outcome::Temporary: {
            // Capping the shift at 20 bounds the multiplier. With retry_base_ms 60000 and two
            // earlier attempts, the delay is 240000 ms, unless retry_max_ms is smaller.
            const int64_t shift = std::min<int64_t>(claim.attempts, 20);
            const int64_t delay =
                std::min(settings_.retry_max_ms, settings_.retry_base_ms * (int64_t{1} << shift));
            // If the next try would fall at or after expiry, the service gives up now instead of
            // scheduling it.
            if (done + delay >= claim.expires_ms) {
                moveMessage(claim.name, "failed");
                finish(claim, "failed", "gave up as the mail expires: " + reply, done, true);
                log(what + "not delivered before the mail expires: " + reply);
            } else {
                finish(claim, "queued", reply, done + delay, true);
                // Whole seconds print as "240 s"; anything else prints in milliseconds.
                const std::string in = delay % 1000 == 0 ? std::to_string(delay / 1000) + " s"
                                                         : std::to_string(delay) + " ms";
                log(what + "not delivered yet, trying again in " + in + ": " + reply);
            }
            break;
        }
        case SmtpSender::Outcome::Aborted: {
            // not an attempt: let it go as it was
            Transaction tx(db_);
            // Only the claim is cleared; attempts and next_attempt_at stay as they were, so the
            // row is due again at once.
            db_.prepare(
                   "UPDATE outbox_messages SET claimed_by=NULL, claimed_until=NULL WHERE "
                   "name=? AND claimed_by=?")
                .bind(1, claim.name)
                .bind(2, instance_)
                .run();
            tx.commit();
            break;
        }
    }
    return true;
}

void MailDelivery::finish(const Claim& claim, const char* state, const std::string& reply,
                          int64_t next_attempt_ms, bool attempted) {
    Transaction tx(db_);
    // Matching on claimed_by makes the update a no-op if another instance took the row over after
    // this claim ran out.
    db_.prepare(
           "UPDATE outbox_messages SET state=?, attempts=attempts+?, next_attempt_at=?, "
           "last_reply=?, claimed_by=NULL, claimed_until=NULL, updated_at=? WHERE name=? AND "
           "claimed_by=?")
        .bind(1, std::string(state))
        .bind(2, int64_t{attempted ? 1 : 0})
        .bind(3, next_attempt_ms)
        .bind(4, reply)
        .bind(5, nowMs())
        .bind(6, claim.name)
        .bind(7, instance_)
        .run();
    tx.commit();
}

bool MailDelivery::moveMessage(const std::string& name, const std::string& folder) {
    std::error_code ec;
    const std::string target = dir_.outboxDir() + "/" + folder;
    fs::create_directories(target, ec);
    // The returned result reflects only the rename, because it overwrites any error from
    // create_directories.
    fs::rename(dir_.outboxDir() + "/" + name, target + "/" + name, ec);
    return !ec;
}

void MailDelivery::log(const std::string& line) const {
    // one write per line: lines of several threads never interleave
    std::cerr << (line + "\n") << std::flush;
}

}  // namespace tarnvale::service
