/*
 * Test-side client for a service's HTTP API that blocks on each call and returns the parsed
 * result. Requests trust only the given CA certificate, carry fixed client headers, and go out as
 * URL-encoded forms or multipart bodies; cookies set by the service stay in the network manager's
 * jar between calls. run waits in a local event loop for up to 60 seconds, then packs status,
 * headers, body and the XML parse into a Reply, whose helpers read status, nested text, errors and
 * headers. uploadAll runs the uploader's init, per-chunk upload and finalize calls in that order.
 */
#include "ApiClient.h"

#include <QCryptographicHash>
#include <QEventLoop>
#include <QNetworkCookieJar>
#include <QTimer>
#include <QUrl>

#include "ServiceProcess.h"

namespace tarnvale::testing {

// The boundary string appears in both the multipart body and its Content-Type header, so both must
// use this one value.
const QByteArray ApiClient::BOUNDARY = "sdf234wefsdfsdf";

// Success means the root's status child reads exactly "1"; a missing or unparsed document gives
// false.
bool ApiClient::Reply::ok() const {
    return text(QStringLiteral("status")) == QLatin1String("1");
}

// Walks slash-separated child names down from the root, taking the first match at each step; for
// example "data" reads the root's data child. Any missing step gives a null string.
QString ApiClient::Reply::text(const QString& path) const {
    QDomElement e = doc.documentElement();
    for (const QString& name : path.split('/')) {
        if (e.isNull()) return {};
        e = e.firstChildElement(name);
    }
    return e.isNull() ? QString() : e.text();
}

// Collects root/errors/Tarnvale_Api_Error entries in document order; a missing or non-numeric code
// becomes 0 through toInt.
QList<int> ApiClient::Reply::errorCodes() const {
    QList<int> codes;
    for (QDomElement e = doc.documentElement().firstChildElement("errors").firstChildElement(
             "Tarnvale_Api_Error");
         !e.isNull(); e = e.nextSiblingElement("Tarnvale_Api_Error")) {
        codes << e.firstChildElement("code").text().toInt();
    }
    return codes;
}

QStringList ApiClient::Reply::errorMessages() const {
    QStringList out;
    for (QDomElement e = doc.documentElement().firstChildElement("errors").firstChildElement(
             "Tarnvale_Api_Error");
         !e.isNull(); e = e.nextSiblingElement("Tarnvale_Api_Error")) {
        out << e.firstChildElement("message").text();
    }
    return out;
}

// The name is matched without regard to case; the first match wins and an absent header gives an
// empty array.
QByteArray ApiClient::Reply::header(const QByteArray& name) const {
    for (const auto& h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) return h.second;
    }
    return {};
}

// When built from a running service, the base URL is read from it on each call; the other
// constructor fixes the base URL.
ApiClient::ApiClient(const ServiceProcess& service) : service_(&service) {
    tls_ = QSslConfiguration::defaultConfiguration();
    tls_.setCaCertificates({service.certificate()});
    // Peers are verified against the given certificate as the only CA.
    tls_.setPeerVerifyMode(QSslSocket::VerifyPeer);
}

ApiClient::ApiClient(const QString& base_url, const QSslCertificate& certificate)
    : base_url_(base_url) {
    tls_ = QSslConfiguration::defaultConfiguration();
    tls_.setCaCertificates({certificate});
    tls_.setPeerVerifyMode(QSslSocket::VerifyPeer);
}

QString ApiClient::baseUrl() const {
    return service_ ? service_->baseUrl() : base_url_;
}

// Builds a Basic authorization value from a fixed credential pair encoded in base64.
QByteArray ApiClient::basicHeader() {
    return "Basic " + QByteArray("kormelbistan:h3vq#%8").toBase64();
}

// Keys and values are percent-encoded, and each pair is followed by '&': {a: 1} gives "a=1&", and
// an empty map gives an empty array. QMap yields the pairs in key order.
QByteArray ApiClient::formString(const QMap<QString, QString>& fields) {
    QByteArray out;
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        out += QUrl::toPercentEncoding(it.key()) + "=" + QUrl::toPercentEncoding(it.value()) + "&";
    }
    return out;
}

QByteArray ApiClient::multipartBody(const QMap<QString, QString>& fields,
                                    const QList<FilePart>& files) {
    // The client's dialect: a leading CRLF, "form-data;name=" without a blank, unescaped values,
    // every part in key order, no CRLF after the closing delimiter.
    QMap<QString, QByteArray> parts;
    // Parts are keyed by field name, so a file whose field name matches a form field, or a second
    // file with the same field, replaces the earlier part.
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        parts[it.key()] = "Content-Disposition: form-data;name=\"" + it.key().toUtf8() +
                          "\"\r\n\r\n" + it.value().toUtf8();
    }
    for (const auto& f : files) {
        parts[f.field] = "Content-Disposition: form-data;name=\"" + f.field.toUtf8() +
                         "\";filename=\"" + f.filename.toUtf8() +
                         "\"\r\nContent-Type: text/plain\r\n\r\n" + f.content;
    }
    QByteArray body = "\r\n";
    for (auto it = parts.begin(); it != parts.end(); ++it) {
        body += "--" + BOUNDARY + "\r\n" + it.value() + "\r\n";
    }
    body += "--" + BOUNDARY + "--";
    return body;
}

QNetworkRequest ApiClient::request(const QString& url) const {
    QNetworkRequest req{QUrl(url)};
    req.setSslConfiguration(tls_);
    req.setRawHeader("User-Agent", "Tarnvale QT Client");
    req.setRawHeader("Accept", "xml");
    return req;
}

