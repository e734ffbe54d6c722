#pragma once

#include <string>

#include "DatabaseConnection.h"

struct sqlite3;

namespace tarnvale::service {

// The embedded engine: one SQLite file in WAL mode, one writer at a time.
class SqliteConnection : public DatabaseConnection {
public:
    explicit SqliteConnection(const std::string& path);
    ~SqliteConnection() override;
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    std::unique_ptr<Cursor> prepare(const char* sql) override;
    void exec(const char* sql) override;
    int64_t lastInsertId() override;
    int changes() override;
    void begin(bool write) override;
    void commit() override;
    void rollback() override;

private:
    sqlite3* db_ = nullptr;
};

}  // namespace tarnvale::service
