#pragma once

#include "api/entities/EntityWithId.h"

namespace tarnvale::core::api::entities {

// What the account lets the user choose for a mail transfer.
class Account : public EntityWithId {
public:
    Account(bool set_day_count, bool set_password)
        : is_can_set_expired_day_count_(set_day_count), is_can_set_password_(set_password) {}

    bool canSetTransferDayCount() const { return is_can_set_expired_day_count_; }
    bool canSetTransferPassword() const { return is_can_set_password_; }

private:
    bool is_can_set_expired_day_count_;
    bool is_can_set_password_;
};

}  // namespace tarnvale::core::api::entities
