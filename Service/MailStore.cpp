/*
 * Keeps the records of shared mails, turns each into one plain-text message per recipient in the
 * outbox, and answers the download pages. insertMail records a mail inside the caller's
 * transaction; deliver later reads it back through tokenOf and findByToken, writes the .eml files,
 * then in a single transaction queues them with MailDelivery when spooling is on and marks the
 * mail delivered, calling on_queued_ only after the commit. On the download side, checkPassword
 * and the grant pair gate protected mails, claimDownload counts downloads under a row lock, and
 * removeExpiredFiles frees the blobs of expired mails.
 */
#include "MailStore.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>

#include "AccountStore.h"
#include "ApiError.h"
#include "BlobStore.h"
#include "Crypto.h"
#include "DataDirectory.h"
#include "Database.h"
#include "MailDelivery.h"
#include "SmtpSender.h"
#include "TextUtils.h"

namespace fs = std::filesystem;

namespace tarnvale::service {

namespace {
// Unix seconds; every expiry, grant time and creation time in this file uses this clock.
int64_t now() {
    return static_cast<int64_t>(std::time(nullptr));
}

// RFC 2047 encoded-word for header texts that are not plain ASCII.
std::string headerText(const std::string& text) {
    // CR and LF become spaces, so a subject or sender name cannot end the header line and start a
    // header of its own.
    std::string clean;
    for (const char c : text) {
        if (c == '\r' || c == '\n') {
            clean.push_back(' ');
        } else {
            clean.push_back(c);
        }
    }
    // Any byte of 0x7F or above, or a control byte below 0x20 such as a tab, rules out sending the
    // text as it is.
    bool ascii = true;
    for (const char c : clean) {
        if (static_cast<unsigned char>(c) >= 0x7F || static_cast<unsigned char>(c) < 0x20)
            ascii = false;
    }
    // Plain text shorter than 900 bytes goes out unchanged; longer plain text is encoded as well,
    // so that folding keeps each header line short.
    if (ascii && clean.size() < 900) return clean;
    static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // encode in pieces of at most 45 bytes, never splitting a UTF-8 sequence
    size_t pos = 0;
    while (pos < clean.size()) {
        // 45 bytes become 60 base64 characters, which with the 12 characters of "=?UTF-8?B?" and
        // "?=" makes a 72-character word.
        size_t len = std::min<size_t>(45, clean.size() - pos);
        // Shrinks the piece while the byte just after it is a UTF-8 continuation byte (10xxxxxx).
        // For example, if a three-byte character starts at offset 43 of the piece, len goes from
        // 45 to 43, and the whole character begins the next piece.
        while (pos + len < clean.size() &&
               (static_cast<unsigned char>(clean[pos + len]) & 0xC0) == 0x80) {
            --len;
        }
        const std::string piece = clean.substr(pos, len);
        std::string enc;
        for (size_t i = 0; i < piece.size(); i += 3) {
            // Packs up to three bytes into 24 bits, counting missing bytes as zero, and then emits
            // four 6-bit groups.
            const uint32_t n =
                (static_cast<unsigned char>(piece[i]) << 16) |
                (i + 1 < piece.size() ? static_cast<unsigned char>(piece[i + 1]) << 8 : 0) |
                (i + 2 < piece.size() ? static_cast<unsigned char>(piece[i + 2]) : 0);
            enc.push_back(b64[(n >> 18) & 63]);
            enc.push_back(b64[(n >> 12) & 63]);
            // A piece ending with one leftover byte gives two characters plus "=="; two leftover
            // bytes give three characters plus "=".
            enc.push_back(i + 1 < piece.size() ? b64[(n >> 6) & 63] : '=');
            enc.push_back(i + 2 < piece.size() ? b64[n & 63] : '=');
        }
        // Words after the first go on continuation lines (CRLF and a space); decoders ignore the
        // whitespace between adjacent encoded-words.
        if (!out.empty()) out += "\r\n ";
        out += "=?UTF-8?B?" + enc + "?=";
        pos += len;
    }
    return out;
}

// Quoted-printable body (RFC 2045) with CRLF line ends.
std::string quotedPrintable(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    size_t line = 0;
    // Inserts a soft break ("=" then CRLF) when a token would pass 75 characters, so a line with
    // its trailing "=" stays within 76. Tokens are 1 or 3 characters, so an escape is never split.
    auto put = [&](const std::string& token) {
        if (line + token.size() > 75) {
            out += "=\r\n";
            line = 0;
        }
        out += token;
        line += token.size();
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // LF becomes CRLF and restarts the count; a CR is dropped, so CRLF input does not come out
        // doubled.
        if (c == '\n') {
            out += "\r\n";
            line = 0;
            continue;
        }
        if (c == '\r') continue;
        // A blank right before a line end is escaped (=20 or =09), because trailing whitespace can
        // be stripped in transit.
        const bool at_line_end = i + 1 == text.size() || text[i + 1] == '\n' || text[i + 1] == '\r';
        // Printable ASCII other than '=' stays as it is; everything else becomes =XX, e.g. 'é'
        // (UTF-8 C3 A9) becomes "=C3=A9".
        if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !at_line_end)) {
            put(std::string(1, static_cast<char>(c)));
        } else {
            put(std::string{'=', hex[c >> 4], hex[c & 15]});
        }
    }
    return out;
}
}  // namespace

