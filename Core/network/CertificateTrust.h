#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslError>
#include <QString>
#include <functional>

class QObject;

namespace tarnvale::core::network {

// Which server certificates the client accepts beyond those that verify normally: exactly
// the one whose SHA-256 fingerprint the user chose to trust, kept in the configuration under
// "connection.trusted_certificate" (hex digits; colons, blanks and case don't matter).
//
// The shared network access manager and the upload connections keep TLS connections open and
// reuse them whatever the trust a later request would need, so whenever the trusted
// fingerprint changes those connections are dropped. Clearing the manager's cache stops its
// network thread, which would leave requests in flight unanswered, so the clearing waits
// until no request is in flight, and requests sent meanwhile wait for it (connectionsReady,
// callWhenConnectionsReady).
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

    // Notes a change of the configured fingerprint since the one seen last (also one made by
    // another program through the configuration file) and clears the connection cache now
    // when no request is in flight.
    static void checkTrustedFingerprintChange();

    // Runs the change check; true when requests may go out now, false while a clearing of
    // the connection cache waits for the requests in flight.
    static bool connectionsReady();
    // Runs `action` (queued, in `context`'s thread) once the waiting clearing is done; dropped
    // when `context` is destroyed first.
    static void callWhenConnectionsReady(QObject* context, std::function<void()> action);
    // Bookkeeping of the requests in flight over the shared manager.
    static void requestStarted();
    static void requestEnded();
    static int requestsInFlight();

    // Human-readable description of a refusal, for the log.
    static QString describeRefusal(const QString& host, const QSslCertificate& certificate,
                                   const QList<QSslError>& errors);

private:
    static void clearConnectionsWhenIdle();
    static void clearConnections();
};

}  // namespace tarnvale::core::network
