/*
 * Tests TarnvaleService against a local TLS CaptureServer that records each request and answers it
 * with a canned response. Each test builds a service whose API manager holds EchoCommand objects
 * for the command ids plus a TestLoginCommand. It logs in, then checks the requests the server
 * captured and the results the ResultCollector received through apiResultAvailable. initTestCase
 * points configuration and logs at a temporary directory and starts the shared server once. init
 * runs before every test and resets the trusted fingerprint, captured requests, handler and
 * Tracked counter, so tests don't depend on each other's order.
 */
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "CaptureServer.h"
#include "TarnvaleService.h"
#include "TestCommands.h"
#include "UserAuthenticationData.h"
#include "api/ApiCommandManager.h"
#include "network/CertificateTrust.h"
#include "network/HttpRequestManager.h"
#include "utils/Configuration.h"
#include "utils/Logger.h"
#include "utils/Singleton.h"

using tarnvale::core::TarnvaleService;
using tarnvale::core::UserAuthenticationData;
using tarnvale::core::network::CertificateTrust;
using tarnvale::core::network::HttpRequestManager;
using tarnvale::core::utils::Configuration;
using tarnvale::core::utils::Logger;
using tarnvale::core::utils::Singleton;
using tarnvale::test::CannedResponse;
using tarnvale::test::CapturedRequest;
using tarnvale::test::CaptureServer;
using tarnvale::test::EchoCommand;
using tarnvale::test::LogWatcher;
using tarnvale::test::ResultCollector;
using tarnvale::test::SeenResult;
using tarnvale::test::Tracked;

namespace {

// Each command id that callsUseTheirCommands_data expects is here, so every call finds a
// registered EchoCommand; the login command is registered separately in makeService.
const int ALL_COMMANDS[] = {1, 2, 3, 4, 10, 20, 21, 22, 23, 30, 31, 32, 33, 40, 41, 42, 43, 44, 50};

// Logins answer by e-mail: "ok..." succeeds, "bad..." fails, "hold..." waits for the test.
CannedResponse loginAnswer(const CapturedRequest& request) {
    // The "hold" check comes first; "hold-1@x" encodes to a body containing "email=hold", so the
    // server keeps that request open until answerHeld releases it.
    if (request.body.contains("email=hold")) {
        return CannedResponse::hold();
    }
    // "bad@x" becomes "email=bad%40x" in the form body, which matches here and yields a
    // service-level error with status 0 and the message "Wrong password".
    if (request.body.contains("email=bad")) {
        return CannedResponse::xml(
            "<r><status>0</status><errors><Tarnvale_Api_Error><message>Wrong password</message>"
            "<code>3</code></Tarnvale_Api_Error></errors></r>");
    }
    // Any other e-mail, such as "ok@x", gets a success answer.
    return CannedResponse::success("welcome");
}

// The login command of the tests sends what the real one sends: e-mail and password.
class TestLoginCommand : public EchoCommand {
public:
    TestLoginCommand() : EchoCommand(TarnvaleService::COMMAND_LOGIN, HttpRequestManager::POST) {}
    tarnvale::core::network::HttpRequest* createHttpRequest(
        const QString& domain,
        tarnvale::core::api::commands::ApiCommandArguments* arguments) override {
        // Without arguments no request is built, and the null request is returned to the caller.
        if (!arguments) {
            return nullptr;
        }
        auto* data = arguments->getData<UserAuthenticationData>();
        // The URL is PROTOCOL_PREFIX, the domain and "/client/login"; the shared handler routes on
        // that path. The two fields are form-encoded in this order, which
        // loginAnswerDecidesTheState checks byte for byte.
        return new tarnvale::core::network::HttpRequest(
            PROTOCOL_PREFIX + domain + QStringLiteral("/client/login"),
            {{QStringLiteral("email"), data->getEmail()},
             {QStringLiteral("password"), data->getPassword()}},
            HttpRequestManager::POST);
    }
};

}  // namespace

