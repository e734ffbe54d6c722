// Transfers through a real HTTP proxy (tinyproxy, started here) that the client finds the
// way it finds the system's proxy: https_proxy, with no_proxy empty so that the service on
// 127.0.0.1 is not left out. The sign-in, the chunk uploads and the final call all go
// through the proxy's CONNECT tunnels, the service's certificate pin still decides, and with
// the proxy gone nothing reaches the service on its own.

#include <unistd.h>

#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include "E2eClient.h"
#include "MailContext.h"
#include "ServiceProcess.h"
#include "api/uploading/File.h"
#include "network/CertificateTrust.h"
#include "transfers/MailTransferItem.h"

using tarnvale::core::MailContext;
using tarnvale::core::api::entities::File;
using tarnvale::core::network::CertificateTrust;
using tarnvale::testing::E2eClient;
using tarnvale::testing::ServiceProcess;
using tarnvale::ui::models::AbstractTransferItem;
using tarnvale::ui::models::MailTransferItem;

namespace {

bool waitForEnd(AbstractTransferItem& item, int timeout_ms = 120000) {
    QElapsedTimer timer;
    timer.start();
    while (!item.isFinished() && !item.hasError() && timer.elapsed() < timeout_ms) {
        QTest::qWait(20);
    }
    return item.isFinished() || item.hasError();
}

quint16 freePort() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) {
        return 0;
    }
    return probe.serverPort();
}

}  // namespace

class TestE2eProxy : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void wholeSendGoesThroughTheProxy();
    void wrongPinFailsThroughTheProxy();
    void nothingBypassesTheProxy();

private:
    bool startProxy(QString* why);
    // CONNECT requests to the service the proxy has logged so far.
    int tunnelsToService();
    // Sends one file as a mail; true when the transfer finished.
    bool sendFile(const QString& path, QString* error);

    ServiceProcess service_;
    QTemporaryDir dir_;
    QProcess proxy_;
    quint16 proxy_port_ = 0;
    QByteArray proxy_log_;
};

bool TestE2eProxy::startProxy(QString* why) {
    // The proxy may CONNECT only to the service's port (tinyproxy has no port 0: pick one).
    for (int attempt = 0; attempt < 5; ++attempt) {
        proxy_port_ = freePort();
        QFile config(dir_.filePath("tinyproxy.conf"));
        if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            *why = "can't write the proxy's configuration";
            return false;
        }
        config.write(QStringLiteral("Port %1\nListen 127.0.0.1\nTimeout 600\nLogLevel Connect\n"
                                    "MaxClients 50\nAllow 127.0.0.1\nConnectPort %2\n")
                         .arg(proxy_port_)
                         .arg(service_.port())
                         .toLatin1());
        if (::geteuid() == 0) {
            // As root it must be told whom to run as; it logs to standard error, not a file.
            config.write("User nobody\nGroup nogroup\n");
        }
        config.close();
        proxy_.start(QStringLiteral("tinyproxy"), {"-d", "-c", config.fileName()});
        if (!proxy_.waitForStarted(10000)) {
            *why = "tinyproxy does not start: " + proxy_.errorString();
            return false;
        }
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 20000 && proxy_.state() == QProcess::Running) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, proxy_port_);
            if (probe.waitForConnected(500)) {
                return true;
            }
            QTest::qWait(50);
        }
        proxy_.kill();
        proxy_.waitForFinished(5000);
    }
    *why = "tinyproxy does not accept connections: " + QString::fromLocal8Bit(proxy_log_);
    return false;
}

int TestE2eProxy::tunnelsToService() {
    proxy_log_ += proxy_.readAll();
    const QByteArray target = "CONNECT 127.0.0.1:" + QByteArray::number(service_.port());
    return int(proxy_log_.count(target));
}

