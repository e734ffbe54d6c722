/*
 * Reads an HTTP/1.x answer incrementally from bytes fed in any slices. feed appends to a buffer
 * and runs parse, a loop over stages: status line, headers, then a body framed by Content-Length,
 * by chunked coding with trailers, or by the connection's close, which closed() reports. Each
 * stage consumes what it can and returns to wait for more; any error moves to Failed, which only
 * reset leaves, and keeps a message. Limits on line length, header size, header count and body
 * size are checked as bytes arrive, before they are stored.
 */
#include "network/HttpAnswerParser.h"

#include <algorithm>

namespace tarnvale::core::network {

namespace {

// A header name must be a non-empty run of token characters; an empty name or one with a blank
// fails.
bool isToken(const QByteArray& text) {
    if (text.isEmpty()) {
        return false;
    }
    for (const char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || QByteArray("!#$%&'*+-.^_`|~").contains(c);
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Decimal digits only; false for anything else or a value too large to be a length.
bool parseLength(const QByteArray& text, qint64* value) {
    // At most 18 digits keeps the value below 10^18, so it cannot overflow qint64.
    if (text.isEmpty() || text.size() > 18) {
        return false;
    }
    qint64 result = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        result = result * 10 + (c - '0');
    }
    *value = result;
    return true;
}

// Hexadecimal digits only, as a chunk size line carries them.
bool parseChunkSize(const QByteArray& text, qint64* value) {
    // At most 15 hex digits keeps the value below 16^15 = 2^60, within qint64.
    if (text.isEmpty() || text.size() > 15) {
        return false;
    }
    qint64 result = 0;
    for (const char c : text) {
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        result = result * 16 + digit;
    }
    *value = result;
    return true;
}

// The comma-separated items of all values, trimmed and in lower case; empty items dropped.
QList<QByteArray> listItems(const QList<QByteArray>& values) {
    QList<QByteArray> items;
    for (const QByteArray& value : values) {
        // Example: values "Keep-Alive, " and "close" give "keep-alive" and "close".
        for (const QByteArray& item : value.split(',')) {
            const QByteArray trimmed = item.trimmed().toLower();
            if (!trimmed.isEmpty()) {
                items << trimmed;
            }
        }
    }
    return items;
}

}  // namespace

void HttpAnswerParser::reset() {
    *this = HttpAnswerParser();
}

HttpAnswerParser::State HttpAnswerParser::feed(const char* data, qsizetype size) {
    // A failed parser ignores further bytes; an empty slice changes nothing.
    if (state_ == State::Failed || size <= 0) {
        return state_;
    }
    // received_ lets closed() tell an answer that never began from one cut short.
    received_ += size;
    in_.append(data, size);
    // After Complete the bytes are still appended to the buffer but not parsed.
    if (state_ == State::Reading && !parse()) {
        // On failure the buffered input is dropped; the state and error stay.
        in_.clear();
    }
    return state_;
}

HttpAnswerParser::State HttpAnswerParser::closed() {
    if (state_ != State::Reading) {
        return state_;
    }
    // Only a body framed by the close ends normally here, and keep_alive_ is set false for it.
    if (stage_ == Stage::Body && until_close_) {
        keep_alive_ = false;
        complete();
        return state_;
    }
    // Any other close while reading is an error, e.g. inside the headers or before a declared
    // length is reached.
    fail(received_ == 0 ? QStringLiteral("the connection closed before any answer")
                        : QStringLiteral("the connection closed in the middle of the answer"));
    return state_;
}

QList<QByteArray> HttpAnswerParser::headerValues(const QByteArray& name) const {
    QList<QByteArray> values;
    for (const auto& header : headers_) {
        // Names compare case-insensitively; values keep the order the server sent them in.
        if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
            values << header.second;
        }
    }
    return values;
}

QByteArray HttpAnswerParser::header(const QByteArray& name) const {
    for (const auto& header : headers_) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
            return header.second;
        }
    }
    return {};
}

QByteArray HttpAnswerParser::takeBody() {
    QByteArray result;
    // Swapping hands the body over without a copy and leaves it empty, so a second call returns
    // nothing.
    result.swap(body_);
    return result;
}

bool HttpAnswerParser::fail(const QString& why) {
    state_ = State::Failed;
    error_ = why;
    return false;
}

void HttpAnswerParser::complete() {
    stage_ = Stage::Done;
    complete_ = true;
    state_ = State::Complete;
}

bool HttpAnswerParser::takeLine(QByteArray* line) {
    // Lines end at LF; a CR before it is dropped, so both CRLF and bare LF endings are accepted.
    const qsizetype end = in_.indexOf('\n');
    if (end < 0) {
        return false;
    }
    *line = in_.left(end);
    if (line->endsWith('\r')) {
        line->chop(1);
    }
    in_.remove(0, end + 1);
    return true;
}

