#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnvale::service {

// What the server knows of a request once its header has arrived.
struct HttpRequestInfo {
    std::string method;
    std::string target;
    std::string path;   // target without the query, not decoded
    std::string query;  // after '?', not decoded
    std::string remote_address;
    std::map<std::string, std::string> headers;  // lower-case names
    std::optional<uint64_t> content_length;
    bool chunked = false;

    std::string header(const std::string& lower_name) const {
        const auto it = headers.find(lower_name);
        return it == headers.end() ? std::string() : it->second;
    }
    bool hasBody() const { return chunked || (content_length && *content_length > 0); }
};

struct HttpAnswer {
    unsigned status = 200;
    std::string content_type = "application/xml; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // When set, the answer's body is this file (streamed from disk), not `body`.
    std::string file_path;
    bool close = false;

    static HttpAnswer xml(std::string text, unsigned status = 200) {
        HttpAnswer a;
        a.status = status;
        a.body = std::move(text);
        return a;
    }
    static HttpAnswer html(std::string text, unsigned status = 200) {
        HttpAnswer a;
        a.status = status;
        a.content_type = "text/html; charset=utf-8";
        a.body = std::move(text);
        return a;
    }
};

// Receives a request body as it arrives and makes the answer at its end.
class RequestBody {
public:
    virtual ~RequestBody() = default;
    // False stops reading; finish() then explains.
    virtual bool write(const char* data, size_t size) = 0;
    // Whether the server should read no further for now: with `all`, until everything the body
    // handed on has been done (before finish()); otherwise until its backlog is small again.
    // When true, the body calls `resume` once (from any thread) when the server may go on.
    virtual bool waitsFor(std::function<void()> resume, bool all) {
        (void)resume;
        (void)all;
        return false;
    }
    virtual HttpAnswer finish() = 0;
};

// The router's decision once a request's header is known: either an answer right away (the
// body, if any, is not read and the connection closes) or a body sink and its size limit.
struct RouteDecision {
    std::optional<HttpAnswer> immediate;
    std::unique_ptr<RequestBody> body;
    uint64_t body_limit = 0;
    HttpAnswer too_large;  // sent when the body passes body_limit
};

}  // namespace tarnvale::service
