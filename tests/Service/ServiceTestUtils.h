#pragma once

#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QStringList>
#include <memory>

#include "ApiClient.h"
#include "ServiceProcess.h"

namespace tarnvale::testing {

// Bytes that depend on `seed` and on their position.
inline QByteArray pattern(int size, int seed) {
    QByteArray out(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + seed * 7) ^ (i >> 8));
    return out;
}

// Files of the data directory that do not belong to the service's own layout (empty when the
// layout holds). Client-given names must never show up as paths.
inline QStringList strayDataFiles(const QString& data_dir) {
    static const QRegularExpression allowed(QStringLiteral(
        "^(service\\.db(-wal|-shm|-journal)?|access\\.log|blobs/[0-9a-f]+|outbox/"
        "\\d{8}-\\d{3}\\.eml|"
        "uploads/[0-9a-f]+/\\d+(-\\d+|\\.part)|uploads/[0-9a-f]+|blobs|outbox|uploads|tmp)$"));
    QStringList stray;
    QDirIterator it(data_dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString rel = QDir(data_dir).relativeFilePath(it.next());
        if (!allowed.match(rel).hasMatch()) stray << rel;
    }
    return stray;
}

// Runs SQL on the service's database with the sqlite3 command (WAL allows it while serving),
// or with psql when the service keeps its metadata in PostgreSQL.
inline bool runSql(const ServiceProcess& service, const QString& sql, QByteArray* out = nullptr) {
    QProcess p;
    if (service.database().isEmpty())
        p.start(QStringLiteral("sqlite3"), {service.dataDir() + "/service.db", sql});
    else
        p.start(QStringLiteral("psql"), {service.database(), "-tAqc", sql});
    if (!p.waitForFinished(30000) || p.exitCode() != 0) return false;
    if (out) *out = p.readAllStandardOutput();
    return true;
}

inline QString createUser(const ServiceProcess& service, const QString& email,
                          const QString& plan = "Free") {
    QByteArray out;
    if (service.runAdmin({"user", "add", email, "pw-" + email, "--first", "Other", "--last", "User",
                          "--plan", plan},
                         &out) != 0) {
        return {};
    }
    return "pw-" + email;
}

// A raw HTTPS connection that trusts the service's certificate.
inline std::unique_ptr<QSslSocket> connectRaw(const ServiceProcess& service) {
    auto socket = std::make_unique<QSslSocket>();
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates({service.certificate()});
    socket->setSslConfiguration(tls);
    socket->connectToHostEncrypted("127.0.0.1", service.port());
    if (!socket->waitForEncrypted(10000)) return nullptr;
    return socket;
}

inline QByteArray sessionCookie(const ServiceProcess& service) {
    ApiClient client(service);
    const auto login = client.postForm(
        "/client/login",
        {{"email", ServiceProcess::demoEmail()}, {"password", ServiceProcess::demoPassword()}});
    const QByteArray cookie = login.header("Set-Cookie");
    return cookie.left(cookie.indexOf(';'));
}

}  // namespace tarnvale::testing
