#include "network/HttpUploadConnection.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>
#include <algorithm>
#include <vector>

#include "utils/Singleton.h"

namespace tarnvale::core::network {

using utils::Singleton;

namespace {

Q_LOGGING_CATEGORY(lcNetwork, "tarnvale.network", QtInfoMsg)

// Longest status line or header line accepted in an answer.
const int MAX_LINE_LENGTH = 64 * 1024;
// Kept-open connections per host and port.
const int MAX_IDLE_PER_HOST = 4;

struct IdleConnection {
    QString key;
    QSslSocket* socket = nullptr;
    QTimer* timer = nullptr;  // child of the socket; also the context of the pool's handlers
};

// Used from the GUI thread only.
struct Pool {
    std::vector<IdleConnection> idle;
    // Raised whenever kept-open connections are dropped; connections opened before do not
    // go back into the pool.
    quint64 generation = 1;
    bool cleanup_registered = false;
};

Pool& pool() {
    static Pool* connection_pool = new Pool();
    return *connection_pool;
}

QString poolKey(const QString& host, quint16 port) {
    return host.toLower() + QLatin1Char(':') + QString::number(port);
}

// Closes a socket no request uses any more. From inside one of the socket's own signals it
// must not be deleted at once.
void discardSocket(QSslSocket* socket, bool later = true) {
    socket->disconnect();
    socket->abort();
    socket->setParent(nullptr);
    if (later) {
        socket->deleteLater();
    } else {
        delete socket;
    }
}

void dropIdle(QSslSocket* socket, bool later) {
    auto& idle = pool().idle;
    auto it = std::find_if(idle.begin(), idle.end(),
                           [socket](const IdleConnection& c) { return c.socket == socket; });
    if (it == idle.end()) {
        return;
    }
    idle.erase(it);
    discardSocket(socket, later);
}

void dropAllIdleNow() {
    auto idle = std::move(pool().idle);
    pool().idle.clear();
    for (auto& connection : idle) {
        discardSocket(connection.socket, false);
    }
}

// A kept-open connection to that host and port that still looks usable, or nullptr.
QSslSocket* takeIdle(const QString& key) {
    auto& idle = pool().idle;
    for (int i = int(idle.size()) - 1; i >= 0; --i) {
        if (idle[i].key != key) {
            continue;
        }
        IdleConnection connection = idle[i];
        idle.erase(idle.begin() + i);
        // Ends the pool's handlers too.
        delete connection.timer;
        QSslSocket* socket = connection.socket;
        if (socket->state() == QAbstractSocket::ConnectedState && socket->isEncrypted() &&
            socket->bytesAvailable() == 0) {
            return socket;
        }
        discardSocket(socket);
    }
    return nullptr;
}

void putIdle(const QString& key, QSslSocket* socket) {
    if (!pool().cleanup_registered) {
        pool().cleanup_registered = true;
        // Kept-open sockets go before the application object.
        qAddPostRoutine(dropAllIdleNow);
    }
    socket->setParent(nullptr);
    auto* timer = new QTimer(socket);
    timer->setSingleShot(true);
    timer->setInterval(HttpUploadConnection::IDLE_TIMEOUT_MS);
    // Any sign of life on an idle connection (the server closing it, stray bytes) ends it.
    const auto drop = [socket]() { dropIdle(socket, true); };
    QObject::connect(timer, &QTimer::timeout, timer, drop);
    QObject::connect(socket, &QSslSocket::readyRead, timer, drop);
    QObject::connect(socket, &QSslSocket::disconnected, timer, drop);
    QObject::connect(socket, &QSslSocket::errorOccurred, timer, drop);
    timer->start();
    pool().idle.push_back({key, socket, timer});

    int same_host = 0;
    for (const auto& connection : pool().idle) {
        same_host += connection.key == key ? 1 : 0;
    }
    if (same_host > MAX_IDLE_PER_HOST) {
        // The oldest one goes.
        for (const auto& connection : pool().idle) {
            if (connection.key == key) {
                dropIdle(connection.socket, true);
                break;
            }
        }
    }
}

QNetworkReply::NetworkError errorForSocketError(QAbstractSocket::SocketError error) {
    switch (error) {
        case QAbstractSocket::ConnectionRefusedError:
            return QNetworkReply::ConnectionRefusedError;
        case QAbstractSocket::RemoteHostClosedError:
            return QNetworkReply::RemoteHostClosedError;
        case QAbstractSocket::HostNotFoundError:
            return QNetworkReply::HostNotFoundError;
        case QAbstractSocket::SocketTimeoutError:
            return QNetworkReply::TimeoutError;
        case QAbstractSocket::SslHandshakeFailedError:
            return QNetworkReply::SslHandshakeFailedError;
        case QAbstractSocket::ProxyConnectionRefusedError:
            return QNetworkReply::ProxyConnectionRefusedError;
        case QAbstractSocket::ProxyConnectionClosedError:
            return QNetworkReply::ProxyConnectionClosedError;
        case QAbstractSocket::ProxyNotFoundError:
            return QNetworkReply::ProxyNotFoundError;
        case QAbstractSocket::ProxyAuthenticationRequiredError:
            return QNetworkReply::ProxyAuthenticationRequiredError;
        case QAbstractSocket::ProxyConnectionTimeoutError:
            return QNetworkReply::ProxyTimeoutError;
        default:
            return QNetworkReply::UnknownNetworkError;
    }
}

// Takes one line ending in LF (CR before it dropped) off the front of `buffer`.
bool takeLine(QByteArray& buffer, QByteArray* line) {
    const qsizetype end = buffer.indexOf('\n');
    if (end < 0) {
        return false;
    }
    *line = buffer.left(end);
    if (line->endsWith('\r')) {
        line->chop(1);
    }
    buffer.remove(0, end + 1);
    return true;
}

}  // namespace

HttpUploadConnection::HttpUploadConnection(QObject* parent) : QObject(parent) {}

HttpUploadConnection::~HttpUploadConnection() {
    finished_ = true;
    detachSocket();
}

QByteArray HttpUploadConnection::requestHead(const QUrl& url, const Headers& headers,
                                             qint64 body_size) {
    // The request target as the network access manager writes it.
    QUrl target = url;
    QUrl::FormattingOptions format(QUrl::RemoveFragment | QUrl::RemoveUserInfo |
                                   QUrl::FullyEncoded | QUrl::RemoveScheme | QUrl::RemoveAuthority);
    if (target.path().isEmpty()) {
        target.setPath(QStringLiteral("/"));
    } else {
        format |= QUrl::NormalizePathSegments;
    }
    QByteArray head = "POST " + target.toEncoded(format) + " HTTP/1.1\r\n";

    const QString host_name = url.host();
    QByteArray host;
    QHostAddress address;
    if (address.setAddress(host_name) && address.protocol() == QAbstractSocket::IPv6Protocol) {
        host = '[' + host_name.toLatin1() + ']';
    } else if (!address.isNull()) {
        host = host_name.toLatin1();
    } else {
        host = QUrl::toAce(host_name);
    }
    if (url.port() != -1) {
        host += ':' + QByteArray::number(url.port());
    }
    head += "Host: " + host + "\r\n";

    bool has_length = false;
    for (const auto& header : headers) {
        has_length = has_length || header.first.compare("Content-Length", Qt::CaseInsensitive) == 0;
        head += header.first + ": " + header.second + "\r\n";
    }
    if (!has_length) {
        head += "Content-Length: " + QByteArray::number(body_size) + "\r\n";
    }
    head += "Connection: Keep-Alive\r\n";
    head += "\r\n";
    return head;
}

QNetworkReply::NetworkError HttpUploadConnection::errorForStatus(int status) {
    if (status < 400) {
        return QNetworkReply::NoError;
    }
    switch (status) {
        case 400:
            return QNetworkReply::ProtocolInvalidOperationError;
        case 401:
            return QNetworkReply::AuthenticationRequiredError;
        case 403:
            return QNetworkReply::ContentAccessDenied;
        case 404:
            return QNetworkReply::ContentNotFoundError;
        case 405:
            return QNetworkReply::ContentOperationNotPermittedError;
        case 407:
            return QNetworkReply::ProxyAuthenticationRequiredError;
        case 409:
            return QNetworkReply::ContentConflictError;
        case 410:
            return QNetworkReply::ContentGoneError;
        case 418:
            return QNetworkReply::ProtocolInvalidOperationError;
        case 500:
            return QNetworkReply::InternalServerError;
        case 501:
            return QNetworkReply::OperationNotImplementedError;
        case 503:
            return QNetworkReply::ServiceUnavailableError;
        default:
            return status < 500 ? QNetworkReply::UnknownContentError
                                : QNetworkReply::UnknownServerError;
    }
}

int HttpUploadConnection::idleConnectionCount() {
    return int(pool().idle.size());
}

void HttpUploadConnection::closeIdleConnections() {
    ++pool().generation;
    auto idle = std::move(pool().idle);
    pool().idle.clear();
    for (auto& connection : idle) {
        discardSocket(connection.socket);
    }
}

void HttpUploadConnection::post(const QUrl& url, const Headers& headers, const QByteArray& body) {
    post(url, headers, QList<QByteArray>{body});
}

void HttpUploadConnection::post(const QUrl& url, const Headers& headers,
                                const QList<QByteArray>& body_parts) {
    if (started_) {
        qCWarning(lcNetwork) << "an upload connection object carries one request only";
        return;
    }
    started_ = true;
    url_ = url;
    host_ = url.host();
    port_ = quint16(url.port(443));
    body_parts_ = body_parts;
    body_size_ = 0;
    for (const QByteArray& part : body_parts) {
        body_size_ += part.size();
    }

    Headers all_headers = headers;
    // Sign-in state is shared with the network access manager both ways.
    if (QNetworkCookieJar* jar = Singleton<QNetworkAccessManager>::getInstance()->cookieJar()) {
        const QList<QNetworkCookie> cookies = jar->cookiesForUrl(url);
        QByteArray cookie_header;
        for (const QNetworkCookie& cookie : cookies) {
            if (!cookie_header.isEmpty()) {
                cookie_header += "; ";
            }
            cookie_header += cookie.toRawForm(QNetworkCookie::NameAndValueOnly);
        }
        if (!cookie_header.isEmpty()) {
            all_headers.append({QByteArrayLiteral("Cookie"), cookie_header});
        }
    }
    head_ = requestHead(url, all_headers, body_size_);
    startAttempt(false);
}

void HttpUploadConnection::startAttempt(bool fresh) {
    head_written_ = false;
    body_written_ = 0;
    answer_state_ = AnswerState::StatusLine;
    in_buffer_.clear();
    answer_bytes_ = 0;
    status_ = 0;
    version_.clear();
    reason_.clear();
    answer_headers_.clear();
    answer_body_.clear();
    content_length_ = -1;
    chunk_remaining_ = 0;
    until_close_ = false;
    keep_alive_ = true;
    progress_clock_.start();
    request_clock_.start();
    body_out_ms_ = -1;

    QSslSocket* socket = fresh ? nullptr : takeIdle(poolKey(host_, port_));
    reused_ = socket != nullptr;
    if (!socket) {
        socket = new QSslSocket();
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setAllowedNextProtocols({QSslConfiguration::NextProtocolHttp1_1});
        socket->setSslConfiguration(configuration);
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    }
    attachSocket(socket);
    if (reused_) {
        qCDebug(lcNetwork) << "reusing a kept-open connection to" << host_ << port_;
        writeHead();
    } else {
        qCDebug(lcNetwork) << "opening a connection to" << host_ << port_;
        socket->connectToHostEncrypted(host_, port_);
    }
}

void HttpUploadConnection::attachSocket(QSslSocket* socket) {
    socket_ = socket;
    socket_generation_ = pool().generation;
    socket->setParent(this);
    connect(socket, &QSslSocket::encrypted, this, &HttpUploadConnection::writeHead);
    connect(socket, &QSslSocket::encryptedBytesWritten, this, &HttpUploadConnection::fillSocket);
    connect(socket, &QSslSocket::readyRead, this, &HttpUploadConnection::handleReadyRead);
    connect(socket, &QSslSocket::errorOccurred, this, &HttpUploadConnection::handleSocketError);
    connect(socket, &QSslSocket::disconnected, this, &HttpUploadConnection::handleDisconnected);
    connect(socket, &QSslSocket::sslErrors, this,
            [this](const QList<QSslError>& errors) { emit sslErrors(errors); });
}

void HttpUploadConnection::detachSocket() {
    if (!socket_) {
        return;
    }
    QSslSocket* socket = socket_;
    socket_ = nullptr;
    discardSocket(socket);
}

QSslCertificate HttpUploadConnection::peerCertificate() const {
    return socket_ ? socket_->peerCertificate() : QSslCertificate();
}

void HttpUploadConnection::ignoreSslErrors(const QList<QSslError>& errors) {
    if (socket_) {
        socket_->ignoreSslErrors(errors);
    }
}

QByteArray HttpUploadConnection::answerHeader(const QByteArray& name) const {
    for (const auto& header : answer_headers_) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
            return header.second;
        }
    }
    return {};
}