class TestTarnvaleService : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void callsNeedALogin_data();
    void callsNeedALogin();
    void callsUseTheirCommands_data();
    void callsUseTheirCommands();
    void loginAnswerDecidesTheState_data();
    void loginAnswerDecidesTheState();
    void onlyTheLatestLoginCounts_data();
    void onlyTheLatestLoginCounts();
    void loginWithoutDataAndLogout();
    void newDomainTakesLaterRequests();
    void uploadProgressIsPassedOn();
    void rejectedCertificateIsReported();
    void resultDataGoesWithTheResultUnlessTaken();

private:
    // Builds a fresh service per test so login state never carries over between tests.
    std::unique_ptr<TarnvaleService> makeService(ResultCollector* collector);
    // Logs in against the shared server and returns true once exactly one result arrives for that
    // login, whether it succeeded or not.
    bool login(TarnvaleService& service, ResultCollector& collector, const QString& email);
    // Dispatches a named call; returns -2 for an unknown name so it can't be mistaken for the
    // service's -1 refusal.
    static int invoke(TarnvaleService& service, const QString& operation, void* pointer);

    QTemporaryDir dir_;
    CaptureServer server_;
    // Kept as a member so the data handed to callLogin stays alive after login() returns.
    UserAuthenticationData auth_;
};

void TestTarnvaleService::initTestCase() {
    QVERIFY(dir_.isValid());
    // Configuration and logs go to the temporary directory; trustCertificate writes there, and
    // LogWatcher reads the log from there.
    Singleton<Configuration>::getInstance()->setConfigurationFileDir(dir_.path());
    Singleton<Logger>::getInstance()->setLogFileDir(dir_.path());
    // The shared server starts once for all tests; on failure its error text is printed.
    QVERIFY2(server_.start(), qPrintable(server_.errorString()));
}

void TestTarnvaleService::init() {
    // Some tests trust other certificates, so each test starts again trusting only the shared
    // server's fingerprint.
    CertificateTrust::setTrustedFingerprint(server_.fingerprint());
    server_.clearRequests();
    // Restores the default handler that loginAnswerDecidesTheState replaces: login requests go to
    // loginAnswer, and every other path answers "fine".
    server_.setHandler([](const CapturedRequest& request) {
        return request.path() == "/client/login" ? loginAnswer(request)
                                                 : CannedResponse::success("fine");
    });
    // resultDataGoesWithTheResultUnlessTaken counts live Tracked objects from zero.
    Tracked::alive = 0;
}

std::unique_ptr<TarnvaleService> TestTarnvaleService::makeService(ResultCollector* collector) {
    auto service = std::make_unique<TarnvaleService>();
    // Test commands in place of the real ones: they show which command a call executed and
    // with what arguments.
    for (int id : ALL_COMMANDS) {
        // Each EchoCommand sends its request to "/test/<id>.xml", so the captured path shows which
        // command a call executed.
        service->getApiManager()->addCommand(new EchoCommand(id));
    }
    service->getApiManager()->addCommand(new TestLoginCommand());
    // Every API result, login results included, reaches the collector.
    connect(service.get(), &TarnvaleService::apiResultAvailable, collector,
            &ResultCollector::handleApiResult);
    return service;
}

bool TestTarnvaleService::login(TarnvaleService& service, ResultCollector& collector,
                                const QString& email) {
    // Every login uses the password "pw" and the shared server's domain.
    auth_ = UserAuthenticationData(email, QStringLiteral("pw"), server_.domain());
    const int id = service.callLogin(&auth_);
    // A non-positive id means the service refused the call and no result will arrive.
    if (id <= 0) {
        return false;
    }
    // Polls every 10 ms for up to 10 seconds. A failed login such as "bad@x" still produces one
    // result, so callers read isLoggedIn to learn the outcome.
    QDeadlineTimer deadline(10000);
    while (collector.countFor(id) == 0 && !deadline.hasExpired()) {
        QTest::qWait(10);
    }
    return collector.countFor(id) == 1;
}

