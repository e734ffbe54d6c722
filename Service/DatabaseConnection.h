#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tarnvale::service {

// One connection to the metadata database, as the service's engines offer it: SQLite in one
// file, or a PostgreSQL server that several service instances share. Statements are written
// once, with "?" (or "?N") placeholders, in SQL both engines read alike.
class DatabaseConnection {
public:
    // A prepared statement with its bindings and, once stepped, its rows.
    class Cursor {
    public:
        virtual ~Cursor() = default;
        virtual void bind(int index, int64_t value) = 0;
        virtual void bind(int index, const std::string& value) = 0;
        virtual void bindNull(int index) = 0;
        virtual bool step() = 0;
        virtual void reset() = 0;
        virtual int64_t getInt(int column) const = 0;
        virtual std::string getText(int column) const = 0;
        virtual bool isNull(int column) const = 0;
    };

    virtual ~DatabaseConnection() = default;
    virtual std::unique_ptr<Cursor> prepare(const char* sql) = 0;
    // Runs one or more statements without parameters or rows.
    virtual void exec(const char* sql) = 0;
    virtual int64_t lastInsertId() = 0;
    // Rows changed by the last INSERT, UPDATE or DELETE.
    virtual int changes() = 0;
    virtual void begin(bool write) = 0;
    virtual void commit() = 0;
    virtual void rollback() = 0;
    // False once the connection broke and should not be handed out again.
    virtual bool healthy() const { return true; }
};

}  // namespace tarnvale::service
