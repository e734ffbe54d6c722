#include "Database.h"

#include <vector>

#include "PostgresConnection.h"
#include "SqliteConnection.h"

namespace tarnvale::service {

namespace {
// Every statement uses IF NOT EXISTS, so running the script on each start leaves existing tables
// and indexes as they are and creates only what is absent.
const char* SCHEMA = R"SQL(
CREATE TABLE IF NOT EXISTS plans (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  storage_bytes INTEGER NOT NULL,
  max_files INTEGER NOT NULL,
  max_bytes INTEGER NOT NULL,
  download_limitable INTEGER NOT NULL DEFAULT 0,
  is_group INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL UNIQUE COLLATE NOCASE,
  password_hash TEXT NOT NULL,
  first_name TEXT NOT NULL DEFAULT '',
  last_name TEXT NOT NULL DEFAULT '',
  plan_id INTEGER NOT NULL REFERENCES plans(id),
  created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS contacts (
  id INTEGER PRIMARY KEY,
  owner_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  email TEXT NOT NULL,
  first_name TEXT NOT NULL DEFAULT '',
  last_name TEXT NOT NULL DEFAULT '',
  UNIQUE(owner_id, email)
);
CREATE TABLE IF NOT EXISTS sessions (
  token_hash TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created INTEGER NOT NULL,
  expires INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS folders (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  parent_id INTEGER NOT NULL DEFAULT 0,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  created INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS folders_user ON folders(user_id, parent_id);
CREATE TABLE IF NOT EXISTS blobs (
  id TEXT PRIMARY KEY,
  size INTEGER NOT NULL,
  md5 TEXT NOT NULL,
  created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS storage_files (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL,
  folder_id INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  blob_id TEXT NOT NULL REFERENCES blobs(id),
  size INTEGER NOT NULL,
  md5 TEXT NOT NULL,
  created INTEGER NOT NULL,
  UNIQUE(folder_id, name)
);
CREATE TABLE IF NOT EXISTS uploads (
  id TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL,
  state INTEGER NOT NULL DEFAULT 0,
  total_size INTEGER NOT NULL,
  number_of_files INTEGER NOT NULL,
  max_chunk_size INTEGER NOT NULL,
  created INTEGER NOT NULL,
  last_activity INTEGER NOT NULL,
  claim TEXT,
  claim_time INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS upload_files (
  upload_id TEXT NOT NULL REFERENCES uploads(id) ON DELETE CASCADE,
  file_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  size INTEGER NOT NULL,
  md5 TEXT NOT NULL,
  blob_id TEXT,
  digest_chunks INTEGER NOT NULL DEFAULT 0,
  digest_state TEXT,
  digest_claim TEXT,
  digest_claim_time INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(upload_id, file_id)
);
CREATE TABLE IF NOT EXISTS upload_chunks (
  upload_id TEXT NOT NULL REFERENCES uploads(id) ON DELETE CASCADE,
  file_id INTEGER NOT NULL,
  chunk_id INTEGER NOT NULL,
  size INTEGER NOT NULL,
  md5 TEXT NOT NULL,
  stored INTEGER NOT NULL DEFAULT 0,
  claim TEXT,
  claim_time INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(upload_id, file_id, chunk_id)
);
CREATE TABLE IF NOT EXISTS mails (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL,
  token TEXT NOT NULL UNIQUE,
  subject TEXT NOT NULL,
  message TEXT NOT NULL,
  recipients TEXT NOT NULL,
  password_hash TEXT,
  downloads_limit INTEGER NOT NULL DEFAULT 0,
  expires INTEGER NOT NULL,
  delivered INTEGER NOT NULL DEFAULT 0,
  created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS mail_recipients (
  mail_id INTEGER NOT NULL REFERENCES mails(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  email TEXT NOT NULL,
  PRIMARY KEY(mail_id, position)
);
CREATE TABLE IF NOT EXISTS mail_files (
  id INTEGER PRIMARY KEY,
  mail_id INTEGER NOT NULL REFERENCES mails(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  blob_id TEXT NOT NULL REFERENCES blobs(id),
  size INTEGER NOT NULL,
  md5 TEXT NOT NULL,
  download_count INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS download_grants (
  grant_hash TEXT PRIMARY KEY,
  mail_id INTEGER NOT NULL REFERENCES mails(id) ON DELETE CASCADE,
  expires INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS password_failures (
  kind TEXT NOT NULL,
  key TEXT NOT NULL,
  failures INTEGER NOT NULL,
  last_failure INTEGER NOT NULL,
  next_allowed INTEGER NOT NULL,
  PRIMARY KEY(kind, key)
);
CREATE INDEX IF NOT EXISTS password_failures_age ON password_failures(last_failure);
-- messages of outbox/ waiting for SMTP delivery (state queued, sent or failed); times in ms
CREATE TABLE IF NOT EXISTS outbox_messages (
  name TEXT PRIMARY KEY,
  mail_id INTEGER NOT NULL REFERENCES mails(id) ON DELETE CASCADE,
  recipient TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'queued',
  attempts INTEGER NOT NULL DEFAULT 0,
  next_attempt_at INTEGER NOT NULL,
  claimed_by TEXT,
  claimed_until INTEGER,
  expires_at INTEGER NOT NULL,
  last_reply TEXT NOT NULL DEFAULT '',
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS outbox_messages_due ON outbox_messages(state, next_attempt_at);
CREATE TABLE IF NOT EXISTS schema_version (
  version INTEGER NOT NULL
);
)SQL";

// Steps from one schema version to the next; entry i takes version i+1 to i+2. Both engines
// run the same text (PostgreSQL after the translation below).
const std::vector<const char*> MIGRATIONS = {};

// The schema in PostgreSQL's words: 64-bit integers throughout, generated ids, and the upload
// rows' creation order that SQLite keeps as rowid.
std::string postgresSchema(std::string sql) {
    // Replaces every occurrence, resuming the search after the inserted text so that a replacement
    // containing from is not matched again.
    auto replaceAll = [&sql](const std::string& from, const std::string& to) {
        for (size_t pos = sql.find(from); pos != std::string::npos;
             pos = sql.find(from, pos + to.size()))
            sql.replace(pos, from.size(), to);
    };
    // Must come before the plain INTEGER rule, since afterwards the text would read BIGINT PRIMARY
    // KEY and no identity would be added. The later rule leaves the new text alone, because it
    // contains no INTEGER.
    replaceAll("INTEGER PRIMARY KEY", "BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY");
    replaceAll("INTEGER", "BIGINT");
    // Inserted as the first column; GENERATED ALWAYS makes PostgreSQL refuse explicit values for
    // it.
    replaceAll(
        "CREATE TABLE IF NOT EXISTS uploads (",
        "CREATE TABLE IF NOT EXISTS uploads (\n  rowid BIGINT GENERATED ALWAYS AS IDENTITY,");
    return sql;
}

// Case-insensitive comparison as SQLite's NOCASE gives it (ICU, accents still count).
const char* POSTGRES_PRELUDE =
    "CREATE COLLATION IF NOT EXISTS nocase (provider = icu, locale = 'und-u-ks-level2', "
    "deterministic = false)";

// Advisory lock key under which instances create and migrate the schema one at a time.
constexpr int64_t SCHEMA_LOCK = 0x7461726e01;

// Set by Transaction for the running thread. current() uses them only when they belong to this
// Database, so a transaction on another Database instance is not taken for one here.
thread_local const Database* t_database = nullptr;
thread_local DatabaseConnection* t_connection = nullptr;
}  // namespace

bool Database::isServerUrl(const std::string& location) {
    return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

// A pool_size below 1 is raised to 1, so acquire always has a slot to wait for.
Database::Database(const std::string& location, int pool_size)
    : engine_(isServerUrl(location) ? Engine::PostgreSQL : Engine::SQLite),
      location_(location),
      pool_size_(pool_size < 1 ? 1 : pool_size) {
    // SQLite gets its single connection here. PostgreSQL connections open in acquire, beginning
    // with the one createSchema's transaction takes right away.
    if (engine_ == Engine::SQLite) single_ = std::make_unique<SqliteConnection>(location);
    createSchema();
}

Database::~Database() = default;

// Runs in one transaction, so a failed migration rolls back together with its version update.
void Database::createSchema() {
    Transaction tx(*this);
    auto& conn = current();
    // pg_advisory_xact_lock is held until this transaction ends. The nocase collation has to exist
    // before users.email refers to it.
    if (engine_ == Engine::PostgreSQL) {
        // Instances that start together create the schema one after the other.
        conn.exec(("SELECT pg_advisory_xact_lock(" + std::to_string(SCHEMA_LOCK) + ")").c_str());
        conn.exec(POSTGRES_PRELUDE);
        conn.exec(postgresSchema(SCHEMA).c_str());
    } else {
        conn.exec(SCHEMA);
    }
    auto st = prepare("SELECT MAX(version) FROM schema_version");
    // MAX over an empty table yields one row holding NULL, so isNull, not step, tells that no
    // version is stored.
    const bool known = st.step() && !st.isNull(0);
    int64_t version = known ? st.getInt(0) : 0;
    if (!known) {
        // A new database, or one from before versions were kept: both have version 1.
        prepare("INSERT INTO schema_version(version) VALUES(1)").run();
        version = 1;
    }
    // A database newer than SCHEMA_VERSION is refused rather than used with a schema this code
    // does not know.
    if (version > SCHEMA_VERSION) {
        throw DatabaseError("the database has schema version " + std::to_string(version) +
                            ", newer than this service (" + std::to_string(SCHEMA_VERSION) + ")");
    }
    // Applies the steps one by one until SCHEMA_VERSION is reached: a database at version 2 runs
    // MIGRATIONS[1], and its stored version becomes 3. at() throws if MIGRATIONS has no entry for
    // a needed step.
    for (; version < SCHEMA_VERSION; ++version) {
        const std::string step = MIGRATIONS.at(static_cast<size_t>(version - 1));
        conn.exec(engine_ == Engine::PostgreSQL ? postgresSchema(step).c_str() : step.c_str());
        prepare("UPDATE schema_version SET version=?").bind(1, version + 1).run();
    }
    tx.commit();
}

// On SQLite the mutex stays locked until release, so transactions on the single connection run one
// at a time. On PostgreSQL an idle connection is reused first; otherwise a new one is opened while
// fewer than pool_size_ exist; otherwise the caller waits.
DatabaseConnection* Database::acquire() {
    if (engine_ == Engine::SQLite) {
        single_lock_.lock();
        return single_.get();
    }
    std::unique_lock<std::mutex> lock(pool_lock_);
    for (;;) {
        if (!idle_.empty()) {
            DatabaseConnection* conn = idle_.back().release();
            idle_.pop_back();
            return conn;
        }
        if (open_connections_ < pool_size_) {
            // The slot is counted before the lock is dropped, so threads that connect at once
            // cannot exceed pool_size_, even though each connects outside the lock.
            ++open_connections_;
            lock.unlock();
            try {
                return new PostgresConnection(location_);
            } catch (...) {
                // A failed connect gives its slot back and wakes one waiter, which may then try to
                // connect in turn.
                lock.lock();
                --open_connections_;
                pool_changed_.notify_one();
                throw;
            }
        }
        pool_changed_.wait(lock);
    }
}

void Database::release(DatabaseConnection* connection) {
    if (engine_ == Engine::SQLite) {
        single_lock_.unlock();
        return;
    }
    // The pool owns its connections as unique_ptr; a connection that is handed out stays a raw
    // pointer until it comes back here.
    std::unique_ptr<DatabaseConnection> owned(connection);
    std::lock_guard<std::mutex> lock(pool_lock_);
    if (owned->healthy()) {
        idle_.push_back(std::move(owned));
    } else {
        --open_connections_;  // a broken connection is closed; the next one is made afresh
    }
    // Either an idle connection or a free slot has appeared, so one waiter can go on.
    pool_changed_.notify_one();
}

// Runs job while holding the session-level advisory lock for key on a connection of its own,
// outside the pool. pg_advisory_lock blocks until the key is free, so other instances calling
// exclusively with the same key wait. On SQLite the job runs directly.
void Database::exclusively(int64_t key, const std::function<void()>& job) {
    if (engine_ == Engine::SQLite) {
        job();
        return;
    }
    PostgresConnection lock(location_);
    lock.exec(("SELECT pg_advisory_lock(" + std::to_string(key) + ")").c_str());
    job();  // the lock ends with its connection, whatever happens
}

// Outside any transaction of this Database, only SQLite has a connection to fall back on.
DatabaseConnection& Database::current() const {
    if (t_database == this && t_connection) return *t_connection;
    if (single_) return *single_;
    throw DatabaseError("a statement outside of a transaction");
}

void Database::exec(const char* sql) {
    current().exec(sql);
}

Database::Statement Database::prepare(const char* sql) {
    return Statement(current().prepare(sql));
}

int64_t Database::lastInsertId() const {
    return current().lastInsertId();
}

int Database::changes() const {
    return current().changes();
}

Database::Statement::Statement(std::unique_ptr<DatabaseConnection::Cursor> cursor)
    : cursor_(std::move(cursor)) {}

Database::Statement::~Statement() = default;

Database::Statement::Statement(Statement&& other) noexcept = default;

Database::Statement& Database::Statement::bind(int index, int64_t value) {
    cursor_->bind(index, value);
    return *this;
}

Database::Statement& Database::Statement::bind(int index, const std::string& value) {
    cursor_->bind(index, value);
    return *this;
}

Database::Statement& Database::Statement::bindNull(int index) {
    cursor_->bindNull(index);
    return *this;
}

bool Database::Statement::step() {
    return cursor_->step();
}

void Database::Statement::run() {
    // Steps until no row is left, for statements whose rows are not read.
    while (step()) {
    }
}

void Database::Statement::reset() {
    cursor_->reset();
}

int64_t Database::Statement::getInt(int column) const {
    return cursor_->getInt(column);
}

std::string Database::Statement::getText(int column) const {
    return cursor_->getText(column);
}

bool Database::Statement::isNull(int column) const {
    return cursor_->isNull(column);
}

// outer_db_ and outer_connection_ keep the thread's previous slots, so a transaction opened inside
// another one's scope hands them back when it ends.
Transaction::Transaction(Database& db, Mode mode)
    : db_(db), connection_(db.acquire()), outer_db_(t_database), outer_connection_(t_connection) {
    try {
        connection_->begin(mode == Mode::Write);
    } catch (...) {
        // If begin fails, the connection goes back at once and the thread-local slots are left
        // untouched.
        db_.release(connection_);
        throw;
    }
    t_database = &db_;
    t_connection = connection_;
    open_ = true;
}

// Rolls back whatever was not committed, including when commit itself threw. Errors from the
// rollback are swallowed, since a destructor must not throw. The connection is released last,
// after the slots are restored.
Transaction::~Transaction() {
    if (open_) {
        try {
            connection_->rollback();
        } catch (...) {
        }
    }
    t_database = outer_db_;
    t_connection = outer_connection_;
    db_.release(connection_);
}

void Transaction::commit() {
    // open_ is cleared only once commit has succeeded.
    connection_->commit();
    open_ = false;
}

}  // namespace tarnvale::service
