/*
 * Defines Plan's constructor, which stores the name and the storage byte count; cost and the group
 * flag keep their defaults.
 */
#include "api/entities/Plan.h"

namespace tarnvale::core::api::entities {

Plan::Plan(const QString& name, qint64 storage_space)
    : name_(name), storage_space_(storage_space) {}

}  // namespace tarnvale::core::api::entities
