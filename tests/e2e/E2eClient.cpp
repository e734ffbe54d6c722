/*
 * Helpers that drive the client side of end-to-end tests and read back what the service did.
 * connectTo points the process-wide Configuration at a temporary directory, stores the demo
 * account and certificate pin, and signs in through the TarnvaleService facade. writeFile makes
 * seeded pseudo-random test files. The remaining helpers inspect a ServiceProcess: its access log,
 * for counting chunk uploads and how many overlapped, and its database through runSql, whose blob
 * ids are then read under the data directory. Every member is static; the only state is the
 * directory and flag inside configDir.
 */
#include "E2eClient.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>

#include "ServiceTestUtils.h"
#include "SignInSequence.h"
#include "TarnvaleService.h"
#include "UserAuthenticationData.h"
#include "api/commands/AbstractApiCommandResult.h"
#include "network/CertificateTrust.h"
#include "utils/Configuration.h"
#include "utils/Singleton.h"

namespace tarnvale::testing {

using core::TarnvaleService;
using core::utils::Configuration;
using core::utils::Singleton;

QString E2eClient::configDir() {
    // Static, so the directory lives until the process exits and every caller gets the same path;
    // the configuration is redirected only on the first call.
    static QTemporaryDir dir;
    static bool configured = false;
    if (!configured) {
        configured = true;
        Singleton<Configuration>::getInstance()->setConfigurationFileDir(dir.path());
    }
    return dir.path();
}

bool E2eClient::connectTo(const ServiceProcess& service, QString* why) {
    return connectTo(service.domain(), service.certFingerprint(), why);
}

bool E2eClient::connectTo(const QString& domain, const QString& fingerprint, QString* why) {
    // Runs before any value is set, so the values below are written into the temporary directory's
    // configuration.
    configDir();
    Configuration* config = Singleton<Configuration>::getInstance();
    config->setValueByKey(Configuration::EMAIL_KEY, ServiceProcess::demoEmail());
    config->setValueByKey(Configuration::PASSWORD_KEY, ServiceProcess::demoPassword());
    config->setValueByKey(Configuration::DOMAIN_KEY, domain);
    config->setSpeedAutodetected(false);
    config->setConnectionType(7);
    core::network::CertificateTrust::setTrustedFingerprint(fingerprint);

    const core::UserAuthenticationData auth(ServiceProcess::demoEmail(),
                                            ServiceProcess::demoPassword(), domain);
    TarnvaleService* facade = Singleton<TarnvaleService>::getInstance();
    // The client's own sign-in, stopping after the login; a test wants the failure at once.
    core::SignInSequence sign_in(facade);
    sign_in.setLastStep(core::SignInSequence::LOGIN);
    sign_in.setRetryPolicy(core::SignInSequence::RetryPolicy::noRetries());
    sign_in.start(auth);
    // qWait keeps the event loop running, so the sign-in's network replies are handled while this
    // loop polls every 20 ms for at most 15 s.
    QDeadlineTimer deadline(15000);
    while (sign_in.getState() == core::SignInSequence::SIGNING_IN && !deadline.hasExpired()) {
        QTest::qWait(20);
    }
    QString failure;
    if (sign_in.getState() != core::SignInSequence::SIGNED_IN) {
        // A sequence still signing in when the deadline passes usually has no error text yet, so
        // the fixed message stands in for it.
        failure = sign_in.getLastError().isEmpty() ? QStringLiteral("no answer to the login")
                                                   : sign_in.getLastError();
    }
    if (why) {
        *why = failure;
    }
    // why is written even on success, where it becomes empty; true needs both a SIGNED_IN state
    // and the facade reporting a login.
    return failure.isEmpty() && facade->isLoggedIn();
}

bool E2eClient::writeFile(const QString& path, qint64 size, quint32 seed) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return false;
    }
    // The same seed always gives the same bytes, so a test can rewrite or compare a file by its
    // seed alone.
    QRandomGenerator generator{seed};
    QByteArray block(256 * 1024, Qt::Uninitialized);
    for (qint64 written = 0; written < size;) {
        // The whole 256 KiB block is refilled each round; only the last write is cut short, e.g.
        // size 3000 writes 3000 bytes of the first block.
        generator.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
        const qint64 n = qMin<qint64>(block.size(), size - written);
        // A failed open or short write returns false and leaves whatever was already written in
        // the file.
        if (file.write(block.constData(), n) != n) {
            return false;
        }
        written += n;
    }
    return true;
}

