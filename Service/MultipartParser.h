#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnvale::service {

// Streaming parser of multipart/form-data bodies. It accepts standard RFC 7578 bodies and the
// desktop client's own dialect: the body starts with an empty line, part headers read
// `Content-Disposition: form-data;name="x"` with no blank after the semicolon, quoted values
// are written without escaping, and the closing delimiter has no line end after it.
// Bytes are fed as they arrive; part contents go to the listener in pieces and are never
// gathered in memory by the parser (it holds at most one header block and one delimiter).
class MultipartParser {
public:
    struct PartInfo {
        std::string name;
        std::string filename;
        bool has_filename = false;
        std::string content_type;
    };

    class Listener {
    public:
        virtual ~Listener() = default;
        // Returning false stops the parser with an error.
        virtual bool partBegin(const PartInfo& part) = 0;
        virtual bool partData(const char* data, size_t size) = 0;
        virtual bool partEnd() = 0;
    };

    static constexpr size_t DEFAULT_MAX_HEADER_BYTES = 16 * 1024;
    static constexpr size_t DEFAULT_MAX_PARTS = 20000;
    static constexpr size_t MAX_PREAMBLE_BYTES = 64 * 1024;

    MultipartParser(std::string boundary, Listener* listener);

    // The boundary parameter of a "multipart/form-data; boundary=..." header value.
    static std::optional<std::string> boundaryFromContentType(std::string_view content_type);

    void setMaxHeaderBytes(size_t bytes) { max_header_bytes_ = bytes; }
    void setMaxParts(size_t parts) { max_parts_ = parts; }

    // Feeds the next bytes of the body; false once the body is known to be malformed or the
    // listener refused something.
    bool feed(const char* data, size_t size);
    // Ends the body; true when the closing delimiter was seen and nothing failed.
    bool finish();

    bool isDone() const { return state_ == State::Done; }
    bool hasError() const { return state_ == State::Error; }
    const std::string& errorString() const { return error_; }
    size_t partCount() const { return parts_; }

private:
    enum class State { Preamble, AfterDelimiter, Headers, Body, Done, Error };

    bool process();
    bool fail(const std::string& message);
    bool parseHeaderBlock(std::string_view block);
    static bool parseContentDisposition(std::string_view value, PartInfo& part);

    std::string dash_boundary_;  // "--" boundary
    std::string delimiter_;      // CRLF "--" boundary
    Listener* listener_;
    State state_ = State::Preamble;
    std::string buffer_;
    size_t preamble_bytes_ = 0;
    bool preamble_line_start_ = true;  // the next preamble byte starts a line (or the body)
    size_t parts_ = 0;
    size_t max_header_bytes_ = DEFAULT_MAX_HEADER_BYTES;
    size_t max_parts_ = DEFAULT_MAX_PARTS;
    std::string error_;
};

}  // namespace tarnvale::service
