#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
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
#include "network/HttpUploadConnection.h"
#include "utils/Configuration.h"
#include "utils/Logger.h"
#include "utils/Singleton.h"

using tarnvale::core::network::CertificateTrust;
using tarnvale::core::network::HttpReplayMonitor;
using tarnvale::core::network::HttpRequest;
using tarnvale::core::network::HttpRequestManager;
using tarnvale::core::network::HttpUploadConnection;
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

// A request of one of the shapes the client sends: "get" and "form" go through the network
// access manager, "chunk" (a multipart POST with in-memory content) over an upload connection.
HttpRequest makeRequest(const QString& kind, const QString& url, int id = 0,
                        const QByteArray& content = QByteArray("chunk-bytes")) {
    if (kind == QLatin1String("get")) {
        HttpRequest request(url, Params{{"upload_id", "u"}});
        request.setId(id);
        return request;
    }
    if (kind == QLatin1String("form")) {
        HttpRequest request(url, Params{{"upload_id", "u"}}, HttpRequestManager::POST);
        request.setId(id);
        return request;
    }
    HttpRequest request(url, Params{{"upload_id", "u"}, {"chunk", "part.bin"}},
                        HttpRequestManager::POST);
    request.addFileField(QStringLiteral("chunk"));
    request.addPureFile(QStringLiteral("chunk"), content);
    request.setId(id);
    return request;
}

