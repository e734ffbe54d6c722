/*
 * Implements the database connection on SQLite. The constructor opens or creates the file and sets
 * WAL journaling, NORMAL sync and foreign keys. prepare hands out SqliteCursor objects, each
 * owning one prepared statement that is bound, stepped, read and reset through the Cursor
 * interface. exec runs plain statements and transaction control and turns SQLite errors into
 * DatabaseError. Cursors keep the raw handle, so they should be destroyed before the connection
 * that made them.
 */
#include "SqliteConnection.h"

#include <sqlite3.h>

#include "Database.h"

namespace tarnvale::service {

namespace {
class SqliteCursor : public DatabaseConnection::Cursor {
public:
    SqliteCursor(sqlite3* db, const char* sql) : db_(db) {
        // A length of -1 makes SQLite read the SQL up to its terminating NUL.
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
            throw DatabaseError(std::string("cannot prepare statement: ") + sqlite3_errmsg(db));
        }
    }
    ~SqliteCursor() override { sqlite3_finalize(stmt_); }
    SqliteCursor(const SqliteCursor&) = delete;
    SqliteCursor& operator=(const SqliteCursor&) = delete;

    void bind(int index, int64_t value) override { sqlite3_bind_int64(stmt_, index, value); }
    void bind(int index, const std::string& value) override {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's string may go away right
        // after binding.
        sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                          SQLITE_TRANSIENT);
    }
    void bindNull(int index) override { sqlite3_bind_null(stmt_, index); }
    bool step() override {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw DatabaseError(std::string("statement failed: ") + sqlite3_errmsg(db_));
    }
    void reset() override {
        // Clearing bindings after the reset means a reused statement sees NULL in any parameter
        // the next run does not bind again.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    int64_t getInt(int column) const override { return sqlite3_column_int64(stmt_, column); }
    std::string getText(int column) const override {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        if (!text) return {};
        // The length is read after sqlite3_column_text, as SQLite requires, so embedded NUL bytes
        // are kept. A NULL column gives an empty string; isNull tells the two apart.
        return std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
    }
    bool isNull(int column) const override {
        return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
    }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};
}  // namespace

SqliteConnection::SqliteConnection(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // A failed open can still return a handle that must be closed. A null handle means SQLite
        // could not allocate one.
        const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw DatabaseError("cannot open database " + path + ": " + message);
    }
    // Waits up to 10 seconds for another connection's lock before a statement fails with busy.
    sqlite3_busy_timeout(db_, 10000);
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=NORMAL");
    exec("PRAGMA foreign_keys=ON");
}

SqliteConnection::~SqliteConnection() {
    sqlite3_close(db_);
}

std::unique_ptr<DatabaseConnection::Cursor> SqliteConnection::prepare(const char* sql) {
    return std::make_unique<SqliteCursor>(db_, sql);
}

void SqliteConnection::exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        throw DatabaseError(message);
    }
}

int64_t SqliteConnection::lastInsertId() {
    return sqlite3_last_insert_rowid(db_);
}

int SqliteConnection::changes() {
    return sqlite3_changes(db_);
}

void SqliteConnection::begin(bool write) {
    // IMMEDIATE takes the write lock at once, so a write transaction waits here under the busy
    // timeout instead of failing later when it first writes.
    exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
}

void SqliteConnection::commit() {
    exec("COMMIT");
}

void SqliteConnection::rollback() {
    // Unlike commit, the result is ignored and nothing is thrown.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace tarnvale::service
