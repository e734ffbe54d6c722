/*
 * Sends one HttpRequest at a time through the shared network access manager, collects the answer,
 * and emits it or an error with the request's identifier. GET puts the parameters in the query.
 * POST sends them form-encoded, or as a multipart body when files are present. An HTTPS POST that
 * carries in-memory files goes over an HttpUploadConnection from the connection pool instead. Each
 * transfer gets an HttpReplayMonitor for progress, time-out and error text. releaseReply() tears
 * down the reply, upload and monitor, reports requestEnded() to CertificateTrust, and clears the
 * busy flag.
 */
#include "network/HttpRequestManager.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QUrl>

#include "network/CertificateTrust.h"
#include "network/HttpConnectionPool.h"
#include "network/HttpReplayMonitor.h"
#include "network/HttpRequest.h"
#include "network/HttpUploadConnection.h"
#include "network/SystemProxyFactory.h"
#include "utils/Logger.h"
#include "utils/Singleton.h"

namespace tarnvale::core::network {

using utils::Logger;
using utils::Singleton;

const QString HttpRequestManager::SERVER_UNAVAILABLE =
    QStringLiteral("Server is unavailable, check the internet connection and try again.");
const QByteArray HttpRequestManager::BOUNDARY = QByteArrayLiteral("sdf234wefsdfsdf");
const QByteArray HttpRequestManager::USER_AGENT = QByteArrayLiteral("Tarnvale QT Client");
const QByteArray HttpRequestManager::ACCEPT = QByteArrayLiteral("xml");

namespace {
const QByteArray CRLF = QByteArrayLiteral("\r\n");
const QByteArray FILE_NOT_FOUND = QByteArrayLiteral("file not found");

// The sum is used both to reserve the joined buffer and as the Content-Length of a multipart body.
qint64 totalSize(const QList<QByteArray>& parts) {
    qint64 size = 0;
    for (const QByteArray& part : parts) {
        size += part.size();
    }
    return size;
}

QByteArray joined(const QList<QByteArray>& parts) {
    QByteArray body;
    body.reserve(totalSize(parts));
    for (const QByteArray& part : parts) {
        body += part;
    }
    return body;
}
// The fixed credentials every POST carries.
const QString BASIC_USER = QStringLiteral("kormelbistan");
const QString BASIC_PASSWORD = QStringLiteral("h3vq#%8");
}  // namespace

HttpRequestManager::HttpRequestManager(QObject* parent)
    : QObject(parent),
      network_manager_(Singleton<QNetworkAccessManager>::getInstance()),
      service_response_(std::make_unique<QByteArray>()) {
    SystemProxyFactory::installOn(network_manager_);
}

HttpRequestManager::~HttpRequestManager() {
    if (network_reply_) {
        // The member is cleared and the reply disconnected first, so abort() reaches none of this
        // object's slots. requestEnded() matches the requestStarted() made for this request.
        QNetworkReply* reply = network_reply_;
        network_reply_ = nullptr;
        reply->disconnect();
        reply->abort();
        delete reply;
        CertificateTrust::requestEnded();
    }
    if (upload_) {
        HttpUploadConnection* upload = upload_;
        upload_ = nullptr;
        upload->disconnect();
        // Closes its connection without further signals.
        delete upload;
        CertificateTrust::requestEnded();
    }
    delete monitor_;
}

QString HttpRequestManager::transformToRequestString(const QMap<QString, QString>& parameters) {
    // The temporary request has no encoded fields, so every value is percent-encoded.
    return transformToRequestString(HttpRequest(QString(), parameters));
}

QString HttpRequestManager::transformToRequestString(const HttpRequest& request) {
    const QMap<QString, QString> parameters = request.getParameters();
    QByteArray result;
    // Keys come in QMap order, which is sorted. Each pair is followed by '&', so {a: "x y", b:
    // "1"} gives "a=x%20y&b=1&".
    for (auto it = parameters.constBegin(); it != parameters.constEnd(); ++it) {
        result += QUrl::toPercentEncoding(it.key());
        result += '=';
        // An encoded value is ASCII text; encoding it again would send its '%' as "%25".
        result += request.isEncoded(it.key()) ? it.value().toLatin1()
                                              : QUrl::toPercentEncoding(it.value());
        result += '&';
    }
    return QString::fromLatin1(result);
}

QByteArray HttpRequestManager::escapePartHeaderValue(const QString& value) {
    // This keeps a name or file name from closing its quoted string or starting a new header line:
    // a"b becomes a%22b.
    QByteArray result = value.toUtf8();
    result.replace('"', "%22");
    result.replace('\r', "%0D");
    result.replace('\n', "%0A");
    return result;
}

QList<QByteArray> HttpRequestManager::buildMultipartParts(const HttpRequest& request) {
    const QMap<QString, QString> parameters = request.getParameters();
    QList<QByteArray> parts;
    // The body opens with CRLF. Each part is a boundary line, its headers, a blank line, the
    // content and CRLF. The body closes with the final boundary and no CRLF after it.
    QByteArray text = CRLF;
    for (auto it = parameters.constBegin(); it != parameters.constEnd(); ++it) {
        const QString& key = it.key();
        const QString& value = it.value();
        text += "--" + BOUNDARY + CRLF;
        if (request.isFile(key)) {
            text += "Content-Disposition: form-data;name=\"" + escapePartHeaderValue(key) +
                    "\";filename=\"" + escapePartHeaderValue(value) + "\"" + CRLF;
            text += "Content-Type: text/plain" + CRLF;
            text += CRLF;
            if (request.isPureFile(key)) {
                // The bytes in memory (a chunk of several MiB) become a part of their own,
                // shared rather than copied.
                parts << text << request.getPureFile(key);
                // Text for the next part starts empty after the shared block.
                text.clear();
            } else {
                QFile file(value);
                // A path that cannot be opened still yields a part; its content is the fixed
                // FILE_NOT_FOUND text.
                if (file.open(QIODevice::ReadOnly)) {
                    text += file.readAll();
                } else {
                    text += FILE_NOT_FOUND;
                }
            }
        } else {
            text +=
                "Content-Disposition: form-data;name=\"" + escapePartHeaderValue(key) + "\"" + CRLF;
            text += CRLF;
            text += value.toUtf8();
        }
        text += CRLF;
    }
    text += "--" + BOUNDARY + "--";
    parts << text;
    return parts;
}

QByteArray HttpRequestManager::buildMultipartBody(const HttpRequest& request) {
    return joined(buildMultipartParts(request));
}

QByteArray HttpRequestManager::authorizationHeader() {
    return "Basic " + (BASIC_USER + QLatin1Char(':') + BASIC_PASSWORD).toLocal8Bit().toBase64();
}

QUrl HttpRequestManager::buildGetUrl(const HttpRequest& request) {
    // The query is fully encoded already; fromEncoded keeps it as built.
    return QUrl::fromEncoded(request.getUrl().toUtf8() + '?' +
                             transformToRequestString(request).toLatin1());
}

QNetworkRequest HttpRequestManager::prepareRequest(const QUrl& url) const {
    QNetworkRequest request(url);
    request.setRawHeader("User-Agent", USER_AGENT);
    request.setRawHeader("Accept", ACCEPT);
    // Redirects are not followed; a redirect answer comes back as it is.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    // The monitor keeps its own transfer timeout.
    request.setTransferTimeout(0);
    return request;
}

void HttpRequestManager::sendRequest(HttpRequest* request) {
    if (!request) {
        return;
    }
    // A second request while one is running is logged and dropped, not queued. The caller gets no
    // signal for it.
    if (is_busy) {
        Singleton<Logger>::getInstance()->log(
            QStringLiteral("Request %1 handed to a busy request manager").arg(request->getId()));
        return;
    }
    is_busy = true;
    current_request_ = request;
    // One response buffer is reused for every request. requestFinished hands out a pointer to it,
    // and its contents last until the next request clears them.
    service_response_->clear();
    startCurrentRequest();
}

void HttpRequestManager::startCurrentRequest() {
    // This also returns early when a transfer is already running or the request was released
    // meanwhile. That way a deferred call after the trust wait cannot start the request twice.
    if (!current_request_ || network_reply_ || upload_) {
        return;
    }
    // After a change of the trusted certificate no request may ride on a connection opened
    // under the old trust; wait until those are gone.
    if (!CertificateTrust::connectionsReady()) {
        CertificateTrust::callWhenConnectionsReady(this, [this]() { startCurrentRequest(); });
        return;
    }
    HttpRequest* request = current_request_;
    if (sendsOwnUpload(*request)) {
        CertificateTrust::requestStarted();
        postUpload(request);
        emit requestStarted();
        return;
    }
    // The POST constant selects post(); every other method value is sent as GET.
    network_reply_ = request->getAccessMethod() == POST ? post(request) : get(request);
    CertificateTrust::requestStarted();
    QNetworkReply* reply = network_reply_;
    connect(reply, &QNetworkReply::readyRead, this, &HttpRequestManager::httpReadyRead);
    connect(reply, &QNetworkReply::sslErrors, this,
            [this, reply](const QList<QSslError>& errors) { sslErrors(reply, errors); });

    // The monitor is created right after the reply, so its timer starts with the transfer. Its
    // finished and error signals drive httpFinished() and handleError().
    monitor_ = new HttpReplayMonitor(reply, request, this);
    connect(monitor_, &HttpReplayMonitor::uploadProgress, this,
            &HttpRequestManager::handleUploadProgress);
    connect(monitor_, &HttpReplayMonitor::requestFinished, this, &HttpRequestManager::httpFinished);
    connect(monitor_, &HttpReplayMonitor::networkError, this, &HttpRequestManager::handleError);

    emit requestStarted();
}

QNetworkReply* HttpRequestManager::get(HttpRequest* request) {
    return network_manager_->get(prepareRequest(buildGetUrl(*request)));
}

QNetworkRequest HttpRequestManager::preparePost(const HttpRequest& request,
                                                QList<QByteArray>* body_parts) const {
    QNetworkRequest network_request = prepareRequest(QUrl(request.getUrl()));
    network_request.setRawHeader("Authorization", authorizationHeader());

    // Without file fields or in-memory files, the body is one form-encoded part. Otherwise it is
    // made of multipart parts, and their total size is given explicitly as Content-Length.
    if (!request.hasFileFields() && !request.hasPureFiles()) {
        *body_parts = {transformToRequestString(request).toLatin1()};
        network_request.setHeader(QNetworkRequest::ContentTypeHeader,
                                  QByteArrayLiteral("application/x-www-form-urlencoded"));
    } else {
        *body_parts = buildMultipartParts(request);
        network_request.setRawHeader("Content-Type", "multipart/form-data; boundary=" + BOUNDARY);
        network_request.setRawHeader("Content-Length", QByteArray::number(totalSize(*body_parts)));
    }
    return network_request;
}

QNetworkReply* HttpRequestManager::post(HttpRequest* request) {
    QList<QByteArray> parts;
    const QNetworkRequest network_request = preparePost(*request, &parts);
    // The network access manager takes one contiguous buffer, so the parts are joined here,
    // in-memory file contents included.
    return network_manager_->post(network_request, joined(parts));
}

bool HttpRequestManager::sendsOwnUpload(const HttpRequest& request) {
    // The scheme is compared without regard to case. A POST with only file-path fields, or one
    // sent over plain http, still goes through the network access manager.
    return request.getAccessMethod() == POST && request.hasPureFiles() &&
           QUrl(request.getUrl()).scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) ==
               0;
}

