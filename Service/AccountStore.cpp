/*
 * Keeps plans, users, contacts and login sessions in the shared Database, running each query
 * inside a Transaction, with lookups in Read mode. Writes that insert or upsert a row and then
 * read back its id do both in one transaction before commit. Logins go through a PasswordThrottle,
 * which is asked before the password check and told the outcome afterwards. Sessions store only
 * the SHA-256 hex of a token, so a presented token is found by hashing it again.
 */
#include "AccountStore.h"

#include <ctime>

#include "ApiError.h"
#include "Crypto.h"
#include "Database.h"
#include "TextUtils.h"

namespace tarnvale::service {

namespace {
constexpr int64_t GiB = 1024LL * 1024 * 1024;

// Reads the columns in the order of PLAN_COLUMNS and of the planOfUser query. The two flags are
// stored as integers, and any non-zero value means true.
Plan readPlan(Database::Statement& st) {
    Plan p;
    p.id = st.getInt(0);
    p.name = st.getText(1);
    p.storage_bytes = st.getInt(2);
    p.max_files = st.getInt(3);
    p.max_bytes = st.getInt(4);
    p.download_limitable = st.getInt(5) != 0;
    p.is_group = st.getInt(6) != 0;
    return p;
}

// Ends with a space so that a WHERE or ORDER BY clause can be appended directly.
const char* PLAN_COLUMNS =
    "SELECT id, name, storage_bytes, max_files, max_bytes, download_limitable, is_group FROM "
    "plans ";
}  // namespace

AccountStore::AccountStore(Database& db) : db_(db), throttle_(db) {}

bool AccountStore::isValidEmail(const std::string& email) {
    if (email.size() < 3 || email.size() > 254) return false;
    const size_t at = email.find('@');
    // Requires exactly one '@' with something on each side: "a@b" passes, while "@b", "a@" and
    // "a@b@c" fail.
    if (at == std::string::npos || at == 0 || at != email.rfind('@') || at + 1 >= email.size()) {
        return false;
    }
    for (size_t i = 0; i < at; ++i) {
        const auto c = static_cast<unsigned char>(email[i]);
        if (c <= 0x20 || c >= 0x7F ||
            std::string("<>()[]\\,;:\"").find(static_cast<char>(c)) != std::string::npos) {
            return false;
        }
    }
    const std::string domain = email.substr(at + 1);
    // The domain is non-empty here because at + 1 < size, so front() and back() are valid. "a@.b",
    // "a@b." and "a@b..c" are refused.
    if (domain.front() == '.' || domain.back() == '.' || domain.find("..") != std::string::npos) {
        return false;
    }
    for (const char c : domain) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.')) {
            return false;
        }
    }
    return true;
}

void AccountStore::ensureDefaultPlans() {
    // planByName ignores case, so a plan named "free" already counts as present.
    if (!planByName("Free")) {
        addPlan({0, "Free", 2 * GiB, 20, 2 * GiB, false, false});
    }
    if (!planByName("Business")) {
        addPlan({0, "Business", 100 * GiB, 500, 20 * GiB, true, true});
    }
}

int64_t AccountStore::addPlan(const Plan& plan) {
    // max_files must be at least 1, while both byte limits may be 0.
    if (plan.name.empty() || plan.storage_bytes < 0 || plan.max_files < 1 || plan.max_bytes < 0) {
        throw ApiError(ApiError::INVALID_REQUEST, "A plan needs a name and non-negative limits.");
    }
    Transaction tx(db_);
    db_.prepare(
           "INSERT INTO plans(name, storage_bytes, max_files, max_bytes, download_limitable, "
           "is_group) VALUES(?,?,?,?,?,?) ON CONFLICT(name) DO UPDATE SET "
           "storage_bytes=excluded.storage_bytes, max_files=excluded.max_files, "
           "max_bytes=excluded.max_bytes, download_limitable=excluded.download_limitable, "
           "is_group=excluded.is_group")
        .bind(1, plan.name)
        .bind(2, plan.storage_bytes)
        .bind(3, plan.max_files)
        .bind(4, plan.max_bytes)
        .bind(5, static_cast<int64_t>(plan.download_limitable))
        .bind(6, static_cast<int64_t>(plan.is_group))
        .run();
    // The upsert may have updated an existing plan of that name, so the id is read back by name
    // inside the same transaction.
    auto st = db_.prepare("SELECT id FROM plans WHERE name=?");
    st.bind(1, plan.name);
    st.step();
    const int64_t id = st.getInt(0);
    tx.commit();
    return id;
}