QByteArray HttpUploadConnection::readAll() {
    QByteArray result;
    result.swap(answer_body_);
    return result;
}

qint64 HttpUploadConnection::queuedBytes() const {
    return socket_ ? socket_->bytesToWrite() + socket_->encryptedBytesToWrite() : 0;
}

void HttpUploadConnection::writeHead() {
    if (!socket_ || finished_ || head_written_) {
        return;
    }
    head_written_ = true;
    socket_->write(head_);
    fillSocket();
}

void HttpUploadConnection::fillSocket() {
    if (!socket_ || finished_ || !head_written_) {
        return;
    }
    // Slices of at most SLICE_SIZE, each encrypted in one go on the next pass of the event
    // loop; at most MAX_QUEUED bytes wait in the socket.
    while (body_written_ < body_size_ && queuedBytes() <= MAX_QUEUED - SLICE_SIZE) {
        // The part the next byte is in; a slice ends at the end of its part.
        qint64 offset = body_written_;
        int index = 0;
        while (index < body_parts_.size() && offset >= body_parts_.at(index).size()) {
            offset -= body_parts_.at(index).size();
            ++index;
        }
        if (index < body_parts_.size()) {
            const QByteArray& part = body_parts_.at(index);
            const qint64 length = std::min<qint64>(SLICE_SIZE, part.size() - offset);
            const qint64 written = socket_->write(part.constData() + offset, length);
            if (written <= 0) {
                break;
            }
            body_written_ += written;
        } else {
            break;
        }
    }
    reportProgress(false);
}

