#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariantMap>

namespace tarnvale::testing {

// Reads what the running service stored: rows of its SQLite database (through the sqlite3
// command, which WAL mode allows beside the serving process) and the contents of its blobs.
class ServiceDatabase {
public:
    explicit ServiceDatabase(const QString& data_dir);

    // The rows of a query, one map per row keyed by column name. An error (sqlite3 missing
    // or failing) gives no rows and sets lastError().
    QList<QVariantMap> query(const QString& sql) const;
    QString lastError() const { return error_; }

    // The stored bytes of a blob (null when there is no such file).
    QByteArray blob(const QString& blob_id) const;

    // Quotes a text as an SQL string literal.
    static QString quoted(const QString& text);

private:
    QString data_dir_;
    mutable QString error_;
};

}  // namespace tarnvale::testing
