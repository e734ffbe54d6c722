#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "DatabaseConnection.h"

namespace tarnvale::service {

class DatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The service's metadata, on one of two engines with one schema:
//   - a SQLite file (the default): one connection that the service's threads share, one
//     writer at a time; only this process uses the file;
//   - a PostgreSQL server (a postgresql:// URL): a small bounded pool of connections, each
//     used by one thread at a time; several service instances may share the database, and
//     they take turns through transactions and row locks.
// Every use goes through a Transaction, which holds a connection for its whole life; the
// statements of that thread go to it.
class Database {
public:
    enum class Engine { SQLite, PostgreSQL };

    // location: a file path, or a postgresql:// (postgres://) URL. pool_size bounds the
    // connections to a PostgreSQL server.
    explicit Database(const std::string& location, int pool_size = 8);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    static bool isServerUrl(const std::string& location);
    // The schema version this service creates and reads.
    static constexpr int64_t SCHEMA_VERSION = 1;

    class Statement {
    public:
        explicit Statement(std::unique_ptr<DatabaseConnection::Cursor> cursor);
        ~Statement();
        Statement(Statement&& other) noexcept;
        Statement(const Statement&) = delete;
        Statement& operator=(const Statement&) = delete;

        Statement& bind(int index, int64_t value);
        Statement& bind(int index, const std::string& value);
        Statement& bindNull(int index);
        // Steps once: true when a row is available.
        bool step();
        // Runs to completion (for statements without rows).
        void run();
        // Makes the statement ready for new bindings.
        void reset();
        int64_t getInt(int column) const;
        std::string getText(int column) const;
        bool isNull(int column) const;

    private:
        std::unique_ptr<DatabaseConnection::Cursor> cursor_;
    };

    Statement prepare(const char* sql);
    void exec(const char* sql);
    int64_t lastInsertId() const;
    int changes() const;

    Engine engine() const { return engine_; }
    // True when other service instances may work on the same database and storage.
    bool shared() const { return engine_ == Engine::PostgreSQL; }
    // Appended to a SELECT whose rows the transaction goes on to change when another instance
    // could change them meanwhile: " FOR UPDATE" on PostgreSQL; SQLite has one writer anyway.
    const char* forUpdate() const { return shared() ? " FOR UPDATE" : ""; }
    // Runs job while no other instance over this database runs a job under the same key (a
    // PostgreSQL advisory lock on a connection of its own); with SQLite it just runs.
    void exclusively(int64_t key, const std::function<void()>& job);

    // For Transaction: a connection of this thread's own until it is given back.
    DatabaseConnection* acquire();
    void release(DatabaseConnection* connection);

private:
    void createSchema();
    DatabaseConnection& current() const;

    Engine engine_;
    std::string location_;
    // SQLite: the one connection and the lock that makes it one thread's at a time.
    std::unique_ptr<DatabaseConnection> single_;
    std::mutex single_lock_;
    // PostgreSQL: idle connections, and how many exist.
    std::mutex pool_lock_;
    std::condition_variable pool_changed_;
    std::vector<std::unique_ptr<DatabaseConnection>> idle_;
    int open_connections_ = 0;
    int pool_size_;
};

class Transaction {
public:
    enum class Mode { Read, Write };
    explicit Transaction(Database& db, Mode mode = Mode::Write);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();
    Database& db() { return db_; }

private:
    Database& db_;
    DatabaseConnection* connection_;
    const Database* outer_db_;
    DatabaseConnection* outer_connection_;
    bool open_ = false;
};

}  // namespace tarnvale::service
