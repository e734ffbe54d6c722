// The sign-in sequence against the real service: a service that is down at first and comes
// up later is signed in to by itself; a wrong password is not tried again; and a failed
// request says in plain words what happened, naming the host.

#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include "E2eClient.h"
#include "ServiceProcess.h"
#include "SignInSequence.h"
#include "TarnvaleService.h"
#include "UserAuthenticationData.h"
#include "network/CertificateTrust.h"
#include "network/HttpReplayMonitor.h"
#include "utils/Configuration.h"
#include "utils/Singleton.h"

using tarnvale::core::SignInSequence;
using tarnvale::core::TarnvaleService;
using tarnvale::core::UserAuthenticationData;
using tarnvale::core::network::CertificateTrust;
using tarnvale::core::network::HttpReplayMonitor;
using tarnvale::core::utils::Singleton;
using tarnvale::testing::E2eClient;
using tarnvale::testing::ServiceProcess;

namespace {

// The path is counted as text across the whole access log, so the figure only grows over the
// service's life; tests read it before and after and compare the difference.
int logins(const ServiceProcess& service) {
    return service.accessLog().count("/client/login");
}

// Binds an ephemeral loopback port and returns its number; the probe closes when the function
// returns, so nothing listens there afterwards and a connection to it is refused.
quint16 closedPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Spins the event loop in 20 ms steps so the sequence's replies and timers can fire; true once it
// has left SIGNING_IN, false if it still signs in at the deadline.
bool waitWhileSigningIn(const SignInSequence& sequence, int timeout_ms = 30000) {
    QDeadlineTimer deadline(timeout_ms);
    while (sequence.getState() == SignInSequence::SIGNING_IN && !deadline.hasExpired()) {
        QTest::qWait(20);
    }
    return sequence.getState() != SignInSequence::SIGNING_IN;
}

}  // namespace

class TestE2eSignIn : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void serviceDownThenUp();
    void wrongPasswordIsNotRetried();
    void failureTexts_data();
    void failureTexts();
    void cliLogStaysInItsFile();

private:
    // Every sequence in these tests is built on the same process-wide service instance.
    TarnvaleService* facade() { return Singleton<TarnvaleService>::getInstance(); }
    ServiceProcess service_;
};

void TestE2eSignIn::initTestCase() {
    // Registered so signals carrying a command result pointer can be queued and recorded by
    // QSignalSpy.
    qRegisterMetaType<tarnvale::core::api::commands::AbstractApiCommandResult*>();
    E2eClient::configDir();
    QVERIFY2(service_.start(), qPrintable(service_.errorString()));
    // The main service's pin is the default; tests that trust another certificate change it, and
    // cleanup puts this one back.
    CertificateTrust::setTrustedFingerprint(service_.certFingerprint());
}

// Runs after every test function and every data row, undoing the 1 s transfer timeout of the stall
// row and the pin of a throwaway service.
void TestE2eSignIn::cleanup() {
    HttpReplayMonitor::setTransferTimeout(HttpReplayMonitor::DEFAULT_TRANSFER_TIMEOUT_MS);
    CertificateTrust::setTrustedFingerprint(service_.certFingerprint());
}

