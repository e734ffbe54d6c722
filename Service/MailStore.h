#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ReceivedFile.h"

namespace tarnvale::service {

class BlobStore;
class Database;
class DataDirectory;

// What the sender asked for; the files are stored already.
struct MailDraft {
    std::string subject;
    std::string message;
    std::vector<std::string> recipients;
    std::string password;         // empty: no password
    std::string password_hash;    // hashed before the transaction (hashing takes a while)
    int64_t downloads_limit = 0;  // 0: no limit
    int64_t expiry_days = 0;
    std::vector<StoredFile> files;
};

struct MailFileView {
    int64_t id = 0;
    std::string name;
    std::string description;
    std::string blob_id;
    int64_t size = 0;
    int64_t download_count = 0;
};

struct MailView {
    int64_t id = 0;
    std::string token;
    std::string subject;
    std::string message;
    std::string sender_name;
    std::string sender_email;
    bool has_password = false;
    int64_t downloads_limit = 0;
    int64_t expires = 0;
    std::vector<MailFileView> files;
};

// Mails: their records, the .eml messages in the outbox and what the download pages need.
class MailStore {
public:
    MailStore(Database& db, const DataDirectory& dir, std::string mail_from);

    void setPublicUrl(const std::string& url) { public_url_ = url; }
    std::string downloadUrl(const std::string& token) const;
    // With delivery over SMTP: each message written to the outbox is also recorded as waiting
    // for delivery, and `on_queued` runs once a mail's messages are recorded.
    void setSpool(std::function<void()> on_queued);

    // Recipients separated by ",", ";" and blanks; each address is checked. Throws ApiError.
    static std::vector<std::string> parseRecipients(const std::string& text);

    // Inside an open transaction: records the mail; returns its id.
    int64_t insertMail(int64_t user_id, const MailDraft& draft);
    // Writes one message per recipient into the outbox (named MAILID-NNN.eml, written to a
    // temporary name first) and marks the mail delivered. A recipient whose address could
    // not go into a header as it is gets no message.
    void deliver(int64_t mail_id);
    // At start: delivers mails recorded but not delivered before a stop.
    int deliverPending();

    std::optional<MailView> findByToken(const std::string& token);
    std::string tokenOf(int64_t mail_id);
    bool checkPassword(int64_t mail_id, const std::string& password);
    // A random grant (cookie value) that opens a password-protected mail for a day.
    std::string createGrant(int64_t mail_id);
    bool hasGrant(int64_t mail_id, const std::string& grant);
    // Counts one download of the file if the mail has not expired and the file is under the
    // download limit; throws ApiError (NOT_ALLOWED / NOT_FOUND) otherwise.
    MailFileView claimDownload(int64_t mail_id, int64_t file_id);
    // Frees the disk space of expired mails: their file records go, and with them the blobs
    // nothing else uses. The mail itself stays, so that its page still says it has expired.
    // Returns how many files went.
    int removeExpiredFiles(BlobStore& blobs);

private:
    std::string buildMessage(const MailView& mail, const std::string& recipient,
                             int position) const;

    Database& db_;
    const DataDirectory& dir_;
    std::string mail_from_;
    std::string public_url_;
    bool spool_ = false;
    std::function<void()> on_queued_;
};

}  // namespace tarnvale::service