bool HttpAnswerParser::parse() {
    QByteArray line;
    while (state_ == State::Reading) {
        // These stages work on whole lines; Body and ChunkData take raw bytes from the buffer.
        const bool line_stage = stage_ == Stage::StatusLine || stage_ == Stage::Headers ||
                                stage_ == Stage::ChunkSize || stage_ == Stage::ChunkEnd ||
                                stage_ == Stage::Trailers;
        if (line_stage) {
            if (!takeLine(&line)) {
                // No newline yet: a partial line already over the limit fails at once instead of
                // waiting for more.
                if (in_.size() > MAX_LINE_LENGTH) {
                    return fail(QStringLiteral("a line of the answer is too long"));
                }
                return true;
            }
            if (line.size() > MAX_LINE_LENGTH) {
                return fail(QStringLiteral("a line of the answer is too long"));
            }
            // Status, header and trailer lines count toward the header limit, two bytes added per
            // line for its CRLF; chunk framing lines do not.
            if (stage_ != Stage::ChunkSize && stage_ != Stage::ChunkEnd) {
                header_bytes_ += line.size() + 2;
                if (header_bytes_ > MAX_HEADER_SIZE) {
                    return fail(QStringLiteral("the answer's headers are too long"));
                }
            }
        }
        switch (stage_) {
            case Stage::StatusLine:
                // Each empty line adds 2 to header_bytes_, so up to two empty lines (2, then 4)
                // are skipped; a third (6) reaches parseStatusLine and fails.
                if (line.isEmpty() && header_bytes_ <= 4) {
                    break;  // a stray empty line before the status line
                }
                if (!parseStatusLine(line)) {
                    return false;
                }
                break;
            case Stage::Headers:
                // The empty line after the headers decides how the body is framed.
                if (line.isEmpty()) {
                    if (!headersComplete()) {
                        return false;
                    }
                } else if (!parseHeaderLine(line)) {
                    return false;
                }
                break;
            case Stage::Body: {
                if (in_.isEmpty()) {
                    return true;
                }
                qint64 take = in_.size();
                if (!until_close_) {
                    // With a declared length, bytes beyond it stay in the buffer and are not part
                    // of this body.
                    take = std::min<qint64>(take, content_length_ - body_total_);
                }
                if (!appendBody(in_.constData(), take)) {
                    return false;
                }
                in_.remove(0, take);
                if (!until_close_ && body_total_ == content_length_) {
                    complete();
                }
                break;
            }
            case Stage::ChunkSize: {
                // Chunk extensions after a semicolon are ignored.
                const qsizetype semicolon = line.indexOf(';');
                const QByteArray digits = (semicolon < 0 ? line : line.left(semicolon)).trimmed();
                if (!parseChunkSize(digits, &chunk_remaining_)) {
                    return fail(QStringLiteral("a chunk size of the answer is malformed"));
                }
                // The declared chunk is checked against the body limit before any of its bytes
                // arrive.
                if (body_total_ + chunk_remaining_ > MAX_BODY_SIZE) {
                    return fail(
                        QStringLiteral("the answer is longer than %1 bytes").arg(MAX_BODY_SIZE));
                }
                // A zero-size chunk ends the data; trailer lines follow.
                stage_ = chunk_remaining_ == 0 ? Stage::Trailers : Stage::ChunkData;
                break;
            }
            case Stage::ChunkData: {
                if (in_.isEmpty()) {
                    return true;
                }
                // A chunk may span several feeds; what is left of it is tracked in
                // chunk_remaining_.
                const qint64 take = std::min<qint64>(chunk_remaining_, in_.size());
                if (!appendBody(in_.constData(), take)) {
                    return false;
                }
                in_.remove(0, take);
                chunk_remaining_ -= take;
                if (chunk_remaining_ == 0) {
                    stage_ = Stage::ChunkEnd;
                }
                break;
            }
            case Stage::ChunkEnd:
                // The chunk's data must be followed directly by an empty line; leftover text means
                // more bytes came than the size line declared.
                if (!line.isEmpty()) {
                    return fail(QStringLiteral("a chunk of the answer is longer than declared"));
                }
                stage_ = Stage::ChunkSize;
                break;
            case Stage::Trailers:
                // Trailer lines count against the header limit but are otherwise ignored; the
                // empty line ends the answer.
                if (line.isEmpty()) {
                    complete();
                }
                break;
            case Stage::Done:
                return true;
        }
    }
    // The loop ends on Complete or Failed; only Failed reports false.
    return state_ != State::Failed;
}

