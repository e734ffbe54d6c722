#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSslCertificate>
#include <QSslError>
#include <QString>
#include <QUrl>

#include "network/HttpAnswerParser.h"

class QSslSocket;

namespace tarnvale::core::network {

class HttpConnectionPool;

// One HTTP/1.1 POST with an in-memory body over a TLS socket in the caller's thread, for
// large uploads: the body goes to the socket in slices of about 1 MiB with at most about
// 2 MiB queued, refilled as the encrypted bytes leave, so memory stays bounded and no more
// than one slice is encrypted per event.
//
// It behaves like a QNetworkReply for its owner: uploadProgress and downloadProgress while
// the request runs, sslErrors during the handshake (answer them with ignoreSslErrors() from
// the slot), then errorOccurred (when it failed) and finished, exactly once.
//
// It goes through the proxy the pool's network access manager would use for the URL (an
// HTTP proxy is asked to CONNECT), and shares that manager's cookies. Connections are kept
// in the pool after a complete answer and reused by the next request to the same host and
// port through the same proxy. A request that fails on a reused connection before any byte
// of the answer arrived is sent once more on a fresh one. The answer is read by an
// HttpAnswerParser: larger than 1 MiB, or framed in a way it refuses, it fails the request
// with ProtocolFailure.
class HttpUploadConnection : public QObject {
    Q_OBJECT

public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    static const int SLICE_SIZE = 1024 * 1024;
    static const int MAX_QUEUED = 2 * 1024 * 1024;
    static const int PROGRESS_INTERVAL_MS = 100;

    // `pool` keeps the connection after the answer and gives the proxy and the cookies; with
    // none, every request opens its own connection through the application's proxy.
    explicit HttpUploadConnection(HttpConnectionPool* pool, QObject* parent = nullptr);
    // Closes the socket of an unfinished request; no signals afterwards.
    ~HttpUploadConnection() override;

    // Starts the request and returns at once. `headers` are sent in order after Host and
    // before the cookies of the shared network access manager's jar and Content-Length.
    // The body is shared, not copied. Only one request per object.
    void post(const QUrl& url, const Headers& headers, const QByteArray& body);
    // The same with the body given as consecutive parts (e.g. a large file's bytes between
    // the multipart headers before and after them), sent as one body without joining them.
    void post(const QUrl& url, const Headers& headers, const QList<QByteArray>& body_parts);
    // Fails the request with OperationCanceledError (errorOccurred, then finished).
    void abort();
    void ignoreSslErrors(const QList<QSslError>& errors);

    bool isFinished() const { return finished_; }
    QNetworkReply::NetworkError error() const { return error_; }
    QUrl url() const { return url_; }
    QSslCertificate peerCertificate() const;
    int statusCode() const { return parser_.statusCode(); }
    QByteArray reasonPhrase() const { return parser_.reasonPhrase(); }
    Headers answerHeaders() const { return parser_.headers(); }
    // Why the answer was refused (ProtocolFailure); empty otherwise.
    QString answerError() const { return parser_.errorString(); }
    // First answer header of that name (case-insensitive).
    QByteArray answerHeader(const QByteArray& name) const;
    // The answer's body received so far; empties the buffer.
    QByteArray readAll();

    // The request head as it is sent, for the given URL and headers, without cookies.
    static QByteArray requestHead(const QUrl& url, const Headers& headers, qint64 body_size);
    // The error a network reply reports for this HTTP status; NoError below 400.
    static QNetworkReply::NetworkError errorForStatus(int status);

    // Closes the kept-open connections of the shared network access manager's pool (e.g.
    // when the trust in certificates changes; connections in use are not returned afterwards).
    static void closeIdleConnections();

signals:
    void uploadProgress(qint64 sent, qint64 total);
    void downloadProgress(qint64 received, qint64 total);
    void sslErrors(const QList<QSslError>& errors);
    void errorOccurred(QNetworkReply::NetworkError code);
    void finished();

private:
    // Sends the request on a kept-open connection when there is one, unless `fresh`.
    void startAttempt(bool fresh);
    void attachSocket(QSslSocket* socket);
    void detachSocket();
    void writeHead();
    void fillSocket();
    void reportProgress(bool force);
    void handleReadyRead();
    void handleSocketError();
    void handleDisconnected();
    void takeCookies();
    void completeAnswer();
    void fail(QNetworkReply::NetworkError code);
    void finish();
    void releaseRequest();
    bool mayRetry() const;
    qint64 queuedBytes() const;

    QPointer<HttpConnectionPool> pool_;
    QUrl url_;
    QByteArray head_;
    QList<QByteArray> body_parts_;
    qint64 body_size_ = 0;
    QString host_;
    quint16 port_ = 443;
    QNetworkProxy proxy_;
    QString pool_key_;
    QSslSocket* socket_ = nullptr;
    quint64 socket_generation_ = 0;
    bool reused_ = false;
    bool retried_ = false;
    bool head_written_ = false;
    qint64 body_written_ = 0;
    qint64 reported_sent_ = 0;
    QElapsedTimer progress_clock_;
    // For the debug output: since the request went out, and when the body had left.
    QElapsedTimer request_clock_;
    qint64 body_out_ms_ = -1;

    HttpAnswerParser parser_;
    QByteArray answer_body_;
    qint64 body_reported_ = 0;

    bool started_ = false;
    bool finished_ = false;
    QNetworkReply::NetworkError error_ = QNetworkReply::NoError;
};

}  // namespace tarnvale::core::network
