#include "ConfiguratorSession.h"

#include "models/LoginDialogModel.h"
#include "utils/Configuration.h"
#include "utils/Singleton.h"
#include "views/LoginDialog.h"

namespace tarnvale::configurator {

using core::utils::Configuration;
using core::utils::Singleton;
using ui::models::LoginDialogModel;
using ui::views::LoginDialog;

ConfiguratorSession::ConfiguratorSession(QObject* parent) : QObject(parent) {}

ConfiguratorSession::~ConfiguratorSession() = default;

void ConfiguratorSession::start() {
    Configuration* configuration = Singleton<Configuration>::getInstance();
    configuration->refresh();
    // The client keeps the password as typed; the dialog's model keeps it as hexadecimal
    // text. The dialog gets it in its own form for this run.
    plain_password_ = configuration->getValueByKey(Configuration::PASSWORD_KEY);
    initial_email_ = configuration->getValueByKey(Configuration::EMAIL_KEY);
    initial_domain_ = configuration->getValueByKey(Configuration::DOMAIN_KEY);
    configuration->setValueByKey(Configuration::PASSWORD_KEY,
                                 LoginDialogModel::encodePassword(plain_password_));

    dialog_ = std::make_unique<LoginDialog>();
    connect(dialog_.get(), &LoginDialog::loginSuccessfull, this,
            &ConfiguratorSession::handleLoginSuccessful);
    connect(dialog_.get(), &QDialog::rejected, this, &ConfiguratorSession::handleRejected);
    dialog_->login();
}

void ConfiguratorSession::handleLoginSuccessful() {
    if (finished_) {
        return;
    }
    Configuration* configuration = Singleton<Configuration>::getInstance();
    configuration->setValueByKey(Configuration::EMAIL_KEY, dialog_->getLastEmail());
    configuration->setValueByKey(Configuration::DOMAIN_KEY, dialog_->getLastDomain());
    configuration->setValueByKey(Configuration::PASSWORD_KEY, dialog_->getLastPassword());
    configuration->setConfigured(true);
    dialog_->hide();
    finish(EXIT_CONFIGURED);
}

void ConfiguratorSession::handleRejected() {
    if (finished_) {
        return;
    }
    // A sign-in that got past the login call may have rewritten the stored credentials (or
    // emptied them); the client's sign-in gets back what it had.
    Configuration* configuration = Singleton<Configuration>::getInstance();
    configuration->setValueByKey(Configuration::EMAIL_KEY, initial_email_);
    configuration->setValueByKey(Configuration::DOMAIN_KEY, initial_domain_);
    configuration->setValueByKey(Configuration::PASSWORD_KEY, plain_password_);
    finish(EXIT_CANCELLED);
}

void ConfiguratorSession::finish(int exit_code) {
    finished_ = true;
    exit_code_ = exit_code;
    emit finished(exit_code);
}

}  // namespace tarnvale::configurator
