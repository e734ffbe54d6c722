/*
 * Wraps one facade request: start() gets a request id from the sender, and handleResult picks this
 * call's answer out of the facade's broadcast by that id, records failure and error text, then
 * re-emits the answer as finished(). Certificate refusals that carry the same id are stored as
 * they pass.
 */
#include "PendingCall.h"

#include "TarnvaleService.h"
#include "api/commands/AbstractApiCommandResult.h"

namespace tarnvale::core {

using api::commands::AbstractApiCommandResult;

PendingCall::PendingCall(TarnvaleService* service, Sender send, QObject* parent)
    : QObject(parent), service_(service), send_(std::move(send)) {
    // Results live only during the emission: the link must be direct.
    connect(service_, &TarnvaleService::apiResultAvailable, this, &PendingCall::handleResult,
            Qt::DirectConnection);
    connect(service_, &TarnvaleService::certificateRejected, this,
            &PendingCall::handleCertificateRejected, Qt::DirectConnection);
}

PendingCall::~PendingCall() = default;

bool PendingCall::start() {
    is_answered_ = false;
    has_failed_ = false;
    error_text_.clear();
    rejected_certificate_ = QSslCertificate();
    request_id_ = send_ ? send_(service_) : TarnvaleService::UNDEFINED;
    // Zero and negative ids both mean no request was made; request_id_ is set to 0 so isWaiting()
    // stays false.
    if (request_id_ <= 0) {
        request_id_ = 0;
        has_failed_ = true;
        // The reason follows the facade's sign-in flag, which the facade checks before sending any
        // request but the login.
        error_text_ = service_->isLoggedIn() ? QStringLiteral("The request could not be made")
                                             : TarnvaleService::ERROR_NOT_LOGGED;
        return false;
    }
    return true;
}

void PendingCall::abandon() {
    request_id_ = 0;
}

QString PendingCall::errorTextOf(const AbstractApiCommandResult* result, const QString& fallback) {
    if (result == nullptr) {
        return fallback;
    }
    QString text = result->getErrorMessages();
    if (text.isEmpty()) {
        text = result->getString();
    }
    return text.isEmpty() ? fallback : text;
}

void PendingCall::handleCertificateRejected(int id, const QSslCertificate& certificate) {
    // A zero id never matches, even after abandon() has set request_id_ to 0.
    if (id > 0 && id == request_id_) {
        rejected_certificate_ = certificate;
    }
}

void PendingCall::handleResult(int id, AbstractApiCommandResult* result) {
    // is_answered_ makes a repeated answer do nothing, so finished() fires at most once per
    // start().
    if (id <= 0 || id != request_id_ || is_answered_) {
        return;
    }
    is_answered_ = true;
    has_failed_ = result == nullptr || result->hasError() || result->isEmpty();
    if (has_failed_) {
        error_text_ = errorTextOf(result);
    }
    emit finished(result);
}

}  // namespace tarnvale::core