std::vector<Plan> AccountStore::plans() {
    Transaction tx(db_, Transaction::Mode::Read);
    auto st = db_.prepare((std::string(PLAN_COLUMNS) + "ORDER BY id").c_str());
    std::vector<Plan> out;
    while (st.step()) out.push_back(readPlan(st));
    return out;
}

std::optional<Plan> AccountStore::planByName(const std::string& name) {
    Transaction tx(db_, Transaction::Mode::Read);
    auto st = db_.prepare((std::string(PLAN_COLUMNS) + "WHERE name=? COLLATE NOCASE").c_str());
    st.bind(1, name);
    if (!st.step()) return std::nullopt;
    return readPlan(st);
}

Plan AccountStore::planOfUser(int64_t user_id) {
    Transaction tx(db_, Transaction::Mode::Read);
    auto st = db_.prepare(
        "SELECT p.id, p.name, p.storage_bytes, p.max_files, p.max_bytes, p.download_limitable, "
        "p.is_group FROM plans p JOIN users u ON u.plan_id=p.id WHERE u.id=?");
    st.bind(1, user_id);
    // A user whose plan_id matches no plan is reported like a missing user, because the join
    // yields no row.
    if (!st.step()) throw ApiError(ApiError::NOT_FOUND, "Unknown user.");
    return readPlan(st);
}

void AccountStore::assignPlan(const std::string& email, const std::string& plan_name) {
    const auto plan = planByName(plan_name);
    if (!plan) throw ApiError(ApiError::NOT_FOUND, "Unknown plan: " + plan_name);
    Transaction tx(db_);
    auto st = db_.prepare("UPDATE users SET plan_id=? WHERE email=?");
    st.bind(1, plan->id).bind(2, email).run();
    // Zero changed rows means no user has this exact e-mail, and the throw skips the commit.
    if (db_.changes() == 0) throw ApiError(ApiError::UNKNOWN_EMAIL, "Unknown user: " + email);
    tx.commit();
}

int64_t AccountStore::addUser(const std::string& email, const std::string& password,
                              const std::string& first_name, const std::string& last_name,
                              const std::string& plan_name) {
    if (!isValidEmail(email)) throw ApiError(ApiError::INVALID_REQUEST, "Invalid e-mail: " + email);
    if (password.empty()) throw ApiError(ApiError::INVALID_REQUEST, "The password is empty.");
    ensureDefaultPlans();
    // An empty plan_name selects "Free", which ensureDefaultPlans has just made sure exists.
    const auto plan = planByName(plan_name.empty() ? "Free" : plan_name);
    if (!plan) throw ApiError(ApiError::NOT_FOUND, "Unknown plan: " + plan_name);
    const std::string hash = Crypto::hashPassword(password);
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    Transaction tx(db_);
    {
        // The duplicate check and both inserts share one write transaction, so the user and its
        // root folder (parent_id 0) are committed together.
        auto check = db_.prepare("SELECT id FROM users WHERE email=?");
        check.bind(1, email);
        if (check.step()) throw ApiError(ApiError::INVALID_REQUEST, "User exists: " + email);
    }
    db_.prepare(
           "INSERT INTO users(email, password_hash, first_name, last_name, plan_id, created) "
           "VALUES(?,?,?,?,?,?)")
        .bind(1, email)
        .bind(2, hash)
        .bind(3, first_name)
        .bind(4, last_name)
        .bind(5, plan->id)
        .bind(6, now)
        .run();
    const int64_t user_id = db_.lastInsertId();
    db_.prepare(
           "INSERT INTO folders(user_id, parent_id, name, description, created) "
           "VALUES(?,0,'My files','Root folder',?)")
        .bind(1, user_id)
        .bind(2, now)
        .run();
    tx.commit();
    return user_id;
}

std::optional<User> AccountStore::userByEmail(const std::string& email) {
    Transaction tx(db_, Transaction::Mode::Read);
    auto st =
        db_.prepare("SELECT id, email, first_name, last_name, plan_id FROM users WHERE email=?");
    st.bind(1, email);
    if (!st.step()) return std::nullopt;
    return User{st.getInt(0), st.getText(1), st.getText(2), st.getText(3), st.getInt(4)};
}

std::optional<User> AccountStore::userById(int64_t id) {
    Transaction tx(db_, Transaction::Mode::Read);
    auto st = db_.prepare("SELECT id, email, first_name, last_name, plan_id FROM users WHERE id=?");
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    return User{st.getInt(0), st.getText(1), st.getText(2), st.getText(3), st.getInt(4)};
}

