/*
 * Keeps the trusted certificate fingerprint in the configuration and coordinates dropping reused
 * connections when it changes. requestStarted and requestEnded count requests in flight in one
 * shared state; a fingerprint change marks a clearing as pending, which runs at once when nothing
 * is in flight or is scheduled when the last request ends. The clearing empties the shared
 * manager's connection cache, closes idle upload connections, then queues the actions that were
 * waiting for it.
 */
#include "network/CertificateTrust.h"

#include <QCryptographicHash>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <utility>
#include <vector>

#include "network/HttpUploadConnection.h"
#include "utils/Configuration.h"
#include "utils/Singleton.h"

namespace tarnvale::core::network {

using utils::Configuration;
using utils::Singleton;

namespace {
// Used from the GUI thread only, like the shared network access manager.
struct TrustState {
    // The fingerprint in force for the connections the shared manager holds open.
    QString last_seen_fingerprint;
    // Set when the fingerprint changed and the connections have not been dropped yet;
    // connectionsReady returns false while it is set.
    bool clear_pending = false;
    // Keeps more than one deferred clearing from being queued.
    bool clear_scheduled = false;
    int requests_in_flight = 0;
    // Actions waiting for the clearing, each with the object in whose thread it runs; the QPointer
    // turns null when that object is destroyed.
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> waiting;
};

TrustState& state() {
    static TrustState* trust_state = new TrustState();
    return *trust_state;
}
}  // namespace

QString CertificateTrust::fingerprintOf(const QSslCertificate& certificate) {
    if (certificate.isNull()) {
        return {};
    }
    return QString::fromLatin1(certificate.digest(QCryptographicHash::Sha256).toHex());
}

QString CertificateTrust::normalizeFingerprint(const QString& fingerprint) {
    QString result;
    result.reserve(fingerprint.size());
    // Example: "AB:cd 12" becomes "abcd12"; any other character makes the whole result empty.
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

QString CertificateTrust::getTrustedFingerprint() {
    return normalizeFingerprint(Singleton<Configuration>::getInstance()->getTrustedCertificate());
}

void CertificateTrust::setTrustedFingerprint(const QString& fingerprint) {
    Singleton<Configuration>::getInstance()->setTrustedCertificate(
        normalizeFingerprint(fingerprint));
    checkTrustedFingerprintChange();
}

void CertificateTrust::trustCertificate(const QSslCertificate& certificate) {
    setTrustedFingerprint(fingerprintOf(certificate));
}

bool CertificateTrust::acceptsCertificate(const QSslCertificate& certificate) {
    const QString trusted = getTrustedFingerprint();
    // A SHA-256 digest has 64 hex digits; anything shorter would match too easily.
    return trusted.size() == 64 && !certificate.isNull() && fingerprintOf(certificate) == trusted;
}

void CertificateTrust::checkTrustedFingerprintChange() {
    const QString trusted = getTrustedFingerprint();
    // Only a change sets the pending flag, so repeated checks with the same value don't clear
    // again.
    if (trusted != state().last_seen_fingerprint) {
        state().last_seen_fingerprint = trusted;
        state().clear_pending = true;
    }
    // With requests in flight the clearing is left to the last requestEnded.
    if (state().clear_pending && state().requests_in_flight == 0 && !state().clear_scheduled) {
        clearConnections();
    }
}

bool CertificateTrust::connectionsReady() {
    checkTrustedFingerprintChange();
    return !state().clear_pending;
}

void CertificateTrust::callWhenConnectionsReady(QObject* context, std::function<void()> action) {
    state().waiting.emplace_back(QPointer<QObject>(context), std::move(action));
}

void CertificateTrust::requestStarted() {
    ++state().requests_in_flight;
}

void CertificateTrust::requestEnded() {
    // The count never goes below zero, even for an unmatched call.
    if (state().requests_in_flight > 0) {
        --state().requests_in_flight;
    }
    if (state().requests_in_flight == 0 && state().clear_pending) {
        clearConnectionsWhenIdle();
    }
}

int CertificateTrust::requestsInFlight() {
    return state().requests_in_flight;
}

void CertificateTrust::clearConnectionsWhenIdle() {
    if (state().clear_scheduled) {
        return;
    }
    // Not from inside the handler of the reply that just ended.
    state().clear_scheduled = true;
    // With the manager as context, the functor runs later from its event loop and is dropped if
    // the manager is destroyed first.
    QTimer::singleShot(0, Singleton<QNetworkAccessManager>::getInstance(), []() {
        state().clear_scheduled = false;
        // Checked again because a request may have started before the timer fired.
        if (state().requests_in_flight == 0 && state().clear_pending) {
            clearConnections();
        }
    });
}

QString CertificateTrust::describeRefusal(const QString& host, const QSslCertificate& certificate,
                                          const QList<QSslError>& errors) {
    QStringList texts;
    for (const QSslError& error : errors) {
        texts.append(error.errorString());
    }
    // An empty fingerprint, from a null certificate, is logged as "none".
    const QString fingerprint = fingerprintOf(certificate);
    return QStringLiteral("Certificate of %1 refused (SHA-256 %2): %3")
        .arg(host, fingerprint.isEmpty() ? QStringLiteral("none") : fingerprint,
             texts.join(QStringLiteral("; ")));
}

void CertificateTrust::clearConnections() {
    state().clear_pending = false;
    Singleton<QNetworkAccessManager>::getInstance()->clearConnectionCache();
    // Uploads keep connections of their own.
    HttpUploadConnection::closeIdleConnections();
    // The list is taken out and the member emptied before dispatch, so it then holds only actions
    // registered after this clearing.
    auto waiting = std::move(state().waiting);
    state().waiting.clear();
    for (auto& [context, action] : waiting) {
        if (context) {
            // Queued, so each action runs later in its context's thread, never inside this call.
            QMetaObject::invokeMethod(context.data(), std::move(action), Qt::QueuedConnection);
        }
    }
}

}  // namespace tarnvale::core::network
