#pragma once

#include <QNetworkReply>
#include <QSslCertificate>
#include <QString>

class QUrl;

namespace tarnvale::core::network {

// Plain words for a failed request, naming the host it went to, e.g.
//   "Cannot connect to 127.0.0.1:8443: connection refused"
//   "127.0.0.1:8443 did not answer within 60 s"
//   "Host files.example.com not found".
class NetworkErrorText {
public:
    struct Failure {
        QNetworkReply::NetworkError code = QNetworkReply::UnknownNetworkError;
        // "host" or "host:port" as the request named it.
        QString host;
        // The time without progress after which the request was given up.
        int timeout_ms = 0;
        // The HTTP status of an answer that was an error (0 when none came).
        int http_status = 0;
        QString http_reason;
        // The server certificate that was refused (null when none was).
        QSslCertificate refused_certificate;
        // The network library's own description, the last resort.
        QString library_text;
    };

    static QString describe(const Failure& failure);
    // "host:port" when the URL names a port, else the host.
    static QString hostOf(const QUrl& url);
};

}  // namespace tarnvale::core::network
