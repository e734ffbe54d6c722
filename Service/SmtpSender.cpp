/*
 * Hands one message to one recipient over SMTP with libcurl's easy interface, and builds and
 * checks the settings that session needs. SmtpSettings::fromOptions gathers the option values,
 * derives a default sender, reads credentials and validates the result. SmtpSender keeps only a
 * reference to those settings, so they must outlive it. send checks the recipient, then configures
 * a curl handle whose read, progress and debug callbacks share one Session, and runs it. It maps
 * the curl result and the server's last reply to Delivered, Temporary, Permanent or Aborted;
 * initialiseLibrary must run before any thread sends.
 */
#include "SmtpSender.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "TextUtils.h"

namespace tarnvale::service {

namespace {

std::string stripLineEnd(std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    return line;
}

// A server's reply line as it may go into a log line or the database: no controls.
std::string printable(std::string line) {
    for (char& c : line) {
        // For example a reply carrying a tab or an escape character comes out with '?' in its
        // place.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return line;
}

bool isLocalPartChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    // The strchr list also bars '@', so with the rfind in isSafeAddress an address has exactly one
    // '@'.
    return u > 0x20 && u < 0x7F && std::strchr("<>()[]\\,;:\"@", c) == nullptr;
}

bool isDomain(const std::string& domain) {
    // Inside brackets, only letters, digits, '.' and ':' are accepted.
    if (domain.size() > 2 && domain.front() == '[' && domain.back() == ']') {
        // an address literal: [127.0.0.1] or [IPv6:...]
        return std::all_of(domain.begin() + 1, domain.end() - 1, [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                   c == '.' || c == ':';
        });
    }
    // A host name must not be empty, start or end with '.', or contain "..".
    if (domain.empty() || domain.front() == '.' || domain.back() == '.' ||
        domain.find("..") != std::string::npos) {
        return false;
    }
    return std::all_of(domain.begin(), domain.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.';
    });
}

// What one session saw: the server's last complete reply and the last command sent.
struct Session {
    // Borrowed from send's caller; offset counts the bytes already handed to curl.
    const std::string* message = nullptr;
    size_t offset = 0;
    // Polled by progress; set by another thread to end the session.
    const std::atomic<bool>* stop = nullptr;
    // Collects the text of a multi-line reply until its final line arrives.
    std::string pending_reply;
    // the last reply but the one to QUIT, and the command it answered
    long last_code = 0;
    std::string last_reply;
    std::string last_command;
    std::string answered_command;
};

// Copies at most size*count bytes from where the last call stopped; returning 0 once offset
// reaches the end tells curl the message is complete.
size_t readMessage(char* buffer, size_t size, size_t count, void* user) {
    auto* session = static_cast<Session*>(user);
    const size_t left = session->message->size() - session->offset;
    const size_t n = std::min(left, size * count);
    std::memcpy(buffer, session->message->data() + session->offset, n);
    session->offset += n;
    return n;
}

int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* session = static_cast<Session*>(user);
    // A non-zero return makes curl abort the transfer with CURLE_ABORTED_BY_CALLBACK, which send
    // then reports as Aborted.
    return session->stop->load() ? 1 : 0;
}

int debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    auto* session = static_cast<Session*>(user);
    if (type == CURLINFO_HEADER_IN) {
        // a reply line: "250-..." continues, "250 ..." ends the reply
        const std::string line = printable(stripLineEnd(std::string(data, size)));
        if (!session->pending_reply.empty()) session->pending_reply += " ";
        // The first four characters (the code and its separator) are dropped from each line. For
        // example "250-first" then "250 second" give last_reply "250 first second" and last_code
        // 250.
        session->pending_reply += line.size() > 4 ? line.substr(4) : std::string();
        if (line.size() < 4 || line[3] != '-') {
            const std::string code = line.substr(0, std::min<size_t>(3, line.size()));
            // The reply to QUIT is ignored, so the result keeps the answer to the last real
            // command, such as the end of DATA.
            if (session->last_command != "quit") {
                session->last_code = std::strtol(code.c_str(), nullptr, 10);
                session->last_reply = code + " " + session->pending_reply;
                session->answered_command = session->last_command;
            }
            session->pending_reply.clear();
        }
    } else if (type == CURLINFO_HEADER_OUT) {
        // only the verb: AUTH lines carry the credentials
        const std::string command(data, size);
        const size_t end = command.find_first_of(" \r\n");
        // Lower-cased so that send can compare it with "mail", "rcpt" and "data".
        session->last_command = TextUtils::toLower(command.substr(0, end));
    }
    return 0;
}