// Tests pass the address of an int as the pointer; the EchoCommand only echoes the pointer value
// as "ptr=" in the query and does not read the object.
int TestTarnvaleService::invoke(TarnvaleService& service, const QString& operation, void* pointer) {
    using namespace tarnvale::core::api;
    if (operation == QLatin1String("callGetUser")) return service.callGetUser();
    if (operation == QLatin1String("callGetContacts")) return service.callGetContacts();
    if (operation == QLatin1String("callGetPlan")) return service.callGetPlan();
    if (operation == QLatin1String("callGetAccount")) return service.callGetAccount();
    if (operation == QLatin1String("callGetRootFolder")) return service.callGetRootFolder();
    if (operation == QLatin1String("callGetFolders"))
        return service.callGetFolders(static_cast<entities::Folder*>(pointer));
    if (operation == QLatin1String("callCreateFolder"))
        return service.callCreateFolder(static_cast<entities::Folder*>(pointer));
    if (operation == QLatin1String("callDeleteFolder"))
        return service.callDeleteFolder(static_cast<entities::Folder*>(pointer));
    if (operation == QLatin1String("callSendFiles"))
        return service.callSendFiles(static_cast<MailSendingContext*>(pointer));
    if (operation == QLatin1String("callUploadFiles"))
        return service.callUploadFiles(static_cast<StorageSendingContext*>(pointer));
    if (operation == QLatin1String("callIsAbleToSendFiles"))
        return service.callIsAbleToSendFiles(static_cast<FilesCollectionInfo*>(pointer));
    if (operation == QLatin1String("callIsAbleToUploadFiles"))
        return service.callIsAbleToUploadFiles(static_cast<FilesCollectionInfo*>(pointer));
    if (operation == QLatin1String("callInitChunks"))
        return service.callInitChunks(static_cast<uploading::ChunksFileUploader*>(pointer));
    if (operation == QLatin1String("callUploadChunk"))
        return service.callUploadChunk(static_cast<uploading::ChunkInfo*>(pointer));
    // The fixed string "up 1&2" contains a space and an ampersand, so the query shows that the
    // argument is percent-encoded.
    if (operation == QLatin1String("callCheckChunks"))
        return service.callCheckChunks(QStringLiteral("up 1&2"));
    if (operation == QLatin1String("callFinalizeChunks"))
        return service.callFinalizeChunks(QStringLiteral("up 1&2"));
    if (operation == QLatin1String("callDisposeChunks"))
        return service.callDisposeChunks(QStringLiteral("up 1&2"));
    if (operation == QLatin1String("callGetVersion")) return service.callGetVersion();
    // Unknown operation name.
    return -2;
}

void TestTarnvaleService::callsNeedALogin_data() {
    QTest::addColumn<QString>("operation");
    for (const char* operation :
         {"callGetUser", "callGetContacts", "callGetPlan", "callGetAccount", "callGetRootFolder",
          "callGetFolders", "callCreateFolder", "callDeleteFolder", "callSendFiles",
          "callUploadFiles", "callIsAbleToSendFiles", "callIsAbleToUploadFiles", "callInitChunks",
          "callUploadChunk", "callCheckChunks", "callFinalizeChunks", "callDisposeChunks",
          "callGetVersion"}) {
        // Every call except login and logout is listed here, so each one is checked against the
        // login gate.
        QTest::newRow(operation) << QString::fromLatin1(operation);
    }
}

void TestTarnvaleService::callsNeedALogin() {
    QFETCH(QString, operation);
    ResultCollector collector;
    auto service = makeService(&collector);
    int dummy = 0;
    LogWatcher log(dir_.path());
    // Before any login each call returns -1 and logs this error.
    QCOMPARE(invoke(*service, operation, &dummy), -1);
    QVERIFY(log.newText().contains(
        QStringLiteral("ERROR Can't call service's api, because you are not logged!.")));

    // A failed login doesn't open the gate either.
    QVERIFY(login(*service, collector, QStringLiteral("bad@x")));
    QCOMPARE(invoke(*service, operation, &dummy), -1);

    QVERIFY(login(*service, collector, QStringLiteral("ok@x")));
    // After a successful login the same call returns a positive id.
    QVERIFY(invoke(*service, operation, &dummy) > 0);
    // Three requests in total: the bad login, the good login and the call. The refused calls must
    // not reach the server.
    QVERIFY(server_.waitForRequests(3));
    // The short extra wait gives any stray fourth request time to arrive before the exact count is
    // checked.
    QTest::qWait(20);
    QCOMPARE(server_.requestCount(), 3);
}

