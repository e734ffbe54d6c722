#include <QFile>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include "CaptureServer.h"
#include "network/CertificateTrust.h"
#include "network/HttpReplayMonitor.h"
#include "network/HttpRequest.h"
#include "network/HttpRequestManager.h"
#include "utils/Configuration.h"
#include "utils/Logger.h"
#include "utils/Singleton.h"

using tarnvale::core::network::CertificateTrust;
using tarnvale::core::network::HttpReplayMonitor;
using tarnvale::core::network::HttpRequest;
using tarnvale::core::network::HttpRequestManager;
using tarnvale::core::utils::Configuration;
using tarnvale::core::utils::Logger;
using tarnvale::core::utils::Singleton;
using tarnvale::test::CannedResponse;
using tarnvale::test::CapturedRequest;
using tarnvale::test::CaptureServer;

using Params = QMap<QString, QString>;

namespace {

const QByteArray AUTHORIZATION = "Basic a29ybWVsYmlzdGFuOmgzdnEjJTg=";

// How one request through a request manager ended.
struct Outcome {
    bool finished = false;
    bool failed = false;
    int id = 0;
    QByteArray body;
    QString error;
    int signals_count = 0;
};

Outcome runRequest(HttpRequestManager& manager, HttpRequest& request, int timeout_ms = 10000) {
    Outcome outcome;
    QEventLoop loop;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    auto finished = QObject::connect(&manager, &HttpRequestManager::requestFinished,
                                     [&](int id, QByteArray* body) {
                                         outcome.finished = true;
                                         outcome.id = id;
                                         outcome.body = *body;
                                         ++outcome.signals_count;
                                         loop.quit();
                                     });
    auto failed = QObject::connect(&manager, &HttpRequestManager::requestError,
                                   [&](int id, const QString& message) {
                                       outcome.failed = true;
                                       outcome.id = id;
                                       outcome.error = message;
                                       ++outcome.signals_count;
                                       loop.quit();
                                   });
    manager.sendRequest(&request);
    guard.start(timeout_ms);
    loop.exec();
    // Let a second, wrong signal show up if there is one.
    QTest::qWait(20);
    QObject::disconnect(finished);
    QObject::disconnect(failed);
    return outcome;
}

QString readLog(const QString& dir) {
    QFile file(dir + QStringLiteral("/tarnvale.log"));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(file.readAll());
}

}  // namespace

class TestHttpRequestManager : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void getUrl_data();
    void getUrl();
    void postFormBody_data();
    void postFormBody();
    void multipartExampleIsByteExact();
    void multipartFilePartsFromDiskAndMissing();
    void multipartHeadersCannotBeBroken_data();
    void multipartHeadersCannotBeBroken();
    void answersThroughOneManagerDoNotMix();
    void redirectIsNeitherFollowedNorReported();

    void networkFailures_data();
    void networkFailures();
    void stalledTransferTimesOut();
    void uploadProgressCarriesRequestId();

    void certificateTrust_data();
    void certificateTrust();
    void changedPinDropsOpenConnections();
    void pinChangeWhileRequestInFlight();

private:
    QTemporaryDir dir_;
    CaptureServer server_;
    QString base_;
};

void TestHttpRequestManager::initTestCase() {
    QVERIFY(dir_.isValid());
    Singleton<Configuration>::getInstance()->setConfigurationFileDir(dir_.path());
    Singleton<Logger>::getInstance()->setLogFileDir(dir_.path());
    QVERIFY2(server_.start(), qPrintable(server_.errorString()));
    base_ = QStringLiteral("https://") + server_.domain();
}

void TestHttpRequestManager::init() {
    CertificateTrust::setTrustedFingerprint(server_.fingerprint());
    server_.clearRequests();
    server_.setResponse(CannedResponse::success());
    HttpReplayMonitor::setTransferTimeout(HttpReplayMonitor::DEFAULT_TRANSFER_TIMEOUT_MS);
}

void TestHttpRequestManager::cleanupTestCase() {
    HttpReplayMonitor::setTransferTimeout(HttpReplayMonitor::DEFAULT_TRANSFER_TIMEOUT_MS);
}

