#include "controllers/LoginDialogController.h"

#include <QTimer>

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

using core::TarnvaleService;
using core::UserAuthenticationData;
using core::api::commands::AbstractApiCommandResult;
using core::api::entities::Account;
using core::api::entities::Folder;
using core::api::entities::Plan;
using core::api::entities::User;
using core::utils::Singleton;

LoginDialogController::LoginDialogController(views::LoginDialog* view)
    : QObject(view),
      model_(std::make_unique<models::LoginDialogModel>()),
      view_(view),
      service_(Singleton<TarnvaleService>::getInstance()) {
    connect(this, &LoginDialogController::loginFinished, view_,
            &views::LoginDialog::processLoginResult);
    connect(this, &LoginDialogController::loginStarted, view_,
            &views::LoginDialog::handleLoginStarted);
    connect(this, &LoginDialogController::authenticationFinished, view_,
            &views::LoginDialog::handleAuthenticationFinished);
    connect(this, &LoginDialogController::stateChanged, view_,
            &views::LoginDialog::handleStateChanged);
    connect(service_, &TarnvaleService::apiResultAvailable, this,
            &LoginDialogController::processApiResult);
    connect(service_, &TarnvaleService::certificateRejected, this,
            &LoginDialogController::handleCertificateRejected);
}

LoginDialogController::~LoginDialogController() = default;

void LoginDialogController::setup() {
    model_->loadFromConfig();
    view_->updateModel(model_.get());
    if (model_->isAutoLoginEnabled()) {
        const UserAuthenticationData* stored = model_->getUserAuthenticationData();
        login(new UserAuthenticationData(stored->getEmail(), stored->getPassword(),
                                         stored->getDomain()));
    }
}

void LoginDialogController::login(UserAuthenticationData* data) {
    model_->setUserAuthenticationData(data);
    emit loginStarted();
    emit stateChanged(QStringLiteral("Authentication..."));
    // The model keeps the credentials alive for as long as the request needs them.
    login_call_id_ = service_->callLogin(model_->getUserAuthenticationData());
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

bool LoginDialogController::isOwnRequest(int id) const {
    return id > 0 && (id == login_call_id_ || id == get_account_call_ || id == get_plan_call_ ||
                      id == get_root_folder_call_ || id == get_user_call_);
}

void LoginDialogController::handleCertificateRejected(int id, const QSslCertificate& certificate) {
    if (isOwnRequest(id)) {
        rejected_certificate_ = certificate;
    }
}

void LoginDialogController::processApiResult(int id, AbstractApiCommandResult* result) {
    if (result == nullptr || !isOwnRequest(id)) {
        return;
    }
    if (result->hasError() || result->isEmpty()) {
        // The chain ends here; a late answer to one of its requests must not restart it.
        login_call_id_ = get_account_call_ = get_plan_call_ = get_root_folder_call_ =
            get_user_call_ = 0;
        if (!rejected_certificate_.isNull()) {
            // The prompt runs its own event loop, so it waits until this answer has been
            // delivered; the failure is kept for the case the user refuses.
            pending_failure_ = std::make_unique<AbstractApiCommandResult>();
            if (result->hasError()) {
                pending_failure_->markAsError();
            }
            if (result->isEmpty()) {
                pending_failure_->markAsEmpty();
            }
            for (const QString& message : result->getErrorMessageList()) {
                pending_failure_->addErrorMessage(message);
            }
            for (int code : result->getErrorCodes()) {
                pending_failure_->addErrorCode(code);
            }
            pending_failure_->setString(result->getString());
            QTimer::singleShot(0, this, &LoginDialogController::askTrustAndRetry);
            return;
        }
        emit loginFinished(result);
        return;
    }
    if (id == login_call_id_) {
        login_call_id_ = 0;
        if (!model_->isUserStoreEnabled()) {
            model_->reset();
        }
        model_->saveToConfig();
        emit stateChanged(QStringLiteral("Fetching account..."));
        get_account_call_ = service_->callGetAccount();
    } else if (id == get_account_call_) {
        get_account_call_ = 0;
        account_.reset(result->takeData<Account>());
        emit stateChanged(QStringLiteral("Fetching plan..."));
        get_plan_call_ = service_->callGetPlan();
    } else if (id == get_plan_call_) {
        get_plan_call_ = 0;
        plan_.reset(result->takeData<Plan>());
        emit stateChanged(QStringLiteral("Fetching root folder..."));
        get_root_folder_call_ = service_->callGetRootFolder();
    } else if (id == get_root_folder_call_) {
        get_root_folder_call_ = 0;
        folder_.reset(result->takeData<Folder>());
        emit stateChanged(QStringLiteral("Fetching user..."));
        get_user_call_ = service_->callGetUser();
    } else if (id == get_user_call_) {
        get_user_call_ = 0;
        user_.reset(result->takeData<User>());
        emit authenticationFinished();
    }
}

void LoginDialogController::askTrustAndRetry() {
    const QSslCertificate certificate = rejected_certificate_;
    rejected_certificate_ = QSslCertificate();
    std::unique_ptr<AbstractApiCommandResult> failure = std::move(pending_failure_);
    if (certificate.isNull() || !failure) {
        return;
    }
    const UserAuthenticationData* used = model_->getUserAuthenticationData();
    if (view_->askToTrustCertificate(certificate, used->getDomain())) {
        service_->trustCertificate(certificate);
        login(new UserAuthenticationData(used->getEmail(), used->getPassword(), used->getDomain()));
        return;
    }
    emit loginFinished(failure.get());
}

}  // namespace tarnvale::ui::controllers