void TestTarnvaleService::callsUseTheirCommands_data() {
    QTest::addColumn<QString>("operation");
    QTest::addColumn<int>("command");
    QTest::addColumn<QString>("arguments");  // none, pointer or string

    QTest::newRow("user") << "callGetUser" << 2 << "none";
    QTest::newRow("plan") << "callGetPlan" << 3 << "none";
    QTest::newRow("account") << "callGetAccount" << 4 << "none";
    QTest::newRow("contacts") << "callGetContacts" << 10 << "none";
    QTest::newRow("root folder") << "callGetRootFolder" << 20 << "none";
    QTest::newRow("folders") << "callGetFolders" << 21 << "pointer";
    QTest::newRow("create folder") << "callCreateFolder" << 22 << "pointer";
    QTest::newRow("delete folder") << "callDeleteFolder" << 23 << "pointer";
    QTest::newRow("send") << "callSendFiles" << 30 << "pointer";
    QTest::newRow("upload files") << "callUploadFiles" << 31 << "pointer";
    QTest::newRow("able to send") << "callIsAbleToSendFiles" << 32 << "pointer";
    QTest::newRow("able to upload") << "callIsAbleToUploadFiles" << 33 << "pointer";
    QTest::newRow("init chunks") << "callInitChunks" << 40 << "pointer";
    QTest::newRow("upload chunk") << "callUploadChunk" << 41 << "pointer";
    QTest::newRow("check chunks") << "callCheckChunks" << 42 << "string";
    QTest::newRow("finalize chunks") << "callFinalizeChunks" << 43 << "string";
    QTest::newRow("dispose chunks") << "callDisposeChunks" << 44 << "string";
    QTest::newRow("version") << "callGetVersion" << 50 << "none";
}

void TestTarnvaleService::callsUseTheirCommands() {
    QFETCH(QString, operation);
    QFETCH(int, command);
    QFETCH(QString, arguments);

    ResultCollector collector;
    auto service = makeService(&collector);
    QVERIFY(login(*service, collector, QStringLiteral("ok@x")));
    // Drops the login request, so request 0 belongs to the call under test.
    server_.clearRequests();

    int object = 0;
    const int id = invoke(*service, operation, &object);
    QVERIFY(id > 0);
    QVERIFY(server_.waitForRequests(1));
    const CapturedRequest request = server_.requests().at(0);
    // For example, callGetPlan maps to command 3, so the expected path is "/test/3.xml".
    QCOMPARE(request.path(), QStringLiteral("/test/%1.xml").arg(command).toLatin1());
    QByteArray expected_query;
    if (arguments == QLatin1String("pointer")) {
        // The pointer appears as its decimal address after an empty "n=" field, followed by a
        // trailing "&".
        expected_query = "n=&ptr=" + QByteArray::number(reinterpret_cast<quintptr>(&object)) + '&';
    } else if (arguments == QLatin1String("string")) {
        // "up 1&2" is encoded as up%201%262: the space becomes %20 and the ampersand becomes %26.
        expected_query = "n=up%201%262&";
    }
    // A call without arguments expects an empty query.
    QCOMPARE(request.query(), expected_query);

    QTRY_COMPARE_WITH_TIMEOUT(collector.countFor(id), 1, 10000);
    // "fine" comes from the default handler in init.
    QCOMPARE(collector.resultFor(id).string, QStringLiteral("fine"));
}

void TestTarnvaleService::loginAnswerDecidesTheState_data() {
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("logged_in");
    QTest::addColumn<QString>("messages");

    QTest::newRow("success") << "success" << true << "";
    // The service confirmed nothing: no sign-in, and later calls stay refused.
    QTest::newRow("empty answer is a failed sign-in") << "empty" << false << "";
    QTest::newRow("service error") << "error" << false << "Wrong password";
    QTest::newRow("HTTP 500") << "500" << false
                              << "{host} answered with HTTP status 500 Internal Server Error";
}