void TestHttpRequestManager::getUrl_data() {
    QTest::addColumn<Params>("parameters");
    QTest::addColumn<QByteArray>("query");

    QTest::newRow("keys sorted, trailing ampersand")
        << Params{{"b", "2"}, {"a", "1"}} << QByteArray("a=1&b=2&");
    QTest::newRow("no parameters") << Params{} << QByteArray("");
    QTest::newRow("delimiters in a value")
        << Params{{"q", "a&b=c#d+e"}} << QByteArray("q=a%26b%3Dc%23d%2Be&");
    QTest::newRow("unreserved stay, others escaped")
        << Params{{"v", "Az09-._~ /?%"}} << QByteArray("v=Az09-._~%20%2F%3F%25&");
    QTest::newRow("non-ASCII as UTF-8") << Params{{"name", QString::fromUtf8("Grüße €")}}
                                        << QByteArray("name=Gr%C3%BC%C3%9Fe%20%E2%82%AC&");
    QTest::newRow("keys are escaped too")
        << Params{{"files[0][name]", "x"}} << QByteArray("files%5B0%5D%5Bname%5D=x&");
}

void TestHttpRequestManager::getUrl() {
    QFETCH(Params, parameters);
    QFETCH(QByteArray, query);

    HttpRequest request(base_ + QStringLiteral("/client/call_api/common/get_user.xml"), parameters);
    request.setId(7);
    HttpRequestManager manager;
    const Outcome outcome = runRequest(manager, request);
    QVERIFY(outcome.finished);
    QCOMPARE(outcome.id, 7);
    QCOMPARE(server_.requestCount(), 1);
    const CapturedRequest captured = server_.requests().at(0);
    QCOMPARE(captured.method, QByteArray("GET"));
    QCOMPARE(captured.target, "/client/call_api/common/get_user.xml?" + query);
    QCOMPARE(captured.header("User-Agent"), QByteArray("Tarnvale QT Client"));
    QCOMPARE(captured.header("Accept"), QByteArray("xml"));
    QVERIFY(!captured.hasHeader("Authorization"));
    QVERIFY(captured.body.isEmpty());
}

void TestHttpRequestManager::postFormBody_data() {
    QTest::addColumn<Params>("parameters");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("plain") << Params{{"b", "2"}, {"a", "1"}} << QByteArray("a=1&b=2&");
    QTest::newRow("empty") << Params{} << QByteArray("");
    QTest::newRow("delimiters") << Params{{"password", "p&w=d#1+2"}}
                                << QByteArray("password=p%26w%3Dd%231%2B2&");
    QTest::newRow("non-ASCII") << Params{{"subject", QString::fromUtf8("Ωmega")}}
                               << QByteArray("subject=%CE%A9mega&");
    // Descriptions arrive percent-encoded already and are encoded once more here.
    QTest::newRow("encoded description") << Params{{"description[0]", "a%20b%2Fc"}}
                                         << QByteArray("description%5B0%5D=a%2520b%252Fc&");
}

