#pragma once

#include <QDialog>
#include <QString>

namespace Ui {
class LoginDialog;
}
class QMovie;
class QSslCertificate;

namespace tarnvale::core {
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
namespace tarnvale::ui::controllers {
class LoginDialogController;
}

namespace tarnvale::ui::views {

// The interactive sign-in window: e-mail, password and domain, then a status line while the
// controller fetches account, plan, root folder and user. Failures come back to the form
// with a marker beside the field concerned and an orange bubble with the message.
class LoginDialog : public QDialog {
    Q_OBJECT
public:
    static const QString MESSAGE_BOX_TITLE;

    explicit LoginDialog(QWidget* parent = nullptr);
    ~LoginDialog() override;

    void login();
    void updateModel(models::LoginDialogModel* model);

    core::api::entities::User* getUser() const;
    core::api::entities::Plan* getPlan() const;
    core::api::entities::Folder* getRootFolder() const;
    core::api::entities::Account* getAccount() const;

    // The credentials of the last sign-in started from the dialog, as typed (or as loaded for
    // an automatic sign-in). They survive the model's reset when "save" is off.
    QString getLastEmail() const { return last_email_; }
    QString getLastPassword() const { return last_password_; }
    QString getLastDomain() const { return last_domain_; }

    // Runs the certificate trust prompt; true when the user trusts the certificate.
    bool askToTrustCertificate(const QSslCertificate& certificate, const QString& host);

    controllers::LoginDialogController* getController() const { return controller_; }
    Ui::LoginDialog* getUI() const { return ui; }

signals:
    void loginSuccessfull();
    // A sign-in failed; the result is valid only during the emission.
    void loginFailed(tarnvale::core::api::commands::AbstractApiCommandResult* result);

public slots:
    void processLoginResult(tarnvale::core::api::commands::AbstractApiCommandResult* result);
    void handleLoginStarted();
    void handleAuthenticationFinished();
    void handleStateChanged(const QString& state);
    void setCurrentState(bool is_default);
    void on_autoLoginCheckBox_toggled(bool checked);
    void on_saveInfoCheckBox_toggled(bool checked);
    void on_pushButton_clicked();

private:
    void rememberCredentials(const core::UserAuthenticationData* data);

    Ui::LoginDialog* ui;
    controllers::LoginDialogController* controller_;
    QMovie* movie_;
    QString last_email_;
    QString last_password_;
    QString last_domain_;
};

}  // namespace tarnvale::ui::views