MailStore::MailStore(Database& db, const DataDirectory& dir, std::string mail_from)
    : db_(db), dir_(dir), mail_from_(std::move(mail_from)) {}

// Must be called before deliver: spool_ decides whether deliver reads and writes outbox_messages
// rows at all.
void MailStore::setSpool(std::function<void()> on_queued) {
    spool_ = true;
    on_queued_ = std::move(on_queued);
}

std::string MailStore::downloadUrl(const std::string& token) const {
    // Without a setPublicUrl call, public_url_ is empty and the link starts with "/download/".
    return public_url_ + "/download/" + token;
}

std::vector<std::string> MailStore::parseRecipients(const std::string& text) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    std::string current;
    // Ends one token. Where angle brackets are present, only the text between the first '<' and
    // the last '>' is kept as the address.
    auto flush = [&]() {
        if (current.empty()) return;
        // "Name <address>" keeps the address only
        std::string address = current;
        const size_t lt = address.find('<');
        const size_t gt = address.rfind('>');
        if (lt != std::string::npos && gt != std::string::npos && gt > lt) {
            address = address.substr(lt + 1, gt - lt - 1);
        }
        // One bad address rejects the whole list, and the error quotes the token as it was typed.
        if (!AccountStore::isValidEmail(address)) {
            throw ApiError(ApiError::INVALID_REQUEST,
                           "Invalid recipient address: " + TextUtils::toUtf8(current));
        }
        // Duplicates are found case-insensitively; the first spelling and the first position win.
        if (seen.insert(TextUtils::toLower(address)).second) out.push_back(address);
        current.clear();
    };
    for (const char c : text) {
        if (c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            flush();
        } else {
            current.push_back(c);
        }
    }
    flush();
    // Both limits count addresses after duplicates are removed.
    if (out.empty())
        throw ApiError(ApiError::INVALID_REQUEST, "Please give at least one recipient.");
    if (out.size() > 100)
        throw ApiError(ApiError::LIMIT_EXCEEDED, "At most 100 recipients per mail.");
    return out;
}

int64_t MailStore::insertMail(int64_t user_id, const MailDraft& draft) {
    const int64_t t = now();
    std::string joined;
    // The recipients are also kept as one "a, b" text column; the mail_recipients rows below are
    // what deliver reads.
    for (const auto& r : draft.recipients) joined += (joined.empty() ? "" : ", ") + r;
    auto st = db_.prepare(
        "INSERT INTO mails(user_id, token, subject, message, recipients, password_hash, "
        "downloads_limit, expires, delivered, created) VALUES(?,?,?,?,?,?,?,?,0,?)");
    st.bind(1, user_id)
        .bind(2, Crypto::randomHex(20))
        .bind(3, draft.subject)
        .bind(4, draft.message)
        .bind(5, joined);
    // No password stores NULL, which findByToken reports as has_password false and checkPassword
    // treats as open. A hash prepared before the transaction is used when present; otherwise the
    // password is hashed here.
    if (draft.password.empty()) {
        st.bindNull(6);
    } else {
        st.bind(6, draft.password_hash.empty() ? Crypto::hashPassword(draft.password)
                                               : draft.password_hash);
    }
    // For example, an expiry_days of 7 gives expires = t + 604800; 0 days expires at once.
    st.bind(7, draft.downloads_limit).bind(8, t + draft.expiry_days * 86400).bind(9, t).run();
    const int64_t mail_id = db_.lastInsertId();
    auto rec = db_.prepare("INSERT INTO mail_recipients(mail_id, position, email) VALUES(?,?,?)");
    for (size_t i = 0; i < draft.recipients.size(); ++i) {
        // Recipient positions start at 1, the same numbering deliver uses in message names and
        // Message-IDs; file positions start at 0.
        rec.bind(1, mail_id).bind(2, static_cast<int64_t>(i + 1)).bind(3, draft.recipients[i]);
        rec.run();
        // reset lets the same statement run again with the next row's bindings.
        rec.reset();
    }
    auto file = db_.prepare(
        "INSERT INTO mail_files(mail_id, position, name, description, blob_id, size, md5) "
        "VALUES(?,?,?,?,?,?,?)");
    for (size_t i = 0; i < draft.files.size(); ++i) {
        const auto& f = draft.files[i];
        file.bind(1, mail_id)
            .bind(2, static_cast<int64_t>(i))
            .bind(3, f.name)
            .bind(4, f.description)
            .bind(5, f.blob_id)
            .bind(6, f.size)
            .bind(7, f.md5);
        file.run();
        file.reset();
    }
    return mail_id;
}