void TestHttpRequestManager::postFormBody() {
    QFETCH(Params, parameters);
    QFETCH(QByteArray, body);

    HttpRequest request(base_ + QStringLiteral("/client/login"), parameters,
                        HttpRequestManager::POST);
    request.setId(11);
    HttpRequestManager manager;
    QVERIFY(runRequest(manager, request).finished);
    QCOMPARE(server_.requestCount(), 1);
    const CapturedRequest captured = server_.requests().at(0);
    QCOMPARE(captured.method, QByteArray("POST"));
    QCOMPARE(captured.target, QByteArray("/client/login"));
    QCOMPARE(captured.body, body);
    QCOMPARE(captured.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
    QCOMPARE(captured.header("Authorization"), AUTHORIZATION);
    QCOMPARE(captured.header("User-Agent"), QByteArray("Tarnvale QT Client"));
    QCOMPARE(captured.header("Accept"), QByteArray("xml"));
}

void TestHttpRequestManager::multipartExampleIsByteExact() {
    HttpRequest request(base_ + QStringLiteral("/client/call_api/uploader/upload.xml"),
                        Params{{"a", "1"}, {"b", "x.txt"}}, HttpRequestManager::POST);
    request.addFileField(QStringLiteral("b"));
    request.addPureFile(QStringLiteral("b"), QByteArray("hi"));
    HttpRequestManager manager;
    QVERIFY(runRequest(manager, request).finished);

    const QByteArray expected =
        "\r\n"
        "--sdf234wefsdfsdf\r\n"
        "Content-Disposition: form-data;name=\"a\"\r\n"
        "\r\n"
        "1\r\n"
        "--sdf234wefsdfsdf\r\n"
        "Content-Disposition: form-data;name=\"b\";filename=\"x.txt\"\r\n"
        "Content-Type: text/plain\r\n"
        "\r\n"
        "hi\r\n"
        "--sdf234wefsdfsdf--";
    const CapturedRequest captured = server_.requests().at(0);
    QCOMPARE(captured.body, expected);
    QCOMPARE(captured.header("Content-Type"),
             QByteArray("multipart/form-data; boundary=sdf234wefsdfsdf"));
    QCOMPARE(captured.header("Content-Length"), QByteArray::number(expected.size()));
    QCOMPARE(captured.header("Authorization"), AUTHORIZATION);
}

void TestHttpRequestManager::multipartFilePartsFromDiskAndMissing() {
    const QString existing = dir_.filePath(QStringLiteral("chunk.bin"));
    QByteArray contents("line\r\n\0binary", 14);
    {
        QFile file(existing);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(contents);
    }
    const QString missing = dir_.filePath(QStringLiteral("gone.txt"));
    HttpRequest request(
        base_ + QStringLiteral("/client/call_api/exchange/send.xml"),
        Params{{"f1", existing}, {"f2", missing}, {"subject", QString::fromUtf8("é")}},
        HttpRequestManager::POST);
    request.addFileField(QStringLiteral("f1"));
    request.addFileField(QStringLiteral("f2"));
    // In-memory contents under a name that is not a file field are never sent.
    request.addPureFile(QStringLiteral("other"), QByteArray("SECRET"));
    HttpRequestManager manager;
    QVERIFY(runRequest(manager, request).finished);

    const QByteArray expected =
        "\r\n--sdf234wefsdfsdf\r\n"
        "Content-Disposition: form-data;name=\"f1\";filename=\"" +
        existing.toUtf8() +
        "\"\r\n"
        "Content-Type: text/plain\r\n\r\n" +
        contents +
        "\r\n"
        "--sdf234wefsdfsdf\r\n"
        "Content-Disposition: form-data;name=\"f2\";filename=\"" +
        missing.toUtf8() +
        "\"\r\n"
        "Content-Type: text/plain\r\n\r\nfile not found\r\n"
        "--sdf234wefsdfsdf\r\n"
        "Content-Disposition: form-data;name=\"subject\"\r\n\r\n\xC3\xA9\r\n"
        "--sdf234wefsdfsdf--";
    QCOMPARE(server_.requests().at(0).body, expected);
}

void TestHttpRequestManager::multipartHeadersCannotBeBroken_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("file_name");
    QTest::addColumn<QByteArray>("header");

    QTest::newRow("quote in file name")
        << "chunk"
        << "a\".txt"
        << QByteArray("Content-Disposition: form-data;name=\"chunk\";filename=\"a%22.txt\"");
    QTest::newRow("CR LF in file name")
        << "chunk"
        << "a.txt\"\r\nContent-Type: text/html"
        << QByteArray(
               "Content-Disposition: form-data;name=\"chunk\";filename=\"a.txt%22%0D%0A"
               "Content-Type: text/html\"");
    QTest::newRow("quote and LF in name")
        << "x\"\ny"
        << "f" << QByteArray("Content-Disposition: form-data;name=\"x%22%0Ay\";filename=\"f\"");
    QTest::newRow("other bytes stay")
        << QString::fromUtf8("nämé;%") << "b c;d"
        << QByteArray(
               "Content-Disposition: form-data;name=\"n\xC3\xA4m\xC3\xA9;%\";"
               "filename=\"b c;d\"");
}

