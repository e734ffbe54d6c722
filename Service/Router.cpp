/*
 * Turns each request's header into a RouteDecision: either an immediate answer, or a body reader
 * with a size limit and a handler that runs on the completed body. Plain forms are read by
 * FormBody and multipart bodies by MultipartBody. route() checks Basic credentials on POSTs under
 * /client/, then dispatches to login, to the API table built by registerCalls(), or to the
 * download pages. API handlers receive the session's user id and run inside guarded(), so their
 * errors come back as XML envelopes.
 */
#include "Router.h"

#include <algorithm>
#include <limits>

#include "ApiError.h"
#include "Crypto.h"
#include "MultipartBody.h"
#include "MultipartParser.h"
#include "ServiceCore.h"
#include "TextUtils.h"
#include "XmlAnswer.h"

namespace tarnvale::service {

namespace {
// Runs a handler and turns refusals into envelope errors.
HttpAnswer guarded(const std::function<std::string()>& fn) {
    try {
        return HttpAnswer::xml(fn());
    } catch (const ApiError& e) {
        return HttpAnswer::xml(XmlAnswer::error(e.code(), e.what()));
    } catch (const std::exception& e) {
        return HttpAnswer::xml(
            XmlAnswer::error(ApiError::INTERNAL, std::string("Internal error: ") + e.what()));
    }
}
}  // namespace

// expected_basic_ is encoded once here, so each request compares against a ready string. The
// budget for in-memory chunks is set on MultipartBody from the configuration before any call is
// registered.
Router::Router(ServiceCore& core)
    : core_(core),
      calls_(core),
      pages_(core),
      expected_basic_(base64(std::string(BASIC_USER) + ":" + BASIC_PASSWORD)) {
    MultipartBody::setMemoryBudget(static_cast<size_t>(core.config().chunk_memory_bytes));
    registerCalls();
}

// Standard Base64 with "=" padding: each 3 input bytes give 4 characters, and a short last group
// is padded. So 4 input bytes give 8 characters ending in "==".
std::string Router::base64(const std::string& data) {
    static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < data.size(); i += 3) {
        const uint32_t n =
            (static_cast<unsigned char>(data[i]) << 16) |
            (i + 1 < data.size() ? static_cast<unsigned char>(data[i + 1]) << 8 : 0) |
            (i + 2 < data.size() ? static_cast<unsigned char>(data[i + 2]) : 0);
        out.push_back(b64[(n >> 18) & 63]);
        out.push_back(b64[(n >> 12) & 63]);
        out.push_back(i + 1 < data.size() ? b64[(n >> 6) & 63] : '=');
        out.push_back(i + 2 < data.size() ? b64[n & 63] : '=');
    }
    return out;
}

