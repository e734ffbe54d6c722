#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include "ServiceProcess.h"

namespace tarnvale::testing {

// The client side of an end-to-end test: points this process's configuration at a scratch
// directory, pins the service's certificate, selects 400 KiB chunks and signs in through the
// facade, as the desktop client does.
class E2eClient {
public:
    static constexpr qint64 CHUNK = 409600;

    // Configuration directory of this process (made on first use).
    static QString configDir();
    // Writes e-mail, password, domain, trusted fingerprint and connection type 7 into the
    // configuration and signs in; false (with a reason) when the login fails.
    static bool connectTo(const ServiceProcess& service, QString* why = nullptr);
    // The same for a service started elsewhere ("HOST:PORT", SHA-256 of its certificate).
    static bool connectTo(const QString& domain, const QString& fingerprint,
                          QString* why = nullptr);

    // A file of `size` pseudo-random bytes (different for each seed).
    static bool writeFile(const QString& path, qint64 size, quint32 seed);
    static QByteArray readFile(const QString& path);

    // Number of chunk uploads the service has answered so far (from its access log).
    static int chunkUploads(const ServiceProcess& service);
    // The most chunk uploads the service had under way at once (from its access log: a line
    // is written as a request ends and says how long it took). Requests that share less than
    // `slack_ms` do not count as overlapping (the log's clock has millisecond steps).
    static int chunkUploadsAtOnce(const ServiceProcess& service, int slack_ms = 20);
    // Contents of the files the service holds, in the order they were stored: storage files
    // (table storage_files) or the files of mails (mail_files).
    static QList<QByteArray> storedFiles(const ServiceProcess& service, const QString& table);
    static QStringList storedNames(const ServiceProcess& service, const QString& table);
    // One column of the service's database as text lines.
    static QStringList query(const ServiceProcess& service, const QString& sql);
};

}  // namespace tarnvale::testing