std::string MailStore::tokenOf(int64_t mail_id) {
    Transaction tx(db_, Transaction::Mode::Read);
    auto st = db_.prepare("SELECT token FROM mails WHERE id=?");
    st.bind(1, mail_id);
    // An empty string when no mail has this id.
    return st.step() ? st.getText(0) : std::string();
}

std::optional<MailView> MailStore::findByToken(const std::string& token) {
    // A token that fails isSafeId is refused before any query.
    if (!DataDirectory::isSafeId(token)) return std::nullopt;
    Transaction tx(db_, Transaction::Mode::Read);
    auto st = db_.prepare(
        "SELECT m.id, m.token, m.subject, m.message, u.first_name, u.last_name, u.email, "
        "m.password_hash IS NOT NULL, m.downloads_limit, m.expires FROM mails m JOIN users u ON "
        "u.id=m.user_id WHERE m.token=?");
    st.bind(1, token);
    if (!st.step()) return std::nullopt;
    MailView mail;
    mail.id = st.getInt(0);
    mail.token = st.getText(1);
    mail.subject = st.getText(2);
    mail.message = st.getText(3);
    // trim removes the blank left by a missing first or last name; with both missing, buildMessage
    // falls back to the address alone.
    mail.sender_name = TextUtils::trim(st.getText(4) + " " + st.getText(5));
    mail.sender_email = st.getText(6);
    mail.has_password = st.getInt(7) != 0;
    mail.downloads_limit = st.getInt(8);
    mail.expires = st.getInt(9);
    auto files = db_.prepare(
        "SELECT id, name, description, blob_id, size, download_count FROM mail_files WHERE "
        "mail_id=? ORDER BY position");
    files.bind(1, mail.id);
    while (files.step()) {
        mail.files.push_back({files.getInt(0), files.getText(1), files.getText(2), files.getText(3),
                              files.getInt(4), files.getInt(5)});
    }
    return mail;
}

std::string MailStore::buildMessage(const MailView& mail, const std::string& recipient,
                                    int position) const {
    std::string sender = mail.sender_name.empty()
                             ? mail.sender_email
                             : mail.sender_name + " (" + mail.sender_email + ")";
    std::string body;
    body += sender + " sent you files with Tarnvale Direct.\n\n";
    if (!mail.subject.empty()) body += "Subject: " + mail.subject + "\n\n";
    if (!mail.message.empty()) body += mail.message + "\n\n";
    body += "Files:\n";
    for (const auto& f : mail.files) {
        body += "  - " + f.name + " (" + std::to_string(f.size) + " bytes)";
        if (!f.description.empty()) body += ": " + f.description;
        body += "\n";
    }
    body += "\nDownload: " + downloadUrl(mail.token) + "\n";
    body += "Available until " + TextUtils::isoDate(mail.expires) + ".\n";
    if (mail.downloads_limit > 0) {
        body += "Each file can be downloaded " + std::to_string(mail.downloads_limit) + " times.\n";
    }
    if (mail.has_password) body += "The sender protected these files with a password.\n";

    std::string msg;
    msg += "From: " + headerText(mail_from_) + "\r\n";
    // The address goes into the header as it is; deliver checks it with isSafeAddress before
    // calling this.
    msg += "To: <" + recipient + ">\r\n";
    // The sender's address is written verbatim too, so Reply-To is added only when it passes the
    // same check.
    if (SmtpSender::isSafeAddress(mail.sender_email)) {
        msg += "Reply-To: <" + mail.sender_email + ">\r\n";
    }
    msg += "Subject: " + headerText(mail.subject.empty() ? "Files from " + sender : mail.subject) +
           "\r\n";
    msg += "Date: " + TextUtils::rfc5322Date(now()) + "\r\n";
    // Token plus recipient position: each recipient's message gets its own ID, and writing the
    // same message again yields the same ID.
    msg += "Message-ID: <" + mail.token + "." + std::to_string(position) + "@tarnvale.test>\r\n";
    msg += "MIME-Version: 1.0\r\n";
    msg += "Content-Type: text/plain; charset=UTF-8\r\n";
    msg += "Content-Transfer-Encoding: quoted-printable\r\n";
    msg += "X-Tarnvale-Mail-Id: " + std::to_string(mail.id) + "\r\n";
    msg += "\r\n";
    msg += quotedPrintable(body);
    return msg;
}