void TestTarnvaleService::loginAnswerDecidesTheState() {
    QFETCH(QString, answer);
    QFETCH(bool, logged_in);
    QFETCH(QString, messages);

    // Every request gets the same answer for this row, whatever its path.
    server_.setHandler([answer](const CapturedRequest&) {
        if (answer == QLatin1String("success")) return CannedResponse::success();
        if (answer == QLatin1String("empty")) return CannedResponse::xml(QByteArray());
        if (answer == QLatin1String("500"))
            return CannedResponse::xml("<r/>", 500, "Internal Server Error");
        // Builds a request whose body contains "email=bad" so that loginAnswer produces its error
        // answer.
        return loginAnswer(CapturedRequest{"", "", "", "", {}, "email=bad", 0});
    });
    ResultCollector collector;
    auto service = makeService(&collector);
    QVERIFY(!service->isLoggedIn());
    // The helper returns true even for failing rows, because one result still arrives.
    QVERIFY(login(*service, collector, QStringLiteral("someone@x")));
    QCOMPARE(service->isLoggedIn(), logged_in);
    // The login's result reaches the receivers like every other.
    QCOMPARE(collector.results.size(), 1);
    // The {host} placeholder is replaced with the server domain, e.g. the HTTP 500 row expects
    // "<domain> answered with HTTP status 500 Internal Server Error".
    QCOMPARE(collector.results.at(0).messages,
             messages.replace(QStringLiteral("{host}"), server_.domain()));

    const CapturedRequest request = server_.requests().at(0);
    // The "@" is encoded as %40, and the fields end with a trailing "&".
    QCOMPARE(request.body, QByteArray("email=someone%40x&password=pw&"));
}

void TestTarnvaleService::onlyTheLatestLoginCounts_data() {
    QTest::addColumn<bool>("first_ok");
    QTest::addColumn<bool>("second_ok");
    QTest::addColumn<bool>("second_answered_first");

    QTest::newRow("good then bad") << true << false << false;
    QTest::newRow("bad then good") << false << true << false;
    QTest::newRow("good then bad, answers reversed") << true << false << true;
    QTest::newRow("bad then good, answers reversed") << false << true << true;
}

void TestTarnvaleService::onlyTheLatestLoginCounts() {
    QFETCH(bool, first_ok);
    QFETCH(bool, second_ok);
    QFETCH(bool, second_answered_first);

    ResultCollector collector;
    auto service = makeService(&collector);
    // The "hold-" e-mails make the server keep both logins open, so the test decides which answer
    // comes first.
    UserAuthenticationData first(QStringLiteral("hold-1@x"), QStringLiteral("a"), server_.domain());
    UserAuthenticationData second(QStringLiteral("hold-2@x"), QStringLiteral("b"),
                                  server_.domain());
    const int first_id = service->callLogin(&first);
    const int second_id = service->callLogin(&second);
    // Ids increase from call to call, so the second login is the newer one.
    QVERIFY(first_id > 0 && second_id > first_id);
    // Both requests must be captured before answering. They may arrive in either order, so indexOf
    // finds each one by its e-mail.
    QVERIFY(server_.waitForRequests(2));

    auto indexOf = [this](const QByteArray& email) {
        const auto requests = server_.requests();
        for (int i = 0; i < requests.size(); ++i) {
            if (requests.at(i).body.contains(email)) return i;
        }
        return -1;
    };
    // A good login gets a plain success answer; a bad one reuses loginAnswer's error through a
    // request body containing "email=bad".
    auto answer = [](bool ok) {
        return ok ? CannedResponse::success()
                  : loginAnswer(CapturedRequest{"", "", "", "", {}, "email=bad", 0});
    };
    const int first_index = indexOf("hold-1");
    const int second_index = indexOf("hold-2");

    if (second_answered_first) {
        // When the newer login is answered first, its outcome applies at once.
        QVERIFY(server_.answerHeld(second_index, answer(second_ok)));
        QTRY_COMPARE_WITH_TIMEOUT(collector.countFor(second_id), 1, 10000);
        QCOMPARE(service->isLoggedIn(), second_ok);
        // The older answer then arrives late, and the final check shows it leaves the state set by
        // the newer login.
        QVERIFY(server_.answerHeld(first_index, answer(first_ok)));
        QTRY_COMPARE_WITH_TIMEOUT(collector.countFor(first_id), 1, 10000);
    } else {
        QVERIFY(server_.answerHeld(first_index, answer(first_ok)));
        QTRY_COMPARE_WITH_TIMEOUT(collector.countFor(first_id), 1, 10000);
        // The first answer changes nothing: a newer login is pending.
        QCOMPARE(service->isLoggedIn(), false);
        QVERIFY(server_.answerHeld(second_index, answer(second_ok)));
        QTRY_COMPARE_WITH_TIMEOUT(collector.countFor(second_id), 1, 10000);
    }
    // Whatever the order, the state follows the newer login alone.
    QCOMPARE(service->isLoggedIn(), second_ok);
    // The older login's result is still delivered, with has_error matching its own answer.
    QCOMPARE(collector.resultFor(first_id).has_error, !first_ok);
}