void HttpUploadConnection::reportProgress(bool force) {
    const qint64 total = body_size_;
    const qint64 sent = std::clamp<qint64>(body_written_ - queuedBytes(), 0, total);
    if (sent == total && body_out_ms_ < 0) {
        body_out_ms_ = request_clock_.elapsed();
    }
    if (sent <= reported_sent_) {
        return;
    }
    // The first report goes out at once, later ones at most every PROGRESS_INTERVAL_MS.
    if (sent < total && !force && reported_sent_ > 0 &&
        progress_clock_.elapsed() < PROGRESS_INTERVAL_MS) {
        return;
    }
    progress_clock_.start();
    reported_sent_ = sent;
    emit uploadProgress(sent, total);
}

void HttpUploadConnection::handleReadyRead() {
    if (!socket_ || finished_) {
        return;
    }
    const QByteArray data = socket_->readAll();
    if (data.isEmpty()) {
        return;
    }
    answer_bytes_ += data.size();
    in_buffer_.append(data);
    const qint64 body_before = answer_body_.size();
    if (!parseAnswer()) {
        qCWarning(lcNetwork) << "malformed answer from" << host_ << port_;
        fail(QNetworkReply::ProtocolFailure);
        return;
    }
    if (!finished_ && answer_body_.size() > body_before) {
        emit downloadProgress(answer_body_.size(), content_length_);
    }
}

