#pragma once

#include <QString>

#include "api/entities/EntityWithId.h"

namespace tarnvale::core::api::entities {

// The user's plan. The get-plan answer fills the name and the storage space (a byte count,
// 64 bits); cost and group flag keep their initial values.
class Plan : public EntityWithId {
public:
    Plan() = default;
    Plan(const QString& name, qint64 storage_space);

    QString getName() const { return name_; }
    double getCost() const { return cost_; }
    bool isGroup() const { return is_group_; }
    qint64 getStorageSpace() const { return storage_space_; }

private:
    QString name_;
    double cost_ = 0.0;
    bool is_group_ = false;
    qint64 storage_space_ = 0;
};

}  // namespace tarnvale::core::api::entities