int64_t AccountStore::addContact(const std::string& owner_email, const std::string& email,
                                 const std::string& first_name, const std::string& last_name) {
    // Only the contact's e-mail is validated; the owner's is just looked up. An existing contact
    // with the same owner and e-mail gets its names replaced.
    if (!isValidEmail(email)) throw ApiError(ApiError::INVALID_REQUEST, "Invalid e-mail: " + email);
    const auto owner = userByEmail(owner_email);
    if (!owner) throw ApiError(ApiError::UNKNOWN_EMAIL, "Unknown user: " + owner_email);
    Transaction tx(db_);
    db_.prepare(
           "INSERT INTO contacts(owner_id, email, first_name, last_name) VALUES(?,?,?,?) "
           "ON CONFLICT(owner_id, email) DO UPDATE SET first_name=excluded.first_name, "
           "last_name=excluded.last_name")
        .bind(1, owner->id)
        .bind(2, email)
        .bind(3, first_name)
        .bind(4, last_name)
        .run();
    // The id is read back by owner and e-mail because the upsert may have updated an existing row.
    auto st = db_.prepare("SELECT id FROM contacts WHERE owner_id=? AND email=?");
    st.bind(1, owner->id).bind(2, email);
    st.step();
    const int64_t id = st.getInt(0);
    tx.commit();
    return id;
}

std::vector<Contact> AccountStore::contacts(int64_t user_id) {
    Transaction tx(db_, Transaction::Mode::Read);
    auto st = db_.prepare(
        "SELECT id, email, first_name, last_name FROM contacts WHERE owner_id=? ORDER BY id");
    st.bind(1, user_id);
    std::vector<Contact> out;
    while (st.step()) out.push_back({st.getInt(0), st.getText(1), st.getText(2), st.getText(3)});
    return out;
}

User AccountStore::authenticate(const std::string& email, const std::string& password) {
    // Unknown addresses are counted too, so that nobody probes for accounts freely.
    const PasswordThrottle::Attempt attempt = throttle_.begin(LOGIN_THROTTLE, email);
    if (attempt.wait_ms > 0) {
        throw ApiError(ApiError::TOO_MANY_ATTEMPTS, PasswordThrottle::refusalText(attempt.wait_ms));
    }
    std::string hash;
    User user;
    {
        Transaction tx(db_, Transaction::Mode::Read);
        auto st = db_.prepare(
            "SELECT id, email, first_name, last_name, plan_id, password_hash FROM users "
            "WHERE email=?");
        st.bind(1, TextUtils::trim(email));
        if (st.step()) {
            user = User{st.getInt(0), st.getText(1), st.getText(2), st.getText(3), st.getInt(4)};
            hash = st.getText(5);
        }
    }
    // An empty hash means no row matched, and this counts as a throttled failure just like a wrong
    // password.
    if (hash.empty()) {
        throttle_.failed(LOGIN_THROTTLE, email, attempt);
        throw ApiError(ApiError::UNKNOWN_EMAIL, "Unknown e-mail address.");
    }
    // The hash is checked outside the lock: it takes a while on purpose.
    if (!Crypto::verifyPassword(password, hash)) {
        throttle_.failed(LOGIN_THROTTLE, email, attempt);
        throw ApiError(ApiError::WRONG_PASSWORD, "Wrong password.");
    }
    // Every path after begin reports back to the throttle: failed on both refusals, succeeded
    // here.
    throttle_.succeeded(LOGIN_THROTTLE, email, attempt);
    return user;
}

std::string AccountStore::createSession(int64_t user_id, int64_t lifetime_seconds) {
    const std::string token = Crypto::randomHex(32);
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    Transaction tx(db_);
    // Expired sessions are purged each time a new one is created.
    db_.prepare("DELETE FROM sessions WHERE expires < ?").bind(1, now).run();
    db_.prepare("INSERT INTO sessions(token_hash, user_id, created, expires) VALUES(?,?,?,?)")
        .bind(1, Crypto::sha256Hex(token))
        .bind(2, user_id)
        .bind(3, now)
        .bind(4, now + lifetime_seconds)
        .run();
    tx.commit();
    return token;
}

std::optional<int64_t> AccountStore::sessionUser(const std::string& token) {
    // Tokens of any length but 64 are refused before any hashing or database access.
    if (token.size() != 64) return std::nullopt;
    Transaction tx(db_, Transaction::Mode::Read);
    auto st = db_.prepare("SELECT user_id FROM sessions WHERE token_hash=? AND expires >= ?");
    st.bind(1, Crypto::sha256Hex(token)).bind(2, static_cast<int64_t>(std::time(nullptr)));
    if (!st.step()) return std::nullopt;
    return st.getInt(0);
}

}  // namespace tarnvale::service