// Waits until the reply finishes or 60 seconds pass, then reads whatever it holds; the body is
// kept raw, and doc is filled only when the body is non-empty XML that parses.
ApiClient::Reply ApiClient::run(QNetworkReply* reply) {
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    // A reply that has already finished would never emit finished again, so the loop is entered
    // only when it is still running.
    if (!reply->isFinished()) loop.exec();
    Reply r;
    r.error = reply->error();
    r.http_status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    r.body = reply->readAll();
    r.headers = reply->rawHeaderPairs();
    if (!r.body.isEmpty()) {
        QDomDocument doc;
        if (doc.setContent(r.body)) r.doc = doc;
    }
    // The reply is freed later by the event loop; the returned Reply holds copies of what was
    // read.
    reply->deleteLater();
    return r;
}

ApiClient::Reply ApiClient::get(const QString& path, const QMap<QString, QString>& query) {
    // A "?" is appended even for an empty query, and the query keeps the trailing '&' that
    // formString adds.
    return run(nam_.get(request(baseUrl() + path + "?" + QString::fromLatin1(formString(query)))));
}

ApiClient::Reply ApiClient::getUrl(const QString& path_and_query, const QByteArray& cookie) {
    QNetworkRequest req = request(baseUrl() + path_and_query);
    // This header is set on top of anything the cookie jar adds.
    if (!cookie.isEmpty()) req.setRawHeader("Cookie", cookie);
    return run(nam_.get(req));
}

ApiClient::Reply ApiClient::postRaw(const QString& path, const QByteArray& body,
                                    const QByteArray& content_type, bool basic) {
    QNetworkRequest req = request(baseUrl() + path);
    if (basic) req.setRawHeader("Authorization", basicHeader());
    if (!content_type.isEmpty()) req.setHeader(QNetworkRequest::ContentTypeHeader, content_type);
    return run(nam_.post(req, body));
}

ApiClient::Reply ApiClient::postForm(const QString& path, const QMap<QString, QString>& fields,
                                     bool basic) {
    return postRaw(path, formString(fields), "application/x-www-form-urlencoded", basic);
}

ApiClient::Reply ApiClient::postMultipart(const QString& path, const QMap<QString, QString>& fields,
                                          const QList<FilePart>& files, bool basic) {
    return postRaw(path, multipartBody(fields, files), "multipart/form-data; boundary=" + BOUNDARY,
                   basic);
}

bool ApiClient::login(const QString& email, const QString& password) {
    return postForm("/client/login", {{"email", email}, {"password", password}}).ok();
}

bool ApiClient::loginDemo() {
    return login(ServiceProcess::demoEmail(), ServiceProcess::demoPassword());
}

// A new empty jar drops every stored cookie, so the following requests carry no session until the
// next login.
void ApiClient::forgetSession() {
    nam_.setCookieJar(new QNetworkCookieJar(&nam_));
}

}  // namespace tarnvale::testing

namespace tarnvale::testing {

namespace {
QString md5(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}
}  // namespace

// Describes every file by name, size and MD5, plus one size and MD5 entry per chunk_size slice;
// for 2500 bytes with chunk 1000 there are chunks 0, 1 and 2 of sizes 1000, 1000 and 500, and an
// empty file gets no chunk entries.
QMap<QString, QString> ApiClient::initFields(const QList<LocalFile>& files, qint64 chunk_size) {
    QMap<QString, QString> f;
    qint64 total = 0;
    for (int i = 0; i < files.size(); ++i) {
        const QByteArray& content = files[i].content;
        total += content.size();
        const QString prefix = QStringLiteral("files[%1]").arg(i);
        f[prefix + "[name]"] = files[i].name;
        f[prefix + "[size]"] = QString::number(content.size());
        f[prefix + "[md5]"] = md5(content);
        for (qint64 c = 0; c * chunk_size < content.size(); ++c) {
            const QByteArray piece = content.mid(c * chunk_size, chunk_size);
            f[prefix + QStringLiteral("[chunks][%1][size]").arg(c)] = QString::number(piece.size());
            f[prefix + QStringLiteral("[chunks][%1][md5]").arg(c)] = md5(piece);
        }
    }
    f["total_size"] = QString::number(total);
    f["number_of_files"] = QString::number(files.size());
    f["max_chunk_size"] = QString::number(chunk_size);
    return f;
}

ApiClient::Reply ApiClient::uploadChunk(const QString& upload_id, int file_id, int chunk_id,
                                        const QByteArray& bytes, const QString& filename) {
    return postMultipart(
        "/client/call_api/uploader/upload.xml",
        {{"upload_id", upload_id},
         {"file_id", QString::number(file_id)},
         {"chunk_id", QString::number(chunk_id)}},
        {{"chunk",
          filename.isNull() ? QStringLiteral("chunk_%1_%2").arg(file_id).arg(chunk_id) : filename,
          bytes}});
}

// Returns the upload id from init's data element, or an empty string if init, any chunk or
// finalize fails.
QString ApiClient::uploadAll(const QList<LocalFile>& files, qint64 chunk_size) {
    const Reply init =
        postForm("/client/call_api/uploader/init.xml", initFields(files, chunk_size));
    if (!init.ok()) return {};
    const QString id = init.text("data");
    for (int i = 0; i < files.size(); ++i) {
        // Chunks are cut the same way initFields cuts them, so the ids sent here match the
        // announced chunks; files and chunks go in order, and the first failure stops the upload
        // before finalize.
        for (qint64 c = 0; c * chunk_size < files[i].content.size(); ++c) {
            if (!uploadChunk(id, i, static_cast<int>(c),
                             files[i].content.mid(c * chunk_size, chunk_size))
                     .ok()) {
                return {};
            }
        }
    }
    if (!postForm("/client/call_api/uploader/finalize.xml", {{"upload_id", id}}).ok()) return {};
    return id;
}

}  // namespace tarnvale::testing