void HttpRequestManager::postUpload(HttpRequest* request) {
    QList<QByteArray> body;
    const QNetworkRequest network_request = preparePost(*request, &body);
    // The headers set above, in the order the network access manager sends them.
    HttpUploadConnection::Headers headers;
    const QList<QByteArray> names = network_request.rawHeaderList();
    for (const QByteArray& name : names) {
        headers.append({name, network_request.rawHeader(name)});
    }

    // The upload is this object's child. It uses the pool of the shared network access manager, so
    // its connections are reused across requests.
    auto* upload = new HttpUploadConnection(HttpConnectionPool::of(network_manager_), this);
    upload_ = upload;
    connect(upload, &HttpUploadConnection::sslErrors, this,
            [this, upload](const QList<QSslError>& errors) { uploadSslErrors(upload, errors); });
    monitor_ = new HttpReplayMonitor(upload, request, this);
    connect(monitor_, &HttpReplayMonitor::uploadProgress, this,
            &HttpRequestManager::handleUploadProgress);
    connect(monitor_, &HttpReplayMonitor::requestFinished, this, &HttpRequestManager::httpFinished);
    connect(monitor_, &HttpReplayMonitor::networkError, this, &HttpRequestManager::handleError);
    upload->post(network_request.url(), headers, body);
}