// Bytes that show any shift or loss: a counter pattern.
QByteArray pattern(qsizetype size) {
    QByteArray data(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) {
        data[i] = char((i * 7 + i / 251) & 0xff);
    }
    return data;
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
    void postFormBodyKeepsEncodedFields();
    void multipartExampleIsByteExact();
    void multipartFilePartsFromDiskAndMissing();
    void multipartHeadersCannotBeBroken_data();
    void multipartHeadersCannotBeBroken();
    void answersThroughOneManagerDoNotMix();
    void redirectIsNeitherFollowedNorReported();

    void networkFailures_data();
    void networkFailures();
    void stalledTransferTimesOut_data();
    void stalledTransferTimesOut();
    void uploadProgressCarriesRequestId();

    void certificateTrust_data();
    void certificateTrust();
    void changedPinDropsOpenConnections_data();
    void changedPinDropsOpenConnections();
    void pinChangeWhileRequestInFlight();

    void chunkRequestBytesMatchManagerPath_data();
    void chunkRequestBytesMatchManagerPath();
    void cookiesAreSharedBothWays();
    void uploadProgressIsMonotonic_data();
    void uploadProgressIsMonotonic();
    void keptOpenConnections_data();
    void keptOpenConnections();
    void answerFraming_data();
    void answerFraming();
    void refusedChunkAnswers_data();
    void refusedChunkAnswers();
    void statusCodes_data();
    void statusCodes();
    void destroyMidRequest_data();
    void destroyMidRequest();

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
    // A value with percent signs of its own is encoded like any other, unless the request
    // marks it as encoded already (postFormBodyKeepsEncodedFields).
    QTest::newRow("percent signs in a value") << Params{{"description[0]", "a%20b%2Fc"}}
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

void TestHttpRequestManager::postFormBodyKeepsEncodedFields() {
    // A field the command encoded itself goes out as it is; the others are encoded here.
    HttpRequest request(base_ + QStringLiteral("/client/call_api/exchange/send.xml"),
                        Params{{"description[0]", "a%20b%2F%C3%BC%25"}, {"subject", "a b%"}},
                        HttpRequestManager::POST);
    request.addEncodedField(QStringLiteral("description[0]"));
    HttpRequestManager manager;
    QVERIFY(runRequest(manager, request).finished);
    QCOMPARE(server_.requestCount(), 1);
    QCOMPARE(server_.requests().at(0).body,
             QByteArray("description%5B0%5D=a%20b%2F%C3%BC%25&subject=a%20b%25&"));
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
    QTest::addColumn<QString>("request_kind");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");

    for (const char* request_kind : {"get", "chunk"}) {
        const QString k = QString::fromLatin1(request_kind);
        // {host}: host and port of the request's URL.
        QTest::addRow("%s: unresolvable host", request_kind)
            << k << "host"
            << "Host no-such-host.invalid not found";
        QTest::addRow("%s: refused connection", request_kind)
            << k << "refused"
            << "Cannot connect to {host}: connection refused";
        QTest::addRow("%s: HTTP 404", request_kind)
            << k << "404"
            << "{host} answered with HTTP status 404 Not Found";
        QTest::addRow("%s: connection closed", request_kind)
            << k << "close"
            << "The connection to {host} was closed during the transfer";
    }
}

void TestHttpRequestManager::networkFailures() {
    QFETCH(QString, request_kind);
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

    const QUrl parsed(url);
    message.replace(QStringLiteral("{host}"),
                    parsed.host() + QLatin1Char(':') + QString::number(parsed.port()));
    HttpRequest request = makeRequest(request_kind, url, 99);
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

void TestHttpRequestManager::stalledTransferTimesOut_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("get") << "get";
    QTest::newRow("chunk") << "chunk";
}

void TestHttpRequestManager::stalledTransferTimesOut() {
    QFETCH(QString, kind);
    HttpReplayMonitor::setTransferTimeout(800);
    server_.setResponse(CannedResponse::stall());
    HttpRequest request =
        makeRequest(kind, base_ + QStringLiteral("/client/call_api/uploader/get_state.xml"), 5,
                    pattern(3 * 1024 * 1024));
    HttpRequestManager manager;
    const Outcome outcome = runRequest(manager, request, 20000);
    QVERIFY(outcome.failed);
    QCOMPARE(outcome.signals_count, 1);
    QCOMPARE(outcome.id, 5);
    QCOMPARE(outcome.error, QUrl(base_).authority() + QStringLiteral(" did not answer within 1 s"));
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
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("pin");
    QTest::addColumn<bool>("passes");

    for (const char* kind : {"form", "chunk"}) {
        const QString k = QString::fromLatin1(kind);
        QTest::addRow("%s: no pin: untrusted certificate fails", kind) << k << "" << false;
        QTest::addRow("%s: pinned fingerprint passes", kind) << k << "server" << true;
        QTest::addRow("%s: pin written with colons and capitals passes", kind)
            << k << "server-colons" << true;
        QTest::addRow("%s: pin of a different certificate fails", kind) << k << "other" << false;
        QTest::addRow("%s: truncated pin fails", kind) << k << "prefix" << false;
    }
}

void TestHttpRequestManager::certificateTrust() {
    QFETCH(QString, kind);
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
    HttpRequest request =
        makeRequest(kind, QStringLiteral("https://") + server.domain() + "/client/login", 31);
    const Outcome outcome = runRequest(manager, request);
    if (passes) {
        QVERIFY(outcome.finished);
        QCOMPARE(server.requestCount(), 1);
        QCOMPARE(rejected.count(), 0);
    } else {
        QVERIFY(outcome.failed);
        QCOMPARE(outcome.error,
                 QStringLiteral("The certificate of %1 is not the trusted one (SHA-256 %2)")
                     .arg(server.domain(), server.fingerprint()));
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

void TestHttpRequestManager::changedPinDropsOpenConnections_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("get") << "get";
    QTest::newRow("chunk") << "chunk";
}

void TestHttpRequestManager::changedPinDropsOpenConnections() {
    QFETCH(QString, kind);
    CaptureServer server;
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    CertificateTrust::setTrustedFingerprint(server.fingerprint());
    HttpRequestManager manager;
    const QString url = QStringLiteral("https://") + server.domain() + QStringLiteral("/x");

    HttpRequest first = makeRequest(kind, url);
    QVERIFY(runRequest(manager, first).finished);
    HttpRequest second = makeRequest(kind, url);
    QVERIFY(runRequest(manager, second).finished);
    // The client keeps the verified connection open and reuses it.
    QCOMPARE(server.connectionCount(), 1);

    // Another program (the configurator) changes the pin behind the client's back.
    Singleton<Configuration>::getInstance()->setTrustedCertificate(server_.fingerprint());
    QSignalSpy rejected(&manager, &HttpRequestManager::certificateRejected);
    HttpRequest third = makeRequest(kind, url);
    const Outcome refused = runRequest(manager, third);
    QVERIFY(refused.failed);
    QCOMPARE(rejected.count(), 1);
    QCOMPARE(server.requestCount(), 2);

    // Trusting the server again works over a new connection.
    CertificateTrust::setTrustedFingerprint(server.fingerprint());
    HttpRequest fourth = makeRequest(kind, url);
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

void TestHttpRequestManager::chunkRequestBytesMatchManagerPath_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("content");

    QTest::newRow("small chunk") << "/client/call_api/uploader/upload_chunk.xml"
                                 << QByteArray("hi");
    QTest::newRow("empty chunk") << "/client/call_api/uploader/upload_chunk.xml" << QByteArray();
    // Several slices, and a body that does not end on a slice boundary.
    QTest::newRow("3 MiB and 7 bytes")
        << "/client/call_api/uploader/upload_chunk.xml" << pattern(3 * 1024 * 1024 + 7);
    QTest::newRow("query and escapes in the URL")
        << QString::fromUtf8("/client/a b/ü.xml?k=v&x=%2F") << QByteArray("x");
}

void TestHttpRequestManager::chunkRequestBytesMatchManagerPath() {
    QFETCH(QString, path);
    QFETCH(QByteArray, content);

    auto* jar = new QNetworkCookieJar();
    Singleton<QNetworkAccessManager>::getInstance()->setCookieJar(jar);
    const QUrl url(base_ + path);
    jar->setCookiesFromUrl({QNetworkCookie("session", "s1"), QNetworkCookie("lang", "en")}, url);

    // The same multipart body once from a file on disk (through the network access manager)
    // and once from memory (over an upload connection).
    const QString file_path = dir_.filePath(QStringLiteral("same.bin"));
    {
        QFile file(file_path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    const Params params{{"chunk", file_path}, {"upload_id", "u-1"}, {"md5", "abc"}};
    HttpRequest from_disk(base_ + path, params, HttpRequestManager::POST);
    from_disk.addFileField(QStringLiteral("chunk"));
    HttpRequest from_memory(base_ + path, params, HttpRequestManager::POST);
    from_memory.addFileField(QStringLiteral("chunk"));
    from_memory.addPureFile(QStringLiteral("chunk"), content);

    HttpRequestManager manager;
    QVERIFY(runRequest(manager, from_disk).finished);
    QVERIFY(runRequest(manager, from_memory).finished);
    QCOMPARE(server_.requestCount(), 2);
    const CapturedRequest expected = server_.requests().at(0);
    const CapturedRequest captured = server_.requests().at(1);

    QCOMPARE(captured.method, QByteArray("POST"));
    QCOMPARE(captured.version, QByteArray("HTTP/1.1"));
    QCOMPARE(captured.target, expected.target);
    QCOMPARE(captured.body.size(), expected.body.size());
    QVERIFY(captured.body == expected.body);
    QVERIFY(captured.body.contains(content));
    // The fields both set, in the same order with the same values.
    const QList<QByteArray> fields{"Host",         "User-Agent",     "Accept", "Authorization",
                                   "Content-Type", "Content-Length", "Cookie"};
    const auto ours = [&fields](const CapturedRequest& request) {
        QList<QPair<QByteArray, QByteArray>> result;
        for (const auto& header : request.headers) {
            for (const QByteArray& field : fields) {
                if (header.first.compare(field, Qt::CaseInsensitive) == 0) {
                    result.append({field, header.second});
                }
            }
        }
        return result;
    };
    QCOMPARE(ours(captured), ours(expected));
    QCOMPARE(ours(captured).size(), fields.size());
    QCOMPARE(captured.header("Host"), server_.domain().toLatin1());
    QCOMPARE(captured.header("Cookie"), QByteArray("session=s1; lang=en"));
    QCOMPARE(captured.header("Content-Length"), QByteArray::number(captured.body.size()));
    QVERIFY(!captured.hasHeader("Accept-Encoding"));
}

void TestHttpRequestManager::cookiesAreSharedBothWays() {
    Singleton<QNetworkAccessManager>::getInstance()->setCookieJar(new QNetworkCookieJar());
    server_.setHandler([](const CapturedRequest& request) {
        CannedResponse response = CannedResponse::success();
        if (request.path() == "/client/login") {
            response.extra_headers.append(
                qMakePair(QByteArray("Set-Cookie"), QByteArray("sid=abc; Path=/; HttpOnly")));
        } else if (request.path() == "/chunk") {
            response.extra_headers.append(
                qMakePair(QByteArray("Set-Cookie"), QByteArray("step=2; Path=/")));
            response.extra_headers.append(
                qMakePair(QByteArray("Set-Cookie"), QByteArray("sid=def; Path=/")));
        }
        return response;
    });
    HttpRequestManager manager;
    HttpRequest login = makeRequest(QStringLiteral("form"), base_ + "/client/login");
    QVERIFY(runRequest(manager, login).finished);
    HttpRequest chunk = makeRequest(QStringLiteral("chunk"), base_ + "/chunk");
    QVERIFY(runRequest(manager, chunk).finished);
    HttpRequest after = makeRequest(QStringLiteral("get"), base_ + "/after");
    QVERIFY(runRequest(manager, after).finished);

    QCOMPARE(server_.requestCount(), 3);
    // Signed in through the network access manager: the chunk carries the session.
    QCOMPARE(server_.requests().at(1).header("Cookie"), QByteArray("sid=abc"));
    // Cookies set in the chunk's answer reach the manager's next request.
    const QList<QByteArray> sent = server_.requests().at(2).header("Cookie").split(';');
    QStringList names;
    for (const QByteArray& cookie : sent) {
        names.append(QString::fromLatin1(cookie.trimmed()));
    }
    names.sort();
    QCOMPARE(names, QStringList({"sid=def", "step=2"}));
}

void TestHttpRequestManager::uploadProgressIsMonotonic_data() {
    QTest::addColumn<int>("size");
    QTest::newRow("one slice") << 100000;
    QTest::newRow("many slices") << 12 * 1024 * 1024 + 3;
}

void TestHttpRequestManager::uploadProgressIsMonotonic() {
    QFETCH(int, size);
    HttpRequestManager manager;
    QList<QPair<qint64, qint64>> reports;
    bool finished_after_last_report = false;
    connect(&manager, &HttpRequestManager::requestProgress, this,
            [&](int id, qint64 sent, qint64 total) {
                QCOMPARE(id, 41);
                reports.append({sent, total});
            });
    HttpRequest request = makeRequest(QStringLiteral("chunk"), base_ + "/up", 41, pattern(size));
    connect(&manager, &HttpRequestManager::requestFinished, this,
            [&]() { finished_after_last_report = !reports.isEmpty(); });
    const Outcome outcome = runRequest(manager, request);
    QVERIFY(outcome.finished);
    QVERIFY(finished_after_last_report);
    const qint64 total = server_.requests().at(0).body.size();
    QVERIFY(!reports.isEmpty());
    qint64 previous = -1;
    for (const auto& report : reports) {
        QCOMPARE(report.second, total);
        QVERIFY2(report.first > previous, "progress went backwards or repeated");
        previous = report.first;
    }
    QCOMPARE(reports.last().first, total);
}

void TestHttpRequestManager::keptOpenConnections_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<bool>("passes");
    QTest::addColumn<int>("connections");

    for (const char* kind : {"form", "chunk"}) {
        const QString k = QString::fromLatin1(kind);
        QTest::addRow("%s: second request reuses the connection", kind)
            << k << "reuse" << true << 1;
        QTest::addRow("%s: server closed the idle connection, seen", kind)
            << k << "idle-closed-seen" << true << 2;
        QTest::addRow("%s: server closed the idle connection, not seen yet", kind)
            << k << "idle-closed-unseen" << true << 2;
        QTest::addRow("%s: reused connection closed without answer, sent again", kind)
            << k << "closed-on-reuse" << true << 2;
    }
    // Sent again once only.
    QTest::newRow("chunk: closed again on the fresh connection") << "chunk"
                                                                 << "closed-always" << false << 2;
}

void TestHttpRequestManager::keptOpenConnections() {
    QFETCH(QString, kind);
    QFETCH(QString, scenario);
    QFETCH(bool, passes);
    QFETCH(int, connections);

    CaptureServer server;
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    CertificateTrust::setTrustedFingerprint(server.fingerprint());
    server.setHandler([&](const CapturedRequest& request) {
        // The request being answered is counted already.
        const bool later = server.requestCount() > 1;
        if ((scenario == "closed-on-reuse" && server.requestCount() == 2) ||
            (scenario == "closed-always" && later)) {
            return CannedResponse::close();
        }
        return CannedResponse::xml("<n>" + QByteArray::number(request.connection) + "</n>");
    });
    const QString url = QStringLiteral("https://") + server.domain() + QStringLiteral("/k");
    HttpRequestManager manager;
    HttpRequest first = makeRequest(kind, url, 1, pattern(200000));
    QVERIFY(runRequest(manager, first).finished);
    QCOMPARE(server.connectionCount(), 1);

    if (scenario == "idle-closed-seen") {
        server.closeConnections();
        QTest::qWait(200);
    } else if (scenario == "idle-closed-unseen") {
        server.closeConnections();
    }
    HttpRequest second = makeRequest(kind, url, 2, pattern(200000));
    const Outcome outcome = runRequest(manager, second);
    QCOMPARE(outcome.finished, passes);
    QCOMPARE(outcome.signals_count, 1);
    QCOMPARE(server.connectionCount(), connections);
    if (passes) {
        QCOMPARE(outcome.body, "<n>" + QByteArray::number(connections) + "</n>");
    } else {
        QCOMPARE(outcome.error,
                 QStringLiteral("The connection to %1 was closed during the transfer")
                     .arg(QUrl(url).authority()));
        QCOMPARE(server.requestCount(), 3);
    }
    if (scenario == "closed-on-reuse") {
        QCOMPARE(server.requestCount(), 3);
        QCOMPARE(server.requests().at(2).body, server.requests().at(1).body);
    }
}

void TestHttpRequestManager::answerFraming_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<bool>("close_after");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("reused");

    QByteArray big_chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const QByteArray big = pattern(300000);
    for (qsizetype i = 0; i < big.size(); i += 70000) {
        const QByteArray piece = big.mid(i, 70000);
        big_chunked += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
    }
    big_chunked += "0\r\n\r\n";

    for (const char* kind : {"get", "chunk"}) {
        const QString k = QString::fromLatin1(kind);
        QTest::addRow("%s: chunked with extension and trailer", kind)
            << k
            << QByteArray(
                   "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "5;name=x\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n")
            << false << QByteArray("hello world") << true;
        QTest::addRow("%s: chunked, large", kind) << k << big_chunked << false << big << true;
        QTest::addRow("%s: until the server closes", kind)
            << k << QByteArray("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n<data>7</data>")
            << true << QByteArray("<data>7</data>") << false;
        QTest::addRow("%s: Connection close", kind)
            << k
            << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc")
            << false << QByteArray("abc") << false;
        QTest::addRow("%s: interim answer first", kind)
            << k
            << QByteArray(
                   "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
            << false << QByteArray("ok") << true;
        QTest::addRow("%s: HTTP/1.0 answer", kind)
            << k << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok") << false
            << QByteArray("ok") << false;
        QTest::addRow("%s: empty body", kind)
            << k << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n") << false
            << QByteArray() << true;
    }
}

void TestHttpRequestManager::answerFraming() {
    QFETCH(QString, kind);
    QFETCH(QByteArray, raw);
    QFETCH(bool, close_after);
    QFETCH(QByteArray, body);
    QFETCH(bool, reused);

    CaptureServer server;
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    CertificateTrust::setTrustedFingerprint(server.fingerprint());
    server.setHandler([&](const CapturedRequest& request) {
        if (request.path() == "/framed") {
            CannedResponse response;
            response.raw = raw;
            response.close_after = close_after;
            return response;
        }
        return CannedResponse::xml("next");
    });
    const QString url = QStringLiteral("https://") + server.domain();
    HttpRequestManager manager;
    HttpRequest framed = makeRequest(kind, url + "/framed");
    const Outcome outcome = runRequest(manager, framed);
    QVERIFY(outcome.finished);
    QCOMPARE(outcome.signals_count, 1);
    QCOMPARE(outcome.body.size(), body.size());
    QVERIFY(outcome.body == body);

    // The next request goes over the same connection only when the answer allowed it (the
    // network access manager decides that its own way).
    HttpRequest next = makeRequest(kind, url + "/next");
    QCOMPARE(runRequest(manager, next).body, QByteArray("next"));
    if (kind == QLatin1String("chunk")) {
        QCOMPARE(server.connectionCount(), reused ? 1 : 2);
    }
}

void TestHttpRequestManager::refusedChunkAnswers_data() {
    QTest::addColumn<QByteArray>("raw");

    const QByteArray big = pattern(1024 * 1024 + 1);
    QTest::newRow("longer than 1 MiB") << QByteArray(
        "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(big.size()) + "\r\n\r\n" + big);
    QByteArray chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (qsizetype i = 0; i < big.size(); i += 65536) {
        const QByteArray piece = big.mid(i, 65536);
        chunked += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
    }
    QTest::newRow("chunked, longer than 1 MiB") << chunked + "0\r\n\r\n";
    QTest::newRow("chunked not the final coding") << QByteArray(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    QTest::newRow("a coding that merely contains chunked") << QByteArray(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: xchunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
}

void TestHttpRequestManager::refusedChunkAnswers() {
    QFETCH(QByteArray, raw);

    CaptureServer server;
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    CertificateTrust::setTrustedFingerprint(server.fingerprint());
    server.setHandler([&](const CapturedRequest& request) {
        if (request.path() == "/framed") {
            CannedResponse response;
            response.raw = raw;
            return response;
        }
        return CannedResponse::xml("next");
    });
    const QString url = QStringLiteral("https://") + server.domain();
    HttpRequestManager manager;
    HttpRequest framed = makeRequest("chunk", url + "/framed");
    const Outcome outcome = runRequest(manager, framed);
    // A plain failure, never a success with a cut or misread body.
    QVERIFY(outcome.failed);
    QVERIFY(!outcome.finished);
    QCOMPARE(outcome.signals_count, 1);

    // The refused connection is not reused; the next request works.
    HttpRequest next = makeRequest("chunk", url + "/next");
    QCOMPARE(runRequest(manager, next).body, QByteArray("next"));
    QCOMPARE(server.connectionCount(), 2);
}

void TestHttpRequestManager::statusCodes_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("passes");

    QTest::newRow("200") << 200 << true;
    QTest::newRow("201") << 201 << true;
    // Redirects are neither followed nor reported: the answer is handed over as it is.
    QTest::newRow("302") << 302 << true;
    for (int status :
         {400, 401, 403, 404, 405, 406, 407, 409, 410, 413, 418, 500, 501, 502, 503, 504, 599}) {
        QTest::addRow("%d", status) << status << false;
    }
}

void TestHttpRequestManager::statusCodes() {
    QFETCH(int, status);
    QFETCH(bool, passes);

    server_.setHandler([status](const CapturedRequest&) {
        CannedResponse response = CannedResponse::xml("<answer/>", status, "Some Reason");
        response.extra_headers.append(qMakePair(QByteArray("Location"), QByteArray("/elsewhere")));
        if (status == 401) {
            response.extra_headers.append(
                qMakePair(QByteArray("WWW-Authenticate"), QByteArray("Basic realm=\"x\"")));
        }
        return response;
    });

    // The error the network access manager itself reports for this status.
    QNetworkAccessManager* network = Singleton<QNetworkAccessManager>::getInstance();
    QNetworkRequest plain(QUrl(base_ + QStringLiteral("/plain")));
    plain.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
    plain.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("text/plain"));
    QNetworkReply* reply = network->post(plain, QByteArray("x"));
    connect(reply, &QNetworkReply::sslErrors, reply,
            [reply](const QList<QSslError>& errors) { reply->ignoreSslErrors(errors); });
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 10000);
    QCOMPARE(HttpUploadConnection::errorForStatus(status), reply->error());
    reply->deleteLater();

    HttpRequestManager manager;
    QSignalSpy redirected(&manager, &HttpRequestManager::requestRedirected);
    HttpRequest request = makeRequest(QStringLiteral("chunk"), base_ + "/chunk", 61);
    const Outcome outcome = runRequest(manager, request);
    QCOMPARE(outcome.signals_count, 1);
    QCOMPARE(outcome.id, 61);
    QCOMPARE(outcome.finished, passes);
    QCOMPARE(redirected.count(), 0);
    // Nothing followed.
    QCOMPARE(server_.requestCount(), 2);
    if (passes) {
        QCOMPARE(outcome.body, QByteArray("<answer/>"));
    } else {
        QCOMPARE(outcome.error, QStringLiteral("%1 answered with HTTP status %2 Some Reason")
                                    .arg(QUrl(base_).authority())
                                    .arg(status));
    }
}

void TestHttpRequestManager::destroyMidRequest_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("moment");

    for (const char* kind : {"form", "chunk"}) {
        const QString k = QString::fromLatin1(kind);
        QTest::addRow("%s: waiting for the answer", kind) << k << "answer";
    }
    QTest::newRow("chunk: while the body goes out") << "chunk"
                                                    << "progress";
    QTest::newRow("chunk: during the handshake") << "chunk"
                                                 << "handshake";
}

void TestHttpRequestManager::destroyMidRequest() {
    QFETCH(QString, kind);
    QFETCH(QString, moment);

    CaptureServer server;
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    CertificateTrust::setTrustedFingerprint(server.fingerprint());
    server.setHandler([](const CapturedRequest& request) {
        return request.path() == "/held" ? CannedResponse::hold() : CannedResponse::success();
    });
    const QString url = QStringLiteral("https://") + server.domain();
    const int in_flight = CertificateTrust::requestsInFlight();

    int signals_after = 0;
    QObject counter;
    auto* manager = new HttpRequestManager();
    HttpRequest request = makeRequest(kind, url + "/held", 71, pattern(16 * 1024 * 1024));
    const auto count = [&]() { ++signals_after; };
    connect(manager, &HttpRequestManager::requestFinished, &counter, count);
    connect(manager, &HttpRequestManager::requestError, &counter, count);
    if (moment == "progress") {
        // Gone from inside its own progress report, with most of the body still to send.
        connect(manager, &HttpRequestManager::requestProgress, &counter,
                [&manager](int, qint64 sent, qint64 total) {
                    if (manager && sent < total) {
                        delete manager;
                        manager = nullptr;
                    }
                });
    }
    manager->sendRequest(&request);
    if (moment == "answer") {
        QVERIFY(server.waitForRequests(1));
        QCOMPARE(server.heldRequests().size(), 1);
    } else if (moment == "progress") {
        QTRY_VERIFY_WITH_TIMEOUT(manager == nullptr, 10000);
    }
    delete manager;
    manager = nullptr;
    QTest::qWait(300);
    QCOMPARE(signals_after, 0);
    QCOMPARE(CertificateTrust::requestsInFlight(), in_flight);
    // Nothing of the aborted request is left in the way of the next one.
    if (!server.heldRequests().isEmpty()) {
        server.answerHeld(server.heldRequests().first(), CannedResponse::success());
    }
    HttpRequestManager next_manager;
    HttpRequest next = makeRequest(kind, url + "/next", 72);
    QVERIFY(runRequest(next_manager, next).finished);
}

QTEST_MAIN(TestHttpRequestManager)
#include "tst_httprequestmanager.moc"
