#pragma once

#include <QString>

#include "api/entities/EntityWithId.h"

namespace tarnvale::core::api::entities {

// One contact of the address book; the id is the contact's id.
class EmailAddress : public EntityWithId {
public:
    EmailAddress(const QString& name, const QString& email) : name_(name), email_(email) {}

    QString getName() const { return name_; }
    QString getEmail() const { return email_; }

private:
    QString name_;
    QString email_;
};

}  // namespace tarnvale::core::api::entities
