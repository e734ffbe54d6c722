#include "network/CertificateTrust.h"

#include <QCryptographicHash>
#include <QNetworkAccessManager>
#include <QStringList>

#include "utils/Configuration.h"
#include "utils/Singleton.h"

namespace tarnvale::core::network {

using utils::Configuration;
using utils::Singleton;

namespace {
// The fingerprint in force for the connections the shared manager holds open.
QString& lastSeenFingerprint()
{
    static QString fingerprint;
    return fingerprint;
}
}  // namespace

QString CertificateTrust::fingerprintOf(const QSslCertificate& certificate)
{
    if (certificate.isNull()) {
        return {};
    }
    return QString::fromLatin1(certificate.digest(QCryptographicHash::Sha256).toHex());
}

QString CertificateTrust::normalizeFingerprint(const QString& fingerprint)
{
    QString result;
    result.reserve(fingerprint.size());
    for (const QChar c : fingerprint) {
        if ((c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
            (c >= QLatin1Char('a') && c <= QLatin1Char('f'))) {
            result.append(c);
        } else if (c >= QLatin1Char('A') && c <= QLatin1Char('F')) {
            result.append(c.toLower());
        } else if (c == QLatin1Char(':') || c.isSpace()) {
            continue;
        } else {
            // Not a fingerprint at all: trust nothing.
            return {};
        }
    }
    return result;
}

QString CertificateTrust::getTrustedFingerprint()
{
    return normalizeFingerprint(Singleton<Configuration>::getInstance()->getTrustedCertificate());
}

void CertificateTrust::setTrustedFingerprint(const QString& fingerprint)
{
    Singleton<Configuration>::getInstance()->setTrustedCertificate(
        normalizeFingerprint(fingerprint));
    checkTrustedFingerprintChange();
}

void CertificateTrust::trustCertificate(const QSslCertificate& certificate)
{
    setTrustedFingerprint(fingerprintOf(certificate));
}

bool CertificateTrust::acceptsCertificate(const QSslCertificate& certificate)
{
    const QString trusted = getTrustedFingerprint();
    // A SHA-256 digest has 64 hex digits; anything shorter would match too easily.
    return trusted.size() == 64 && !certificate.isNull() && fingerprintOf(certificate) == trusted;
}

void CertificateTrust::checkTrustedFingerprintChange()
{
    const QString trusted = getTrustedFingerprint();
    if (trusted != lastSeenFingerprint()) {
        lastSeenFingerprint() = trusted;
        clearConnections();
    }
}

QString CertificateTrust::describeRefusal(const QString& host, const QSslCertificate& certificate,
                                          const QList<QSslError>& errors)
{
    QStringList texts;
    for (const QSslError& error : errors) {
        texts.append(error.errorString());
    }
    const QString fingerprint = fingerprintOf(certificate);
    return QStringLiteral("Certificate of %1 refused (SHA-256 %2): %3")
        .arg(host, fingerprint.isEmpty() ? QStringLiteral("none") : fingerprint,
             texts.join(QStringLiteral("; ")));
}

void CertificateTrust::clearConnections()
{
    Singleton<QNetworkAccessManager>::getInstance()->clearConnectionCache();
}

}  // namespace tarnvale::core::network
