#pragma once

#include <QByteArray>
#include <QProcess>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

namespace tarnvale::testing {

// Starts the reference service binary for a test: a fresh data directory with the demo account,
// a self-signed certificate made at test time, and a free port on 127.0.0.1. Usable from any
// test suite that needs a live service:
//
//   tarnvale::testing::ServiceProcess service;
//   QVERIFY2(service.start(), qPrintable(service.errorString()));
//   // service.domain() == "127.0.0.1:PORT", service.certFingerprint() == SHA-256 hex,
//   // ServiceProcess::demoEmail() / demoPassword() sign in.
//
// The process is stopped and the data directory removed when the object goes away.
//
// With TARNVALE_TEST_POSTGRES set to a PostgreSQL server (postgresql://USER@HOST:PORT), each
// service keeps its metadata in a database of its own there, dropped at the end.
class ServiceProcess {
public:
    ServiceProcess();
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // Starts the service. The first start makes the data directory, the certificate and the
    // demo account and picks a free port; later starts reuse all of them. extra_args go to
    // "serve" (for instance the fault injection switches).
    bool start(const QStringList& extra_args = {});
    // Environment of the service process for later starts (the test's own by default).
    void setEnvironment(const QProcessEnvironment& environment) { environment_ = environment; }
    // A program (with its arguments) that later starts run the service through, one that
    // ends in exec so that the service keeps its process id (for instance prlimit).
    void setLauncher(const QStringList& launcher) { launcher_ = launcher; }
    // Stops (SIGTERM) and starts again on the same port and data directory.
    bool restart(const QStringList& extra_args = {});
    void stop();
    // Ends the process at once (SIGKILL), as a crash would.
    void kill();
    bool isRunning() const;

    quint16 port() const { return port_; }
    // "127.0.0.1:PORT", the form the client's configuration stores as its domain.
    QString domain() const;
    QString baseUrl() const;
    QString dataDir() const;
    QString certPath() const;
    QString keyPath() const;
    QSslCertificate certificate() const;
    // SHA-256 of the certificate (DER), lower-case hex without separators.
    QString certFingerprint() const;
    qint64 pid() const;
    // Sends a signal to the service process; false when it is not running.
    bool signal(int number) const;
    // Resident memory of the service process, from /proc; -1 when unknown.
    qint64 residentBytes() const;
    QByteArray accessLog() const;
    QByteArray output() const;
    // What the service wrote to its standard error since it started.
    QByteArray errorOutput();
    QString errorString() const { return error_; }

    static QString demoEmail();
    static QString demoPassword();
    static QString binaryPath();
    // The PostgreSQL server of TARNVALE_TEST_POSTGRES; empty for SQLite files.
    static QString serverUrl();
    // The service's postgresql:// URL, or empty when it uses its data directory's SQLite file.
    QString database() const { return database_; }

    // Runs an administration command ("user add ...", "plan ...") on the data directory.
    int runAdmin(const QStringList& args, QByteArray* output = nullptr) const;

private:
    bool prepare();
    QStringList databaseArgs() const;

    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<QProcess> process_;
    QProcessEnvironment environment_ = QProcessEnvironment::systemEnvironment();
    QStringList launcher_;
    QByteArray errors_;
    quint16 port_ = 0;
    QString error_;
    QByteArray output_;
    QString database_;
};

}  // namespace tarnvale::testing
