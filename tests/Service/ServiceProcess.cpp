/*
 * Manages one service process and its scratch state for tests. The first start calls prepare,
 * which creates the temporary directory, a certificate pair through a script, an optional
 * PostgreSQL database and the demo account. Later starts and restarts reuse that directory, that
 * database and the port learned on the first start. start launches serve, optionally through a
 * launcher program, and waits until the service prints its listening address. stop sends SIGTERM
 * and falls back to SIGKILL, and the destructor stops the process and drops the database.
 */
#include "ServiceProcess.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QFile>
#include <QRegularExpression>
#include <QUuid>
#include <algorithm>
#include <csignal>

namespace tarnvale::testing {

namespace {
// Runs in the child between fork and exec: descriptors the test runner or the test itself
// leaves open (without close-on-exec) must not count against the service's own limit.
void closeInheritedDescriptors() {
    // close_range with CLOSE_RANGE_CLOEXEC marks every descriptor from 3 up as close-on-exec in
    // one call, leaving stdin, stdout and stderr alone. If the kernel refuses the call, the loop
    // below does the same one descriptor at a time.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    rlimit limit{};
    // This bound is used when the soft limit is unknown or unlimited. Otherwise the bound is the
    // soft limit, capped at 1 << 20 = 1048576 so the loop stays bounded.
    int last = 4096;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        last = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
    for (int fd = 3; fd < last; ++fd) {
        // F_GETFD fails on descriptors that are not open, and those are skipped.
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}
}  // namespace

ServiceProcess::ServiceProcess() = default;

ServiceProcess::~ServiceProcess() {
    // The process is stopped first so that it holds no connection while its database is dropped;
    // WITH (FORCE) ends any connections that remain.
    stop();
    if (!database_.isEmpty()) {
        QProcess drop;
        // database_ is the server URL plus '/' plus the name, so section('/', -1) recovers the
        // name. The drop runs through the server's postgres database because PostgreSQL cannot
        // drop the database a session is connected to.
        drop.start(QStringLiteral("psql"),
                   {serverUrl() + "/postgres", "-qc",
                    "DROP DATABASE IF EXISTS " + database_.section('/', -1) + " WITH (FORCE)"});
        drop.waitForFinished(30000);
    }
}

QString ServiceProcess::serverUrl() {
    return qEnvironmentVariable("TARNVALE_TEST_POSTGRES");
}

QStringList ServiceProcess::databaseArgs() const {
    // Empty when no PostgreSQL server was configured, which leaves the service on the SQLite file
    // in its data directory.
    return database_.isEmpty() ? QStringList() : QStringList{"--database", database_};
}

QString ServiceProcess::binaryPath() {
    return QStringLiteral(TARNVALE_SERVICE_BINARY);
}
QString ServiceProcess::demoEmail() {
    return QStringLiteral("demo@tarnvale.test");
}
QString ServiceProcess::demoPassword() {
    return QStringLiteral("demo-password");
}

QString ServiceProcess::dataDir() const {
    return dir_ ? dir_->filePath("data") : QString();
}
QString ServiceProcess::certPath() const {
    return dir_ ? dir_->filePath("cert.pem") : QString();
}
QString ServiceProcess::keyPath() const {
    return dir_ ? dir_->filePath("key.pem") : QString();
}
QString ServiceProcess::domain() const {
    return QStringLiteral("127.0.0.1:%1").arg(port_);
}
QString ServiceProcess::baseUrl() const {
    return QStringLiteral("https://") + domain();
}

QSslCertificate ServiceProcess::certificate() const {
    const auto certs = QSslCertificate::fromPath(certPath());
    return certs.isEmpty() ? QSslCertificate() : certs.first();
}

QString ServiceProcess::certFingerprint() const {
    return QString::fromLatin1(certificate().digest(QCryptographicHash::Sha256).toHex());
}

qint64 ServiceProcess::pid() const {
    // Returns -1 before the first start and once the process has exited.
    return isRunning() ? process_->processId() : -1;
}

bool ServiceProcess::signal(int number) const {
    return isRunning() && ::kill(static_cast<pid_t>(process_->processId()), number) == 0;
}

QByteArray ServiceProcess::errorOutput() {
    // Standard error is drained into errors_, which start clears, so repeated calls return
    // everything written since the last start.
    if (process_) errors_ += process_->readAllStandardError();
    return errors_;
}

bool ServiceProcess::isRunning() const {
    return process_ && process_->state() == QProcess::Running;
}

qint64 ServiceProcess::residentBytes() const {
    // When the process is not running, pid() gives -1, the /proc path fails to open, and the
    // result is -1. VmRSS is in kB: "VmRSS: 5120 kB" gives 5120 * 1024 = 5242880.
    QFile status(QStringLiteral("/proc/%1/status").arg(pid()));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    const QString text = QString::fromLatin1(status.readAll());
    const auto match = QRegularExpression(QStringLiteral("VmRSS:\\s+(\\d+)\\s+kB")).match(text);
    return match.hasMatch() ? match.captured(1).toLongLong() * 1024 : -1;
}

QByteArray ServiceProcess::accessLog() const {
    QFile f(dataDir() + "/access.log");
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray ServiceProcess::output() const {
    return output_;
}

int ServiceProcess::runAdmin(const QStringList& args, QByteArray* output) const {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    // --data and the database arguments are appended after the command, so admin commands act on
    // the same store the service uses.
    p.start(binaryPath(), args + QStringList{"--data", dataDir()} + databaseArgs());
    if (!p.waitForFinished(60000)) return -1;
    if (output) *output = p.readAll();
    // Returns -1 on a timeout after 60 seconds or on an abnormal exit, otherwise the command's
    // exit code.
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

bool ServiceProcess::prepare() {
    // start decides whether preparation has happened by checking dir_.
    dir_ = std::make_unique<QTemporaryDir>();
    if (!dir_->isValid()) {
        error_ = "cannot create a temporary directory";
        return false;
    }
    QProcess cert;
    cert.setProcessChannelMode(QProcess::MergedChannels);
    // The certificate pair lives beside data/ in the temporary directory.
    cert.start(QStringLiteral("bash"),
               {QStringLiteral(TARNVALE_MAKE_CERT_SCRIPT), certPath(), keyPath()});
    if (!cert.waitForFinished(60000) || cert.exitCode() != 0) {
        error_ = "make-cert failed: " + QString::fromLocal8Bit(cert.readAll());
        return false;
    }
    if (!serverUrl().isEmpty()) {
        // The 16 UUID bytes in hex make a 32-character suffix, so each ServiceProcess on one
        // server gets its own database name.
        const QString name =
            "tarnvale_test_" + QString::fromLatin1(QUuid::createUuid().toRfc4122().toHex());
        QProcess create;
        create.setProcessChannelMode(QProcess::MergedChannels);
        create.start(QStringLiteral("psql"),
                     {serverUrl() + "/postgres", "-qc", "CREATE DATABASE " + name});
        if (!create.waitForFinished(60000) || create.exitCode() != 0) {
            error_ = "cannot create a database: " + QString::fromLocal8Bit(create.readAll());
            return false;
        }
        // Set only after CREATE succeeded, so the destructor drops only a database that was
        // created here.
        database_ = serverUrl() + "/" + name;
    }
    QByteArray out;
    // Runs after the database exists, so the demo account is written into the store the service
    // will use.
    if (runAdmin({"demo"}, &out) != 0) {
        error_ = "demo account failed: " + QString::fromLocal8Bit(out);
        return false;
    }
    return true;
}

bool ServiceProcess::start(const QStringList& extra_args) {
    if (isRunning()) return true;
    if (!dir_ && !prepare()) return false;
    // A new QProcess is made for each start. Any previous one is no longer running, because a
    // running one makes start return early above.
    process_ = std::make_unique<QProcess>();
    process_->setProcessChannelMode(QProcess::SeparateChannels);
    // Standard output carries the listening line; standard error is kept separate for errorOutput.
    process_->setReadChannel(QProcess::StandardOutput);
    process_->setProcessEnvironment(environment_);
    // The modifier runs in the child after fork and before exec.
    process_->setChildProcessModifier(closeInheritedDescriptors);
    // port_ is 0 on the first start, so the listen address carries port 0. The port the service
    // reports below is stored and reused by every later start.
    QStringList args{"serve",    "--listen", QStringLiteral("127.0.0.1:%1").arg(port_),
                     "--data",   dataDir(),  "--cert",
                     certPath(), "--key",    keyPath()};
    args += databaseArgs();
    errors_.clear();
    if (launcher_.isEmpty()) {
        process_->start(binaryPath(), args + extra_args);
    } else {
        // The launcher's first word is the program and the rest are its arguments, followed by the
        // service command line. For example, {"prlimit", "--nofile=64"} runs prlimit --nofile=64
        // BINARY serve ....
        process_->start(launcher_.first(),
                        launcher_.mid(1) + QStringList{binaryPath()} + args + extra_args);
    }
    if (!process_->waitForStarted(10000)) {
        error_ = "cannot start " + binaryPath();
        return false;
    }
    // Output is accumulated and matched as a whole because the line may arrive split across
    // several reads.
    const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
    QDeadlineTimer deadline(30000);
    output_.clear();
    while (!deadline.hasExpired()) {
        // A process that has exited will never print the line, so the wait ends early and the
        // failure reports what it wrote.
        if (process_->state() != QProcess::Running) break;
        process_->waitForReadyRead(200);
        output_ += process_->readAllStandardOutput();
        const auto match = listening.match(QString::fromLatin1(output_));
        if (match.hasMatch()) {
            port_ = static_cast<quint16>(match.captured(1).toUInt());
            return true;
        }
    }
    error_ = "the service did not start: " + QString::fromLocal8Bit(output_) +
             QString::fromLocal8Bit(process_->readAllStandardError());
    // Kills a process that is still running but did not report its port within 30 seconds.
    kill();
    return false;
}

bool ServiceProcess::restart(const QStringList& extra_args) {
    stop();
    return start(extra_args);
}

void ServiceProcess::stop() {
    if (!isRunning()) return;
    ::kill(static_cast<pid_t>(process_->processId()), SIGTERM);
    // Allows ten seconds for an orderly shutdown, then sends SIGKILL and waits five more seconds
    // to reap the process.
    if (!process_->waitForFinished(10000)) {
        process_->kill();
        process_->waitForFinished(5000);
    }
}

void ServiceProcess::kill() {
    if (!isRunning()) return;
    process_->kill();
    process_->waitForFinished(5000);
}

}  // namespace tarnvale::testing
