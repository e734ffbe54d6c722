/*
 * Drives the login dialog's sign-in. login puts the credentials in the model, emits the start and
 * state signals and starts the SignInSequence, which is set to stop after USER and never retry.
 * Each answered step reaches processSignInStep, which saves the model after LOGIN and takes
 * ownership of the account, plan, root folder and user. A failure is copied into a new result.
 * When a certificate was rejected, the copy waits for askTrustAndRetry on a later event-loop turn;
 * otherwise it goes to the view through loginFinished. signedIn is forwarded as
 * authenticationFinished.
 */
#include "controllers/LoginDialogController.h"

#include <QTimer>

#include "SignInSequence.h"
#include "TarnvaleService.h"
#include "UserAuthenticationData.h"
#include "api/commands/AbstractApiCommandResult.h"
#include "api/entities/Account.h"
#include "api/entities/Folder.h"
#include "api/entities/Plan.h"
#include "api/entities/User.h"
#include "models/LoginDialogModel.h"
#include "utils/Singleton.h"
#include "views/LoginDialog.h"

namespace tarnvale::ui::controllers {

using core::SignInSequence;
using core::TarnvaleService;
using core::UserAuthenticationData;
using core::api::commands::AbstractApiCommandResult;
using core::api::entities::Account;
using core::api::entities::Folder;
using core::api::entities::Plan;
using core::api::entities::User;
using core::utils::Singleton;

// The view is the QObject parent, so the controller is deleted along with the dialog.
LoginDialogController::LoginDialogController(views::LoginDialog* view)
    : QObject(view),
      model_(std::make_unique<models::LoginDialogModel>()),
      view_(view),
      service_(Singleton<TarnvaleService>::getInstance()),
      sign_in_(new SignInSequence(service_, this)) {
    // Both settings are made before any start.
    sign_in_->setLastStep(SignInSequence::USER);
    sign_in_->setRetryPolicy(SignInSequence::RetryPolicy::noRetries());
    connect(this, &LoginDialogController::loginFinished, view_,
            &views::LoginDialog::processLoginResult);
    connect(this, &LoginDialogController::loginStarted, view_,
            &views::LoginDialog::handleLoginStarted);
    connect(this, &LoginDialogController::authenticationFinished, view_,
            &views::LoginDialog::handleAuthenticationFinished);
    connect(this, &LoginDialogController::stateChanged, view_,
            &views::LoginDialog::handleStateChanged);
    connect(sign_in_, &SignInSequence::stepAnswered, this,
            [this](SignInSequence::Step step, AbstractApiCommandResult* result) {
                processSignInStep(step, result);
            });
    connect(sign_in_, &SignInSequence::failed, this, &LoginDialogController::processSignInFailure);
    connect(sign_in_, &SignInSequence::signedIn, this,
            &LoginDialogController::authenticationFinished);
}

LoginDialogController::~LoginDialogController() = default;

void LoginDialogController::setup() {
    model_->loadFromConfig();
    view_->updateModel(model_.get());
    if (model_->isAutoLoginEnabled()) {
        const UserAuthenticationData* stored = model_->getUserAuthenticationData();
        // A fresh copy is passed because login hands its argument to the model in place of the
        // stored object.
        login(new UserAuthenticationData(stored->getEmail(), stored->getPassword(),
                                         stored->getDomain()));
    }
}

void LoginDialogController::login(UserAuthenticationData* data) {
    model_->setUserAuthenticationData(data);
    emit loginStarted();
    emit stateChanged(QStringLiteral("Authentication..."));
    sign_in_->start(*model_->getUserAuthenticationData());
}

void LoginDialogController::setUserStore(bool enabled) {
    model_->setUserStore(enabled);
}

void LoginDialogController::setAutoLogin(bool enabled) {
    model_->setAutoLogin(enabled);
}

void LoginDialogController::resetModel() {
    model_->reset();
    model_->saveToConfig();
    view_->updateModel(model_.get());
}

void LoginDialogController::processSignInStep(int step, AbstractApiCommandResult* result) {
    switch (step) {
        case SignInSequence::LOGIN:
            // With storing off, the model is cleared before it is saved, so the credentials are
            // not written; this happens only after the LOGIN step was answered.
            if (!model_->isUserStoreEnabled()) {
                model_->reset();
            }
            model_->saveToConfig();
            emit stateChanged(QStringLiteral("Fetching account..."));
            break;
        case SignInSequence::ACCOUNT:
            // takeData hands ownership to the controller; a previous object from an earlier
            // sign-in is deleted on reset.
            account_.reset(result->takeData<Account>());
            emit stateChanged(QStringLiteral("Fetching plan..."));
            break;
        case SignInSequence::PLAN:
            plan_.reset(result->takeData<Plan>());
            emit stateChanged(QStringLiteral("Fetching root folder..."));
            break;
        case SignInSequence::ROOT_FOLDER:
            folder_.reset(result->takeData<Folder>());
            emit stateChanged(QStringLiteral("Fetching user..."));
            break;
        case SignInSequence::USER:
            user_.reset(result->takeData<User>());
            break;
        default:
            break;
    }
}

void LoginDialogController::processSignInFailure(const QString& error,
                                                 AbstractApiCommandResult* result) {
    // A copy: the prompt below waits until this answer has been delivered, and the view gets
    // a result even when no request could be made.
    auto failure = std::make_unique<AbstractApiCommandResult>();
    // The copy is always marked as an error. It takes the empty flag, messages, codes and string
    // from the sequence's result, or just the error text when no result exists.
    failure->markAsError();
    if (result != nullptr) {
        if (result->isEmpty()) {
            failure->markAsEmpty();
        }
        for (const QString& message : result->getErrorMessageList()) {
            failure->addErrorMessage(message);
        }
        for (int code : result->getErrorCodes()) {
            failure->addErrorCode(code);
        }
        failure->setString(result->getString());
    } else {
        failure->addErrorMessage(error);
    }
    // A non-null certificate means the service's certificate did not verify, so the user may
    // choose to trust it.
    rejected_certificate_ = sign_in_->getRejectedCertificate();
    if (!rejected_certificate_.isNull()) {
        pending_failure_ = std::move(failure);
        // The zero-delay timer opens the prompt only after this handler has returned; until then
        // pending_failure_ keeps the copy alive.
        QTimer::singleShot(0, this, &LoginDialogController::askTrustAndRetry);
        return;
    }
    // The copy is destroyed when this method returns, so the view may use the pointer only during
    // the emission.
    emit loginFinished(failure.get());
}

void LoginDialogController::askTrustAndRetry() {
    // Both members are cleared first, so a failure during the new sign-in starts fresh; if either
    // is missing, nothing is reported.
    const QSslCertificate certificate = rejected_certificate_;
    rejected_certificate_ = QSslCertificate();
    std::unique_ptr<AbstractApiCommandResult> failure = std::move(pending_failure_);
    if (certificate.isNull() || !failure) {
        return;
    }
    const UserAuthenticationData* used = model_->getUserAuthenticationData();
    if (view_->askToTrustCertificate(certificate, used->getDomain())) {
        // Trusts the certificate on the service, then signs in again with a copy of the same
        // credentials, since login replaces the model's object.
        service_->trustCertificate(certificate);
        login(new UserAuthenticationData(used->getEmail(), used->getPassword(), used->getDomain()));
        return;
    }
    // If the user declines, the view gets the original failure.
    emit loginFinished(failure.get());
}

}  // namespace tarnvale::ui::controllers
