/*
 * Gives tests read access to what the running service stored in its data directory. Queries go to
 * the sqlite3 command-line tool in read-only JSON mode, and each JSON object becomes one
 * QVariantMap row. Blobs are read straight from the files under blobs/. The last query error is
 * kept in a mutable member, so const callers can inspect it through lastError().
 */
#include "ServiceDatabase.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>

namespace tarnvale::testing {

ServiceDatabase::ServiceDatabase(const QString& data_dir) : data_dir_(data_dir) {}

QList<QVariantMap> ServiceDatabase::query(const QString& sql) const {
    // Cleared first, so lastError() describes only the latest query.
    error_.clear();
    QProcess process;
    process.start(QStringLiteral("sqlite3"), {QStringLiteral("-json"), QStringLiteral("-readonly"),
                                              data_dir_ + QStringLiteral("/service.db"), sql});
    // A run longer than 30 seconds, a crash and a nonzero exit code all count as failure.
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        error_ = QStringLiteral("sqlite3 failed: ") +
                 QString::fromLocal8Bit(process.readAllStandardError());
        return {};
    }
    const QByteArray out = process.readAllStandardOutput().trimmed();
    // sqlite3 -json prints nothing for a result without rows, so empty output means success with
    // no rows, not a parse error.
    if (out.isEmpty()) {
        return {};  // no rows
    }
    QJsonParseError parse_error;
    const QJsonDocument document = QJsonDocument::fromJson(out, &parse_error);
    // Anything other than a top-level JSON array counts as unreadable, including output that
    // parsed but had another shape.
    if (!document.isArray()) {
        error_ = QStringLiteral("unreadable sqlite3 output: ") + parse_error.errorString();
        return {};
    }
    QList<QVariantMap> rows;
    for (const QJsonValue& row : document.array()) {
        rows.append(row.toObject().toVariantMap());
    }
    return rows;
}

QByteArray ServiceDatabase::blob(const QString& blob_id) const {
    // Blob ids are the service's own hex names; anything else is not looked up.
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]+$"));
    // Only lowercase hex digits pass, so an id holding a slash or a dot never becomes part of the
    // file path.
    if (!hex.match(blob_id).hasMatch()) {
        return {};
    }
    QFile file(data_dir_ + QStringLiteral("/blobs/") + blob_id);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString ServiceDatabase::quoted(const QString& text) {
    QString escaped = text;
    // Doubling each single quote is the SQL escape, so it's becomes 'it''s'.
    escaped.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QLatin1Char('\'') + escaped + QLatin1Char('\'');
}

}  // namespace tarnvale::testing