bool HttpUploadConnection::parseAnswer() {
    QByteArray line;
    while (!finished_) {
        switch (answer_state_) {
            case AnswerState::StatusLine: {
                if (!takeLine(in_buffer_, &line)) {
                    return in_buffer_.size() <= MAX_LINE_LENGTH;
                }
                if (!line.startsWith("HTTP/")) {
                    return false;
                }
                const qsizetype first_space = line.indexOf(' ');
                if (first_space < 0) {
                    return false;
                }
                version_ = line.left(first_space);
                const QByteArray rest = line.mid(first_space + 1);
                const qsizetype second_space = rest.indexOf(' ');
                bool ok = false;
                status_ = (second_space < 0 ? rest : rest.left(second_space)).toInt(&ok);
                if (!ok || status_ < 100 || status_ > 999) {
                    return false;
                }
                reason_ = second_space < 0 ? QByteArray() : rest.mid(second_space + 1);
                answer_headers_.clear();
                answer_state_ = AnswerState::Headers;
                break;
            }
            case AnswerState::Headers:
                if (!takeLine(in_buffer_, &line)) {
                    return in_buffer_.size() <= MAX_LINE_LENGTH;
                }
                if (line.isEmpty()) {
                    headersComplete();
                } else if (!parseHeaderLine(line)) {
                    return false;
                }
                break;
            case AnswerState::Body: {
                if (in_buffer_.isEmpty()) {
                    return true;
                }
                if (until_close_) {
                    answer_body_.append(in_buffer_);
                    in_buffer_.clear();
                    return true;
                }
                const qint64 missing = content_length_ - answer_body_.size();
                const qint64 take = std::min<qint64>(missing, in_buffer_.size());
                answer_body_.append(in_buffer_.constData(), take);
                in_buffer_.remove(0, take);
                if (answer_body_.size() >= content_length_) {
                    completeAnswer();
                }
                break;
            }
            case AnswerState::ChunkSize: {
                if (!takeLine(in_buffer_, &line)) {
                    return in_buffer_.size() <= MAX_LINE_LENGTH;
                }
                const qsizetype semicolon = line.indexOf(';');
                const QByteArray digits = (semicolon < 0 ? line : line.left(semicolon)).trimmed();
                bool ok = false;
                chunk_remaining_ = digits.toLongLong(&ok, 16);
                if (!ok || digits.isEmpty() || chunk_remaining_ < 0) {
                    return false;
                }
                answer_state_ =
                    chunk_remaining_ == 0 ? AnswerState::Trailers : AnswerState::ChunkData;
                break;
            }
            case AnswerState::ChunkData: {
                if (in_buffer_.isEmpty()) {
                    return true;
                }
                const qint64 take = std::min<qint64>(chunk_remaining_, in_buffer_.size());
                answer_body_.append(in_buffer_.constData(), take);
                in_buffer_.remove(0, take);
                chunk_remaining_ -= take;
                if (chunk_remaining_ == 0) {
                    answer_state_ = AnswerState::ChunkEnd;
                }
                break;
            }
            case AnswerState::ChunkEnd:
                if (!takeLine(in_buffer_, &line)) {
                    return in_buffer_.size() <= 2;
                }
                if (!line.isEmpty()) {
                    return false;
                }
                answer_state_ = AnswerState::ChunkSize;
                break;
            case AnswerState::Trailers:
                if (!takeLine(in_buffer_, &line)) {
                    return in_buffer_.size() <= MAX_LINE_LENGTH;
                }
                if (line.isEmpty()) {
                    completeAnswer();
                }
                break;
        }
    }
    return true;
}

