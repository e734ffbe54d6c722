#pragma once

#include <QByteArray>
#include <QMap>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace tarnvale::testing {

// A cluster of the reference service started by scripts/run-cluster in a scratch directory:
// its own PostgreSQL, N instances and HAProxy. Stopped and removed when the object goes away.
class ClusterRun {
public:
    ClusterRun();
    ~ClusterRun();
    ClusterRun(const ClusterRun&) = delete;
    ClusterRun& operator=(const ClusterRun&) = delete;

    // extra_args go to every instance's "serve".
    bool start(int instances, QString* why, const QStringList& extra_args = {});
    void stop();

    // The scratch directory the cluster runs in.
    QString directory() const { return dir_.path(); }
    // A value of DIR/cluster.env, e.g. "TARNVALE_DOMAIN".
    QString value(const QString& key) const;
    QString domain() const { return value("TARNVALE_DOMAIN"); }
    QString fingerprint() const { return value("TARNVALE_FINGERPRINT"); }
    QList<qint64> instancePids() const;
    QList<int> instancePorts() const;
    // "https://127.0.0.1:PORT" of instance k (0-based), bypassing HAProxy.
    QString instanceUrl(int k) const;
    QSslCertificate certificate() const;
    QString storageDir() const { return value("TARNVALE_STORAGE"); }
    QByteArray accessLog(int k) const;
    // Lines of a query's answer, from the cluster's database (psql).
    QStringList query(const QString& sql) const;

private:
    QTemporaryDir dir_;
    QMap<QString, QString> env_;
    bool started_ = false;
};

}  // namespace tarnvale::testing
