/*
 * Drives a cluster script under bash in a scratch directory, then reads back what the script
 * wrote. start runs the script with the instance count and parses DIR/cluster.env into a key-value
 * map. Most accessors read from that map, so they have nothing to go on until start has succeeded;
 * directory and accessLog use the directory itself. stop is also run by the destructor, and it
 * asks the same script to stop the cluster in the same directory.
 */
#include "ClusterRun.h"

#include <QFile>
#include <QProcess>

#include "ServiceProcess.h"

namespace tarnvale::testing {

namespace {
// Waits up to three minutes. Success needs a normal exit with code 0, so a timeout or a crash is a
// failure even when output exists. TARNVALE_SERVICE hands the service binary to the script.
bool runScript(const QStringList& args, QString* output) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TARNVALE_SERVICE", ServiceProcess::binaryPath());
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start("bash", QStringList{TARNVALE_RUN_CLUSTER_SCRIPT} + args);
    const bool done = p.waitForFinished(180000);
    if (output) *output = QString::fromLocal8Bit(p.readAll());
    return done && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}
}  // namespace

ClusterRun::ClusterRun() = default;

ClusterRun::~ClusterRun() {
    stop();
}

bool ClusterRun::start(int instances, QString* why, const QStringList& extra_args) {
    QString output;
    // Set before the script runs so that stop, and with it the destructor, still asks the script
    // to tear down whatever a failed start left behind.
    started_ = true;
    QStringList args{"--dir", dir_.path(), "--instances", QString::number(instances)};
    // Arguments after "--" go to each instance's serve.
    if (!extra_args.isEmpty()) args += QStringList{"--"} + extra_args;
    if (!dir_.isValid() || !runScript(args, &output)) {
        if (why) *why = "run-cluster failed: " + output;
        return false;
    }
    QFile file(dir_.filePath("cluster.env"));
    if (!file.open(QIODevice::ReadOnly)) {
        if (why) *why = "no cluster.env";
        return false;
    }
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const int eq = raw.indexOf('=');
        // Skips lines without '=' and lines that begin with it, since they name no key.
        if (eq <= 0) continue;
        QString value = QString::fromUtf8(raw.mid(eq + 1)).trimmed();
        // One pair of surrounding double quotes is stripped: KEY="a b" stores a b. A lone " stays
        // as it is because its size is below 2.
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.mid(1, value.size() - 2);
        env_.insert(QString::fromUtf8(raw.left(eq)), value);
    }
    return true;
}

void ClusterRun::stop() {
    if (!started_) return;
    started_ = false;
    runScript({"--dir", dir_.path(), "--stop"}, nullptr);
}

QString ClusterRun::value(const QString& key) const {
    return env_.value(key);
}

QList<qint64> ClusterRun::instancePids() const {
    QList<qint64> out;
    for (const QString& pid : value("TARNVALE_INSTANCE_PIDS").split(' ', Qt::SkipEmptyParts))
        out << pid.toLongLong();
    return out;
}

QList<int> ClusterRun::instancePorts() const {
    QList<int> out;
    for (const QString& port : value("TARNVALE_INSTANCE_PORTS").split(' ', Qt::SkipEmptyParts))
        out << port.toInt();
    return out;
}

QString ClusterRun::instanceUrl(int k) const {
    // An index past the port list yields port 0 from value().
    return QStringLiteral("https://127.0.0.1:%1").arg(instancePorts().value(k));
}

QSslCertificate ClusterRun::certificate() const {
    QFile file(value("TARNVALE_CERT"));
    if (!file.open(QIODevice::ReadOnly)) return QSslCertificate();
    return QSslCertificate(file.readAll(), QSsl::Pem);
}

QByteArray ClusterRun::accessLog(int k) const {
    // Instance directories are numbered from 1, so k = 0 reads instance-1.
    QFile file(dir_.filePath(QStringLiteral("instance-%1/access.log").arg(k + 1)));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList ClusterRun::query(const QString& sql) const {
    QProcess p;
    // -t and -A give bare unaligned rows, one per line. On a timeout a single marker line is
    // returned instead of rows. On a nonzero exit the error output is appended as a last marker
    // line.
    p.start("psql", {value("TARNVALE_DATABASE"), "-tAc", sql});
    if (!p.waitForFinished(30000)) return {"<psql did not answer>"};
    QStringList out;
    for (const QByteArray& line : p.readAllStandardOutput().split('\n'))
        if (!line.isEmpty()) out << QString::fromUtf8(line);
    if (p.exitCode() != 0) out << "<psql: " + QString::fromUtf8(p.readAllStandardError()) + ">";
    return out;
}

}  // namespace tarnvale::testing
