/*
 * Builds the HTML answers a recipient's browser gets at a mail's download address. Each handler
 * looks the mail up by its token through the service core, answers 404 when there is none and 410
 * once its expiry time has passed, and for a mail with a password asks for a grant. passwordPost
 * issues that grant as a cookie after a correct password, with attempts counted by a
 * PasswordThrottle kept in the service database and keyed by the mail's token. file() claims the
 * download through the mail store, maps its errors to refusal pages, and answers with the blob's
 * path for the server to send, not with its bytes.
 */
#include "DownloadPages.h"

#include <ctime>

#include "ApiError.h"
#include "FormData.h"
#include "ServiceCore.h"
#include "TextUtils.h"

namespace tarnvale::service {

namespace {
// Every page shares this frame. The title is escaped here, but content goes in as given, so
// callers escape whatever text they put into it.
std::string page(const std::string& title, const std::string& content) {
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" +
           TextUtils::htmlEscape(title) +
           "</title><style>body{font-family:sans-serif;max-width:46em;margin:2em auto;}"
           "td{padding:.2em .8em;}</style></head><body>\n<h1>" +
           TextUtils::htmlEscape(title) + "</h1>\n" + content + "\n</body></html>\n";
}

// The comparison is strict: a mail whose expiry equals the current second still counts as open.
bool expired(const MailView& mail) {
    return mail.expires < static_cast<int64_t>(std::time(nullptr));
}

// A file name for the Content-Disposition header: quoted ASCII fallback plus the UTF-8 form.
std::string disposition(const std::string& name) {
    // Bytes outside printable ASCII, and the quote, backslash and semicolon that would break the
    // quoted parameter, each become '_'. For example, "Résumé \"v2\".pdf" gives "R__sum__
    // _v2_.pdf", because each é is two UTF-8 bytes. The filename* form keeps the full name,
    // percent-encoded.
    std::string ascii;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        ascii.push_back(u < 0x20 || u >= 0x7F || c == '"' || c == '\\' || c == ';' ? '_' : c);
    }
    return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" +
           TextUtils::percentEncode(name);
}
}  // namespace

// The throttle keeps its attempt counts in the service database.
DownloadPages::DownloadPages(ServiceCore& core) : core_(core), throttle_(core.database()) {}

HttpAnswer DownloadPages::refusal(unsigned status, const std::string& title,
                                  const std::string& text) {
    return HttpAnswer::html(
        page(title, "<p class=\"refusal\">" + TextUtils::htmlEscape(text) + "</p>"), status);
}

HttpAnswer DownloadPages::index() {
    return HttpAnswer::html(page("Tarnvale Direct", "<p>This is a Tarnvale Direct service.</p>"));
}

// Only an exact match with the announced version gets the page; the refusal's text is escaped
// inside refusal().
HttpAnswer DownloadPages::clientPage(const std::string& version) const {
    const std::string& announced = core_.config().client_version;
    if (version != announced) {
        return refusal(
            404, "Not found",
            "This service offers Tarnvale Direct " + announced + ", not " + version + ".");
    }
    const std::string v = TextUtils::htmlEscape(announced);
    std::string content;
    content += "<p>Tarnvale Direct " + v + " is the version this service works with.</p>\n";
    content +=
        "<p>On Debian and Ubuntu, install the package <code>tarnvale-direct</code> of version " +
        v +
        " that your administrator provides:</p>\n<pre>sudo apt install "
        "./tarnvale-direct_" +
        v +
        "_amd64.deb</pre>\n<p>From a source checkout, <code>bash scripts/package</code> builds "
        "it into <code>build/packages/</code>.</p>";
    return HttpAnswer::html(page("Tarnvale Direct " + announced, content));
}

// The status lets one form serve both a first visit (200) and a wrong password (403).
HttpAnswer DownloadPages::passwordForm(const MailView& mail, unsigned status,
                                       const std::string& notice) {
    std::string content;
    if (!notice.empty())
        content += "<p class=\"notice\">" + TextUtils::htmlEscape(notice) + "</p>\n";
    content += "<p>The sender protected these files with a password.</p>\n";
    // The form posts back to the same address, where passwordPost handles it.
    content += "<form method=\"post\" action=\"/download/" + TextUtils::htmlEscape(mail.token) +
               "\"><label>Password: <input type=\"password\" name=\"password\"></label> "
               "<button type=\"submit\">Open</button></form>";
    HttpAnswer a = HttpAnswer::html(page("Password required", content), status);
    a.headers.emplace_back("Cache-Control", "no-store");
    return a;
}

