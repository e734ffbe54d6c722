#pragma once

#include <QString>
#include <memory>

#include "utils/IConfigurationModel.h"

namespace tarnvale::core {
class UserAuthenticationData;
namespace utils {
class Configuration;
}
}  // namespace tarnvale::core

namespace tarnvale::ui::models {

// The sign-in values and the two check boxes of the login dialog, mirrored in the
// configuration store. The password is stored as lower-case hexadecimal text of its Latin-1
// bytes.
class LoginDialogModel : public core::utils::IConfigurationModel {
public:
    static const QString USER_EMAIL_KEY;
    static const QString USER_PASSWORD_KEY;
    static const QString USER_DOMAIN_KEY;
    static const QString STORE_USER_DATA_KEY;
    static const QString AUTO_LOGIN_KEY;

    LoginDialogModel();
    virtual ~LoginDialogModel();

    LoginDialogModel(const LoginDialogModel&) = delete;
    LoginDialogModel& operator=(const LoginDialogModel&) = delete;

    void loadFromConfig() override;
    void saveToConfig() override;
    void reset() override;

    void setUserStore(bool enabled) { is_using_store_ = enabled; }
    bool isUserStoreEnabled() const { return is_using_store_; }
    void setAutoLogin(bool enabled) { is_auto_login_ = enabled; }
    bool isAutoLoginEnabled() const { return is_auto_login_; }

    // Takes ownership; null or the model's own object are ignored.
    void setUserAuthenticationData(core::UserAuthenticationData* data);
    core::UserAuthenticationData* getUserAuthenticationData() const {
        return user_authentication_data_.get();
    }

    // The stored form of a password and back.
    static QString encodePassword(const QString& password);
    static QString decodePassword(const QString& stored);

private:
    core::utils::Configuration* configuration_;
    std::unique_ptr<core::UserAuthenticationData> user_authentication_data_;
    bool is_using_store_ = false;
    bool is_auto_login_ = false;
};

}  // namespace tarnvale::ui::models