void TestE2eSignIn::serviceDownThenUp() {
    // Started and stopped at once, so its domain and fingerprint are known while nothing listens
    // there; the later start must come back on the same domain, since the sequence keeps the one
    // it was given.
    ServiceProcess late;
    QVERIFY2(late.start(), qPrintable(late.errorString()));
    late.stop();
    CertificateTrust::setTrustedFingerprint(late.certFingerprint());

    SignInSequence sequence(facade());
    // With this policy the delays seen below are 150, 300 and 600 ms: each retry doubles the
    // previous delay.
    sequence.setRetryPolicy({150, 600, -1});
    QSignalSpy retries(&sequence, &SignInSequence::retryScheduled);
    QSignalSpy signed_in(&sequence, &SignInSequence::signedIn);
    bool action_ran = false;
    QObject context;
    // The action waits for the sign-in; it must not run while the service refuses connections.
    sequence.whenSignedIn(&context, [&]() { action_ran = true; });
    sequence.start(UserAuthenticationData(ServiceProcess::demoEmail(),
                                          ServiceProcess::demoPassword(), late.domain()));

    // Refused, then tried again with a growing delay.
    QTRY_VERIFY_WITH_TIMEOUT(retries.count() >= 3, 20000);
    // The first argument of retryScheduled is the delay in milliseconds.
    QCOMPARE(retries.at(0).at(0).toInt(), 150);
    QCOMPARE(retries.at(1).at(0).toInt(), 300);
    QCOMPARE(retries.at(2).at(0).toInt(), 600);
    QCOMPARE(sequence.getLastError(),
             QStringLiteral("Cannot connect to %1: connection refused").arg(late.domain()));
    QVERIFY(!action_ran);

    // The service comes back: the sequence goes on by itself, through to the contacts.
    QVERIFY2(late.start(), qPrintable(late.errorString()));
    QVERIFY(signed_in.wait(30000));
    QCOMPARE(sequence.getState(), SignInSequence::SIGNED_IN);
    QVERIFY(action_ran);
    // The success clears the failure count that the refusals raised.
    QCOMPARE(sequence.getFailureCount(), 0);
    // The sequence goes on past the login to fetching contacts, seen in the restarted service's
    // log.
    QTRY_VERIFY_WITH_TIMEOUT(late.accessLog().contains("get_contacts"), 5000);
    // Once signed in, an action runs at once.
    bool second_ran = false;
    sequence.whenSignedIn(&context, [&]() { second_ran = true; });
    // Already signed in, so the action runs inside the call with no event loop turn.
    QVERIFY(second_ran);
}

void TestE2eSignIn::wrongPasswordIsNotRetried() {
    const int before = logins(service_);
    SignInSequence sequence(facade());
    // Short delays, so a retry would have shown up well within the 500 ms wait below.
    sequence.setRetryPolicy({50, 100, -1});
    QSignalSpy failed(&sequence, &SignInSequence::failed);
    QSignalSpy retries(&sequence, &SignInSequence::retryScheduled);
    sequence.start(UserAuthenticationData(ServiceProcess::demoEmail(), QStringLiteral("not it"),
                                          service_.domain()));
    QVERIFY(failed.wait(20000));
    QCOMPARE(sequence.getState(), SignInSequence::FAILED);
    QCOMPARE(sequence.getLastError(), QStringLiteral("Wrong password."));
    // Ten retry delays later still one login.
    QTest::qWait(500);
    QCOMPARE(retries.count(), 0);
    QCOMPARE(failed.count(), 1);
    // The access log may be written after the reply arrives, hence the polling; the extra wait
    // then shows no second login follows.
    QTRY_COMPARE_WITH_TIMEOUT(logins(service_), before + 1, 5000);
    QTest::qWait(200);
    QCOMPARE(logins(service_), before + 1);
}

void TestE2eSignIn::failureTexts_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("expected");  // %1: the host as configured, %2: its fingerprint
    QTest::newRow("refused port") << "refused"
                                  << "Cannot connect to %1: connection refused";
    QTest::newRow("closed mid-transfer") << "drop"
                                         << "The connection to %1 was closed during the transfer";
    QTest::newRow("certificate mismatch")
        << "certificate"
        << "The certificate of %1 is not the trusted one (SHA-256 %2)";
    QTest::newRow("unknown host") << "host"
                                  << "Host nonexistent.invalid not found";
    QTest::newRow("no answer") << "stall"
                               << "%1 did not answer within 1 s";
}