void MailStore::deliver(int64_t mail_id) {
    const std::string token = tokenOf(mail_id);
    const auto mail = findByToken(token);
    if (!mail) return;
    std::vector<std::string> recipients;
    std::set<std::string> spooled;  // recorded for delivery before: sent, failed or waiting
    {
        Transaction tx(db_, Transaction::Mode::Read);
        auto st =
            db_.prepare("SELECT email FROM mail_recipients WHERE mail_id=? ORDER BY position");
        st.bind(1, mail_id);
        while (st.step()) recipients.push_back(st.getText(0));
        // Names already in outbox_messages are skipped below, so running deliver again after a
        // stop neither rewrites nor requeues a message.
        if (spool_) {
            auto known = db_.prepare("SELECT name FROM outbox_messages WHERE mail_id=?");
            known.bind(1, mail_id);
            while (known.step()) spooled.insert(known.getText(0));
        }
    }
    std::vector<std::pair<std::string, std::string>> written;  // name, recipient
    std::vector<std::pair<std::string, std::string>> refused;
    for (size_t i = 0; i < recipients.size(); ++i) {
        char name[64];
        // Mail 42, third recipient: "00000042-003.eml".
        std::snprintf(name, sizeof name, "%08lld-%03d.eml", static_cast<long long>(mail_id),
                      static_cast<int>(i + 1));
        if (spooled.count(name)) continue;
        // the address goes into the To header and the envelope as it is
        if (!AccountStore::isValidEmail(recipients[i]) ||
            !SmtpSender::isSafeAddress(recipients[i])) {
            std::cerr << ("mail " + std::string(name) + ": no message, invalid recipient\n")
                      << std::flush;
            refused.emplace_back(name, recipients[i]);
            continue;
        }
        // Writing under a temporary name and then renaming means the outbox only ever shows
        // complete messages.
        const std::string temp = dir_.newTempPath();
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out << buildMessage(*mail, recipients[i], static_cast<int>(i + 1));
            out.close();
            // The stream is checked after close, so errors that surface only when the last bytes
            // are flushed are caught as well.
            if (!out) throw ApiError(ApiError::INTERNAL, "Could not write the message.");
        }
        fs::rename(temp, dir_.outboxDir() + "/" + name);
        written.emplace_back(name, recipients[i]);
    }
    // The queue rows and delivered=1 commit together; without spooling only the flag is set.
    Transaction tx(db_);
    if (spool_) {
        for (const auto& [name, recipient] : written) {
            MailDelivery::enqueue(db_, name, mail_id, recipient, mail->expires);
        }
        for (const auto& [name, recipient] : refused) {
            MailDelivery::recordRefused(db_, name, mail_id, recipient, mail->expires,
                                        "invalid recipient address");
        }
    }
    db_.prepare("UPDATE mails SET delivered=1 WHERE id=?").bind(1, mail_id).run();
    tx.commit();
    // Runs after the commit so the delivery side can already see the new rows; it is skipped when
    // no new message was written.
    if (spool_ && !written.empty() && on_queued_) on_queued_();
}

int MailStore::deliverPending() {
    std::vector<int64_t> ids;
    {
        Transaction tx(db_, Transaction::Mode::Read);
        auto st = db_.prepare("SELECT id FROM mails WHERE delivered=0 ORDER BY id");
        while (st.step()) ids.push_back(st.getInt(0));
    }
    // An exception from deliver ends the loop and leaves the remaining mails undelivered.
    for (const auto id : ids) deliver(id);
    // Counts the mails found, not the messages written.
    return static_cast<int>(ids.size());
}

