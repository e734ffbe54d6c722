/*
 * Runs the sign-in dialog's view side. The constructor builds the form, a controller and a looping
 * loading animation, and fills in the two help links. login() resets the form to its input view,
 * shows it and hands over to the controller. handleLoginStarted() records the credentials and
 * switches to the status view, and processLoginResult() brings the form back on failure and marks
 * the field that matches the error code. Only setCurrentState() switches between the two views,
 * and each call also clears earlier error marks.
 */
#include "views/LoginDialog.h"

#include <QMessageBox>
#include <QMovie>

#include "ApplicationTrayIcon.h"
#include "UserAuthenticationData.h"
#include "api/commands/AbstractApiCommandResult.h"
#include "controllers/LoginDialogController.h"
#include "models/LoginDialogModel.h"
#include "ui_LoginDialog.h"
#include "views/CertificateTrustDialog.h"

namespace tarnvale::ui::views {

using core::UserAuthenticationData;
using core::api::commands::AbstractApiCommandResult;

const QString LoginDialog::MESSAGE_BOX_TITLE =
    QStringLiteral("Tarnvale Direct Qt Version | Authorization");

namespace {

// Both the URL and the label are HTML-escaped, so an '&' in a query string or in the text cannot
// break the anchor. FullyEncoded keeps the URL in percent-encoded form inside the href.
QString orangeLink(const QUrl& url, const QString& text) {
    return QStringLiteral("<a href=\"%1\" style=\"color:#f47721;\">%2</a>")
        .arg(url.toString(QUrl::FullyEncoded).toHtmlEscaped(), text.toHtmlEscaped());
}

}  // namespace

LoginDialog::LoginDialog(QWidget* parent)
    : QDialog(parent), ui(new Ui::LoginDialog), controller_(nullptr), movie_(nullptr) {
    ui->setupUi(this);
    controller_ = new controllers::LoginDialogController(this);
    // The animation is parented to the dialog and started once. It keeps running, and whether it
    // is seen depends only on loadingLabel's visibility in setCurrentState().
    movie_ =
        new QMovie(QStringLiteral(":/loginform/images/loginform_loading_indicator.gif"), {}, this);
    ui->loadingLabel->setMovie(movie_);
    movie_->start();

    ui->forgotPasswordLabel->setText(
        orangeLink(ApplicationTrayIcon::accountSiteUrl(QStringLiteral("/login/send_password")),
                   QStringLiteral("Forgot password")));
    ui->signUpLabel->setText(
        orangeLink(ApplicationTrayIcon::webSiteUrl(QStringLiteral("/pricingsignup.php")),
                   QStringLiteral("Sign up")));
    // The dialog opens in its input view: fields, check boxes and links shown, status panel
    // hidden.
    setCurrentState(true);
}

LoginDialog::~LoginDialog() {
    // The uic-generated form class is not a QObject, so it has no parent to free it and is deleted
    // here; the animation goes with the dialog as its child.
    delete ui;
}

void LoginDialog::login() {
    // Resetting before show() clears a previous attempt's status view and error marks; the
    // controller's setup runs only once the dialog is visible.
    setCurrentState(true);
    show();
    controller_->setup();
}

void LoginDialog::updateModel(models::LoginDialogModel* model) {
    if (model == nullptr) {
        return;
    }
    // The model's authentication data is read without a null check, so a non-null model must carry
    // it.
    const UserAuthenticationData* data = model->getUserAuthenticationData();
    ui->domainEdit->setText(data->getDomain());
    ui->emailEdit->setText(data->getEmail());
    ui->passwordEdit->setText(data->getPassword());
    ui->autoLoginCheckBox->setChecked(model->isAutoLoginEnabled());
    ui->saveInfoCheckBox->setChecked(model->isUserStoreEnabled());
}

core::api::entities::User* LoginDialog::getUser() const {
    return controller_->getUser();
}

core::api::entities::Plan* LoginDialog::getPlan() const {
    return controller_->getPlan();
}

core::api::entities::Folder* LoginDialog::getRootFolder() const {
    return controller_->getFolder();
}

core::api::entities::Account* LoginDialog::getAccount() const {
    return controller_->getAccount();
}

void LoginDialog::processLoginResult(AbstractApiCommandResult* result) {
    // Only failures are handled: a non-empty result without an error returns here untouched, and
    // so does a null one.
    if (result == nullptr || !(result->hasError() || result->isEmpty())) {
        return;
    }
    setCurrentState(true);
    // The field defaults to DOMAIN when the result carries none of the codes -1, -3 or -4; in that
    // case no focus is moved.
    core::AuthenticationErrors field = core::DOMAIN;
    if (result->hasErrorCode(-1)) {
        field = core::PASSWORD;
        ui->passwordEdit->setFocus();
    } else if (result->hasErrorCode(-3)) {
        field = core::EMAIL;
        ui->emailEdit->setFocus();
    } else if (result->hasErrorCode(-4)) {
        field = core::DOMAIN;
        ui->domainEdit->setFocus();
    }
    QString message = result->getErrorMessages();
    if (message.isEmpty()) {
        message = QStringLiteral("Can't connect to server");
    }
    // The error is added only after setCurrentState(true), because that call removes every error
    // mark; the other order would wipe this one at once.
    ui->backgroundWidget->addError(field, message);
    // Emitted last, once the form is back in its input view with the mark in place.
    emit loginFailed(result);
}

void LoginDialog::handleLoginStarted() {
    // Copies the credentials from the controller's model before the view switches; the getLast*
    // accessors return these copies.
    rememberCredentials(controller_->getModel()->getUserAuthenticationData());
    setCurrentState(false);
}

void LoginDialog::handleAuthenticationFinished() {
    emit loginSuccessfull();
}

void LoginDialog::handleStateChanged(const QString& state) {
    ui->stateLabel->setText(state);
}

// true gives the input view and false the status view with the loading animation. Every call
// clears the error marks, so callers add new marks afterwards.
void LoginDialog::setCurrentState(bool is_default) {
    ui->statusPanel->setVisible(!is_default);
    ui->loadingLabel->setVisible(!is_default);
    ui->autoLoginCheckBox->setVisible(is_default);
    ui->domainEdit->setVisible(is_default);
    ui->emailEdit->setVisible(is_default);
    ui->forgotPasswordLabel->setVisible(is_default);
    ui->passwordEdit->setVisible(is_default);
    ui->pushButton->setVisible(is_default);
    ui->saveInfoCheckBox->setVisible(is_default);
    ui->signupWidget->setVisible(is_default);
    ui->backgroundWidget->setBackground(is_default);
    ui->backgroundWidget->removeErrors();
}

void LoginDialog::on_autoLoginCheckBox_toggled(bool checked) {
    controller_->setAutoLogin(checked);
}

void LoginDialog::on_saveInfoCheckBox_toggled(bool checked) {
    controller_->setUserStore(checked);
}

void LoginDialog::on_pushButton_clicked() {
    const QString email = ui->emailEdit->text();
    const QString password = ui->passwordEdit->text();
    const QString domain = ui->domainEdit->text();
    // If any of the three fields is empty, a message box is shown and no sign-in starts.
    if (email.isEmpty() || password.isEmpty() || domain.isEmpty()) {
        QMessageBox::critical(this, MESSAGE_BOX_TITLE, QStringLiteral("Please, fill all fields!"),
                              QMessageBox::Ok);
        return;
    }
    controller_->login(new UserAuthenticationData(email, password, domain));
}

bool LoginDialog::askToTrustCertificate(const QSslCertificate& certificate, const QString& host) {
    return CertificateTrustDialog::askToTrust(this, certificate, host);
}

void LoginDialog::rememberCredentials(const UserAuthenticationData* data) {
    // The values are copied, so they stay valid after the data object is gone.
    last_email_ = data->getEmail();
    last_password_ = data->getPassword();
    last_domain_ = data->getDomain();
}

}  // namespace tarnvale::ui::views