QByteArray E2eClient::readFile(const QString& path) {
    QFile file(path);
    // A missing file and an empty file both give an empty array.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

int E2eClient::chunkUploads(const ServiceProcess& service) {
    int count = 0;
    const QList<QByteArray> lines = service.accessLog().split('\n');
    for (const QByteArray& line : lines) {
        // Each log line is one answered request, so every line naming the upload path counts once.
        if (line.contains("/client/call_api/uploader/upload.xml")) {
            ++count;
        }
    }
    return count;
}

int E2eClient::chunkUploadsAtOnce(const ServiceProcess& service, int slack_ms) {
    // +1 at a start, -1 at an end; at equal times the ends go first.
    QList<QPair<qint64, int>> events;
    const QList<QByteArray> lines = service.accessLog().split('\n');
    for (const QByteArray& line : lines) {
        if (!line.contains("/client/call_api/uploader/upload.xml")) {
            continue;
        }
        const QList<QByteArray> fields = line.split(' ');
        const QDateTime end =
            QDateTime::fromString(QString::fromLatin1(fields.value(0)), Qt::ISODateWithMs);
        qint64 took = -1;
        for (const QByteArray& field : fields) {
            // The duration is the first field ending in "ms" whose rest is a whole number; lines
            // without a valid time or duration are skipped.
            if (field.endsWith("ms") && field.size() > 2) {
                bool ok = false;
                const qint64 ms = field.chopped(2).toLongLong(&ok);
                if (ok) {
                    took = ms;
                    break;
                }
            }
        }
        if (!end.isValid() || took < 0) {
            continue;
        }
        const qint64 end_ms = end.toMSecsSinceEpoch();
        // The start is moved later by slack_ms, but never past the end. Example: ends at 1000
        // after 50 ms gives a start at 970; one taking 10 ms starts at min(1000, 1010) = 1000.
        events.append({qMin(end_ms, end_ms - took + slack_ms), +1});
        events.append({end_ms, -1});
    }
    // Pairs sort by time and then by the second value, so at equal times -1 comes before +1: a
    // request ending at 1000 and another starting at 1000 never count as two.
    std::sort(events.begin(), events.end());
    int now = 0;
    int most = 0;
    for (const auto& event : std::as_const(events)) {
        now += event.second;
        most = qMax(most, now);
    }
    return most;
}

QStringList E2eClient::query(const ServiceProcess& service, const QString& sql) {
    QByteArray out;
    if (!runSql(service, sql, &out)) {
        return {};
    }
    // Empty lines are dropped, so an empty result or a failed runSql both give an empty list.
    QStringList lines = QString::fromUtf8(out).split('\n', Qt::SkipEmptyParts);
    return lines;
}

QList<QByteArray> E2eClient::storedFiles(const ServiceProcess& service, const QString& table) {
    QList<QByteArray> files;
    for (const QString& blob : query(service, "SELECT blob_id FROM " + table + " ORDER BY id")) {
        // Blob ids are trimmed before they become file names; a blob whose file is missing appears
        // as an empty array.
        files << readFile(service.dataDir() + "/blobs/" + blob.trimmed());
    }
    return files;
}

QStringList E2eClient::storedNames(const ServiceProcess& service, const QString& table) {
    return query(service, "SELECT name FROM " + table + " ORDER BY id");
}

}  // namespace tarnvale::testing
