/*
 * Sends one HTTP/1.1 POST over a TLS socket of its own and reads the answer with an
 * HttpAnswerParser. post() builds the request head once, adding cookies from the pool's jar.
 * startAttempt() then takes a kept-open socket from the HttpConnectionPool or opens a new
 * encrypted one. writeHead() writes the head, and fillSocket() streams the body parts in slices
 * each time encrypted bytes leave. A complete answer returns the socket to the pool when it can be
 * reused. A reused socket that fails before any answer byte arrives is retried once on a new
 * connection. Each request ends in one finished signal, preceded by errorOccurred on failure.
 */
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

#include "network/HttpConnectionPool.h"
#include "utils/Singleton.h"

namespace tarnvale::core::network {

using utils::Singleton;

namespace {

// Debug messages of this category are off unless enabled; info and above are shown.
Q_LOGGING_CATEGORY(lcNetwork, "tarnvale.network", QtInfoMsg)

// Closes a socket no request uses any more. From inside one of the socket's own signals it
// must not be deleted at once.
void discardSocket(QSslSocket* socket) {
    // Cuts every signal connection first, so the abort below cannot call back into handlers such
    // as handleDisconnected.
    socket->disconnect();
    socket->abort();
    // With no parent, the owner's destruction cannot delete the socket at once; deleteLater frees
    // it on a later pass of the event loop.
    socket->setParent(nullptr);
    socket->deleteLater();
}

// Reports socket failures in QNetworkReply terms; any error not listed becomes
// UnknownNetworkError.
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

}  // namespace

// pool may be null: then no socket is reused, no cookies are read or stored, and the proxy is
// QNetworkProxy::DefaultProxy.
HttpUploadConnection::HttpUploadConnection(HttpConnectionPool* pool, QObject* parent)
    : QObject(parent), pool_(pool) {}

HttpUploadConnection::~HttpUploadConnection() {
    // Set before discarding the socket, so no handler, fail or finish runs afterwards; the
    // destructor emits nothing.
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
    // IPv6 literals go in brackets, IPv4 literals as they are, and host names in their ASCII (ACE)
    // form.
    if (address.setAddress(host_name) && address.protocol() == QAbstractSocket::IPv6Protocol) {
        host = '[' + host_name.toLatin1() + ']';
    } else if (!address.isNull()) {
        host = host_name.toLatin1();
    } else {
        host = QUrl::toAce(host_name);
    }
    // A port appears only when the URL names one; port() gives -1 otherwise.
    if (url.port() != -1) {
        host += ':' + QByteArray::number(url.port());
    }
    head += "Host: " + host + "\r\n";

    bool has_length = false;
    for (const auto& header : headers) {
        // A Content-Length from the caller is kept; otherwise one is computed from body_size.
        // Caller headers go out in their given order.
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

// Every status below 400, including redirects, counts as success. Examples: 404 gives
// ContentNotFoundError, 422 gives UnknownContentError and 502 gives UnknownServerError.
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

void HttpUploadConnection::closeIdleConnections() {
    // Acts only on the pool of the shared QNetworkAccessManager singleton.
    HttpConnectionPool::of(Singleton<QNetworkAccessManager>::getInstance())->closeIdle();
}

void HttpUploadConnection::post(const QUrl& url, const Headers& headers, const QByteArray& body) {
    post(url, headers, QList<QByteArray>{body});
}

void HttpUploadConnection::post(const QUrl& url, const Headers& headers,
                                const QList<QByteArray>& body_parts) {
    // A second call is only logged: it emits nothing and leaves the first request running.
    if (started_) {
        qCWarning(lcNetwork) << "an upload connection object carries one request only";
        return;
    }
    started_ = true;
    url_ = url;
    host_ = url.host();
    // A URL without a port uses 443, since every connection here is TLS.
    port_ = quint16(url.port(443));
    proxy_ = pool_ ? pool_->proxyFor(url) : QNetworkProxy(QNetworkProxy::DefaultProxy);
    // The key joins host, port and proxy, so a kept-open socket is only reused for the same route.
    pool_key_ = HttpConnectionPool::keyFor(host_, port_, proxy_);
    body_parts_ = body_parts;
    // body_size_ is the sum of the part sizes. Example: parts of 100 and 1000 bytes give 1100.
    body_size_ = 0;
    for (const QByteArray& part : body_parts) {
        body_size_ += part.size();
    }

    Headers all_headers = headers;
    // Sign-in state is shared with the network access manager both ways.
    if (QNetworkCookieJar* jar = pool_ ? pool_->cookieJar() : nullptr) {
        // Joins the jar's cookies for the URL into one header, such as "a=1; b=2". No Cookie
        // header is added when there are none.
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
    // Built once: a retry resends exactly these bytes.
    head_ = requestHead(url, all_headers, body_size_);
    startAttempt(false);
}

// Resets everything that belongs to one attempt. reported_sent_ is not reset, so after a retry
// progress is not reported again until it passes what was already shown.
void HttpUploadConnection::startAttempt(bool fresh) {
    head_written_ = false;
    body_written_ = 0;
    parser_.reset();
    answer_body_.clear();
    body_reported_ = 0;
    progress_clock_.start();
    request_clock_.start();
    body_out_ms_ = -1;

    // Passing fresh=true skips the pool, so a retry never picks up another kept-open socket.
    QSslSocket* socket = fresh || !pool_ ? nullptr : pool_->take(pool_key_);
    reused_ = socket != nullptr;
    if (!socket) {
        socket = new QSslSocket();
        // An HTTP proxy is asked to CONNECT to the host; TLS then runs end to end through it.
        socket->setProxy(proxy_);
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        // Only http/1.1 is offered, matching the HTTP/1.1 head this class writes.
        configuration.setAllowedNextProtocols({QSslConfiguration::NextProtocolHttp1_1});
        socket->setSslConfiguration(configuration);
        // Turns off send coalescing (Nagle), so small writes such as the head are not held back.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    }
    attachSocket(socket);
    // A pooled socket is already encrypted, so the head goes out now. A new socket writes it from
    // its encrypted signal.
    if (reused_) {
        qCDebug(lcNetwork) << "reusing a kept-open connection to" << host_ << port_;
        writeHead();
    } else {
        qCDebug(lcNetwork) << "opening a connection to" << host_ << port_ << "through" << proxy_;
        socket->connectToHostEncrypted(host_, port_);
    }
}

void HttpUploadConnection::attachSocket(QSslSocket* socket) {
    socket_ = socket;
    // The pool generation is recorded here and handed back to put() when the socket is returned.
    socket_generation_ = pool_ ? pool_->generation() : 0;
    socket->setParent(this);
    connect(socket, &QSslSocket::encrypted, this, &HttpUploadConnection::writeHead);
    // Each time encrypted bytes leave, more of the body is queued; this keeps the upload moving.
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
    return parser_.header(name);
}

QByteArray HttpUploadConnection::readAll() {
    QByteArray result;
    // Swapping hands over the body so far and leaves the buffer empty, so a later call returns
    // only newer bytes.
    result.swap(answer_body_);
    return result;
}

qint64 HttpUploadConnection::queuedBytes() const {
    // Counts plaintext not yet encrypted plus encrypted bytes not yet sent.
    return socket_ ? socket_->bytesToWrite() + socket_->encryptedBytesToWrite() : 0;
}

void HttpUploadConnection::writeHead() {
    // The head can be asked for twice, directly for a pooled socket and by a later encrypted
    // signal; head_written_ keeps it to one write.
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
        // Example: parts of 100 and 1000 bytes with 250 written gives index 1 and offset 150, so
        // the slice is min(SLICE_SIZE, 850) bytes.
        int index = 0;
        while (index < body_parts_.size() && offset >= body_parts_.at(index).size()) {
            offset -= body_parts_.at(index).size();
            ++index;
        }
        if (index < body_parts_.size()) {
            const QByteArray& part = body_parts_.at(index);
            const qint64 length = std::min<qint64>(SLICE_SIZE, part.size() - offset);
            const qint64 written = socket_->write(part.constData() + offset, length);
            // On a failed or empty write the loop stops; the next encryptedBytesWritten signal
            // calls fillSocket again.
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
    // Bytes still waiting in the socket are not counted as sent. Example: 5 MiB written with 1 MiB
    // queued reports 4 MiB.
    const qint64 sent = std::clamp<qint64>(body_written_ - queuedBytes(), 0, total);
    // body_out_ms_ is set once, the first time the whole body has left the socket.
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
    // Each chunk read is fed to the parser, and the body it has decoded so far is collected.
    const HttpAnswerParser::State state = parser_.feed(data);
    if (state == HttpAnswerParser::State::Failed) {
        qCWarning(lcNetwork).noquote()
            << "refused the answer from" << host_ << port_ << "-" << parser_.errorString();
        // An answer the parser rejects ends the request as ProtocolFailure.
        fail(QNetworkReply::ProtocolFailure);
        return;
    }
    answer_body_.append(parser_.takeBody());
    // downloadProgress is emitted only while the body is still arriving and has grown.
    if (parser_.bodySize() > body_reported_ && state == HttpAnswerParser::State::Reading) {
        body_reported_ = parser_.bodySize();
        emit downloadProgress(body_reported_, parser_.contentLength());
    }
    if (state == HttpAnswerParser::State::Complete) {
        takeCookies();
        completeAnswer();
    }
}

void HttpUploadConnection::takeCookies() {
    QByteArray set_cookies;
    // QNetworkCookie::parseCookies reads newline-separated cookies, so several Set-Cookie headers
    // are joined with '\n'.
    for (const QByteArray& value : parser_.headerValues("Set-Cookie")) {
        if (!set_cookies.isEmpty()) {
            set_cookies += '\n';
        }
        set_cookies += value;
    }
    if (set_cookies.isEmpty()) {
        return;
    }
    if (QNetworkCookieJar* jar = pool_ ? pool_->cookieJar() : nullptr) {
        jar->setCookiesFromUrl(QNetworkCookie::parseCookies(set_cookies), url_);
    }
}

void HttpUploadConnection::completeAnswer() {
    if (finished_) {
        return;
    }
    // The body counts as sent only when every byte was written and none is still queued in the
    // socket.
    const bool body_sent = body_written_ == body_size_ && queuedBytes() == 0;
    if (body_sent) {
        reportProgress(true);
    }
    qCDebug(lcNetwork) << "answer" << parser_.statusCode() << "after" << request_clock_.elapsed()
                       << "ms; body out after" << body_out_ms_ << "ms";
    // The socket is reused only when it is kept alive, the whole body went out, no bytes followed
    // the answer, it is still connected and a pool exists.
    const bool reusable = parser_.keepsAlive() && body_sent && parser_.trailingBytes().isEmpty() &&
                          socket_ && socket_->state() == QAbstractSocket::ConnectedState && pool_;
    if (socket_) {
        QSslSocket* socket = socket_;
        socket_ = nullptr;
        // Cut from this object before pooling, so later signals on a reused socket never reach
        // this finished request.
        socket->disconnect(this);
        if (reusable) {
            pool_->put(pool_key_, socket, socket_generation_);
        } else {
            discardSocket(socket);
        }
    }
    // Checked after the socket is released, so fail() finds no socket to discard.
    const QNetworkReply::NetworkError status_error = errorForStatus(parser_.statusCode());
    if (status_error != QNetworkReply::NoError) {
        fail(status_error);
        return;
    }
    finish();
}

bool HttpUploadConnection::mayRetry() const {
    // Only a reused socket is retried, only once, and only if no byte of the answer has been
    // parsed.
    return reused_ && !retried_ && !parser_.hasStarted();
}

void HttpUploadConnection::handleSocketError() {
    if (!socket_ || finished_) {
        return;
    }
    const QAbstractSocket::SocketError socket_error = socket_->error();
    // A close by the server is handled like a disconnect, so an answer the close completes still
    // succeeds.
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
        // handleReadyRead may finish or fail the request, and then socket_ is null.
        handleReadyRead();
        if (!socket_ || finished_) {
            return;
        }
    }
    // parser_.closed() says whether the end of the stream completes the answer, as for a body
    // delimited by the close.
    if (parser_.hasStarted() && parser_.closed() == HttpAnswerParser::State::Complete) {
        answer_body_.append(parser_.takeBody());
        takeCookies();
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
    // Does nothing before post() or after the request has ended.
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
    // A receiver of errorOccurred may delete this object; QPointer keeps finished from being
    // emitted on a deleted object.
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
