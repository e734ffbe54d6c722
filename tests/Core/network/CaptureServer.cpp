/*
 * Runs a local HTTPS server for tests that records every HTTP/1.1 request and answers it from a
 * replaceable handler. `start` makes a self-signed EC certificate with the openssl command in a
 * temporary directory and listens on a localhost port the OS picks. Each accepted TLS socket gets
 * a Connection record with its own byte buffer. `handleReadyRead` appends incoming data, and
 * `processBuffer` cuts complete requests out of it using the blank line and Content-Length. Each
 * complete request is stored in `requests_` and passed to the handler, and `respond` then writes
 * an answer, stalls, closes or holds the request. A connection's `busy` flag stops further parsing
 * on it until `answerHeld` releases it. `stop` frees the held list, the sockets and the server, in
 * that order.
 */
#include "CaptureServer.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QTimer>

namespace tarnvale::test {

// Returns the target up to the first '?', or the whole target when there is none. For example,
// "/a/b.xml?x=1&" gives "/a/b.xml" and query "x=1&".
QByteArray CapturedRequest::path() const {
    const int question = target.indexOf('?');
    return question < 0 ? target : target.left(question);
}

QByteArray CapturedRequest::query() const {
    const int question = target.indexOf('?');
    return question < 0 ? QByteArray() : target.mid(question + 1);
}

// Scans the headers in the order they were sent and ignores case in names. Use this to tell an
// absent header from one whose value is empty, since header() returns an empty array for both.
bool CapturedRequest::hasHeader(const QByteArray& name) const {
    for (const auto& h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

QByteArray CapturedRequest::header(const QByteArray& name) const {
    for (const auto& h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) {
            return h.second;
        }
    }
    return {};
}

// Only status, reason and body are set here. The action stays Answer and the default text/xml
// content type is kept.
CannedResponse CannedResponse::xml(const QByteArray& body, int status, const QByteArray& reason) {
    CannedResponse response;
    response.status = status;
    response.reason = reason;
    response.body = body;
    return response;
}

CannedResponse CannedResponse::success(const QByteArray& data) {
    return xml("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<response><status>1</status><data>" +
               data + "</data></response>");
}

CannedResponse CannedResponse::stall() {
    CannedResponse response;
    response.action = Action::Stall;
    return response;
}

CannedResponse CannedResponse::close() {
    CannedResponse response;
    response.action = Action::Close;
    return response;
}

CannedResponse CannedResponse::hold() {
    CannedResponse response;
    response.action = Action::Hold;
    return response;
}

// `socket` is a QPointer, so it becomes null once the socket is deleted (for example by
// deleteLater after a disconnect). Every method checks it before use for that reason.
struct CaptureServer::Connection {
    QPointer<QSslSocket> socket;
    QByteArray buffer;
    int number = 0;
    bool busy = false;  // a request is stalled or held on it
};

// By default, every request gets a success answer with empty data.
CaptureServer::CaptureServer(QObject* parent)
    : QObject(parent), handler_([](const CapturedRequest&) { return CannedResponse::success(); }) {}

// Sockets and the server are torn down explicitly before the members go away.
CaptureServer::~CaptureServer() {
    stop();
}

bool CaptureServer::makeCertificate(const QString& dir, QSslCertificate* certificate, QSslKey* key,
                                    QString* error) {
    // Old files are removed first, so the reads below can only pick up what this openssl run
    // wrote.
    const QString cert_path = dir + QStringLiteral("/cert.pem");
    const QString key_path = dir + QStringLiteral("/key.pem");
    QFile::remove(cert_path);
    QFile::remove(key_path);
    QProcess openssl;
    // Makes a P-256 EC key without a passphrase (-nodes) and a SHA-256 self-signed certificate
    // valid for 2 days, with subjectAltName entries for localhost and 127.0.0.1.
    openssl.start(
        QStringLiteral("openssl"),
        {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
         QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
         QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-sha256"),
         QStringLiteral("-nodes"), QStringLiteral("-keyout"), key_path, QStringLiteral("-out"),
         cert_path, QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
         QStringLiteral("/CN=localhost"), QStringLiteral("-addext"),
         QStringLiteral("subjectAltName=DNS:localhost,IP:127.0.0.1")});
    // The call fails on a 30-second timeout, a crash or a non-zero exit code. The error then
    // carries openssl's stderr followed by QProcess's own error text.
    if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit ||
        openssl.exitCode() != 0) {
        if (error) {
            *error = QStringLiteral("openssl failed: ") +
                     QString::fromLocal8Bit(openssl.readAllStandardError()) + openssl.errorString();
        }
        return false;
    }
    QFile cert_file(cert_path);
    QFile key_file(key_path);
    if (!cert_file.open(QIODevice::ReadOnly) || !key_file.open(QIODevice::ReadOnly)) {
        if (error) {
            *error = QStringLiteral("cannot read the certificate files");
        }
        return false;
    }
    *certificate = QSslCertificate(cert_file.readAll(), QSsl::Pem);
    *key = QSslKey(key_file.readAll(), QSsl::Ec, QSsl::Pem);
    // Both files are read and parsed into memory, so the caller does not need the directory
    // afterwards.
    if (certificate->isNull() || key->isNull()) {
        if (error) {
            *error = QStringLiteral("cannot parse the certificate or key");
        }
        return false;
    }
    return true;
}

bool CaptureServer::start() {
    // Each call replaces the previous temporary directory. The certificate is loaded into memory
    // before the directory can go away.
    temp_dir_ = std::make_unique<QTemporaryDir>();
    if (!temp_dir_->isValid()) {
        error_ = QStringLiteral("no temporary directory");
        return false;
    }
    QSslCertificate certificate;
    QSslKey key;
    if (!makeCertificate(temp_dir_->path(), &certificate, &key, &error_)) {
        return false;
    }
    return start(certificate, key);
}

bool CaptureServer::start(const QSslCertificate& certificate, const QSslKey& key) {
    // Stopping first lets a restart drop the old server and all of its connections.
    stop();
    certificate_ = certificate;
    key_ = key;
    server_ = new QSslServer(this);
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(certificate_);
    configuration.setPrivateKey(key_);
    // Clients are not asked for certificates. ALPN offers only HTTP/1.1, which matches the simple
    // parser below.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    configuration.setAllowedNextProtocols({QSslConfiguration::NextProtocolHttp1_1});
    server_->setSslConfiguration(configuration);
    // QSslServer signals a pending connection only after the TLS handshake, so connection_count_
    // counts completed handshakes.
    connect(server_, &QTcpServer::pendingConnectionAvailable, this,
            &CaptureServer::handleNewConnections);
    // Port 0 lets the OS choose a free port, which port() then reports.
    if (!server_->listen(QHostAddress::LocalHost, 0)) {
        error_ = server_->errorString();
        return false;
    }
    return true;
}

void CaptureServer::stop() {
    // `held_` holds raw pointers into `connections_`, so it is cleared before those records are
    // freed.
    held_.clear();
    for (auto& connection : connections_) {
        if (connection->socket) {
            // Disconnecting from this first keeps the readyRead lambda, which captures a raw
            // Connection pointer, from firing during teardown. The socket is then deleted at once.
            connection->socket->disconnect(this);
            connection->socket->abort();
            delete connection->socket.data();
        }
    }
    connections_.clear();
    if (server_) {
        server_->close();
        delete server_;
        server_ = nullptr;
    }
}

quint16 CaptureServer::port() const {
    // Returns 0 while no server is listening, for example before start or after stop.
    return server_ ? server_->serverPort() : 0;
}

QString CaptureServer::domain() const {
    return QStringLiteral("127.0.0.1:%1").arg(port());
}

QString CaptureServer::fingerprint() const {
    return QString::fromLatin1(certificate_.digest(QCryptographicHash::Sha256).toHex());
}

void CaptureServer::setResponse(const CannedResponse& response) {
    // Copies the response into the lambda, so later changes to the caller's object have no effect.
    handler_ = [response](const CapturedRequest&) { return response; };
}

void CaptureServer::setHandler(Handler handler) {
    handler_ = std::move(handler);
}

// Spins short 10 ms nested event loops so socket signals get processed until the deadline passes.
// It counts every request since the last clearRequests, not only new ones, so waitForRequests(1)
// returns at once if two requests have already been stored.
bool CaptureServer::waitForRequests(int count, int timeout_ms) {
    QDeadlineTimer deadline(timeout_ms);
    while (requests_.size() < count && !deadline.hasExpired()) {
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return requests_.size() >= count;
}

QList<int> CaptureServer::heldRequests() const {
    QList<int> result;
    for (const auto& held : held_) {
        result.append(held.first);
    }
    return result;
}

bool CaptureServer::answerHeld(int request_index, const CannedResponse& response) {
    for (int i = 0; i < held_.size(); ++i) {
        if (held_.at(i).first == request_index) {
            Connection* connection = held_.at(i).second;
            // The entry is removed and busy is cleared before answering. processBuffer then
            // handles any requests pipelined behind the held one that are already buffered. An
            // index that was never held, or was already answered, returns false.
            held_.removeAt(i);
            connection->busy = false;
            respond(connection, request_index, response);
            processBuffer(connection);
            return true;
        }
    }
    return false;
}

void CaptureServer::closeConnections() {
    for (auto& connection : connections_) {
        if (connection->socket) {
            // Marking the connection busy stops processBuffer from answering buffered requests
            // while the close is under way.
            connection->busy = true;
            connection->socket->disconnectFromHost();
        }
    }
}

void CaptureServer::handleNewConnections() {
    // Drains every pending connection. A connection that is not a QSslSocket is skipped.
    while (server_ && server_->hasPendingConnections()) {
        auto* socket = qobject_cast<QSslSocket*>(server_->nextPendingConnection());
        if (!socket) {
            continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->socket = socket;
        // Connections are numbered from 1 in the order they were accepted, and requests carry this
        // number.
        connection->number = ++connection_count_;
        Connection* raw = connection.get();
        socket->setParent(this);
        connect(socket, &QSslSocket::readyRead, this, [this, raw]() { handleReadyRead(raw); });
        // Deleting on disconnect nulls the Connection's QPointer, while the record itself stays in
        // `connections_` until stop.
        connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        connections_.push_back(std::move(connection));
        // Data may have arrived before readyRead was connected, so it is read now rather than
        // waiting for a signal that may not come again.
        if (socket->bytesAvailable() > 0) {
            handleReadyRead(raw);
        }
    }
}

void CaptureServer::handleReadyRead(Connection* connection) {
    if (!connection->socket) {
        return;
    }
    connection->buffer.append(connection->socket->readAll());
    processBuffer(connection);
}

void CaptureServer::processBuffer(Connection* connection) {
    // Loops so that several pipelined requests already in the buffer are handled in one pass. It
    // stops when the connection is busy, the socket is gone, or a request is still incomplete.
    while (!connection->busy && connection->socket) {
        const int header_end = connection->buffer.indexOf("\r\n\r\n");
        if (header_end < 0) {
            return;
        }
        CapturedRequest request;
        request.connection = connection->number;
        const QList<QByteArray> lines = connection->buffer.left(header_end).split('\n');
        const QList<QByteArray> request_line = lines.value(0).trimmed().split(' ');
        request.method = request_line.value(0);
        request.target = request_line.value(1);
        request.version = request_line.value(2);
        qsizetype content_length = 0;
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line =
                lines.at(i).endsWith('\r') ? lines.at(i).chopped(1) : lines.at(i);
            const int colon = line.indexOf(':');
            if (colon < 0) {
                continue;
            }
            const QByteArray name = line.left(colon);
            const QByteArray value = line.mid(colon + 1).trimmed();
            request.headers.append({name, value});
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
                // A request without Content-Length is taken to have an empty body. If the header
                // repeats, the last value wins.
                content_length = value.toLongLong();
            }
        }
        // The request ends 4 bytes past the start of the blank line, plus the body. For example,
        // headers ending at offset 100 with Content-Length 5 need 109 buffered bytes, and fewer
        // leave the request waiting for more data.
        const qsizetype total = header_end + 4 + content_length;
        if (connection->buffer.size() < total) {
            return;
        }
        request.raw = connection->buffer.left(total);
        request.body = request.raw.mid(header_end + 4);
        connection->buffer.remove(0, total);

        requests_.append(request);
        // The index counts from the last clearRequests. The handler chooses the answer before
        // requestCaptured is emitted, and the answer goes out afterwards.
        const int index = requests_.size() - 1;
        const CannedResponse response = handler_(request);
        emit requestCaptured(index);
        respond(connection, index, response);
    }
}

void CaptureServer::respond(Connection* connection, int request_index,
                            const CannedResponse& response) {
    if (!connection->socket) {
        return;
    }
    switch (response.action) {
        case CannedResponse::Action::Answer:
            // A non-empty `raw` is sent as is, in place of the serialized status, headers and
            // body.
            connection->socket->write(response.raw.isEmpty() ? serialize(response) : response.raw);
            connection->socket->flush();
            if (response.close_after) {
                connection->busy = true;
                connection->socket->disconnectFromHost();
            }
            break;
        case CannedResponse::Action::Stall:
            // Busy with no answer means this request, and every later one on the connection, is
            // never parsed or answered.
            connection->busy = true;
            break;
        case CannedResponse::Action::Close:
            connection->busy = true;
            connection->socket->disconnectFromHost();
            break;
        case CannedResponse::Action::Hold:
            connection->busy = true;
            // Stores the request's index with its connection, so that answerHeld can find it and
            // resume the connection.
            held_.append({request_index, connection});
            break;
    }
}

// Builds the status line, then an optional Content-Type, then the extra headers in order, then a
// Content-Length computed from the body and keep-alive. For example, status 404 with reason "Not
// Found" and an empty body starts with "HTTP/1.1 404 Not Found" and sends "Content-Length: 0".
QByteArray CaptureServer::serialize(const CannedResponse& response) {
    QByteArray out =
        "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + response.reason + "\r\n";
    if (!response.content_type.isEmpty()) {
        out += "Content-Type: " + response.content_type + "\r\n";
    }
    for (const auto& header : response.extra_headers) {
        out += header.first + ": " + header.second + "\r\n";
    }
    out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    out += "Connection: keep-alive\r\n\r\n";
    out += response.body;
    return out;
}

}  // namespace tarnvale::test