bool HttpUploadConnection::parseHeaderLine(const QByteArray& line) {
    if ((line.startsWith(' ') || line.startsWith('\t')) && !answer_headers_.isEmpty()) {
        // A folded line continues the header before it.
        answer_headers_.last().second += ' ' + line.trimmed();
        return true;
    }
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0) {
        return false;
    }
    answer_headers_.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    return true;
}

void HttpUploadConnection::headersComplete() {
    if (status_ < 200 && status_ != 101) {
        // An interim answer; the real one follows.
        answer_state_ = AnswerState::StatusLine;
        answer_headers_.clear();
        return;
    }

    QByteArray set_cookies;
    QByteArray connection;
    QByteArray transfer_encoding;
    for (const auto& header : answer_headers_) {
        if (header.first.compare("Set-Cookie", Qt::CaseInsensitive) == 0) {
            if (!set_cookies.isEmpty()) {
                set_cookies += '\n';
            }
            set_cookies += header.second;
        } else if (header.first.compare("Connection", Qt::CaseInsensitive) == 0) {
            connection += header.second.toLower() + ',';
        } else if (header.first.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
            transfer_encoding += header.second.toLower() + ',';
        }
    }
    if (!set_cookies.isEmpty()) {
        if (QNetworkCookieJar* jar = Singleton<QNetworkAccessManager>::getInstance()->cookieJar()) {
            jar->setCookiesFromUrl(QNetworkCookie::parseCookies(set_cookies), url_);
        }
    }

    if (version_ == "HTTP/1.0") {
        keep_alive_ = connection.contains("keep-alive");
    }
    if (connection.contains("close")) {
        keep_alive_ = false;
    }

    if (status_ == 204 || status_ == 304 || status_ == 101) {
        keep_alive_ = keep_alive_ && status_ != 101;
        completeAnswer();
    } else if (transfer_encoding.contains("chunked")) {
        answer_state_ = AnswerState::ChunkSize;
    } else if (!answerHeader("Content-Length").isEmpty()) {
        bool ok = false;
        content_length_ = answerHeader("Content-Length").trimmed().toLongLong(&ok);
        if (!ok || content_length_ < 0) {
            // Unknown length: the body runs until the server closes.
            content_length_ = -1;
            until_close_ = true;
            keep_alive_ = false;
        }
        answer_state_ = AnswerState::Body;
        if (content_length_ == 0) {
            completeAnswer();
        }
    } else {
        until_close_ = true;
        keep_alive_ = false;
        answer_state_ = AnswerState::Body;
    }
}

