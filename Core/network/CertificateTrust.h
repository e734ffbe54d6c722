#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslError>
#include <QString>

namespace tarnvale::core::network {

// Which server certificates the client accepts beyond those that verify normally: exactly
// the one whose SHA-256 fingerprint the user chose to trust, kept in the configuration under
// "connection.trusted_certificate" (hex digits; colons, blanks and case don't matter).
//
// The shared network access manager keeps TLS connections open and reuses them whatever the
// trust a later request would need, so whenever the trusted fingerprint changes its
// connection cache is cleared.
class CertificateTrust {
public:
    // Lower-case hex SHA-256 digest of the certificate's DER form, no separators.
    static QString fingerprintOf(const QSslCertificate& certificate);
    // Lower-case hex digits only.
    static QString normalizeFingerprint(const QString& fingerprint);

    // The trusted fingerprint as configured, normalised; empty when none is set.
    static QString getTrustedFingerprint();
    // Stores the fingerprint (an empty one removes the trust) and clears open connections.
    static void setTrustedFingerprint(const QString& fingerprint);
    static void trustCertificate(const QSslCertificate& certificate);

    // True when the errors may be ignored: a fingerprint is trusted and the leaf certificate
    // has exactly that fingerprint.
    static bool acceptsCertificate(const QSslCertificate& certificate);

    // Clears the shared manager's connection cache when the configured fingerprint differs
    // from the one seen last (for instance when another program changed the configuration).
    // Run before each request.
    static void checkTrustedFingerprintChange();

    // Human-readable description of a refusal, for the log.
    static QString describeRefusal(const QString& host, const QSslCertificate& certificate,
                                   const QList<QSslError>& errors);

private:
    static void clearConnections();
};

}  // namespace tarnvale::core::network
