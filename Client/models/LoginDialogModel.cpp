/*
 * Keeps the login dialog's email, password, domain, store flag and auto-login flag in step with
 * the configuration singleton. The constructor loads the values and saveToConfig writes them back,
 * each under one "loginform." key. The three text values live in a UserAuthenticationData object
 * owned by the model, and the two flags are plain members stored as Configuration's yes or no
 * value. The password passes through the hexadecimal encoding on its way in and out.
 */
#include "models/LoginDialogModel.h"

#include <QByteArray>

#include "UserAuthenticationData.h"
#include "utils/Configuration.h"
#include "utils/Singleton.h"

namespace tarnvale::ui::models {

using core::UserAuthenticationData;
using core::utils::Configuration;
using core::utils::Singleton;

const QString LoginDialogModel::USER_EMAIL_KEY = QStringLiteral("loginform.email");
const QString LoginDialogModel::USER_PASSWORD_KEY = QStringLiteral("loginform.password");
const QString LoginDialogModel::USER_DOMAIN_KEY = QStringLiteral("loginform.domain");
const QString LoginDialogModel::STORE_USER_DATA_KEY = QStringLiteral("loginform.usingstore");
const QString LoginDialogModel::AUTO_LOGIN_KEY = QStringLiteral("loginform.autologin");

LoginDialogModel::LoginDialogModel()
    : configuration_(Singleton<Configuration>::getInstance()),
      user_authentication_data_(std::make_unique<UserAuthenticationData>()) {
    // Loading here means a new model already holds whatever was saved last time.
    loadFromConfig();
}

LoginDialogModel::~LoginDialogModel() = default;

QString LoginDialogModel::encodePassword(const QString& password) {
    // Each Latin-1 byte becomes two lower-case hex digits; for example "ab" becomes "6162".
    // Characters outside Latin-1 do not come back unchanged.
    return QString::fromLatin1(password.toLatin1().toHex());
}

QString LoginDialogModel::decodePassword(const QString& stored) {
    // Text that is not hexadecimal decodes to whatever bytes the decoder makes of it.
    return QString::fromLatin1(QByteArray::fromHex(stored.toLatin1()));
}

void LoginDialogModel::loadFromConfig() {
    // Any stored value other than Configuration::YES_KEY reads as false.
    is_using_store_ = configuration_->getValueByKey(STORE_USER_DATA_KEY) == Configuration::YES_KEY;
    is_auto_login_ = configuration_->getValueByKey(AUTO_LOGIN_KEY) == Configuration::YES_KEY;
    user_authentication_data_->setEmail(configuration_->getValueByKey(USER_EMAIL_KEY));
    user_authentication_data_->setPassword(
        decodePassword(configuration_->getValueByKey(USER_PASSWORD_KEY)));
    user_authentication_data_->setDomain(configuration_->getValueByKey(USER_DOMAIN_KEY));
}

// All five keys are written on every call, including the password and domain.
void LoginDialogModel::saveToConfig() {
    configuration_->setValueByKey(USER_EMAIL_KEY, user_authentication_data_->getEmail());
    configuration_->setValueByKey(USER_PASSWORD_KEY,
                                  encodePassword(user_authentication_data_->getPassword()));
    configuration_->setValueByKey(USER_DOMAIN_KEY, user_authentication_data_->getDomain());
    configuration_->setValueByKey(STORE_USER_DATA_KEY,
                                  is_using_store_ ? Configuration::YES_KEY : Configuration::NO_KEY);
    configuration_->setValueByKey(AUTO_LOGIN_KEY,
                                  is_auto_login_ ? Configuration::YES_KEY : Configuration::NO_KEY);
}

// Only the in-memory values are cleared; the configuration keeps its saved values until
// saveToConfig runs again.
void LoginDialogModel::reset() {
    is_using_store_ = false;
    is_auto_login_ = false;
    user_authentication_data_->setDomain(QString());
    user_authentication_data_->setEmail(QString());
    user_authentication_data_->setPassword(QString());
}

void LoginDialogModel::setUserAuthenticationData(UserAuthenticationData* data) {
    // Passing the object already held is ignored, because resetting the pointer to it would delete
    // the object it keeps.
    if (data == nullptr || data == user_authentication_data_.get()) {
        return;
    }
    // The previous object is deleted here, so pointers obtained earlier from
    // getUserAuthenticationData no longer point to live data.
    user_authentication_data_.reset(data);
}

}  // namespace tarnvale::ui::models