void HttpUploadConnection::completeAnswer() {
    if (finished_) {
        return;
    }
    const bool body_sent = body_written_ == body_size_ && queuedBytes() == 0;
    if (body_sent) {
        reportProgress(true);
    }
    qCDebug(lcNetwork) << "answer" << status_ << "after" << request_clock_.elapsed()
                       << "ms; body out after" << body_out_ms_ << "ms";
    const bool reusable = keep_alive_ && body_sent && in_buffer_.isEmpty() && socket_ &&
                          socket_->state() == QAbstractSocket::ConnectedState &&
                          socket_generation_ == pool().generation;
    if (socket_) {
        QSslSocket* socket = socket_;
        socket_ = nullptr;
        socket->disconnect(this);
        if (reusable) {
            putIdle(poolKey(host_, port_), socket);
        } else {
            discardSocket(socket);
        }
    }
    const QNetworkReply::NetworkError status_error = errorForStatus(status_);
    if (status_error != QNetworkReply::NoError) {
        fail(status_error);
        return;
    }
    finish();
}

bool HttpUploadConnection::mayRetry() const {
    return reused_ && !retried_ && answer_bytes_ == 0;
}

void HttpUploadConnection::handleSocketError() {
    if (!socket_ || finished_) {
        return;
    }
    const QAbstractSocket::SocketError socket_error = socket_->error();
    if (socket_error == QAbstractSocket::RemoteHostClosedError) {
        handleDisconnected();
        return;
    }
    if (mayRetry()) {
        qCDebug(lcNetwork) << "kept-open connection failed:" << socket_->errorString()
                           << "- sending again on a new one";
        retried_ = true;
        detachSocket();
        startAttempt(true);
        return;
    }
    qCDebug(lcNetwork) << "connection to" << host_ << port_ << "failed:" << socket_->errorString();
    fail(errorForSocketError(socket_error));
}

void HttpUploadConnection::handleDisconnected() {
    if (!socket_ || finished_) {
        return;
    }
    // What arrived before the end still counts.
    if (socket_->bytesAvailable() > 0) {
        handleReadyRead();
        if (!socket_ || finished_) {
            return;
        }
    }
    if (answer_state_ == AnswerState::Body && until_close_) {
        keep_alive_ = false;
        completeAnswer();
        return;
    }
    if (mayRetry()) {
        qCDebug(lcNetwork) << "kept-open connection closed by the server; sending again on a "
                              "new one";
        retried_ = true;
        detachSocket();
        startAttempt(true);
        return;
    }
    fail(QNetworkReply::RemoteHostClosedError);
}

void HttpUploadConnection::abort() {
    if (!started_ || finished_) {
        return;
    }
    fail(QNetworkReply::OperationCanceledError);
}

void HttpUploadConnection::fail(QNetworkReply::NetworkError code) {
    if (finished_) {
        return;
    }
    error_ = code;
    detachSocket();
    finished_ = true;
    releaseRequest();
    QPointer<HttpUploadConnection> self(this);
    emit errorOccurred(code);
    if (self) {
        emit finished();
    }
}

void HttpUploadConnection::finish() {
    if (finished_) {
        return;
    }
    finished_ = true;
    releaseRequest();
    emit finished();
}

void HttpUploadConnection::releaseRequest() {
    // The body may be large; it is not needed once the request is over.
    body_parts_.clear();
    head_ = QByteArray();
}

}  // namespace tarnvale::core::network
