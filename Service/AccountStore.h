#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "PasswordThrottle.h"

namespace tarnvale::service {

class Database;

struct Plan {
    int64_t id = 0;
    std::string name;
    int64_t storage_bytes = 0;        // storage space
    int64_t max_files = 0;            // files per mail or upload
    int64_t max_bytes = 0;            // bytes per mail or upload
    bool download_limitable = false;  // may set expiry days and download limits
    bool is_group = false;            // may protect mails with a password
};

struct User {
    int64_t id = 0;
    std::string email;
    std::string first_name;
    std::string last_name;
    int64_t plan_id = 0;
};

struct Contact {
    int64_t id = 0;
    std::string email;
    std::string first_name;
    std::string last_name;
};

// Plans, users, contacts and sessions.
class AccountStore {
public:
    explicit AccountStore(Database& db);

    // Creates the built-in plans "Free" and "Business" when missing.
    void ensureDefaultPlans();
    int64_t addPlan(const Plan& plan);
    std::vector<Plan> plans();
    std::optional<Plan> planByName(const std::string& name);
    Plan planOfUser(int64_t user_id);
    void assignPlan(const std::string& email, const std::string& plan_name);

    // Adds a user with a root folder; throws ApiError when the e-mail is taken or invalid.
    int64_t addUser(const std::string& email, const std::string& password,
                    const std::string& first_name, const std::string& last_name,
                    const std::string& plan_name);
    std::optional<User> userByEmail(const std::string& email);
    std::optional<User> userById(int64_t id);
    int64_t addContact(const std::string& owner_email, const std::string& email,
                       const std::string& first_name, const std::string& last_name);
    std::vector<Contact> contacts(int64_t user_id);

    // Checks the credentials; throws ApiError WRONG_PASSWORD or UNKNOWN_EMAIL, or
    // TOO_MANY_ATTEMPTS without checking while failures for that e-mail are being throttled.
    User authenticate(const std::string& email, const std::string& password);
    // A new random session token (the cookie value); only its hash is stored.
    std::string createSession(int64_t user_id, int64_t lifetime_seconds);
    std::optional<int64_t> sessionUser(const std::string& token);

    static bool isValidEmail(const std::string& email);

private:
    static constexpr const char* LOGIN_THROTTLE = "login";

    Database& db_;
    PasswordThrottle throttle_;
};

}  // namespace tarnvale::service