// Let unique_ptr free the curl handle and the recipient list on every return path of send.
struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

SmtpSettings SmtpSettings::fromOptions(const std::function<std::string(const std::string&)>& option,
                                       const std::string& public_url,
                                       const std::string& listen_host) {
    SmtpSettings s;
    s.url = option("--smtp");
    s.ca_file = option("--smtp-ca");
    s.from = option("--smtp-from");
    if (s.from.empty()) {
        // the host of the download links: a name as it is, an address as an address literal
        std::string host = listen_host;
        const size_t scheme = public_url.find("://");
        if (scheme != std::string::npos) {
            host = public_url.substr(scheme + 3);
            host = host.substr(0, host.find('/'));
            if (host.empty() || host.front() != '[')
                host = host.substr(0, host.rfind(':'));
            else
                host = host.substr(1, host.find(']') - 1);
        }
        const bool ipv4 =
            !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
        if (host.find(':') != std::string::npos) {
            host = "[IPv6:" + host + "]";
        } else if (ipv4) {
            host = "[" + host + "]";
        }
        s.from = "noreply@" + host;
    }
    const std::string retry = option("--smtp-retry-ms");
    if (!retry.empty()) {
        const auto ms = TextUtils::parseInt(retry);
        if (!ms || *ms < 1) throw std::runtime_error("--smtp-retry-ms takes milliseconds");
        // Values below 1 are refused, and anything above retry_max_ms is cut down to it.
        s.retry_base_ms = std::min(*ms, s.retry_max_ms);
    }
    const std::string credentials = option("--smtp-credentials");
    if (!credentials.empty()) s.readCredentials(credentials);
    s.validate();
    return s;
}

void SmtpSettings::readCredentials(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        throw std::runtime_error("cannot read the SMTP credentials file " + path);
    }
    // Any permission bit for group or others refuses the file: for example mode 0640 is rejected,
    // while 0600 passes.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        throw std::runtime_error("the SMTP credentials file " + path + " has mode " + mode +
                                 ": its group and others must have no access (chmod 600 " + path +
                                 ")");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read the SMTP credentials file " + path);
    std::string first;
    std::string second;
    std::getline(in, first);
    std::getline(in, second);
    first = stripLineEnd(first);
    second = stripLineEnd(second);
    // Two lines take the second line whole as the password. Otherwise the first line splits at its
    // first ':', so "mailer:pa:ss" gives the user "mailer" and the password "pa:ss".
    if (!second.empty()) {
        username = first;
        password = second;
    } else {
        const size_t colon = first.find(':');
        if (colon == std::string::npos) {
            throw std::runtime_error("the SMTP credentials file " + path +
                                     " must hold user:password, or the user and the password "
                                     "on two lines");
        }
        username = first.substr(0, colon);
        password = first.substr(colon + 1);
    }
    if (username.empty()) {
        throw std::runtime_error("the SMTP credentials file " + path + " names no user");
    }
}

void SmtpSettings::validate() const {
    if (!TextUtils::startsWith(url, "smtp://") && !TextUtils::startsWith(url, "smtps://")) {
        throw std::runtime_error("--smtp takes smtp://HOST:PORT or smtps://HOST:PORT");
    }
    for (const char c : url) {
        // Blanks and control characters are refused anywhere in the URL.
        if (static_cast<unsigned char>(c) <= 0x20) {
            throw std::runtime_error("--smtp takes smtp://HOST:PORT or smtps://HOST:PORT");
        }
    }
    if (!SmtpSender::isSafeAddress(from)) {
        throw std::runtime_error("--smtp-from needs a plain address (user@host): " +
                                 TextUtils::toUtf8(from));
    }
}

