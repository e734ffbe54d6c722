#pragma once

#include <QString>

#include "api/entities/EntityWithId.h"

namespace tarnvale::core::api::entities {

// The signed-in user. The id is the user's id; the get-user answer fills it and the two
// names, the other fields keep their initial values.
class User : public EntityWithId {
public:
    User() = default;
    User(int id, const QString& first_name, const QString& last_name);

    int getAccountId() const { return account_id_; }
    QString getFirstName() const { return first_name_; }
    QString getLastName() const { return last_name_; }
    bool isOwner() const { return is_owner_; }
    bool isInternal() const { return is_internal_; }

private:
    int account_id_ = 0;
    QString first_name_;
    QString last_name_;
    bool is_owner_ = false;
    bool is_internal_ = false;
};

}  // namespace tarnvale::core::api::entities