void TestHttpRequestManager::multipartHeadersCannotBeBroken() {
    QFETCH(QString, name);
    QFETCH(QString, file_name);
    QFETCH(QByteArray, header);

    HttpRequest request(base_ + QStringLiteral("/u"), Params{{name, file_name}},
                        HttpRequestManager::POST);
    request.addFileField(name);
    request.addPureFile(name, QByteArray("data"));
    HttpRequestManager manager;
    QVERIFY(runRequest(manager, request).finished);
    const QByteArray expected = "\r\n--sdf234wefsdfsdf\r\n" + header +
                                "\r\nContent-Type: text/plain\r\n\r\ndata\r\n--sdf234wefsdfsdf--";
    QCOMPARE(server_.requests().at(0).body, expected);
}

void TestHttpRequestManager::answersThroughOneManagerDoNotMix() {
    server_.setHandler([](const CapturedRequest& request) {
        return request.query() == "n=1&" ? CannedResponse::xml(QByteArray(5000, 'a'))
                                         : CannedResponse::xml("short");
    });
    HttpRequestManager manager;
    HttpRequest first(base_ + QStringLiteral("/x"), Params{{"n", "1"}});
    HttpRequest second(base_ + QStringLiteral("/x"), Params{{"n", "2"}});
    const Outcome a = runRequest(manager, first);
    QCOMPARE(a.body, QByteArray(5000, 'a'));
    QVERIFY(!manager.isBusy());
    const Outcome b = runRequest(manager, second);
    QCOMPARE(b.body, QByteArray("short"));
    QCOMPARE(b.signals_count, 1);
}

void TestHttpRequestManager::redirectIsNeitherFollowedNorReported() {
    server_.setHandler([](const CapturedRequest& request) {
        if (request.path() == "/moved") {
            CannedResponse response = CannedResponse::xml("<moved/>", 302, "Found");
            response.extra_headers.append(
                qMakePair(QByteArray("Location"), QByteArray("/elsewhere")));
            return response;
        }
        return CannedResponse::xml("<elsewhere/>");
    });
    HttpRequestManager manager;
    QSignalSpy redirected(&manager, &HttpRequestManager::requestRedirected);
    HttpRequest request(base_ + QStringLiteral("/moved"));
    const Outcome outcome = runRequest(manager, request);
    QVERIFY(outcome.finished);
    QCOMPARE(outcome.body, QByteArray("<moved/>"));
    QCOMPARE(server_.requestCount(), 1);
    QCOMPARE(redirected.count(), 0);
}

void TestHttpRequestManager::networkFailures_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");

    QTest::newRow("unresolvable host") << "host"
                                       << "Network error : host not found";
    QTest::newRow("refused connection") << "refused"
                                        << "Undefined network error";
    QTest::newRow("HTTP 404") << "404"
                              << "Undefined network error";
    QTest::newRow("connection closed") << "close"
                                       << "Undefined network error";
}

void TestHttpRequestManager::networkFailures() {
    QFETCH(QString, kind);
    QFETCH(QString, message);

    QString url = base_ + QStringLiteral("/client/call_api/common/get_plan.xml");
    if (kind == QLatin1String("host")) {
        url = QStringLiteral("https://no-such-host.invalid/client/login");
    } else if (kind == QLatin1String("refused")) {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const quint16 port = probe.serverPort();
        probe.close();
        url = QStringLiteral("https://127.0.0.1:%1/client/login").arg(port);
    } else if (kind == QLatin1String("404")) {
        server_.setResponse(CannedResponse::xml("<status>1</status>", 404, "Not Found"));
    } else {
        server_.setResponse(CannedResponse::close());
    }

    HttpRequest request(url);
    request.setId(99);
    HttpRequestManager manager;
    const Outcome outcome = runRequest(manager, request);
    QVERIFY(outcome.failed);
    QVERIFY(!outcome.finished);
    QCOMPARE(outcome.signals_count, 1);
    QCOMPARE(outcome.id, 99);
    QCOMPARE(outcome.error, message);
    QVERIFY(!manager.isBusy());
    QVERIFY(readLog(dir_.path()).contains(QStringLiteral(" ERROR ") + message + QLatin1Char('.')));
}

