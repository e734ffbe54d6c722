#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ApiCalls.h"
#include "DownloadPages.h"
#include "FormBody.h"
#include "HttpTypes.h"
#include "MultipartBody.h"

namespace tarnvale::service {

class ServiceCore;

// Maps a request, once its header is known, to its call: checks the fixed Basic credentials
// on every POST under /client/, the session cookie on every /client/call_api/ call, and picks
// the body limit of the route. It reads the database (sessions, plans), so the server calls it
// on its worker pool, as it calls the body's finish().
class Router {
public:
    static constexpr const char* SESSION_COOKIE = "tarnvale_session";
    static constexpr const char* BASIC_USER = "kormelbistan";
    static constexpr const char* BASIC_PASSWORD = "h3vq#%8";
    static constexpr uint64_t FORM_LIMIT = 1024 * 1024;
    static constexpr uint64_t INIT_FORM_LIMIT = 16 * 1024 * 1024;
    static constexpr uint64_t CHUNK_OVERHEAD = 64 * 1024;
    static constexpr uint64_t MULTIPART_OVERHEAD = 1024 * 1024;

    explicit Router(ServiceCore& core);

    RouteDecision route(const HttpRequestInfo& request);
    // Where bodies write their temporary files (the worker pool); inline until set.
    void setBackground(MultipartBody::Background background) {
        background_ = std::move(background);
    }

    static std::string cookie(const HttpRequestInfo& request, const std::string& name);
    static std::string base64(const std::string& data);

private:
    using UserCall = std::function<std::string(int64_t user_id, const FormData& form,
                                               std::vector<ReceivedFile>& files)>;
    struct Call {
        std::string method;
        UserCall handler;
        // files allowed in a multipart body; 0: plain fields only
        size_t max_files = 0;
        // body limit for this user
        std::function<uint64_t(int64_t user_id)> limit;
        // its one file part is kept in memory while the budget allows (a chunk)
        bool file_in_memory = false;
    };

    RouteDecision routeApi(const HttpRequestInfo& request);
    RouteDecision routeLogin(const HttpRequestInfo& request);
    RouteDecision routeDownload(const HttpRequestInfo& request);
    // A form or multipart body under `limit`; with `file_in_memory`, its first file part is kept
    // in memory when the budget for that allows.
    RouteDecision withBody(const HttpRequestInfo& request, uint64_t limit, size_t max_files,
                           FormHandler handler, bool file_in_memory = false);
    static RouteDecision immediate(HttpAnswer answer, const HttpRequestInfo& request);
    static HttpAnswer envelopeError(int code, const std::string& message, unsigned status = 200);
    void registerCalls();

    ServiceCore& core_;
    ApiCalls calls_;
    DownloadPages pages_;
    std::map<std::string, Call> api_;
    std::string expected_basic_;
    MultipartBody::Background background_;
};

}  // namespace tarnvale::service
