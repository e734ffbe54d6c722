#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace tarnvale::service {

class DatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One SQLite file in WAL mode. The service shares one connection between its threads; every
// use goes through a Transaction, which holds the connection's lock for its whole life.
class Database {
public:
    explicit Database(const std::string& path);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    class Statement {
    public:
        Statement(sqlite3* db, const char* sql);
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
        sqlite3* db_;
        sqlite3_stmt* stmt_;
    };

    Statement prepare(const char* sql);
    void exec(const char* sql);
    int64_t lastInsertId() const;
    int changes() const;
    std::mutex& mutex() { return mutex_; }

private:
    void createSchema();

    sqlite3* db_ = nullptr;
    std::mutex mutex_;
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
    std::unique_lock<std::mutex> lock_;
    bool open_ = false;
};

}  // namespace tarnvale::service