void TestHttpRequestManager::stalledTransferTimesOut() {
    HttpReplayMonitor::setTransferTimeout(800);
    server_.setResponse(CannedResponse::stall());
    HttpRequest request(base_ + QStringLiteral("/client/call_api/uploader/get_state.xml"),
                        Params{{"upload_id", "u"}});
    request.setId(5);
    HttpRequestManager manager;
    const Outcome outcome = runRequest(manager, request, 20000);
    QVERIFY(outcome.failed);
    QCOMPARE(outcome.signals_count, 1);
    QCOMPARE(outcome.id, 5);
    QCOMPARE(outcome.error,
             QStringLiteral("Server is unavailable, check the internet connection ant try again"));
    QVERIFY(!manager.isBusy());
}

void TestHttpRequestManager::uploadProgressCarriesRequestId() {
    HttpRequestManager first_manager;
    HttpRequestManager second_manager;
    HttpRequest first(base_ + QStringLiteral("/up"), Params{{"chunk", "c1"}},
                      HttpRequestManager::POST);
    first.addFileField(QStringLiteral("chunk"));
    first.addPureFile(QStringLiteral("chunk"), QByteArray(300000, 'x'));
    first.setId(21);
    HttpRequest second(base_ + QStringLiteral("/up"), Params{{"chunk", "c2"}},
                       HttpRequestManager::POST);
    second.addFileField(QStringLiteral("chunk"));
    second.addPureFile(QStringLiteral("chunk"), QByteArray(200000, 'y'));
    second.setId(22);

    QSignalSpy progress_a(&first_manager, &HttpRequestManager::requestProgress);
    QSignalSpy progress_b(&second_manager, &HttpRequestManager::requestProgress);
    QSignalSpy done_a(&first_manager, &HttpRequestManager::requestFinished);
    QSignalSpy done_b(&second_manager, &HttpRequestManager::requestFinished);
    first_manager.sendRequest(&first);
    second_manager.sendRequest(&second);
    QTRY_COMPARE_WITH_TIMEOUT(done_a.count() + done_b.count(), 2, 10000);

    QVERIFY(!progress_a.isEmpty());
    QVERIFY(!progress_b.isEmpty());
    for (const auto& args : progress_a) {
        QCOMPARE(args.at(0).toInt(), 21);
    }
    for (const auto& args : progress_b) {
        QCOMPARE(args.at(0).toInt(), 22);
    }
    bool complete = false;
    for (const auto& args : progress_a) {
        complete = complete || (args.at(2).toLongLong() > 300000 &&
                                args.at(1).toLongLong() == args.at(2).toLongLong());
    }
    QVERIFY(complete);
}

void TestHttpRequestManager::certificateTrust_data() {
    QTest::addColumn<QString>("pin");
    QTest::addColumn<bool>("passes");

    QTest::newRow("no pin: untrusted certificate fails") << "" << false;
    QTest::newRow("pinned fingerprint passes") << "server" << true;
    QTest::newRow("pin written with colons and capitals passes") << "server-colons" << true;
    QTest::newRow("pin of a different certificate fails") << "other" << false;
    QTest::newRow("truncated pin fails") << "prefix" << false;
}

