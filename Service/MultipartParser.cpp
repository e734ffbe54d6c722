/*
 * Turns a multipart body fed in arbitrary pieces into listener calls. feed() appends to buffer_,
 * and process() runs a state machine over it: Preamble, AfterDelimiter, Headers and Body, ending
 * in Done or Error. It erases what it consumed after each call. Each header block goes through
 * parseHeaderBlock, which hands a PartInfo to partBegin; part contents go to partData, and the
 * delimiter that ends a part triggers partEnd. Every failure passes through fail(), after which
 * feed() and finish() keep returning false. finish() must follow the last feed() to tell a
 * complete body from a truncated one.
 */
#include "MultipartParser.h"

#include "TextUtils.h"

namespace tarnvale::service {

// A boundary that is empty or longer than 200 bytes leaves the parser in Error from the start, so
// the first feed() already returns false.
MultipartParser::MultipartParser(std::string boundary, Listener* listener)
    : dash_boundary_("--" + boundary), delimiter_("\r\n--" + boundary), listener_(listener) {
    if (boundary.empty() || boundary.size() > 200) {
        state_ = State::Error;
        error_ = "invalid multipart boundary";
    }
}

// Finds the parameter in the lowercased copy but takes the value from the original text, so the
// boundary keeps its case: for `multipart/form-data; Boundary="AbC"` it returns AbC. An
// unterminated quote, an empty value or one over 200 bytes gives nullopt.
std::optional<std::string> MultipartParser::boundaryFromContentType(std::string_view ct) {
    const std::string lower = TextUtils::toLower(ct);
    if (!TextUtils::startsWith(TextUtils::trim(lower), "multipart/")) return std::nullopt;
    size_t pos = 0;
    while ((pos = lower.find("boundary", pos)) != std::string::npos) {
        // the parameter name must start after ';' or a blank
        const bool at_param =
            pos > 0 && (lower[pos - 1] == ';' || lower[pos - 1] == ' ' || lower[pos - 1] == '\t');
        size_t p = pos + 8;
        while (p < ct.size() && (ct[p] == ' ' || ct[p] == '\t')) ++p;
        // A match inside another word (such as `xboundary=`) or one not followed by '=' is
        // skipped, and the search goes on after it.
        if (!at_param || p >= ct.size() || ct[p] != '=') {
            pos += 8;
            continue;
        }
        ++p;
        while (p < ct.size() && (ct[p] == ' ' || ct[p] == '\t')) ++p;
        std::string value;
        // Quoted values end at the next quote, with no escapes; unquoted ones run to the next ';'
        // and are trimmed.
        if (p < ct.size() && ct[p] == '"') {
            const size_t end = ct.find('"', p + 1);
            if (end == std::string_view::npos) return std::nullopt;
            value = std::string(ct.substr(p + 1, end - p - 1));
        } else {
            size_t end = ct.find(';', p);
            if (end == std::string_view::npos) end = ct.size();
            value = TextUtils::trim(ct.substr(p, end - p));
        }
        if (value.empty() || value.size() > 200) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

// Keeps only the first error message and returns false so callers can write `return fail(...)`;
// clearing the buffer drops all bytes not yet parsed.
bool MultipartParser::fail(const std::string& message) {
    if (state_ != State::Error) {
        state_ = State::Error;
        error_ = message;
    }
    buffer_.clear();
    return false;
}

bool MultipartParser::feed(const char* data, size_t size) {
    if (state_ == State::Error) return false;
    if (state_ == State::Done) return true;  // the epilogue is ignored
    buffer_.append(data, size);
    return process();
}

bool MultipartParser::finish() {
    if (state_ == State::Error) return false;
    if (state_ != State::Done) {
        // The message tells a body with no delimiter at all from one cut off after its first
        // delimiter.
        return fail(state_ == State::Preamble ? "no multipart delimiter found"
                                              : "multipart body ends before its closing delimiter");
    }
    return true;
}

bool MultipartParser::process() {
    // `pos` counts bytes of buffer_ consumed in this call; they are erased only after the loop, so
    // the `rest` views stay valid while the listener runs, and pointers given to partData are
    // valid only during that call.
    size_t pos = 0;
    bool progress = true;
    while (progress && state_ != State::Error && state_ != State::Done) {
        progress = false;
        const std::string_view rest(buffer_.data() + pos, buffer_.size() - pos);
        switch (state_) {
            case State::Preamble: {
                // RFC 2046: the first delimiter opens the body or a line of the preamble.
                // Whether the byte before `rest` ended a line is kept across feeds, so the
                // answer never depends on where the bytes were split.
                size_t found = rest.find(dash_boundary_);
                // At offset 0 the line-start answer comes from the previous feed; it starts true,
                // so a body may begin directly with `--boundary`, while the client's leading empty
                // line puts the delimiter right after a '\n'.
                while (found != std::string_view::npos &&
                       !(found == 0 ? preamble_line_start_ : rest[found - 1] == '\n')) {
                    found = rest.find(dash_boundary_, found + 1);
                }
                if (found == std::string_view::npos) {
                    // Keep what could still be the start of a delimiter.
                    const size_t keep = dash_boundary_.size() - 1;
                    if (rest.size() > keep) {
                        // Example: with `--abc` (5 bytes) and 10 unmatched bytes, 6 are consumed
                        // and 4 kept, enough for a delimiter split across feeds to complete next
                        // time.
                        const size_t consumed = rest.size() - keep;
                        preamble_line_start_ = rest[consumed - 1] == '\n';
                        preamble_bytes_ += consumed;
                        pos += consumed;
                    }
                    if (preamble_bytes_ > MAX_PREAMBLE_BYTES)
                        return fail("no multipart delimiter found");
                    break;
                }
                // The preamble count runs across all feeds; beyond 64 KiB the body is refused even
                // when the delimiter does appear.
                preamble_bytes_ += found;
                if (preamble_bytes_ > MAX_PREAMBLE_BYTES)
                    return fail("no multipart delimiter found");
                pos += found + dash_boundary_.size();
                state_ = State::AfterDelimiter;
                progress = true;
                break;
            }
            case State::AfterDelimiter: {
                // Two bytes are needed to tell the closing `--` from padding; with fewer the
                // parser waits for more input.
                if (rest.size() < 2) break;
                if (rest[0] == '-' && rest[1] == '-') {
                    // The closing `--` ends the body; whatever follows, with or without a line
                    // end, is dropped as epilogue.
                    pos = buffer_.size();
                    state_ = State::Done;
                    progress = true;
                    break;
                }
                // transport padding before the line end
                size_t i = 0;
                while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
                // More than 256 blanks fail, while fewer with nothing after them wait. A bare LF
                // is accepted as the line end; anything else after the boundary fails, for example
                // `--abcd` when the boundary is abc.
                if (i > 256) return fail("malformed multipart delimiter line");
                if (i == rest.size()) break;
                if (rest[i] == '\r') {
                    if (i + 1 >= rest.size()) break;
                    if (rest[i + 1] != '\n') return fail("malformed multipart delimiter line");
                    pos += i + 2;
                } else if (rest[i] == '\n') {
                    pos += i + 1;
                } else {
                    return fail("malformed multipart delimiter line");
                }
                state_ = State::Headers;
                progress = true;
                break;
            }
            case State::Headers: {
                size_t block_end = std::string_view::npos;
                size_t skip = 0;
                // A CRLF right after the delimiter line means the part has no header lines; that
                // empty block then fails in parseHeaderBlock for lacking a name. Header blocks are
                // only recognised when their lines end in CRLF.
                if (TextUtils::startsWith(rest, "\r\n")) {
                    block_end = 0;
                    skip = 2;
                } else {
                    block_end = rest.find("\r\n\r\n");
                    skip = 4;
                }
                if (block_end == std::string_view::npos) {
                    // Without its end in sight the block is at least rest.size() - 3 bytes
                    // long: refuse only what is too large however the rest arrives.
                    if (rest.size() > max_header_bytes_ + 3)
                        return fail("multipart part header too large");
                    break;
                }
                if (block_end > max_header_bytes_) return fail("multipart part header too large");
                // The part is counted before its header is parsed, so parts refused later still
                // count toward max_parts_.
                if (++parts_ > max_parts_) return fail("too many multipart parts");
                if (!parseHeaderBlock(rest.substr(0, block_end))) return false;
                // `skip` also drops the blank line that ends the block, so the next byte is the
                // first content byte.
                pos += block_end + skip;
                state_ = State::Body;
                progress = true;
                break;
            }
            case State::Body: {
                // The CRLF before `--boundary` belongs to the delimiter, not to the part's
                // content.
                const size_t found = rest.find(delimiter_);
                if (found == std::string_view::npos) {
                    if (rest.size() >= delimiter_.size()) {
                        // Holds back delimiter_.size() - 1 bytes that could start a split
                        // delimiter: with boundary abc (a 7-byte delimiter) and 100 bytes, 94 go
                        // to the listener and 6 wait.
                        const size_t safe = rest.size() - (delimiter_.size() - 1);
                        if (!listener_->partData(rest.data(), safe)) {
                            return fail("multipart part refused");
                        }
                        pos += safe;
                    }
                    break;
                }
                // An empty part gets no partData call, only partEnd.
                if (found > 0 && !listener_->partData(rest.data(), found)) {
                    return fail("multipart part refused");
                }
                if (!listener_->partEnd()) return fail("multipart part refused");
                pos += found + delimiter_.size();
                state_ = State::AfterDelimiter;
                progress = true;
                break;
            }
            case State::Done:
            case State::Error:
                break;
        }
    }
    // After Done the epilogue is dropped; after Error, fail() has already cleared the buffer.
    if (state_ == State::Done) {
        buffer_.clear();
    } else if (state_ != State::Error) {
        buffer_.erase(0, pos);
    }
    return state_ != State::Error;
}

// Splits the block on CRLF and joins folded lines, those starting with a blank or tab, onto the
// previous line with one space. Each complete line is handled when the next unfolded line or the
// block end arrives. Headers other than Content-Disposition and Content-Type are ignored, and a
// repeated Content-Type replaces the earlier one.
bool MultipartParser::parseHeaderBlock(std::string_view block) {
    PartInfo part;
    bool has_disposition = false;
    std::string current;
    auto handle_line = [&](const std::string& line) -> bool {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) return fail("malformed multipart part header");
        const std::string name = TextUtils::toLower(TextUtils::trim(line.substr(0, colon)));
        const std::string value = TextUtils::trim(line.substr(colon + 1));
        if (name == "content-disposition") {
            if (!parseContentDisposition(value, part)) {
                return fail("malformed Content-Disposition in multipart part");
            }
            has_disposition = true;
        } else if (name == "content-type") {
            part.content_type = value;
        }
        return true;
    };
    size_t pos = 0;
    // `<=` lets an empty block run once, and the last line, which has no CRLF after it, ends at
    // block.size().
    while (pos <= block.size()) {
        size_t end = block.find("\r\n", pos);
        if (end == std::string_view::npos) end = block.size();
        const std::string_view line = block.substr(pos, end - pos);
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            current += ' ';
            current += TextUtils::trim(line);  // folded continuation
        } else {
            if (!current.empty() && !handle_line(current)) return false;
            current = std::string(line);
        }
        pos = end + 2;
    }
    if (!current.empty() && !handle_line(current)) return false;
    // A part needs a Content-Disposition with a non-empty name; only then is partBegin called.
    if (!has_disposition || part.name.empty()) return fail("multipart part without a name");
    if (!listener_->partBegin(part)) return fail("multipart part refused");
    return true;
}

// Static, so it records no error; the caller turns a false return into one. The type must be
// form-data in any case, and parameters may be separated by ';' with or without blanks, repeated
// ';' being skipped.
bool MultipartParser::parseContentDisposition(std::string_view value, PartInfo& part) {
    size_t semi = value.find(';');
    const std::string type =
        TextUtils::toLower(TextUtils::trim(value.substr(0, std::min(semi, value.size()))));
    if (type != "form-data") return false;
    std::optional<std::string> ext_filename;
    size_t pos = semi == std::string_view::npos ? value.size() : semi + 1;
    while (pos < value.size()) {
        while (pos < value.size() &&
               (value[pos] == ' ' || value[pos] == '\t' || value[pos] == ';')) {
            ++pos;
        }
        if (pos >= value.size()) break;
        const size_t eq = value.find('=', pos);
        // A parameter without '=' makes the whole header malformed.
        if (eq == std::string_view::npos) return false;
        const std::string key = TextUtils::toLower(TextUtils::trim(value.substr(pos, eq - pos)));
        size_t p = eq + 1;
        while (p < value.size() && (value[p] == ' ' || value[p] == '\t')) ++p;
        std::string param;
        if (p < value.size() && value[p] == '"') {
            // The closing quote is the one followed by ';' or the end of the header: values
            // written without escaping may hold quotes of their own.
            size_t close = std::string_view::npos;
            // Example: `filename="a"b.txt"; name="x"`. The quote after a is followed by b, so the
            // value is a"b.txt. A value that itself holds `";` is cut there.
            for (size_t j = p + 1; j < value.size(); ++j) {
                if (value[j] != '"') continue;
                size_t k = j + 1;
                while (k < value.size() && (value[k] == ' ' || value[k] == '\t')) ++k;
                if (k == value.size() || value[k] == ';') close = j;
                if (close != std::string_view::npos) break;
            }
            if (close == std::string_view::npos) return false;
            param = std::string(value.substr(p + 1, close - p - 1));
            pos = close + 1;
        } else {
            size_t end = value.find(';', p);
            if (end == std::string_view::npos) end = value.size();
            param = TextUtils::trim(value.substr(p, end - p));
            pos = end;
        }
        // Unknown parameters are ignored; a repeated key keeps its last value.
        if (key == "name") {
            part.name = param;
        } else if (key == "filename") {
            part.filename = param;
            part.has_filename = true;
        } else if (key == "filename*") {
            // RFC 5987: charset'language'percent-encoded
            const size_t q1 = param.find('\'');
            // Only the text after the second quote is decoded; charset and language are dropped,
            // and a value with fewer than two quotes is ignored.
            const size_t q2 = q1 == std::string::npos ? q1 : param.find('\'', q1 + 1);
            if (q2 != std::string::npos) {
                ext_filename = TextUtils::percentDecode(param.substr(q2 + 1), false);
            }
        }
    }
    // Applied after the loop, so filename* wins over filename whichever comes first.
    if (ext_filename) {
        part.filename = *ext_filename;
        part.has_filename = true;
    }
    return true;
}

}  // namespace tarnvale::service
