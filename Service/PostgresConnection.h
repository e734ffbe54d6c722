#pragma once

#include <string>

#include "DatabaseConnection.h"

struct pg_conn;

namespace tarnvale::service {

// A connection to a PostgreSQL server through libpq. The statements' "?" and "?N" placeholders
// become "$N"; rows come back as text and are read as SQLite would give them.
class PostgresConnection : public DatabaseConnection {
public:
    // url: postgresql://USER@HOST:PORT/DATABASE or any other libpq connection string.
    explicit PostgresConnection(const std::string& url);
    ~PostgresConnection() override;
    PostgresConnection(const PostgresConnection&) = delete;
    PostgresConnection& operator=(const PostgresConnection&) = delete;

    std::unique_ptr<Cursor> prepare(const char* sql) override;
    void exec(const char* sql) override;
    int64_t lastInsertId() override;
    int changes() override;
    void begin(bool write) override;
    void commit() override;
    void rollback() override;
    bool healthy() const override;

    // "?" and "?N" outside quotes become "$N"; the highest N is returned in count.
    static std::string numberedPlaceholders(const char* sql, int& count);
    void setChanges(int n) { changes_ = n; }
    pg_conn* handle() const { return conn_; }

private:
    pg_conn* conn_ = nullptr;
    int changes_ = 0;
};

}  // namespace tarnvale::service