bool MailStore::checkPassword(int64_t mail_id, const std::string& password) {
    std::string hash;
    {
        Transaction tx(db_, Transaction::Mode::Read);
        auto st = db_.prepare("SELECT password_hash FROM mails WHERE id=?");
        st.bind(1, mail_id);
        // No such mail, or a NULL hash, counts as not protected.
        if (!st.step() || st.isNull(0)) return true;
        hash = st.getText(0);
    }
    return Crypto::verifyPassword(password, hash);
}

std::string MailStore::createGrant(int64_t mail_id) {
    // Only the SHA-256 of the grant is stored; the raw value reaches the caller once. Expired
    // grants are purged first, and a new one is valid for 86400 seconds.
    const std::string grant = Crypto::randomHex(32);
    Transaction tx(db_);
    db_.prepare("DELETE FROM download_grants WHERE expires < ?").bind(1, now()).run();
    db_.prepare("INSERT INTO download_grants(grant_hash, mail_id, expires) VALUES(?,?,?)")
        .bind(1, Crypto::sha256Hex(grant))
        .bind(2, mail_id)
        .bind(3, now() + 86400)
        .run();
    tx.commit();
    return grant;
}

bool MailStore::hasGrant(int64_t mail_id, const std::string& grant) {
    // A value of any length other than 64 is refused without a query.
    if (grant.size() != 64) return false;
    Transaction tx(db_, Transaction::Mode::Read);
    auto st = db_.prepare(
        "SELECT 1 FROM download_grants WHERE grant_hash=? AND mail_id=? AND expires >= ?");
    st.bind(1, Crypto::sha256Hex(grant)).bind(2, mail_id).bind(3, now());
    return st.step();
}

MailFileView MailStore::claimDownload(int64_t mail_id, int64_t file_id) {
    Transaction tx(db_);
    // Downloads through several instances count one after the other.
    auto st = db_.prepare(
        (std::string("SELECT f.id, f.name, f.description, f.blob_id, f.size, f.download_count, ") +
         "m.downloads_limit, m.expires FROM mail_files f JOIN mails m ON m.id=f.mail_id "
         "WHERE f.mail_id=? AND f.id=?" +
         std::string(db_.forUpdate()))
            .c_str());
    st.bind(1, mail_id).bind(2, file_id);
    if (!st.step()) throw ApiError(ApiError::NOT_FOUND, "This file does not exist.");
    MailFileView file{st.getInt(0),  st.getText(1), st.getText(2),
                      st.getText(3), st.getInt(4),  st.getInt(5)};
    const int64_t limit = st.getInt(6);
    // Expiry is checked first: an expired mail answers NOT_ALLOWED even when its limit is also
    // reached.
    if (st.getInt(7) < now()) {
        throw ApiError(ApiError::NOT_ALLOWED, "These files have expired.");
    }
    // With a limit of 3, a count of 2 passes and becomes 3; a count of 3 is refused with
    // LIMIT_EXCEEDED.
    if (limit > 0 && file.download_count >= limit) {
        throw ApiError(ApiError::LIMIT_EXCEEDED, "This file has reached its download limit.");
    }
    db_.prepare("UPDATE mail_files SET download_count=download_count+1 WHERE id=?")
        .bind(1, file.id)
        .run();
    tx.commit();
    // The returned view includes this download in its count.
    ++file.download_count;
    return file;
}

int MailStore::removeExpiredFiles(BlobStore& blobs) {
    std::vector<std::string> dropped;
    int removed = 0;
    {
        Transaction tx(db_);
        const int64_t t = now();
        std::vector<std::string> blob_ids;
        auto st = db_.prepare(
            "SELECT f.blob_id FROM mail_files f JOIN mails m ON m.id=f.mail_id WHERE m.expires<?");
        st.bind(1, t);
        while (st.step()) blob_ids.push_back(st.getText(0));
        // When no expired mail has files, the function returns 0 without deleting or committing
        // anything.
        if (blob_ids.empty()) return 0;
        db_.prepare(
               "DELETE FROM mail_files WHERE mail_id IN (SELECT id FROM mails WHERE expires<?)")
            .bind(1, t)
            .run();
        removed = db_.changes();
        // Blob records are dropped in the same transaction; their files are removed only after the
        // commit, so a rollback never leaves records pointing at deleted files.
        dropped = blobs.dropUnreferenced(blob_ids);
        tx.commit();
    }
    blobs.removeFiles(dropped);
    return removed;
}

}  // namespace tarnvale::service
