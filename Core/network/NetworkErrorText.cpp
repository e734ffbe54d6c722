/*
 * Turns a Failure into one sentence that names the host. A refused certificate is checked first,
 * then an HTTP error status, then wording chosen by the error code, and last the network library's
 * own text. hostOf builds the "host" or "host:port" label that describe puts into each sentence.
 */
#include "network/NetworkErrorText.h"

#include <QUrl>

#include "network/CertificateTrust.h"

namespace tarnvale::core::network {

QString NetworkErrorText::hostOf(const QUrl& url) {
    const QString host = url.host();
    return url.port() > 0 ? QStringLiteral("%1:%2").arg(host).arg(url.port()) : host;
}

QString NetworkErrorText::describe(const Failure& failure) {
    const QString& host = failure.host;
    // A refused certificate wins over any code or status; the sentence carries its SHA-256
    // fingerprint as CertificateTrust computes it.
    if (!failure.refused_certificate.isNull()) {
        return QStringLiteral("The certificate of %1 is not the trusted one (SHA-256 %2)")
            .arg(host, CertificateTrust::fingerprintOf(failure.refused_certificate));
    }
    // A status alone does not choose this wording. With a timeout, a closed connection or a
    // cancel, the code's own sentence is used even when a status had arrived.
    if (failure.http_status > 0 && failure.code != QNetworkReply::TimeoutError &&
        failure.code != QNetworkReply::RemoteHostClosedError &&
        failure.code != QNetworkReply::OperationCanceledError) {
        // The service (or something in its place) answered, with an error status.
        const QString reason = failure.http_reason.trimmed();
        return reason.isEmpty() ? QStringLiteral("%1 answered with HTTP status %2")
                                      .arg(host)
                                      .arg(failure.http_status)
                                : QStringLiteral("%1 answered with HTTP status %2 %3")
                                      .arg(host)
                                      .arg(failure.http_status)
                                      .arg(reason);
    }
    switch (failure.code) {
        case QNetworkReply::ConnectionRefusedError:
            return QStringLiteral("Cannot connect to %1: connection refused").arg(host);
        case QNetworkReply::HostNotFoundError: {
            // The name that did not resolve, without the port.
            const QString name = QUrl(QStringLiteral("https://") + host).host();
            return QStringLiteral("Host %1 not found").arg(name.isEmpty() ? host : name);
        }
        case QNetworkReply::TimeoutError: {
            // Rounds up to whole seconds, with at least 1: 60000 ms gives 60, 60001 gives 61, and
            // 0 gives 1.
            const int seconds = qMax(1, (failure.timeout_ms + 999) / 1000);
            return QStringLiteral("%1 did not answer within %2 s").arg(host).arg(seconds);
        }
        case QNetworkReply::RemoteHostClosedError:
            return QStringLiteral("The connection to %1 was closed during the transfer").arg(host);
        case QNetworkReply::SslHandshakeFailedError:
            return QStringLiteral("The secure connection to %1 failed").arg(host);
        case QNetworkReply::OperationCanceledError:
            return QStringLiteral("The request to %1 was cancelled").arg(host);
        case QNetworkReply::TemporaryNetworkFailureError:
        case QNetworkReply::NetworkSessionFailedError:
            return QStringLiteral("The network is not available to reach %1").arg(host);
        case QNetworkReply::ProxyConnectionRefusedError:
        case QNetworkReply::ProxyConnectionClosedError:
        case QNetworkReply::ProxyNotFoundError:
        case QNetworkReply::ProxyTimeoutError:
        case QNetworkReply::ProxyAuthenticationRequiredError:
            return QStringLiteral("Cannot reach %1 through the proxy").arg(host);
        default:
            break;
    }
    // Only codes without a case of their own reach this point.
    if (!failure.library_text.isEmpty()) {
        return QStringLiteral("Network error with %1: %2").arg(host, failure.library_text);
    }
    return QStringLiteral("Network error with %1").arg(host);
}

}  // namespace tarnvale::core::network