bool HttpAnswerParser::parseStatusLine(const QByteArray& line) {
    // HTTP/1.x SP 3DIGIT [SP reason]
    if (!line.startsWith("HTTP/1.")) {
        return fail(QStringLiteral("the answer does not begin with an HTTP/1 status line"));
    }
    const qsizetype first_space = line.indexOf(' ');
    if (first_space < 0) {
        return fail(QStringLiteral("the answer's status line is malformed"));
    }
    version_ = line.left(first_space);
    const QByteArray rest = line.mid(first_space + 1);
    const qsizetype second_space = rest.indexOf(' ');
    const QByteArray code = second_space < 0 ? rest : rest.left(second_space);
    qint64 status = 0;
    // Exactly three decimal digits, not below 100.
    if (code.size() != 3 || !parseLength(code, &status) || status < 100) {
        return fail(QStringLiteral("the answer's status code is malformed"));
    }
    status_ = int(status);
    reason_ = second_space < 0 ? QByteArray() : rest.mid(second_space + 1);
    // Each status line starts a fresh header list.
    headers_.clear();
    stage_ = Stage::Headers;
    return true;
}

bool HttpAnswerParser::parseHeaderLine(const QByteArray& line) {
    if (line.startsWith(' ') || line.startsWith('\t')) {
        if (headers_.isEmpty()) {
            return fail(QStringLiteral("the answer's headers are malformed"));
        }
        // A folded line continues the header before it.
        headers_.last().second += ' ' + line.trimmed();
        return true;
    }
    const qsizetype colon = line.indexOf(':');
    const QByteArray name = colon < 0 ? QByteArray() : line.left(colon);
    // A missing colon leaves the name empty, which isToken rejects.
    if (!isToken(name)) {
        return fail(QStringLiteral("the answer's headers are malformed"));
    }
    // The 201st header fails, whatever the headers' total size.
    if (headers_.size() >= 200) {
        return fail(QStringLiteral("the answer has too many headers"));
    }
    headers_.append({name, line.mid(colon + 1).trimmed()});
    return true;
}

bool HttpAnswerParser::headersComplete() {
    // header_bytes_ is not reset here, so interim answers count toward the same header limit as
    // the final one.
    if (status_ < 200 && status_ != 101) {
        // An interim answer; the real one follows.
        stage_ = Stage::StatusLine;
        headers_.clear();
        return true;
    }

    const QList<QByteArray> connection = listItems(headerValues("Connection"));
    // Any version other than HTTP/1.0 defaults to keep-alive; HTTP/1.0 needs "keep-alive", and
    // "close" overrides both.
    keep_alive_ = version_ != "HTTP/1.0" || connection.contains("keep-alive");
    if (connection.contains("close")) {
        keep_alive_ = false;
    }

    const QList<QByteArray> codings = listItems(headerValues("Transfer-Encoding"));
    const QList<QByteArray> lengths = headerValues("Content-Length");

    // These statuses carry no body; after 101 the connection changes protocol, so it is not kept
    // alive.
    if (status_ == 204 || status_ == 304 || status_ == 101) {
        keep_alive_ = keep_alive_ && status_ != 101;
        complete();
        return true;
    }
    // Transfer-Encoding is checked first, so it wins over Content-Length when both are present.
    if (!headerValues("Transfer-Encoding").isEmpty()) {
        // Only a final "chunked" frames the body, and no other coding can be undone here.
        if (codings != QList<QByteArray>{QByteArrayLiteral("chunked")}) {
            // Example: "gzip, chunked" fails here, while "Chunked" passes because the items are
            // lower-cased.
            return fail(QStringLiteral("the answer's transfer coding \"%1\" is not supported")
                            .arg(QString::fromLatin1(
                                headerValues("Transfer-Encoding").join(", ").left(200))));
        }
        stage_ = Stage::ChunkSize;
        return true;
    }
    if (!lengths.isEmpty()) {
        qint64 length = -1;
        // Repeated or comma-listed values must agree: "5, 5" gives 5, "5, 6" fails.
        for (const QByteArray& value : listItems(lengths)) {
            qint64 one = 0;
            if (!parseLength(value, &one) || (length >= 0 && one != length)) {
                return fail(QStringLiteral("the answer's Content-Length is malformed"));
            }
            length = one;
        }
        // A header with only empty items leaves length at -1 and fails.
        if (length < 0) {
            return fail(QStringLiteral("the answer's Content-Length is malformed"));
        }
        if (length > MAX_BODY_SIZE) {
            return fail(QStringLiteral("the answer is longer than %1 bytes").arg(MAX_BODY_SIZE));
        }
        content_length_ = length;
        stage_ = Stage::Body;
        // A zero length completes at once, since no body bytes will come to trigger it.
        if (content_length_ == 0) {
            complete();
        }
        return true;
    }
    // No framing: the body runs until the server closes the connection.
    until_close_ = true;
    keep_alive_ = false;
    stage_ = Stage::Body;
    return true;
}

bool HttpAnswerParser::appendBody(const char* data, qint64 size) {
    // The limit covers the whole body across all chunks and feeds.
    if (body_total_ + size > MAX_BODY_SIZE) {
        return fail(QStringLiteral("the answer is longer than %1 bytes").arg(MAX_BODY_SIZE));
    }
    body_.append(data, size);
    body_total_ += size;
    return true;
}

}  // namespace tarnvale::core::network
