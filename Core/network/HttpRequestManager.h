#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSslCertificate>
#include <QSslError>
#include <QString>
#include <memory>

class QAuthenticator;
class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class QUrl;

namespace tarnvale::core::network {

class HttpReplayMonitor;
class HttpRequest;
class HttpUploadConnection;

// Sends one request at a time over the shared QNetworkAccessManager: a GET with the
// parameters in the query string, or a POST with a form body or a multipart/form-data body
// built here. Every request ends in exactly one of requestFinished (with the answer's bytes)
// or requestError (with a message).
//
// Keys and values are percent-encoded as UTF-8 in query strings and form bodies (unreserved
// characters stay); multipart bodies carry them as UTF-8, with '"', CR and LF in part
// header names and file names written as %22, %0D and %0A.
//
// TLS: certificates are verified normally. A certificate that doesn't verify is accepted
// only when its SHA-256 fingerprint is the trusted one (CertificateTrust); otherwise the
// request fails and certificateRejected carries the certificate. Redirects are neither
// followed nor reported.
//
// Multipart POSTs with in-memory file contents (chunks) skip the network access manager,
// which would feed their bodies to its own thread in small pieces (for a 256 MiB send it
// took 3 to 4 times the CPU of the chunk phase): they go over an HttpUploadConnection, with
// the same request bytes, cookies, proxy, certificate trust, progress and error texts.
//
// Proxies: every request follows the system's proxy settings (SystemProxyFactory, installed
// on the shared network access manager).
class HttpRequestManager : public QObject {
    Q_OBJECT

public:
    static const int GET = 0;
    static const int POST = 1;
    static const QString SERVER_UNAVAILABLE;
    static const QByteArray BOUNDARY;
    static const QByteArray USER_AGENT;
    static const QByteArray ACCEPT;

    explicit HttpRequestManager(QObject* parent = nullptr);
    ~HttpRequestManager() override;

    // Starts the request and returns at once. The request is not owned and must stay alive
    // until requestFinished or requestError. Ignored (and logged) while busy.
    void sendRequest(HttpRequest* request);
    bool isBusy() const { return is_busy; }

    // "k1=v1&k2=v2&" with keys and values percent-encoded; "" for no parameters.
    static QString transformToRequestString(const QMap<QString, QString>& parameters);
    // The same for a request: values of its encoded fields go out as they are.
    static QString transformToRequestString(const HttpRequest& request);
    // The multipart/form-data body of a POST with file fields or in-memory files.
    static QByteArray buildMultipartBody(const HttpRequest& request);
    // The same body as consecutive parts: in-memory file contents are parts of their own,
    // shared with the request rather than copied.
    static QList<QByteArray> buildMultipartParts(const HttpRequest& request);
    // A name or file name as written between the quotes of a part header.
    static QByteArray escapePartHeaderValue(const QString& value);
    // The fixed "Basic ..." value sent with every POST.
    static QByteArray authorizationHeader();
    // The exact URL a GET of this request asks for.
    static QUrl buildGetUrl(const HttpRequest& request);

signals:
    void requestStarted();
    void requestRedirected();
    // `response` points at this manager's buffer: copy what you keep, the next send clears it.
    void requestFinished(int request_id, QByteArray* response);
    void requestProgress(int request_id, qint64 sent, qint64 total);
    void requestError(int request_id, QString error_message);
    void certificateRejected(int request_id, QSslCertificate certificate);

public slots:
    void httpFinished();
    void httpReadyRead();
    void sslErrors(QNetworkReply* reply, const QList<QSslError>& errors);
    void handleAuthenticationRequired(QNetworkReply* reply, QAuthenticator* authenticator);
    void handleUploadProgress(int request_id, qint64 sent, qint64 total);
    void handleError(int request_id, QString error_message);

private:
    // A certificate that failed verification (the peer's, else the first one the errors
    // name) is accepted when it is the trusted one; otherwise the refusal is logged and
    // certificateRejected emitted.
    bool trustsPeer(QSslCertificate certificate, const QString& host,
                    const QList<QSslError>& errors);
    void startCurrentRequest();
    QNetworkReply* post(HttpRequest* request);
    QNetworkReply* get(HttpRequest* request);
    // A POST of this request as sent through the network access manager, and its body.
    QNetworkRequest preparePost(const HttpRequest& request, QList<QByteArray>* body_parts) const;
    // True for requests that go over an HttpUploadConnection.
    static bool sendsOwnUpload(const HttpRequest& request);
    void postUpload(HttpRequest* request);
    void uploadSslErrors(HttpUploadConnection* upload, const QList<QSslError>& errors);
    QNetworkRequest prepareRequest(const QUrl& url) const;
    // Lets go of the current reply and its monitor; the manager is idle afterwards.
    void releaseReply();

    QNetworkAccessManager* network_manager_;
    QNetworkReply* network_reply_ = nullptr;
    HttpUploadConnection* upload_ = nullptr;
    HttpReplayMonitor* monitor_ = nullptr;
    std::unique_ptr<QByteArray> service_response_;
    bool is_busy = false;
    HttpRequest* current_request_ = nullptr;
};

}  // namespace tarnvale::core::network
