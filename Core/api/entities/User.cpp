/*
 * Builds a User from an id and names. The id goes through setId because it lives in the base
 * class.
 */
#include "api/entities/User.h"

namespace tarnvale::core::api::entities {

User::User(int id, const QString& first_name, const QString& last_name)
    : first_name_(first_name), last_name_(last_name) {
    setId(id);
}

}  // namespace tarnvale::core::api::entities
