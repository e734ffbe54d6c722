#pragma once

#include <QByteArray>
#include <QDomDocument>
#include <QList>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>

namespace tarnvale::testing {

class ServiceProcess;

// A blocking test client that sends requests the way the desktop client does: percent-encoded
// GET queries and form bodies with keys in order and a trailing "&", the client's own
// multipart dialect, the fixed Basic credentials on POST, and the session cookie. TLS is
// verified against the service's own certificate.
class ApiClient {
public:
    struct FilePart {
        QString field;     // part name (the alias)
        QString filename;  // filename attribute (the client sends the local path)
        QByteArray content;
    };

    struct Reply {
        int http_status = 0;
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        QByteArray body;
        QList<QNetworkReply::RawHeaderPair> headers;
        QDomDocument doc;

        bool parsed() const { return !doc.isNull(); }
        // "status" is 1
        bool ok() const;
        // The text at a '/'-separated element path below the root, e.g. "data/user_id".
        QString text(const QString& path) const;
        QList<int> errorCodes() const;
        QStringList errorMessages() const;
        QByteArray header(const QByteArray& name) const;
    };

    explicit ApiClient(const ServiceProcess& service);
    // A service started elsewhere: "https://HOST:PORT" and the certificate it presents.
    ApiClient(const QString& base_url, const QSslCertificate& certificate);

    Reply get(const QString& path, const QMap<QString, QString>& query = {});
    Reply postForm(const QString& path, const QMap<QString, QString>& fields, bool basic = true);
    Reply postMultipart(const QString& path, const QMap<QString, QString>& fields,
                        const QList<FilePart>& files, bool basic = true);
    Reply postRaw(const QString& path, const QByteArray& body, const QByteArray& content_type,
                  bool basic = true);
    Reply getUrl(const QString& path_and_query, const QByteArray& cookie = {});

    // The chunk protocol as the client's uploader drives it.
    struct LocalFile {
        QString name;
        QByteArray content;
    };
    // The declaration fields of init.xml for these files cut at chunk_size.
    static QMap<QString, QString> initFields(const QList<LocalFile>& files, qint64 chunk_size);
    // The chunk's file part is named "chunk_<file>_<chunk>" as the client names it, unless
    // `filename` is given.
    Reply uploadChunk(const QString& upload_id, int file_id, int chunk_id, const QByteArray& bytes,
                      const QString& filename = {});
    // init, every chunk, finalize; returns the upload id or an empty string.
    QString uploadAll(const QList<LocalFile>& files, qint64 chunk_size);

    bool login(const QString& email, const QString& password);
    bool loginDemo();
    void forgetSession();

    static QByteArray formString(const QMap<QString, QString>& fields);
    static QByteArray multipartBody(const QMap<QString, QString>& fields,
                                    const QList<FilePart>& files);
    static QByteArray basicHeader();
    static const QByteArray BOUNDARY;

private:
    Reply run(QNetworkReply* reply);
    QNetworkRequest request(const QString& url) const;

    QString baseUrl() const;

    const ServiceProcess* service_ = nullptr;
    QString base_url_;
    QNetworkAccessManager nam_;
    QSslConfiguration tls_;
};

}  // namespace tarnvale::testing
