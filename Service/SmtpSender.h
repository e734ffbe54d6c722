#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace tarnvale::service {

// Where and how outgoing mail is handed over: an SMTP server (smtp:// with STARTTLS when the
// server offers it, or smtps://), optional credentials, the envelope sender and the retry
// schedule of the delivery loop.
struct SmtpSettings {
    std::string url;       // smtp://HOST:PORT or smtps://HOST:PORT
    std::string username;  // empty: no authentication
    std::string password;
    std::string ca_file;                // extra trusted CA certificates (PEM); empty: the system's
    std::string from;                   // envelope sender, also the address of the From header
    int64_t retry_base_ms = 60 * 1000;  // first delay after a temporary failure, doubling
    int64_t retry_max_ms = 60 * 60 * 1000;  // the delay never grows past this
    int64_t send_timeout_ms = 120 * 1000;   // one whole SMTP session

    // The settings of the serve options --smtp URL, --smtp-credentials FILE, --smtp-from
    // ADDRESS (default noreply@ the public host), --smtp-ca FILE and --smtp-retry-ms MS;
    // `option` returns an option's value, empty when not given. Throws std::runtime_error.
    static SmtpSettings fromOptions(const std::function<std::string(const std::string&)>& option,
                                    const std::string& public_url, const std::string& listen_host);

    // Reads "user:password" (one line) or the user and the password on two lines. Refuses a
    // file that its group or others may access. Throws std::runtime_error with a message
    // that names the file.
    void readCredentials(const std::string& path);
    // Checks the URL's scheme and the sender address; throws std::runtime_error.
    void validate() const;
};

// One SMTP session that hands one message to one recipient, on libcurl.
class SmtpSender {
public:
    enum class Outcome {
        Delivered,  // the server accepted the message
        Temporary,  // 4xx, a network or TLS error, a refused login: worth trying again later
        Permanent,  // 5xx for the sender, the recipient or the message: never try again
        Aborted,    // stopped by the stop flag
    };
    struct Result {
        Outcome outcome = Outcome::Temporary;
        long code = 0;      // the server's last reply code (0: none)
        std::string reply;  // the server's last reply, or what went wrong
    };

    // Initialises libcurl for the process (once; call before any thread sends).
    static void initialiseLibrary();

    explicit SmtpSender(const SmtpSettings& settings);

    // Sends `message` (RFC 5322, CRLF line ends) to `recipient`. Returns early with Aborted
    // once `stop` becomes true.
    Result send(const std::string& recipient, const std::string& message,
                const std::atomic<bool>& stop) const;

    // An address that can go into an envelope command or a header as it is: one '@', no
    // blanks, controls, angle brackets or quotes.
    static bool isSafeAddress(const std::string& address);

private:
    const SmtpSettings& settings_;
};

}  // namespace tarnvale::service