void TestHttpRequestManager::certificateTrust() {
    QFETCH(QString, pin);
    QFETCH(bool, passes);

    // A server of its own, so no connection kept from another test can be reused.
    CaptureServer server;
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    QString fingerprint;
    if (pin == QLatin1String("server")) {
        fingerprint = server.fingerprint();
    } else if (pin == QLatin1String("server-colons")) {
        const QString hex = server.fingerprint().toUpper();
        for (int i = 0; i < hex.size(); i += 2) {
            fingerprint += (i ? QStringLiteral(":") : QString()) + hex.mid(i, 2);
        }
    } else if (pin == QLatin1String("other")) {
        fingerprint = server_.fingerprint();
    } else if (pin == QLatin1String("prefix")) {
        fingerprint = server.fingerprint().left(16);
    }
    CertificateTrust::setTrustedFingerprint(fingerprint);

    HttpRequestManager manager;
    QSignalSpy rejected(&manager, &HttpRequestManager::certificateRejected);
    HttpRequest request(
        QStringLiteral("https://") + server.domain() + QStringLiteral("/client/login"),
        Params{{"password", "secret"}}, HttpRequestManager::POST);
    request.setId(31);
    const Outcome outcome = runRequest(manager, request);
    if (passes) {
        QVERIFY(outcome.finished);
        QCOMPARE(server.requestCount(), 1);
        QCOMPARE(rejected.count(), 0);
    } else {
        QVERIFY(outcome.failed);
        QCOMPARE(outcome.error, QStringLiteral("Undefined network error"));
        // Nothing reached the server, the password least of all.
        QCOMPARE(server.requestCount(), 0);
        QCOMPARE(rejected.count(), 1);
        QCOMPARE(rejected.at(0).at(0).toInt(), 31);
        QCOMPARE(rejected.at(0).at(1).value<QSslCertificate>(), server.certificate());
        const QString log = readLog(dir_.path());
        QVERIFY(log.contains(QStringLiteral("Certificate of 127.0.0.1 refused (SHA-256 ") +
                             server.fingerprint() + QStringLiteral("): ")));
    }
}

void TestHttpRequestManager::changedPinDropsOpenConnections() {
    CaptureServer server;
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    CertificateTrust::setTrustedFingerprint(server.fingerprint());
    HttpRequestManager manager;
    const QString url = QStringLiteral("https://") + server.domain() + QStringLiteral("/x");

    HttpRequest first(url);
    QVERIFY(runRequest(manager, first).finished);
    HttpRequest second(url);
    QVERIFY(runRequest(manager, second).finished);
    // The client keeps the verified connection open and reuses it.
    QCOMPARE(server.connectionCount(), 1);

    // Another program (the configurator) changes the pin behind the client's back.
    Singleton<Configuration>::getInstance()->setTrustedCertificate(server_.fingerprint());
    HttpRequest third(url);
    const Outcome refused = runRequest(manager, third);
    QVERIFY(refused.failed);
    QCOMPARE(server.requestCount(), 2);

    // Trusting the server again works over a new connection.
    CertificateTrust::setTrustedFingerprint(server.fingerprint());
    HttpRequest fourth(url);
    QVERIFY(runRequest(manager, fourth).finished);
    QCOMPARE(server.requestCount(), 3);
}

void TestHttpRequestManager::pinChangeWhileRequestInFlight() {
    CaptureServer server;
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    server.setHandler([](const CapturedRequest& request) {
        return request.path() == "/slow" ? CannedResponse::hold() : CannedResponse::success();
    });
    CertificateTrust::setTrustedFingerprint(server.fingerprint());
    const QString url = QStringLiteral("https://") + server.domain();

    HttpRequestManager slow_manager;
    QSignalSpy slow_finished(&slow_manager, &HttpRequestManager::requestFinished);
    HttpRequest slow(url + QStringLiteral("/slow"));
    slow_manager.sendRequest(&slow);
    QVERIFY(server.waitForRequests(1));

    // The trust changes while the slow request is in flight: it still gets its answer, and
    // a request sent meanwhile waits and then needs a new handshake under the new trust.
    CertificateTrust::setTrustedFingerprint(server_.fingerprint());
    HttpRequestManager later_manager;
    QSignalSpy later_failed(&later_manager, &HttpRequestManager::requestError);
    HttpRequest later(url + QStringLiteral("/later"));
    later_manager.sendRequest(&later);
    QVERIFY(later_manager.isBusy());

    QVERIFY(server.answerHeld(0, CannedResponse::xml("late")));
    QTRY_COMPARE_WITH_TIMEOUT(slow_finished.count(), 1, 10000);
    QCOMPARE(*slow_finished.at(0).at(1).value<QByteArray*>(), QByteArray("late"));
    QTRY_COMPARE_WITH_TIMEOUT(later_failed.count(), 1, 10000);
    QCOMPARE(server.requestCount(), 1);
}

QTEST_MAIN(TestHttpRequestManager)
#include "tst_httprequestmanager.moc"