void SmtpSender::initialiseLibrary() {
    static std::once_flag once;
    // call_once makes repeated or concurrent calls initialise libcurl only once.
    std::call_once(once, []() { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

SmtpSender::SmtpSender(const SmtpSettings& settings) : settings_(settings) {}

bool SmtpSender::isSafeAddress(const std::string& address) {
    if (address.size() < 3 || address.size() > 254) return false;
    const size_t at = address.rfind('@');
    if (at == std::string::npos || at == 0 || at + 1 >= address.size()) return false;
    if (!std::all_of(address.begin(), address.begin() + static_cast<std::ptrdiff_t>(at),
                     isLocalPartChar)) {
        return false;
    }
    return isDomain(address.substr(at + 1));
}

SmtpSender::Result SmtpSender::send(const std::string& recipient, const std::string& message,
                                    const std::atomic<bool>& stop) const {
    Result result;
    // A malformed recipient fails permanently without opening a connection.
    if (!isSafeAddress(recipient)) {
        result.outcome = Outcome::Permanent;
        result.reply = "invalid recipient address";
        return result;
    }
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        // The outcome stays the default Temporary, with code 0.
        result.reply = "cannot start an SMTP session";
        return result;
    }
    Session session;
    session.message = &message;
    session.stop = &stop;
    std::unique_ptr<curl_slist, SlistDeleter> rcpt(
        curl_slist_append(nullptr, ("<" + recipient + ">").c_str()));
    char error[CURL_ERROR_SIZE] = {};
    // The password is only sent when TLS is required. CURLUSESSL_ALL fails the session if TLS
    // can't be set up, while TRY falls back to plain text.
    const bool implicit_tls = TextUtils::startsWith(settings_.url, "smtps://");
    const bool authenticate = !settings_.username.empty();

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, settings_.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    // STARTTLS whenever the server offers it; a password never travels in the clear
    curl_easy_setopt(c, CURLOPT_USE_SSL,
                     implicit_tls || authenticate ? static_cast<long>(CURLUSESSL_ALL)
                                                  : static_cast<long>(CURLUSESSL_TRY));
    if (!settings_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, settings_.ca_file.c_str());
    if (authenticate) {
        curl_easy_setopt(c, CURLOPT_USERNAME, settings_.username.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, settings_.password.c_str());
    }
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, ("<" + settings_.from + ">").c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, readMessage);
    curl_easy_setopt(c, CURLOPT_READDATA, &session);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
    // The connect timeout is 30 seconds, or the whole-session timeout if that is shorter.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min<int64_t>(30000, settings_.send_timeout_ms)));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.send_timeout_ms));
    // Progress must be enabled for the xferinfo callback, and so the stop flag, to work at all.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &session);
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, debug);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, &session);
    // The debug callback, which records replies and commands, is only called in verbose mode.
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);

    const CURLcode rc = curl_easy_perform(c);
    result.code = session.last_code;
    result.reply = session.last_reply;
    if (rc == CURLE_OK) {
        result.outcome = Outcome::Delivered;
        return result;
    }
    // An abort only counts as Aborted when the stop flag is really set.
    if (rc == CURLE_ABORTED_BY_CALLBACK && stop.load()) {
        result.outcome = Outcome::Aborted;
        result.reply = "stopped";
        return result;
    }
    // A 5xx answer to the envelope or the message itself is final; anything else (4xx, a
    // refused login, TLS or network trouble) may pass
    const std::string& command = session.answered_command;
    // A 5xx only counts as permanent if it answered MAIL, RCPT or DATA. For example a 550 after
    // RCPT is Permanent, but a 535 after AUTH, or a 554 at connection time, is Temporary.
    const bool message_refused = command == "mail" || command == "rcpt" || command == "data";
    result.outcome = result.code >= 500 && result.code <= 599 && message_refused &&
                             rc != CURLE_LOGIN_DENIED && rc != CURLE_USE_SSL_FAILED
                         ? Outcome::Permanent
                         : Outcome::Temporary;
    const std::string what = error[0] != '\0' ? error : curl_easy_strerror(rc);
    // With no server reply, or a last reply below 400, curl's error text replaces it. Otherwise it
    // is appended, e.g. "451 try later (...)".
    if (result.reply.empty() || result.code < 400) {
        result.reply = what;
    } else {
        result.reply += " (" + what + ")";
    }
    return result;
}

}  // namespace tarnvale::service