void TestTarnvaleService::loginWithoutDataAndLogout() {
    ResultCollector collector;
    auto service = makeService(&collector);
    LogWatcher log(dir_.path());
    // Null data is refused with -1, and the error is logged.
    QCOMPARE(service->callLogin(nullptr), -1);
    QVERIFY(log.newText().contains(QStringLiteral("ERROR user_authentication_data is null!.")));

    QVERIFY(login(*service, collector, QStringLiteral("ok@x")));
    // callLogout returns -1 and leaves the login in place.
    QCOMPARE(service->callLogout(), -1);
    QVERIFY(service->isLoggedIn());
}

void TestTarnvaleService::newDomainTakesLaterRequests() {
    // Both servers present the same pinned certificate.
    QTemporaryDir cert_dir;
    QSslCertificate certificate;
    QSslKey key;
    QString error;
    // Generates one certificate and key in a temporary directory for both servers.
    QVERIFY2(CaptureServer::makeCertificate(cert_dir.path(), &certificate, &key, &error),
             qPrintable(error));
    CaptureServer first;
    CaptureServer second;
    QVERIFY(first.start(certificate, key));
    QVERIFY(second.start(certificate, key));
    first.setHandler(loginAnswer);
    second.setHandler(loginAnswer);
    // Trusting this one certificate covers both servers.
    CertificateTrust::trustCertificate(certificate);

    ResultCollector collector;
    auto service = makeService(&collector);
    UserAuthenticationData at_first(QStringLiteral("ok@x"), QStringLiteral("pw"), first.domain());
    service->callLogin(&at_first);
    QVERIFY(first.waitForRequests(1));
    // Waits until the first login completes before switching domains.
    QTRY_VERIFY(service->isLoggedIn());
    UserAuthenticationData at_second(QStringLiteral("ok@y"), QStringLiteral("pw"), second.domain());
    // The second login targets the other server's domain.
    const int login_id = service->callLogin(&at_second);
    QTRY_COMPARE_WITH_TIMEOUT(collector.countFor(login_id), 1, 10000);
    const int user_id = service->callGetUser();
    QTRY_COMPARE_WITH_TIMEOUT(collector.countFor(user_id), 1, 10000);
    // The first server saw only its login. The second saw its login and then "/test/2.xml", so
    // callGetUser went to the domain of the newest login.
    QCOMPARE(first.requestCount(), 1);
    QCOMPARE(second.requestCount(), 2);
    QCOMPARE(second.requests().at(1).path(), QByteArray("/test/2.xml"));
}

