#pragma once

#include <QString>

namespace tarnvale::core {

// The sign-in values handed to the login call: e-mail, password and the API host name
// (without scheme).
class UserAuthenticationData {
public:
    UserAuthenticationData() = default;
    UserAuthenticationData(const QString& email, const QString& password, const QString& domain);

    QString getEmail() const { return email_; }
    void setEmail(const QString& email) { email_ = email; }
    QString getPassword() const { return password_; }
    void setPassword(const QString& password) { password_ = password; }
    QString getDomain() const { return domain_; }
    void setDomain(const QString& domain) { domain_ = domain; }

private:
    QString email_;
    QString password_;
    QString domain_;
};

}  // namespace tarnvale::core