// The sender shows as "name <email>" when a name is set, otherwise as the bare email, and the
// whole text is escaped.
HttpAnswer DownloadPages::listPage(const MailView& mail) {
    std::string content;
    content += "<p>" +
               TextUtils::htmlEscape(mail.sender_name.empty()
                                         ? mail.sender_email
                                         : mail.sender_name + " <" + mail.sender_email + ">") +
               " sent you these files.</p>\n";
    if (!mail.subject.empty()) content += "<h2>" + TextUtils::htmlEscape(mail.subject) + "</h2>\n";
    if (!mail.message.empty())
        content += "<pre class=\"message\">" + TextUtils::htmlEscape(mail.message) + "</pre>\n";
    content +=
        "<table>\n<tr><th>File</th><th>Size "
        "(bytes)</th><th>Description</th><th>Downloads</th></tr>\n";
    for (const auto& f : mail.files) {
        std::string downloads = std::to_string(f.download_count);
        // A limit of zero or less shows no limit; 2 downloads with a limit of 5 show "2 of 5".
        if (mail.downloads_limit > 0) downloads += " of " + std::to_string(mail.downloads_limit);
        content += "<tr><td><a href=\"/download/" + TextUtils::htmlEscape(mail.token) + "/file/" +
                   std::to_string(f.id) + "\">" + TextUtils::htmlEscape(f.name) + "</a></td><td>" +
                   std::to_string(f.size) + "</td><td>" + TextUtils::htmlEscape(f.description) +
                   "</td><td>" + downloads + "</td></tr>\n";
    }
    content += "</table>\n<p>Available until " + TextUtils::isoDate(mail.expires) + ".</p>";
    HttpAnswer a = HttpAnswer::html(page("Files for you", content));
    a.headers.emplace_back("Cache-Control", "no-store");
    return a;
}

// The grant is the cookie's value, and hasGrant checks it against this mail's id. The checks run
// in order: existence, then expiry, then password.
HttpAnswer DownloadPages::mailPage(const std::string& token, const std::string& grant) {
    const auto mail = core_.mails().findByToken(token);
    if (!mail) return refusal(404, "Not found", "There are no files at this address.");
    if (expired(*mail)) return refusal(410, "Expired", "These files have expired.");
    if (mail->has_password && !core_.mails().hasGrant(mail->id, grant)) {
        return passwordForm(*mail, 200, "");
    }
    return listPage(*mail);
}

HttpAnswer DownloadPages::passwordPost(const std::string& token, const FormData& form) {
    const auto mail = core_.mails().findByToken(token);
    if (!mail) return refusal(404, "Not found", "There are no files at this address.");
    if (expired(*mail)) return refusal(410, "Expired", "These files have expired.");
    // A mail without a password has nothing to check, so the list is shown at once.
    if (!mail->has_password) return listPage(*mail);
    // The throttle decides before the password is looked at: while wait_ms is above zero, no
    // password is checked. The same attempt goes back to failed() or succeeded().
    const PasswordThrottle::Attempt attempt = throttle_.begin(DOWNLOAD_THROTTLE, mail->token);
    if (attempt.wait_ms > 0) {
        HttpAnswer a =
            refusal(429, "Too many attempts", PasswordThrottle::refusalText(attempt.wait_ms));
        // Retry-After is in whole seconds, rounded up: a wait_ms of 1500 gives (1500 + 999) / 1000
        // = 2.
        a.headers.emplace_back("Retry-After", std::to_string((attempt.wait_ms + 999) / 1000));
        a.headers.emplace_back("Cache-Control", "no-store");
        return a;
    }
    if (!core_.mails().checkPassword(mail->id, form.get("password"))) {
        throttle_.failed(DOWNLOAD_THROTTLE, mail->token, attempt);
        return passwordForm(*mail, 403, "Wrong password.");
    }
    throttle_.succeeded(DOWNLOAD_THROTTLE, mail->token, attempt);
    HttpAnswer a = listPage(*mail);
    // The cookie's path limits the grant to this mail's own pages and files. HttpOnly, Secure and
    // SameSite=Strict keep it away from scripts, plain HTTP and other sites.
    a.headers.emplace_back("Set-Cookie", std::string(GRANT_COOKIE) + "=" +
                                             core_.mails().createGrant(mail->id) +
                                             "; Path=/download/" + mail->token +
                                             "; HttpOnly; Secure; SameSite=Strict");
    return a;
}

HttpAnswer DownloadPages::file(const std::string& token, const std::string& file_id,
                               const std::string& grant) {
    const auto mail = core_.mails().findByToken(token);
    // An id that is not a number gets the same 404 as an unknown mail.
    const auto id = TextUtils::parseInt(file_id);
    if (!mail || !id) return refusal(404, "Not found", "There is no such file.");
    if (expired(*mail)) return refusal(410, "Expired", "These files have expired.");
    // A file request without a grant gets a refusal rather than the form, because the form belongs
    // on the list page.
    if (mail->has_password && !core_.mails().hasGrant(mail->id, grant)) {
        return refusal(403, "Password required",
                       "Please open the download page and enter the password first.");
    }
    try {
        const MailFileView f = core_.mails().claimDownload(mail->id, *id);
        HttpAnswer a;
        a.content_type = "application/octet-stream";
        // The body stays empty; the server opens file_path and streams the blob.
        a.file_path = core_.dataDirectory().blobPath(f.blob_id);
        a.headers.emplace_back("Content-Disposition", disposition(f.name));
        a.headers.emplace_back("Cache-Control", "no-store");
        return a;
    } catch (const ApiError& e) {
        if (e.code() == ApiError::NOT_FOUND) return refusal(404, "Not found", e.what());
        if (e.code() == ApiError::LIMIT_EXCEEDED)
            return refusal(403, "Download limit reached", e.what());
        // Any other ApiError code is answered as expired.
        return refusal(410, "Expired", e.what());
    }
}

}  // namespace tarnvale::service