void TestE2eProxy::initTestCase() {
    if (QStandardPaths::findExecutable("tinyproxy").isEmpty()) {
        QFAIL("tinyproxy is not installed (scripts/install-deps installs it)");
    }
    QVERIFY(dir_.isValid());
    QVERIFY2(service_.start(), qPrintable(service_.errorString()));
    proxy_.setProcessChannelMode(QProcess::MergedChannels);
    connect(&proxy_, &QProcess::readyRead, this, [this]() { proxy_log_ += proxy_.readAll(); });
    QString why;
    QVERIFY2(startProxy(&why), qPrintable(why));
    // The system's proxy settings as a user behind a proxy has them. no_proxy is empty so
    // that the loopback address the service listens on is proxied too.
    qputenv("https_proxy", "http://127.0.0.1:" + QByteArray::number(proxy_port_));
    qputenv("no_proxy", "");
    qputenv("NO_PROXY", "");
    QVERIFY2(E2eClient::connectTo(service_, &why), qPrintable(why));
    QVERIFY2(tunnelsToService() >= 1, "the sign-in did not go through the proxy");
}

void TestE2eProxy::cleanupTestCase() {
    if (proxy_.state() != QProcess::NotRunning) {
        proxy_.terminate();
        if (!proxy_.waitForFinished(5000)) {
            proxy_.kill();
            proxy_.waitForFinished(5000);
        }
    }
}

bool TestE2eProxy::sendFile(const QString& path, QString* error) {
    MailTransferItem item(new MailContext("friend@example.org", "Through a proxy", ""));
    item.addFile(new File(path, ""));
    item.start();
    if (!waitForEnd(item)) {
        *error = "no end";
        return false;
    }
    *error = item.getError();
    return item.isFinished();
}

void TestE2eProxy::wholeSendGoesThroughTheProxy() {
    const QString path = dir_.filePath("through.bin");
    QVERIFY(E2eClient::writeFile(path, E2eClient::CHUNK * 5 / 2, 11));
    const int tunnels_before = tunnelsToService();
    const int chunks_before = E2eClient::chunkUploads(service_);
    const int stored_before = E2eClient::storedFiles(service_, "mail_files").size();

    QString error;
    QVERIFY2(sendFile(path, &error), qPrintable(error));

    QCOMPARE(E2eClient::chunkUploads(service_) - chunks_before, 3);
    const QList<QByteArray> stored = E2eClient::storedFiles(service_, "mail_files");
    QCOMPARE(stored.size(), stored_before + 1);
    QVERIFY(stored.last() == E2eClient::readFile(path));
    // The chunks go over a connection of their own, opened through the proxy as well.
    QVERIFY2(tunnelsToService() > tunnels_before, proxy_log_.right(2000).constData());
}

void TestE2eProxy::wrongPinFailsThroughTheProxy() {
    const QString path = dir_.filePath("pinned.bin");
    QVERIFY(E2eClient::writeFile(path, 1000, 12));
    const QString right_pin = CertificateTrust::getTrustedFingerprint();
    const int chunks_before = E2eClient::chunkUploads(service_);

    // A pin that is not the service's: the tunnel carries TLS end to end, so the client sees
    // the service's own certificate and refuses it.
    CertificateTrust::setTrustedFingerprint(QString(64, QLatin1Char('a')));
    QString error;
    const bool sent = sendFile(path, &error);
    CertificateTrust::setTrustedFingerprint(right_pin);
    QVERIFY(!sent);
    QVERIFY(!error.isEmpty());
    QCOMPARE(E2eClient::chunkUploads(service_), chunks_before);

    // With the right pin again the same send goes through.
    QVERIFY2(sendFile(path, &error), qPrintable(error));
    QCOMPARE(E2eClient::chunkUploads(service_), chunks_before + 1);
}

void TestE2eProxy::nothingBypassesTheProxy() {
    const QString path = dir_.filePath("no-proxy.bin");
    QVERIFY(E2eClient::writeFile(path, E2eClient::CHUNK * 3 / 2, 13));
    const int chunks_before = E2eClient::chunkUploads(service_);
    const QStringList uploads_before = E2eClient::query(service_, "SELECT count(*) FROM uploads");

    proxy_.terminate();
    QVERIFY(proxy_.waitForFinished(10000));
    QString error;
    QVERIFY(!sendFile(path, &error));
    QVERIFY(!error.isEmpty());
    // Not one request reached the service directly.
    QCOMPARE(E2eClient::chunkUploads(service_), chunks_before);
    QCOMPARE(E2eClient::query(service_, "SELECT count(*) FROM uploads"), uploads_before);
}

QTEST_GUILESS_MAIN(TestE2eProxy)
#include "tst_e2e_proxy.moc"
