#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTemporaryDir>
#include <functional>
#include <memory>

class QSslServer;
class QSslSocket;
class QTcpSocket;

namespace tarnvale::test {

// One HTTP request exactly as it arrived.
struct CapturedRequest {
    QByteArray raw;      // request line, header lines and body, byte for byte
    QByteArray method;   // "GET", "POST"
    QByteArray target;   // path and query as sent, e.g. "/a/b.xml?x=1&"
    QByteArray version;  // "HTTP/1.1"
    QList<QPair<QByteArray, QByteArray>> headers;  // in the order sent
    QByteArray body;
    int connection = 0;  // which accepted connection carried it, from 1

    QByteArray path() const;
    QByteArray query() const;  // after '?', empty when there is none
    bool hasHeader(const QByteArray& name) const;
    QByteArray header(const QByteArray& name) const;  // case-insensitive; first match
};

// What the server does with a request.
struct CannedResponse {
    enum class Action {
        Answer,  // send the status, headers and body below
        Stall,   // never answer, keep the connection open
        Close,   // close the connection without answering
        Hold     // keep it until the test answers it with answerHeld()
    };

    Action action = Action::Answer;
    int status = 200;
    QByteArray reason = "OK";
    QByteArray content_type = "text/xml; charset=utf-8";
    QList<QPair<QByteArray, QByteArray>> extra_headers;
    QByteArray body;
    // When set, sent instead of the status, headers and body above, byte for byte.
    QByteArray raw;
    // Close the connection once the answer is out.
    bool close_after = false;

    static CannedResponse xml(const QByteArray& body, int status = 200,
                              const QByteArray& reason = "OK");
    // <response><status>1</status><data>{data}</data></response>
    static CannedResponse success(const QByteArray& data = {});
    static CannedResponse stall();
    static CannedResponse close();
    static CannedResponse hold();
};

// A small HTTPS server on 127.0.0.1 for tests: a self-signed certificate made with the
// openssl command at start, a port the OS picks, every request recorded byte for byte and
// answered from a handler (keep-alive, so clients may reuse connections).
//
//   CaptureServer server;
//   QVERIFY2(server.start(), qPrintable(server.errorString()));
//   server.setResponse(CannedResponse::success("42"));
//   ... client requests "https://" + server.domain() + "/path" ...
//   QVERIFY(server.waitForRequests(1));
//   QCOMPARE(server.requests().at(0).body, QByteArray("a=1&"));
//
// The client must trust the certificate, e.g. by pinning server.fingerprint() with
// CertificateTrust::setTrustedFingerprint().
class CaptureServer : public QObject {
    Q_OBJECT

public:
    using Handler = std::function<CannedResponse(const CapturedRequest&)>;

    explicit CaptureServer(QObject* parent = nullptr);
    ~CaptureServer() override;

    // Makes a fresh certificate (CN and subjectAltName localhost and 127.0.0.1) and listens.
    bool start();
    // Listens with the given certificate and key.
    bool start(const QSslCertificate& certificate, const QSslKey& key);
    void stop();
    QString errorString() const { return error_; }

    // A self-signed EC certificate and its key made with openssl in `dir`.
    static bool makeCertificate(const QString& dir, QSslCertificate* certificate, QSslKey* key,
                                QString* error = nullptr);

    quint16 port() const;
    // "127.0.0.1:<port>", what the client takes as its API domain.
    QString domain() const;
    QSslCertificate certificate() const { return certificate_; }
    // Lower-case hex SHA-256 of the certificate.
    QString fingerprint() const;

    // The same answer for every request (the default: success with empty data).
    void setResponse(const CannedResponse& response);
    void setHandler(Handler handler);

    QList<CapturedRequest> requests() const { return requests_; }
    int requestCount() const { return requests_.size(); }
    void clearRequests() { requests_.clear(); }
    // Runs the event loop until at least `count` requests arrived in all.
    bool waitForRequests(int count, int timeout_ms = 10000);

    // Requests kept by a Hold answer, oldest first, as indexes into requests().
    QList<int> heldRequests() const;
    // Answers a held request (index into requests()); false when it isn't held.
    bool answerHeld(int request_index, const CannedResponse& response);

    // TLS connections accepted so far (handshake done).
    int connectionCount() const { return connection_count_; }
    // Closes every open client connection, as a server does with idle ones.
    void closeConnections();

signals:
    void requestCaptured(int index);

private:
    struct Connection;

    void handleNewConnections();
    void handleReadyRead(Connection* connection);
    void processBuffer(Connection* connection);
    void respond(Connection* connection, int request_index, const CannedResponse& response);
    static QByteArray serialize(const CannedResponse& response);

    std::unique_ptr<QTemporaryDir> temp_dir_;
    QSslServer* server_ = nullptr;
    QSslCertificate certificate_;
    QSslKey key_;
    QString error_;
    Handler handler_;
    QList<CapturedRequest> requests_;
    std::vector<std::unique_ptr<Connection>> connections_;
    QList<QPair<int, Connection*>> held_;
    int connection_count_ = 0;
};

}  // namespace tarnvale::test
