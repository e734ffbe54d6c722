/*
 * Stores the three sign-in values exactly as given; the constructor neither checks nor trims them.
 */
#include "UserAuthenticationData.h"

namespace tarnvale::core {

UserAuthenticationData::UserAuthenticationData(const QString& email, const QString& password,
                                               const QString& domain)
    : email_(email), password_(password), domain_(domain) {}

}  // namespace tarnvale::core
