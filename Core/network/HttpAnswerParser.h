#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

namespace tarnvale::core::network {

// Reads one HTTP/1.x answer from bytes as they arrive, in pieces of any size, without a
// socket. Interim (1xx) answers before the real one are skipped.
//
// Answers of the API are small: a body longer than MAX_BODY_SIZE is an error, whatever its
// framing, and so are lines longer than MAX_LINE_LENGTH and headers longer than
// MAX_HEADER_SIZE in all. A Transfer-Encoding is accepted only when it is exactly "chunked";
// any other coding, or "chunked" not last or given twice, is an error. Malformed or
// conflicting Content-Length values are errors too.
//
//     HttpAnswerParser parser;
//     while (parser.state() == HttpAnswerParser::State::Reading)
//         parser.feed(socket.read(...));
//     ... when the peer closes: parser.closed();
//     if (parser.state() == HttpAnswerParser::State::Complete) use(parser.body());
class HttpAnswerParser {
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    enum class State { Reading, Complete, Failed };

    static const int MAX_LINE_LENGTH = 16 * 1024;
    static const int MAX_HEADER_SIZE = 64 * 1024;
    static const qint64 MAX_BODY_SIZE = 1024 * 1024;

    HttpAnswerParser() = default;

    // Forgets everything, for the next answer.
    void reset();
    // Takes the next bytes of the answer. Bytes after a complete answer are kept aside
    // (trailingBytes()); bytes after a failure are ignored.
    State feed(const char* data, qsizetype size);
    State feed(const QByteArray& data) { return feed(data.constData(), data.size()); }
    // The peer closed the connection: an answer whose body runs until the close is complete,
    // any other unfinished answer failed.
    State closed();

    State state() const { return state_; }
    // Why the answer failed; empty otherwise.
    QString errorString() const { return error_; }
    // Whether any byte of an answer has arrived.
    bool hasStarted() const { return received_ > 0; }
    // Whether the status line and headers of the final answer are in.
    bool hasHeaders() const { return stage_ > Stage::Headers; }

    int statusCode() const { return status_; }
    QByteArray version() const { return version_; }
    QByteArray reasonPhrase() const { return reason_; }
    Headers headers() const { return headers_; }
    // Every value of that header (case-insensitive name), in order.
    QList<QByteArray> headerValues(const QByteArray& name) const;
    // The first value of that header, or an empty array.
    QByteArray header(const QByteArray& name) const;

    // The body received so far; taking it leaves the buffer empty (its size still counts
    // towards the limit).
    const QByteArray& body() const { return body_; }
    QByteArray takeBody();
    qint64 bodySize() const { return body_total_; }
    // The declared length of the body, or -1 when it is chunked or runs until the close.
    qint64 contentLength() const { return content_length_; }
    // Whether the connection may carry another request once this answer is complete.
    bool keepsAlive() const { return keep_alive_; }
    // Bytes that arrived after the end of a complete answer.
    QByteArray trailingBytes() const { return complete_ ? in_ : QByteArray(); }

private:
    enum class Stage { StatusLine, Headers, Body, ChunkSize, ChunkData, ChunkEnd, Trailers, Done };

    bool parse();
    bool takeLine(QByteArray* line);
    bool parseStatusLine(const QByteArray& line);
    bool parseHeaderLine(const QByteArray& line);
    bool headersComplete();
    bool appendBody(const char* data, qint64 size);
    bool fail(const QString& why);
    void complete();

    State state_ = State::Reading;
    Stage stage_ = Stage::StatusLine;
    QString error_;
    QByteArray in_;
    qint64 received_ = 0;
    qint64 header_bytes_ = 0;
    int status_ = 0;
    QByteArray version_;
    QByteArray reason_;
    Headers headers_;
    QByteArray body_;
    qint64 body_total_ = 0;
    qint64 content_length_ = -1;
    qint64 chunk_remaining_ = 0;
    bool until_close_ = false;
    bool keep_alive_ = true;
    bool complete_ = false;
};

}  // namespace tarnvale::core::network