// Splits the Cookie header on ';' and trims each pair. It returns the value of the first pair
// whose name matches exactly, split at that pair's first '='. For "a=1; x=b=c" and name x the
// result is "b=c". A missing cookie or header gives an empty string.
std::string Router::cookie(const HttpRequestInfo& request, const std::string& name) {
    const std::string header = request.header("cookie");
    size_t pos = 0;
    while (pos < header.size()) {
        size_t end = header.find(';', pos);
        if (end == std::string::npos) end = header.size();
        const std::string pair = TextUtils::trim(header.substr(pos, end - pos));
        const size_t eq = pair.find('=');
        if (eq != std::string::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
        pos = end + 1;
    }
    return {};
}

HttpAnswer Router::envelopeError(int code, const std::string& message, unsigned status) {
    return HttpAnswer::xml(XmlAnswer::error(code, message), status);
}

RouteDecision Router::immediate(HttpAnswer answer, const HttpRequestInfo& request) {
    if (request.hasBody()) answer.close = true;  // the body is not read
    RouteDecision d;
    d.immediate = std::move(answer);
    return d;
}

RouteDecision Router::withBody(const HttpRequestInfo& request, uint64_t limit, size_t max_files,
                               FormHandler handler, bool file_in_memory) {
    RouteDecision d;
    d.body_limit = limit;
    // The same 413 answer serves two cases: here, when the declared length is over the limit, and
    // inside the decision for the body reader.
    d.too_large = envelopeError(ApiError::TOO_LARGE, "The request is too large.", 413);
    d.too_large.close = true;
    if (request.content_length && *request.content_length > limit) {
        return immediate(d.too_large, request);
    }
    const std::string content_type = request.header("content-type");
    // Anything that is not multipart, including a missing Content-Type, is read as a plain form
    // together with the query string.
    if (!TextUtils::startsWith(TextUtils::toLower(TextUtils::trim(content_type)), "multipart/")) {
        d.body = std::make_unique<FormBody>(request.query, std::move(handler));
        return d;
    }
    const auto boundary = MultipartParser::boundaryFromContentType(content_type);
    if (!boundary) {
        return immediate(
            envelopeError(ApiError::INVALID_REQUEST, "The multipart body has no boundary."),
            request);
    }
    size_t memory = 0;
    if (file_in_memory) {
        // Reserves the declared length, or the whole limit when no length was sent, so a
        // 300000-byte chunk request reserves 300000. If the reservation fails, or the size does
        // not fit size_t, memory stays 0 and the body gets no in-memory reservation.
        const uint64_t want =
            request.content_length ? std::min(*request.content_length, limit) : limit;
        if (want > 0 && want <= std::numeric_limits<size_t>::max() &&
            MultipartBody::reserveMemory(static_cast<size_t>(want))) {
            memory = static_cast<size_t>(want);
        }
    }
    d.body = std::make_unique<MultipartBody>(*boundary, request.query, core_.dataDirectory(),
                                             max_files, std::move(handler), memory, background_);
    return d;
}

void Router::registerCalls() {
    // simple and with_form wrap handlers that ignore the form or the files into the three-argument
    // UserCall. form_limit gives every user the same 1 MiB.
    auto form_limit = [](int64_t) { return FORM_LIMIT; };
    auto simple = [](std::function<std::string(int64_t)> fn) {
        return [fn](int64_t user, const FormData&, std::vector<ReceivedFile>&) { return fn(user); };
    };
    auto with_form = [](std::function<std::string(int64_t, const FormData&)> fn) {
        return [fn](int64_t user, const FormData& form, std::vector<ReceivedFile>&) {
            return fn(user, form);
        };
    };
    using namespace std::placeholders;
    const std::string base = "/client/call_api/";
    api_[base + "common/get_user.xml"] = {
        "GET", simple([this](int64_t u) { return calls_.getUser(u); }), 0, form_limit};
    api_[base + "common/get_plan.xml"] = {
        "GET", simple([this](int64_t u) { return calls_.getPlan(u); }), 0, form_limit};
    api_[base + "common/get_account.xml"] = {
        "GET", simple([this](int64_t u) { return calls_.getAccount(u); }), 0, form_limit};
    api_[base + "common/get_version.xml"] = {
        "GET", simple([this](int64_t) { return calls_.getVersion(); }), 0, form_limit};
    api_[base + "addressbook/get_contacts.xml"] = {
        "GET", simple([this](int64_t u) { return calls_.getContacts(u); }), 0, form_limit};
    api_[base + "storage/get_root_folder.xml"] = {
        "GET", simple([this](int64_t u) { return calls_.getRootFolder(u); }), 0, form_limit};
    api_[base + "storage/get_folders.xml"] = {
        "GET", with_form([this](int64_t u, const FormData& f) { return calls_.getFolders(u, f); }),
        0, form_limit};
    api_[base + "storage/get_files.xml"] = {
        "GET", with_form([this](int64_t u, const FormData& f) { return calls_.getFiles(u, f); }), 0,
        form_limit};
    api_[base + "storage/create_folder.xml"] = {
        "POST",
        with_form([this](int64_t u, const FormData& f) { return calls_.createFolder(u, f); }), 0,
        form_limit};
    api_[base + "storage/delete_folders.xml"] = {
        "POST",
        with_form([this](int64_t u, const FormData& f) { return calls_.deleteFolder(u, f); }), 0,
        form_limit};
    api_[base + "storage/is_able_to_upload.xml"] = {
        "GET",
        with_form([this](int64_t u, const FormData& f) { return calls_.isAbleToUpload(u, f); }), 0,
        form_limit};
    api_[base + "exchange/is_able_to_send.xml"] = {
        "GET",
        with_form([this](int64_t u, const FormData& f) { return calls_.isAbleToSend(u, f); }), 0,
        form_limit};
    // init.xml accepts a larger plain form than the other calls.
    api_[base + "uploader/init.xml"] = {
        "POST", with_form([this](int64_t u, const FormData& f) { return calls_.initUpload(u, f); }),
        0, [](int64_t) { return INIT_FORM_LIMIT; }};
    api_[base + "uploader/get_state.xml"] = {
        "GET", with_form([this](int64_t u, const FormData& f) { return calls_.getState(u, f); }), 0,
        form_limit};
    api_[base + "uploader/finalize.xml"] = {
        "POST", with_form([this](int64_t u, const FormData& f) { return calls_.finalize(u, f); }),
        0, form_limit};
    api_[base + "uploader/dispose.xml"] = {
        "POST", with_form([this](int64_t u, const FormData& f) { return calls_.dispose(u, f); }), 0,
        form_limit};
    api_[base + "uploader/upload.xml"] = {
        "POST",
        [this](int64_t u, const FormData& f, std::vector<ReceivedFile>& files) {
            return calls_.uploadChunk(u, f, files);
        },
        1,
        [this](int64_t u) {
            return static_cast<uint64_t>(core_.uploads().largestOpenChunk(u)) + CHUNK_OVERHEAD;
        },
        true};
    // Whole-file uploads may carry up to the plan's byte limit plus 1 MiB for the multipart
    // headers and fields.
    auto whole_files_limit = [this](int64_t u) {
        return static_cast<uint64_t>(core_.accounts().planOfUser(u).max_bytes) + MULTIPART_OVERHEAD;
    };
    api_[base + "exchange/send.xml"] = {
        "POST",
        [this](int64_t u, const FormData& f, std::vector<ReceivedFile>& files) {
            return calls_.send(u, f, files);
        },
        UploadStore::MAX_FILES, whole_files_limit};
    api_[base + "storage/upload.xml"] = {
        "POST",
        [this](int64_t u, const FormData& f, std::vector<ReceivedFile>& files) {
            return calls_.uploadToStorage(u, f, files);
        },
        UploadStore::MAX_FILES, whole_files_limit};
}

RouteDecision Router::route(const HttpRequestInfo& request) {
    const std::string& path = request.path;
    if (TextUtils::startsWith(path, "/client/")) {
        if (request.method == "POST") {
            // Every POST under /client/, login included, needs the fixed Basic credentials; GETs
            // skip this check. The text after "Basic " (in any case) is trimmed and compared in
            // constant time, so the comparison takes the same time however much of it matches.
            const std::string auth = request.header("authorization");
            const bool ok =
                auth.size() > 6 && TextUtils::iequals(auth.substr(0, 6), "basic ") &&
                Crypto::constantTimeEquals(TextUtils::trim(auth.substr(6)), expected_basic_);
            if (!ok) {
                HttpAnswer a = envelopeError(ApiError::NOT_ALLOWED, "Authorization required.", 401);
                a.headers.emplace_back("WWW-Authenticate", "Basic realm=\"Tarnvale\"");
                return immediate(std::move(a), request);
            }
        }
        if (path == "/client/login") return routeLogin(request);
        if (TextUtils::startsWith(path, "/client/call_api/")) return routeApi(request);
        // Other /client/ paths are answered 404 only after the credential check, so an
        // unauthorised POST gets 401 either way.
        return immediate(envelopeError(ApiError::NOT_FOUND, "Unknown call.", 404), request);
    }
    if (TextUtils::startsWith(path, "/download/")) return routeDownload(request);
    // Outside /client/ and /download/, only GET / has a page. Everything else gets an HTML 404
    // page rather than an XML envelope.
    if (path == "/" && request.method == "GET") return immediate(DownloadPages::index(), request);
    return immediate(DownloadPages::refusal(404, "Not found", "There is nothing at this address."),
                     request);
}

RouteDecision Router::routeLogin(const HttpRequestInfo& request) {
    if (request.method != "POST") {
        return immediate(envelopeError(ApiError::INVALID_REQUEST, "Please sign in with POST.", 405),
                         request);
    }
    // The login form allows no files and at most FORM_LIMIT bytes. Exceptions from authenticate()
    // or createSession() come back as envelope errors rather than as HTTP error statuses.
    return withBody(
        request, FORM_LIMIT, 0, [this](const FormData& form, std::vector<ReceivedFile>&) {
            try {
                const User user =
                    core_.accounts().authenticate(form.get("email"), form.get("password"));
                const std::string token =
                    core_.accounts().createSession(user.id, core_.config().session_seconds);
                XmlNode data("data");
                data.addInt("user_id", user.id);
                HttpAnswer a = HttpAnswer::xml(XmlAnswer::success(data));
                // The cookie lasts as long as the session it names, because Max-Age uses the same
                // session_seconds passed to createSession(). It is sent only over HTTPS and is
                // hidden from scripts.
                a.headers.emplace_back(
                    "Set-Cookie", std::string(SESSION_COOKIE) + "=" + token + "; Path=/; Max-Age=" +
                                      std::to_string(core_.config().session_seconds) +
                                      "; HttpOnly; Secure; SameSite=Strict");
                return a;
            } catch (const ApiError& e) {
                return HttpAnswer::xml(XmlAnswer::error(e.code(), e.what()));
            } catch (const std::exception& e) {
                return HttpAnswer::xml(XmlAnswer::error(ApiError::INTERNAL, e.what()));
            }
        });
}

RouteDecision Router::routeApi(const HttpRequestInfo& request) {
    // The table is keyed by exact path, so a call is found only by its full name under
    // /client/call_api/.
    const auto it = api_.find(request.path);
    if (it == api_.end()) {
        return immediate(envelopeError(ApiError::NOT_FOUND, "Unknown call.", 404), request);
    }
    const Call& call = it->second;
    if (request.method != call.method) {
        return immediate(
            envelopeError(ApiError::INVALID_REQUEST, "This call takes " + call.method + ".", 405),
            request);
    }
    std::optional<int64_t> user;
    // An absent session cookie is passed as an empty string. A database error here becomes an
    // INTERNAL envelope before the body is read.
    try {
        user = core_.accounts().sessionUser(cookie(request, SESSION_COOKIE));
    } catch (const std::exception& e) {
        return immediate(envelopeError(ApiError::INTERNAL, e.what()), request);
    }
    if (!user) {
        return immediate(envelopeError(ApiError::NOT_LOGGED_IN, "You are not logged in."), request);
    }
    uint64_t limit = FORM_LIMIT;
    try {
        // The limit depends on the user's plan or open chunks and is fixed before any body byte is
        // read. A failing lookup is answered at once.
        limit = call.limit(*user);
    } catch (const std::exception& e) {
        return immediate(envelopeError(ApiError::INTERNAL, e.what()), request);
    }
    const int64_t user_id = *user;
    // The handler and the user id are copied into the body's handler, which runs after route() has
    // returned.
    const UserCall handler = call.handler;
    return withBody(
        request, limit, call.max_files,
        [handler, user_id](const FormData& form, std::vector<ReceivedFile>& files) {
            return guarded([&]() { return handler(user_id, form, files); });
        },
        call.file_in_memory);
}

RouteDecision Router::routeDownload(const HttpRequestInfo& request) {
    // /download/TOKEN, /download/TOKEN/file/ID or /download/client/VERSION
    const std::string rest = request.path.substr(std::string("/download/").size());
    const size_t slash = rest.find('/');
    const std::string token = rest.substr(0, slash);
    const std::string grant = cookie(request, DownloadPages::GRANT_COOKIE);
    // Any exception from a page becomes a generic 500 page, so the exception's message never
    // reaches the client.
    auto safely = [](const std::function<HttpAnswer()>& fn) {
        try {
            return fn();
        } catch (const std::exception&) {
            return DownloadPages::refusal(500, "Error",
                                          "The service could not answer this request.");
        }
    };
    // For /download/abc/file/7, rest is "abc/file/7", slash is 3, token is "abc" and the file id
    // is "7". /download/client/VER serves the client page. A token alone, as in /download/abc,
    // gives the mail page on GET and its password form on POST.
    if (token == "client" && slash != std::string::npos && request.method == "GET") {
        const std::string version = rest.substr(slash + 1);
        return immediate(safely([&]() { return pages_.clientPage(version); }), request);
    }
    if (slash == std::string::npos) {
        if (request.method == "GET") {
            return immediate(safely([&]() { return pages_.mailPage(token, grant); }), request);
        }
        if (request.method == "POST") {
            // The password form allows no files and at most 64 KiB.
            return withBody(
                request, 64 * 1024, 0,
                [this, token, safely](const FormData& form, std::vector<ReceivedFile>&) {
                    return safely([&]() { return pages_.passwordPost(token, form); });
                });
        }
    } else if (request.method == "GET" && rest.compare(slash, 6, "/file/") == 0) {
        const std::string file_id = rest.substr(slash + 6);
        return immediate(safely([&]() { return pages_.file(token, file_id, grant); }), request);
    }
    return immediate(DownloadPages::refusal(404, "Not found", "There is nothing at this address."),
                     request);
}

}  // namespace tarnvale::service