void HttpRequestManager::httpReadyRead() {
    if (network_reply_) {
        // Data is read as it arrives; httpFinished() reads whatever is left.
        service_response_->append(network_reply_->readAll());
    }
}

void HttpRequestManager::releaseReply() {
    // Both the reply and the upload are disconnected from this object only and deleted later.
    // current_request_ is forgotten here but never deleted.
    if (network_reply_) {
        network_reply_->disconnect(this);
        network_reply_->deleteLater();
        network_reply_ = nullptr;
        CertificateTrust::requestEnded();
    }
    if (upload_) {
        upload_->disconnect(this);
        // Not from inside its own signal.
        upload_->deleteLater();
        upload_ = nullptr;
        CertificateTrust::requestEnded();
    }
    if (monitor_) {
        monitor_->disconnect(this);
        monitor_->deleteLater();
        monitor_ = nullptr;
    }
    current_request_ = nullptr;
    is_busy = false;
}

void HttpRequestManager::httpFinished() {
    // A finished signal that comes after the transfer was already released does nothing.
    if ((!network_reply_ && !upload_) || !current_request_) {
        return;
    }
    // The identifier is read before releaseReply(), which forgets the current request.
    const int request_id = current_request_->getId();
    const QNetworkReply::NetworkError error =
        network_reply_ ? network_reply_->error() : upload_->error();
    if (error != QNetworkReply::NoError) {
        // The monitor reports errors before the end; this is only a safety net so that the
        // request still ends in an error.
        releaseReply();
        service_response_->clear();
        emit requestError(request_id, HttpReplayMonitor::messageForError(error));
        return;
    }
    // The rest of the answer is read before releaseReply() clears the pointers to the transfer.
    service_response_->append(network_reply_ ? network_reply_->readAll() : upload_->readAll());
    releaseReply();
    emit requestFinished(request_id, service_response_.get());
}

