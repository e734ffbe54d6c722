#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "SmtpSender.h"

namespace tarnvale::service {

class Database;
class DataDirectory;

// Hands the outbox's messages to an SMTP server, on a thread of its own.
//
// The outbox is the spool: every message file there that is recorded in the outbox_messages
// table waits for delivery. A delivered message moves to outbox/sent/, a refused one to
// outbox/failed/. Temporary failures (4xx, network or TLS trouble) are tried again after a
// delay that doubles from the base up to the maximum, for as long as the mail is available;
// a permanent refusal (5xx) is recorded and never tried again.
//
// Which instance delivers a message is decided in the database: a message is claimed for a
// while (claimed_by, claimed_until) before it is sent, so several services over one database
// and one data directory send each message once.
class MailDelivery {
public:
    MailDelivery(Database& db, const DataDirectory& dir, SmtpSettings settings);
    ~MailDelivery();
    MailDelivery(const MailDelivery&) = delete;
    MailDelivery& operator=(const MailDelivery&) = delete;

    void start();
    // Stops the thread (an SMTP session in progress is cut short) and waits for it.
    void stop();
    // New messages are waiting: look now instead of at the next scheduled time.
    void wake();

    // Inside an open transaction: records the outbox file `name` (mail `mail_id`, for
    // `recipient`) as waiting, to be tried until `expires` (Unix seconds).
    static void enqueue(Database& db, const std::string& name, int64_t mail_id,
                        const std::string& recipient, int64_t expires);
    // Inside an open transaction: records a message that was never written (why: `reason`).
    static void recordRefused(Database& db, const std::string& name, int64_t mail_id,
                              const std::string& recipient, int64_t expires,
                              const std::string& reason);

private:
    struct Claim;

    static void insert(Database& db, const std::string& name, int64_t mail_id,
                       const std::string& recipient, int64_t expires, const char* state,
                       const std::string& reply);
    void run();
    // Claims and handles one message that is due; false when none is.
    bool deliverNext();
    // Records the outcome and lets the claim go; `attempted`: the message was offered.
    void finish(const Claim& claim, const char* state, const std::string& reply,
                int64_t next_attempt_ms, bool attempted);
    // When a message may next be due (milliseconds since the epoch).
    int64_t nextDueMs(int64_t now_ms);
    bool moveMessage(const std::string& name, const std::string& folder);
    void log(const std::string& line) const;

    Database& db_;
    const DataDirectory& dir_;
    SmtpSettings settings_;
    SmtpSender sender_;
    std::string instance_;

    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool woken_ = false;
};

}  // namespace tarnvale::service
