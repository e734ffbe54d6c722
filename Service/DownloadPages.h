#pragma once

#include <string>

#include "HttpTypes.h"
#include "PasswordThrottle.h"

namespace tarnvale::service {

class FormData;
class ServiceCore;
struct MailView;

// The pages a recipient opens: /download/TOKEN lists a mail's files (behind a password form
// when the sender set one) and /download/TOKEN/file/ID sends one file. Expiry and download
// limits answer with a refusal page, never with the file.
class DownloadPages {
public:
    static constexpr const char* GRANT_COOKIE = "tarnvale_grant";

    explicit DownloadPages(ServiceCore& core);

    HttpAnswer mailPage(const std::string& token, const std::string& grant);
    // Repeated wrong passwords for one mail are throttled: the refusal (HTTP 429) says how long
    // to wait, and the password is not checked meanwhile.
    HttpAnswer passwordPost(const std::string& token, const FormData& form);
    HttpAnswer file(const std::string& token, const std::string& file_id, const std::string& grant);
    static HttpAnswer refusal(unsigned status, const std::string& title, const std::string& text);
    static HttpAnswer index();
    // The page the desktop client's updates window opens for a new version: which version this
    // service announces, and how to install it. Other versions are not here (404).
    HttpAnswer clientPage(const std::string& version) const;

private:
    HttpAnswer listPage(const MailView& mail);
    HttpAnswer passwordForm(const MailView& mail, unsigned status, const std::string& notice);

    static constexpr const char* DOWNLOAD_THROTTLE = "download";

    ServiceCore& core_;
    PasswordThrottle throttle_;
};

}  // namespace tarnvale::service