void HttpRequestManager::handleError(int request_id, QString error_message) {
    // An error that arrives when no transfer is running is ignored.
    if (!network_reply_ && !upload_) {
        return;
    }
    releaseReply();
    service_response_->clear();
    emit requestError(request_id, error_message);
}

void HttpRequestManager::handleUploadProgress(int request_id, qint64 sent, qint64 total) {
    emit requestProgress(request_id, sent, total);
}

void HttpRequestManager::sslErrors(QNetworkReply* reply, const QList<QSslError>& errors) {
    // SSL errors from a reply that is no longer the current one are left unaccepted.
    if (!reply || reply != network_reply_ || !current_request_) {
        return;
    }
    if (trustsPeer(reply->sslConfiguration().peerCertificate(), reply->url().host(), errors)) {
        reply->ignoreSslErrors(errors);
    }
}

void HttpRequestManager::uploadSslErrors(HttpUploadConnection* upload,
                                         const QList<QSslError>& errors) {
    if (!upload || upload != upload_ || !current_request_) {
        return;
    }
    if (trustsPeer(upload->peerCertificate(), upload->url().host(), errors)) {
        upload->ignoreSslErrors(errors);
    }
}

bool HttpRequestManager::trustsPeer(QSslCertificate certificate, const QString& host,
                                    const QList<QSslError>& errors) {
    // When the connection names no peer certificate, the first certificate named by an error is
    // judged instead.
    if (certificate.isNull()) {
        for (const QSslError& error : errors) {
            if (!error.certificate().isNull()) {
                certificate = error.certificate();
                break;
            }
        }
    }
    if (CertificateTrust::acceptsCertificate(certificate)) {
        return true;
    }
    // A refused certificate is logged, stored in the monitor for the failure message that follows,
    // and announced. The errors are not ignored.
    Singleton<Logger>::getInstance()->log(
        CertificateTrust::describeRefusal(host, certificate, errors));
    if (monitor_) {
        monitor_->setRefusedCertificate(certificate);
    }
    emit certificateRejected(current_request_->getId(), certificate);
    return false;
}

void HttpRequestManager::handleAuthenticationRequired(QNetworkReply* reply,
                                                      QAuthenticator* authenticator) {
    // Challenges are not answered: such a request fails with the authentication error.
    Q_UNUSED(reply);
    Q_UNUSED(authenticator);
}

}  // namespace tarnvale::core::network