void TestTarnvaleService::uploadProgressIsPassedOn() {
    ResultCollector collector;
    auto service = makeService(&collector);
    // A POST echo command with a 400000-byte payload is registered under COMMAND_UPLOAD_CHUNK
    // after the commands added by makeService.
    auto* chunk_command =
        new EchoCommand(TarnvaleService::COMMAND_UPLOAD_CHUNK, HttpRequestManager::POST);
    chunk_command->setPayloadSize(400000);
    service->getApiManager()->addCommand(chunk_command);
    QVERIFY(login(*service, collector, QStringLiteral("ok@x")));

    QSignalSpy progress(service.get(), &TarnvaleService::apiUploadProgress);
    int chunk = 0;
    const int id = service->callUploadChunk(
        reinterpret_cast<tarnvale::core::api::uploading::ChunkInfo*>(&chunk));
    QTRY_COMPARE_WITH_TIMEOUT(collector.countFor(id), 1, 10000);
    QVERIFY(!progress.isEmpty());
    for (const auto& arguments : progress) {
        // Every progress signal carries the call's id as its first argument.
        QCOMPARE(arguments.at(0).toInt(), id);
    }
    // The whole body, once sent, is reported (the network library adds a closing 0 of 0).
    bool complete = false;
    for (const auto& arguments : progress) {
        const qint64 total = arguments.at(2).toLongLong();
        // The total exceeds 400000 because the body carries more than the payload. A trailing
        // 0-of-0 report fails this test, so it cannot count as complete.
        complete = complete || (total > 400000 && arguments.at(1).toLongLong() == total);
    }
    QVERIFY(complete);
}

void TestTarnvaleService::rejectedCertificateIsReported() {
    // A server whose certificate the user doesn't trust.
    CaptureServer stranger;
    QVERIFY2(stranger.start(), qPrintable(stranger.errorString()));
    ResultCollector collector;
    auto service = makeService(&collector);
    QSignalSpy rejected(service.get(), &TarnvaleService::certificateRejected);
    // Nothing has been rejected yet, so the last rejected certificate is null.
    QVERIFY(service->getLastRejectedCertificate().isNull());

    UserAuthenticationData data(QStringLiteral("ok@x"), QStringLiteral("secret"),
                                stranger.domain());
    const int id = service->callLogin(&data);
    QTRY_COMPARE_WITH_TIMEOUT(collector.countFor(id), 1, 10000);
    // The message names the host and the SHA-256 fingerprint that was presented.
    QCOMPARE(collector.resultFor(id).messages,
             QStringLiteral("The certificate of %1 is not the trusted one (SHA-256 %2)")
                 .arg(stranger.domain(), stranger.fingerprint()));
    QVERIFY(!service->isLoggedIn());
    // The TLS handshake is refused before any HTTP request reaches the server.
    QCOMPARE(stranger.requestCount(), 0);
    QCOMPARE(rejected.count(), 1);
    QCOMPARE(rejected.at(0).at(0).toInt(), id);
    // The service keeps the rejected certificate so the user can inspect it and then trust it.
    const QSslCertificate offending = service->getLastRejectedCertificate();
    QCOMPARE(offending, stranger.certificate());
    QCOMPARE(CertificateTrust::fingerprintOf(offending), stranger.fingerprint());
    QVERIFY(!offending.subjectInfo(QSslCertificate::CommonName).isEmpty());

    // The user trusts it: the same login now goes through.
    service->trustCertificate(offending);
    QCOMPARE(Singleton<Configuration>::getInstance()->getTrustedCertificate(),
             stranger.fingerprint());
    // The same login data is reused; only the trust changed.
    const int again = service->callLogin(&data);
    QTRY_COMPARE_WITH_TIMEOUT(collector.countFor(again), 1, 10000);
    QVERIFY(service->isLoggedIn());
    QCOMPARE(stranger.requestCount(), 1);
}

void TestTarnvaleService::resultDataGoesWithTheResultUnlessTaken() {
    ResultCollector collector;
    auto service = makeService(&collector);
    QVERIFY(login(*service, collector, QStringLiteral("ok@x")));
    // The login produced no live Tracked object.
    QCOMPARE(Tracked::alive, 0);
    // With take_data set, the collector keeps the result's data instead of leaving it with the
    // result.
    collector.take_data = true;
    const int id = service->callGetPlan();
    QTRY_COMPARE_WITH_TIMEOUT(collector.countFor(id), 1, 10000);
    // Exactly one Tracked object, carried by the plan call's result, is still alive after the
    // result was handled.
    QCOMPARE(Tracked::alive, 1);
}

QTEST_MAIN(TestTarnvaleService)
#include "tst_tarnvaleservice.moc"