void TestE2eSignIn::failureTexts() {
    QFETCH(QString, kind);
    QFETCH(QString, expected);

    ServiceProcess faulty;
    QString domain;
    QString fingerprint;
    if (kind == "refused") {
        // Nothing listens on this port, so the connection is refused without a service being
        // started.
        domain = QStringLiteral("127.0.0.1:%1").arg(closedPort());
    } else if (kind == "host") {
        domain = QStringLiteral("nonexistent.invalid");
    } else {
        QStringList args;
        if (kind == "drop") {
            // Test service options: the drop row has it close connections mid-transfer, the stall
            // row has it hold back the login reply, and the stall row also cuts the transfer
            // timeout to the 1 s the expected text names.
            args = QStringList{"--drop-after-bytes", "8", "--drop-count", "100"};
        } else if (kind == "stall") {
            args = QStringList{"--stall", "/client/login"};
            HttpReplayMonitor::setTransferTimeout(1000);
        }
        QVERIFY2(faulty.start(args), qPrintable(faulty.errorString()));
        domain = faulty.domain();
        fingerprint = faulty.certFingerprint();
        // The certificate row keeps the main service's pin while talking to this one, so the
        // certificate shown (the one in the text) differs from the trusted one; other rows trust
        // this service's own.
        CertificateTrust::setTrustedFingerprint(kind == "certificate" ? service_.certFingerprint()
                                                                      : fingerprint);
    }

    SignInSequence sequence(facade());
    // Without retries the first failure ends in FAILED, so its text can be read.
    sequence.setRetryPolicy(SignInSequence::RetryPolicy::noRetries());
    sequence.start(UserAuthenticationData(ServiceProcess::demoEmail(),
                                          ServiceProcess::demoPassword(), domain));
    QVERIFY(waitWhileSigningIn(sequence));
    QCOMPARE(sequence.getState(), SignInSequence::FAILED);
    // Plain replace fills only the placeholders a row has: the unknown-host text has none, and
    // rows without a service leave the fingerprint empty.
    QCOMPARE(sequence.getLastError(),
             QString(expected).replace("%1", domain).replace("%2", fingerprint));
}

void TestE2eSignIn::cliLogStaysInItsFile() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The command line client reads its own configuration folder.
    using tarnvale::core::utils::Configuration;
    Configuration* config = Singleton<Configuration>::getInstance();
    const QString previous = E2eClient::configDir();
    // Writes the command line client's settings into the temporary folder, then switches back so
    // this process keeps using its own configuration.
    config->setConfigurationFileDir(dir.path());
    config->setValueByKey(Configuration::EMAIL_KEY, ServiceProcess::demoEmail());
    config->setValueByKey(Configuration::PASSWORD_KEY, ServiceProcess::demoPassword());
    config->setValueByKey(Configuration::DOMAIN_KEY, service_.domain());
    config->setTrustedCertificate(service_.certFingerprint());
    config->setConfigurationFileDir(previous);

    // Returns the exit code, or -1 if the client has not ended within 60 s.
    auto run = [&](const QStringList& command, bool verbose, QString* out, QString* err) {
        QProcess cli;
        QStringList args{"--config", dir.filePath("tarnvale.config")};
        if (verbose) {
            args << "--verbose";
        }
        cli.start(TARNVALE_CLI_BINARY, args + command);
        if (!cli.waitForFinished(60000)) {
            return -1;
        }
        *out = QString::fromUtf8(cli.readAllStandardOutput());
        *err = QString::fromUtf8(cli.readAllStandardError());
        return cli.exitCode();
    };
    QString out;
    QString err;
    for (const bool verbose : {false, true}) {
        // A success is never reported as an error, in the file or on the terminal.
        QCOMPARE(run({"whoami"}, verbose, &out, &err), 0);
        QVERIFY2(out.contains(ServiceProcess::demoEmail()), qPrintable(out));
        QVERIFY2(err.isEmpty(), qPrintable(err));
        QFile log(dir.filePath("tarnvale.log"));
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY2(!log.readAll().contains("Invalid api response"), "a success logged as error");

        // A refusal of the service is logged; only --verbose shows the log line.
        QCOMPARE(run({"mkdir", "999999", "x"}, verbose, &out, &err), 1);
        QVERIFY2(err.contains("Can't create the folder"), qPrintable(err));
        QCOMPARE(err.contains("Response with error"), verbose);
        // Reopened so the read starts from the beginning and takes in the lines this run appended.
        log.close();
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY(log.readAll().contains("Response with error"));
    }
}

QTEST_GUILESS_MAIN(TestE2eSignIn)
#include "tst_e2e_sign_in.moc"
