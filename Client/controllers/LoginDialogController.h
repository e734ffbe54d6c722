#pragma once

#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <memory>

namespace tarnvale::core {
class SignInSequence;
class TarnvaleService;
class UserAuthenticationData;
namespace api::commands {
class AbstractApiCommandResult;
}
namespace api::entities {
class Account;
class Folder;
class Plan;
class User;
}  // namespace api::entities
}  // namespace tarnvale::core

namespace tarnvale::ui::models {
class LoginDialogModel;
}
namespace tarnvale::ui::views {
class LoginDialog;
}

namespace tarnvale::ui::controllers {

// Runs one sign-in for the login dialog through the sign-in sequence: login, then account,
// plan, root folder and user. Keeps the four fetched objects. The user is watching, so a
// failure of the network comes back to the form at once instead of being retried.
class LoginDialogController : public QObject {
    Q_OBJECT
public:
    explicit LoginDialogController(views::LoginDialog* view);
    ~LoginDialogController() override;

    void setup();
    // Takes ownership of the credentials (they go to the model).
    void login(core::UserAuthenticationData* data);
    void setUserStore(bool enabled);
    void setAutoLogin(bool enabled);
    void resetModel();

    core::api::entities::User* getUser() const { return user_.get(); }
    core::api::entities::Plan* getPlan() const { return plan_.get(); }
    core::api::entities::Folder* getFolder() const { return folder_.get(); }
    core::api::entities::Account* getAccount() const { return account_.get(); }
    models::LoginDialogModel* getModel() const { return model_.get(); }
    core::SignInSequence* getSignInSequence() const { return sign_in_; }

signals:
    void loginStarted();
    void loginFinished(tarnvale::core::api::commands::AbstractApiCommandResult* result);
    void authenticationFinished();
    void stateChanged(const QString& state);

public slots:
    void processSignInStep(int step,
                           tarnvale::core::api::commands::AbstractApiCommandResult* result);
    void processSignInFailure(const QString& error,
                              tarnvale::core::api::commands::AbstractApiCommandResult* result);

private slots:
    // Asks whether to trust a refused certificate; yes trusts it and signs in again, no
    // reports the failure that the refusal caused.
    void askTrustAndRetry();

private:
    std::unique_ptr<models::LoginDialogModel> model_;
    views::LoginDialog* view_;
    core::TarnvaleService* service_;
    core::SignInSequence* sign_in_;
    std::unique_ptr<core::api::entities::Account> account_;
    std::unique_ptr<core::api::entities::Plan> plan_;
    std::unique_ptr<core::api::entities::Folder> folder_;
    std::unique_ptr<core::api::entities::User> user_;
    QSslCertificate rejected_certificate_;
    std::unique_ptr<core::api::commands::AbstractApiCommandResult> pending_failure_;
};

}  // namespace tarnvale::ui::controllers
