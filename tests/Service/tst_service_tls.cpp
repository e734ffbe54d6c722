// The service's TLS against real peers (Python's ssl module, openssl s_client, QSslSocket):
// TLS 1.2 and 1.3, requests in one-byte records and cut across records, close_notify after a
// closing answer, renegotiation refused with its alert, weak suites refused, a slow header
// dropped at the header timeout, and certificate and key read again on SIGHUP.
#include <QProcess>
#include <QSslCertificate>
#include <QtTest>
#include <csignal>

#include "ServiceProcess.h"
#include "ServiceTestUtils.h"

using namespace tarnvale::testing;

namespace {
// Runs the TLS peer script against the service and returns the line it prints.
QString peer(const ServiceProcess& service, const QString& command) {
    QProcess p;
    p.start(QStringLiteral("python3"),
            {QStringLiteral(TARNVALE_TLS_PEER_SCRIPT), command, QString::number(service.port())});
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished(5000);
        return QStringLiteral("<timed out>");
    }
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed() +
           QString::fromUtf8(p.readAllStandardError()).trimmed();
}

// The certificate a fresh TLS connection to the service shows.
QSslCertificate servedCertificate(const ServiceProcess& service) {
    QSslSocket socket;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    socket.setSslConfiguration(tls);
    socket.connectToHostEncrypted("127.0.0.1", service.port());
    if (!socket.waitForEncrypted(10000)) return {};
    return socket.peerCertificate();
}

bool makeCertificate(const QString& cert, const QString& key) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("FORCE", "1");
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("bash"), {QStringLiteral(TARNVALE_MAKE_CERT_SCRIPT), cert, key});
    return p.waitForFinished(60000) && p.exitCode() == 0;
}
}  // namespace

class TestServiceTls : public QObject {
    Q_OBJECT

private:
    ServiceProcess service_;

private slots:
    void initTestCase() { QVERIFY2(service_.start(), qPrintable(service_.errorString())); }

    void versions_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("expected");  // version, suite, status line, login accepted
        QTest::newRow("TLS 1.2") << "tls1.2"
                                 << "TLSv1.2 ECDHE-RSA-AES128-GCM-SHA256 HTTP/1.1 200 OK True";
        QTest::newRow("TLS 1.3") << "tls1.3"
                                 << "TLSv1.3 TLS_AES_128_GCM_SHA256 HTTP/1.1 200 OK True";
    }

    void versions() {
        QFETCH(QString, command);
        QFETCH(QString, expected);
        QCOMPARE(peer(service_, command), expected);
    }

    // A request whose every byte is a TLS record of its own, then one cut across two records
    // in the middle of a header line, on the same connection: both answered.
    void tinyRecords() {
        QCOMPARE(peer(service_, "bytewise"),
                 QString("HTTP/1.1 200 OK True | HTTP/1.1 200 OK True"));
    }

    // An answer that closes the connection ends with close_notify, not a bare TCP close.
    void closeNotify() {
        QCOMPARE(peer(service_, "close-notify"), QString("HTTP/1.1 200 OK close_notify"));
    }

    void weakSuiteRefused() {
        QVERIFY2(peer(service_, "weak-suite").startsWith("refused"),
                 qPrintable(peer(service_, "weak-suite")));
    }

    // A client's renegotiation gets the no_renegotiation alert at once; the client is not left
    // waiting for the header timeout.
    void renegotiationRefused() {
        QProcess client;
        client.setProcessChannelMode(QProcess::MergedChannels);
        client.start(QStringLiteral("openssl"),
                     {"s_client", "-tls1_2", "-connect",
                      QStringLiteral("127.0.0.1:%1").arg(service_.port())});
        QVERIFY(client.waitForStarted(10000));
        QByteArray out;
        QDeadlineTimer connected(20000);
        while (!out.contains("Verify return code") && !connected.hasExpired() &&
               client.state() == QProcess::Running) {
            client.waitForReadyRead(200);
            out += client.readAll();
        }
        QVERIFY2(out.contains("Verify return code"), out.constData());
        client.write("R\n");  // and stdin stays open
        const bool ended = client.waitForFinished(15000);
        out += client.readAll();
        if (!ended) client.kill();
        QVERIFY2(ended, out.constData());
        QVERIFY2(out.contains("RENEGOTIATING") && out.contains("no renegotiation"),
                 out.constData());
    }

    // A client that sends half a header and then nothing is dropped at the header timeout.
    void halfHeaderDropped() {
        QVERIFY(service_.restart({"--header-timeout-ms", "1500"}));
        const QStringList outcome = peer(service_, "half-header").split(' ');
        QCOMPARE(outcome.value(0), QString("closed"));
        QVERIFY2(outcome.value(1).toDouble() >= 1.0, qPrintable(outcome.join(' ')));
        QVERIFY2(outcome.value(1).toDouble() < 20.0, qPrintable(outcome.join(' ')));
        QVERIFY(service_.restart());
    }

    // SIGHUP reads certificate and key again for new connections; files that do not make a
    // pair leave the ones in use, and say why.
    void certificateReload() {
        const QSslCertificate first = servedCertificate(service_);
        QVERIFY(!first.isNull());
        QCOMPARE(first, service_.certificate());
        QTemporaryDir spare;
        const QString cert = spare.filePath("cert.pem");
        const QString key = spare.filePath("key.pem");
        QVERIFY(makeCertificate(cert, key));
        QFile::remove(service_.certPath());
        QFile::remove(service_.keyPath());
        QVERIFY(QFile::copy(cert, service_.certPath()) && QFile::copy(key, service_.keyPath()));
        const QSslCertificate second = service_.certificate();
        QVERIFY(second != first);

        QVERIFY(service_.signal(SIGHUP));
        QTRY_COMPARE_WITH_TIMEOUT(servedCertificate(service_), second, 10000);

        QFile broken(service_.keyPath());
        QVERIFY(broken.open(QIODevice::WriteOnly | QIODevice::Truncate));
        broken.write("not a key\n");
        broken.close();
        QVERIFY(service_.signal(SIGHUP));
        QTRY_VERIFY_WITH_TIMEOUT(service_.errorOutput().contains("not reloaded"), 10000);
        QCOMPARE(servedCertificate(service_), second);
        QCOMPARE(peer(service_, "close-notify"), QString("HTTP/1.1 200 OK close_notify"));
        QVERIFY(QFile::remove(service_.keyPath()) && QFile::copy(key, service_.keyPath()));
    }
};

QTEST_GUILESS_MAIN(TestServiceTls)
#include "tst_service_tls.moc"
