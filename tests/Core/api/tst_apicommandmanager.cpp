/*
 * Qt tests for the API command manager, run against a local capture server that answers either
 * with a canned body or by echoing the request's "n" field. initTestCase points configuration and
 * logging at a temporary directory, starts the server and trusts its certificate fingerprint. init
 * resets the handler, the recorded requests and the Tracked counter before each test. Each test
 * builds a fresh manager through makeManager, which registers an EchoCommand under ECHO and
 * connects results to a ResultCollector, and then polls with waitForResults. The tests cover
 * response parsing and logging, rejected calls, identifier order, request pooling, network
 * failure, result ownership, re-entrant calls and command replacement.
 */
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>
#include <set>

#include "CaptureServer.h"
#include "TestCommands.h"
#include "api/ApiCommandManager.h"
#include "network/CertificateTrust.h"
#include "utils/Configuration.h"
#include "utils/Logger.h"
#include "utils/Singleton.h"

using tarnvale::core::api::ApiCommandManager;
using tarnvale::core::api::commands::ApiCommandArguments;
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
// Command id used by makeManager's EchoCommand; it appears as 77 in the expected log lines.
const int ECHO = 77;

// Answers "<data>" with the request's "n" field.
CannedResponse echo(const CapturedRequest& request) {
    // Scans the query pairs for "n=" and percent-decodes the value. If "n" appears twice the last
    // one wins, and with no "n" the data is empty. For example, the query "n=req-3" gets an answer
    // whose data is req-3.
    QByteArray n;
    for (const QByteArray& pair : request.query().split('&')) {
        if (pair.startsWith("n=")) {
            n = QByteArray::fromPercentEncoding(pair.mid(2));
        }
    }
    return CannedResponse::success(n);
}
}  // namespace

class TestApiCommandManager : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void envelope_data();
    void envelope();
    void unknownCommand();
    void commandWithoutRequest();
    void identifiersArePositiveAndIncreasing();
    void twentyFiveRequestsThroughThePoolOfTwenty();
    void networkFailureBecomesErrorResult();
    void resultsAndTheirDataAreFreed();
    void receiverMayCallAgainDuringTheResult();
    void replacedCommandServesItsRequestInFlight();

private:
    std::unique_ptr<ApiCommandManager> makeManager(ResultCollector* collector);
    bool waitForResults(const ResultCollector& collector, int count, int timeout_ms = 10000);

    // Holds the configuration and log files for the whole test case; LogWatcher reads the log from
    // here.
    QTemporaryDir dir_;
    // One server shared by all tests; init resets its state between them.
    CaptureServer server_;
};

void TestApiCommandManager::initTestCase() {
    QVERIFY(dir_.isValid());
    Singleton<Configuration>::getInstance()->setConfigurationFileDir(dir_.path());
    Singleton<Logger>::getInstance()->setLogFileDir(dir_.path());
    QVERIFY2(server_.start(), qPrintable(server_.errorString()));
    // Registered before any request is made, so connections to the capture server are accepted.
    CertificateTrust::setTrustedFingerprint(server_.fingerprint());
}

void TestApiCommandManager::init() {
    server_.clearRequests();
    server_.setHandler(echo);
    // Reset so that resultsAndTheirDataAreFreed counts only the data objects it creates itself.
    Tracked::alive = 0;
}

std::unique_ptr<ApiCommandManager> TestApiCommandManager::makeManager(ResultCollector* collector) {
    auto manager = std::make_unique<ApiCommandManager>();
    manager->setDomain(server_.domain());
    manager->addCommand(new EchoCommand(ECHO));
    // The manager and the collector live in the test thread, so the default connection calls the
    // slot directly during the emission. That is when SeenResult copies what the result holds.
    QObject::connect(manager.get(), &ApiCommandManager::apiResultAvailable, collector,
                     &ResultCollector::handleApiResult);
    return manager;
}

bool TestApiCommandManager::waitForResults(const ResultCollector& collector, int count,
                                           int timeout_ms) {
    // qWait runs the event loop every 10 ms, so replies are processed while polling. Returns false
    // if fewer than count results arrived before timeout_ms.
    QDeadlineTimer deadline(timeout_ms);
    while (collector.results.size() < count && !deadline.hasExpired()) {
        QTest::qWait(10);
    }
    return collector.results.size() >= count;
}

void TestApiCommandManager::envelope_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("has_error");
    QTest::addColumn<bool>("is_empty");
    QTest::addColumn<QString>("messages");
    QTest::addColumn<QList<int>>("codes");
    QTest::addColumn<QString>("string");
    QTest::addColumn<QStringList>("log_lines");

    // Prefix of the logged line for an answer that is not a success; the tests append the body and
    // a period.
    const QString response_line = QStringLiteral("ERROR Invalid api response: 77 \n");
    QTest::newRow("success goes to the command")
        << QByteArray("<r><status>1</status><data>42</data></r>") << false << false << ""
        << QList<int>{} << "42" << QStringList{};
    // Only the error elements are read, and the note between them adds nothing. The messages join
    // with ", " to give "a, b", and the codes keep their order.
    QTest::newRow("two errors, other elements skipped")
        << QByteArray(
               "<r><status>0</status><errors>"
               "<Tarnvale_Api_Error><message>a</message><code>5</code></Tarnvale_Api_Error>"
               "<note>x</note>"
               "<Tarnvale_Api_Error><message>b</message><code>7</code></Tarnvale_Api_Error>"
               "</errors></r>")
        << true << false << "a, b" << QList<int>{5, 7} << ""
        << QStringList{"ERROR Response with error: a. Code: 5 \n.",
                       "ERROR Response with error: b. Code: 7 \n."};
    // Status 0 with no errors is still an error with no messages; its body is logged after the
    // prefix.
    QTest::newRow("status 0 without errors")
        << QByteArray("<r><status>0</status></r>") << true << false << "" << QList<int>{} << ""
        << QStringList{response_line + "<r><status>0</status></r>."};
    // This row and the next two show that only status 1 is a success. Status 2, a non-numeric
    // status and a missing status each give an error with no data parsed.
    QTest::newRow("status 2") << QByteArray("<r><status>2</status><data>9</data></r>") << true
                              << false << "" << QList<int>{} << "" << QStringList{};
    QTest::newRow("status not a number")
        << QByteArray("<r><status>yes</status><data>9</data></r>") << true << false << ""
        << QList<int>{} << "" << QStringList{};
    QTest::newRow("no status") << QByteArray("<r><data>9</data></r>") << true << false << ""
                               << QList<int>{} << "" << QStringList{};
    // A missing code and the non-numeric "x" both read as 0.
    QTest::newRow("code missing or not a number")
        << QByteArray(
               "<r><status>0</status><errors>"
               "<Tarnvale_Api_Error><message>m</message></Tarnvale_Api_Error>"
               "<Tarnvale_Api_Error><message>n</message><code>x</code></Tarnvale_Api_Error>"
               "</errors></r>")
        << true << false << "m, n" << QList<int>{0, 0} << ""
        << QStringList{"ERROR Response with error: m. Code: 0 \n."};
    // An empty body is not an error but an empty result, logged with its own message.
    QTest::newRow("empty answer") << QByteArray() << false << true << "" << QList<int>{} << ""
                                  << QStringList{"ERROR Empty api response: 77 \n."};
    // The line is listed twice, so the check in envelope requires the HTML body to be logged at
    // least twice.
    QTest::newRow("HTML instead of XML")
        << QByteArray("<html><body>Bad gateway<br></body>") << true << false
        << "Invalid xml response" << QList<int>{} << ""
        << QStringList{response_line + "<html><body>Bad gateway<br></body>.\n",
                       response_line + "<html><body>Bad gateway<br></body>.\n"};
}

void TestApiCommandManager::envelope() {
    QFETCH(QByteArray, body);
    QFETCH(bool, has_error);
    QFETCH(bool, is_empty);
    QFETCH(QString, messages);
    QFETCH(QList<int>, codes);
    QFETCH(QString, string);
    QFETCH(QStringList, log_lines);

    server_.setResponse(CannedResponse::xml(body));
    ResultCollector collector;
    auto manager = makeManager(&collector);
    // Created before the call, so only log text written by this row is read.
    LogWatcher log(dir_.path());
    // Null arguments make EchoCommand send no fields.
    const int id = manager->executeCommand(ECHO, nullptr);
    QVERIFY(id > 0);
    QVERIFY(waitForResults(collector, 1));
    // The extra wait lets a duplicate emission arrive, so that the size check can catch it.
    QTest::qWait(20);
    QCOMPARE(collector.results.size(), 1);
    const SeenResult seen = collector.results.at(0);
    QCOMPARE(seen.id, id);
    QVERIFY(!seen.null);
    QCOMPARE(seen.has_error, has_error);
    QCOMPARE(seen.is_empty, is_empty);
    QCOMPARE(seen.messages, messages);
    QCOMPARE(seen.codes, codes);
    QCOMPARE(seen.string, string);

    // Every answer that is not a success is logged with its body, whatever it holds; a
    // success is no error and does not go to the user's log.
    const QString text = log.newText();
    const QString answer_line =
        QStringLiteral("ERROR Invalid api response: 77 \n") + QString::fromUtf8(body);
    if (has_error || is_empty) {
        // For "status 2", for example, the expected text is the prefix, the raw body, then ".\n".
        QVERIFY2(text.contains(answer_line + QStringLiteral(".\n")), qPrintable(text));
    } else {
        QVERIFY2(!text.contains(QStringLiteral("Invalid api response")), qPrintable(text));
    }
    for (const QString& line : log_lines) {
        // Each expected line must occur at least as many times as it is listed.
        QVERIFY2(text.count(line) >= log_lines.count(line), qPrintable(text));
    }
    QCOMPARE(manager->getRequestsInFlightCount(), 0);
}

void TestApiCommandManager::unknownCommand() {
    ResultCollector collector;
    auto manager = makeManager(&collector);
    LogWatcher log(dir_.path());
    // An id with no registered command returns -1 straight away; nothing reaches the server or the
    // collector.
    QCOMPARE(manager->executeCommand(12345, new ApiCommandArguments(QStringLiteral("x"))), -1);
    QVERIFY(log.newText().contains(QStringLiteral("ERROR Selected command not found.")));
    // Gives any stray request or emission time to appear before the checks that expect none.
    QTest::qWait(50);
    QCOMPARE(server_.requestCount(), 0);
    QVERIFY(collector.results.isEmpty());
}

void TestApiCommandManager::commandWithoutRequest() {
    ResultCollector collector;
    auto manager = makeManager(&collector);
    // Registered under id 5 beside ECHO, and it builds no HTTP request.
    auto* command = new EchoCommand(5);
    command->setBuildsNoRequest(true);
    manager->addCommand(command);
    LogWatcher log(dir_.path());
    // No request means no answer will ever come, so the caller gets -1, not an identifier.
    QCOMPARE(manager->executeCommand(5, nullptr), -1);
    QVERIFY(log.newText().contains(QStringLiteral("ERROR Http request is NULL.")));
    QCOMPARE(manager->getRequestsInFlightCount(), 0);
    QTest::qWait(50);
    QVERIFY(collector.results.isEmpty());
    QCOMPARE(server_.requestCount(), 0);
}

void TestApiCommandManager::identifiersArePositiveAndIncreasing() {
    ResultCollector collector;
    auto manager = makeManager(&collector);
    // Two managers share one collector. Alternating calls between them checks that identifiers
    // increase across managers, not only within one.
    auto other = makeManager(&collector);
    QList<int> ids;
    for (int i = 0; i < 6; ++i) {
        ids.append((i % 2 ? other : manager)->executeCommand(ECHO, nullptr));
    }
    for (int i = 0; i < ids.size(); ++i) {
        QVERIFY(ids.at(i) > 0);
        if (i > 0) {
            QVERIFY(ids.at(i) > ids.at(i - 1));
        }
    }
    // All six calls must still be answered.
    QVERIFY(waitForResults(collector, ids.size()));
}

void TestApiCommandManager::twentyFiveRequestsThroughThePoolOfTwenty() {
    ResultCollector collector;
    auto manager = makeManager(&collector);
    QMap<int, QString> sent;
    // Each call carries a distinct n, so the echoed string ties every result to the id that sent
    // it.
    for (int i = 0; i < 25; ++i) {
        const QString n = QStringLiteral("req-%1").arg(i);
        const int id = manager->executeCommand(ECHO, new ApiCommandArguments(n));
        QVERIFY(id > 0);
        QVERIFY(!sent.contains(id));
        sent.insert(id, n);
    }
    // Right after queuing, 20 requests are running and 5 are waiting, so at most 20 run at a time.
    QCOMPARE(manager->getRequestsInFlightCount(), 20);
    QCOMPARE(manager->getWaitingRequestsCount(), 5);

    QVERIFY(waitForResults(collector, 25, 20000));
    QTest::qWait(50);
    QCOMPARE(collector.results.size(), 25);
    for (auto it = sent.constBegin(); it != sent.constEnd(); ++it) {
        // Each id gets exactly one result, and its string is the n that id sent.
        QCOMPARE(collector.countFor(it.key()), 1);
        const SeenResult seen = collector.resultFor(it.key());
        QVERIFY(!seen.has_error);
        QCOMPARE(seen.string, it.value());
    }
    // Each of the 25 requests reached the server once, waiting ones included.
    QCOMPARE(server_.requestCount(), 25);
    QCOMPARE(manager->getRequestsInFlightCount(), 0);
    QCOMPARE(manager->getWaitingRequestsCount(), 0);
}

void TestApiCommandManager::networkFailureBecomesErrorResult() {
    // Binds a free local port and then closes it, so the manager connects to a port with no
    // listener and the connection is refused.
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    const QString domain = QStringLiteral("127.0.0.1:%1").arg(probe.serverPort());
    probe.close();

    ResultCollector collector;
    auto manager = makeManager(&collector);
    manager->setDomain(domain);
    // A failed connection yields only the error result; apiRequestFinished must not be emitted.
    QSignalSpy finished(manager.get(), &ApiCommandManager::apiRequestFinished);
    const int id = manager->executeCommand(ECHO, nullptr);
    QVERIFY(waitForResults(collector, 1));
    const SeenResult seen = collector.results.at(0);
    QCOMPARE(seen.id, id);
    QVERIFY(seen.has_error);
    QCOMPARE(seen.messages, QStringLiteral("Cannot connect to %1: connection refused").arg(domain));
    QCOMPARE(finished.count(), 0);
    QCOMPARE(manager->getRequestsInFlightCount(), 0);
}

void TestApiCommandManager::resultsAndTheirDataAreFreed() {
    // Both calls in this test get the fixed success body "x" instead of the echo.
    server_.setResponse(CannedResponse::success("x"));
    ResultCollector keeper;
    keeper.take_data = true;
    ResultCollector reader;
    auto manager = makeManager(&reader);
    // Both receivers see the same result, and its data, during the emission.
    QObject::connect(manager.get(), &ApiCommandManager::apiResultAvailable, &keeper,
                     &ResultCollector::handleApiResult);
    manager->executeCommand(ECHO, nullptr);
    // Slots run in connection order. Waiting on keeper, which was connected second, therefore
    // ensures that reader has seen the result too.
    QVERIFY(waitForResults(keeper, 1));
    QVERIFY(reader.results.at(0).had_data);
    QVERIFY(keeper.results.at(0).had_data);
    // keeper took the Tracked object out of the result, so it outlives the result and stays in
    // taken until keeper is destroyed.
    QCOMPARE(Tracked::alive, 1);
    QCOMPARE(keeper.taken.size(), 1);

    // Nobody takes it: the data object goes with its result.
    keeper.take_data = false;
    manager->executeCommand(ECHO, nullptr);
    QVERIFY(waitForResults(keeper, 2));
    // Still 1: the second Tracked was deleted with its result, and only keeper's object remains.
    QCOMPARE(Tracked::alive, 1);
}

void TestApiCommandManager::receiverMayCallAgainDuringTheResult() {
    ResultCollector collector;
    auto manager = makeManager(&collector);
    // Each answer starts the next call from inside the emission, as the sign-in chain does.
    int remaining = 4;
    QList<int> ids;
    // Connected after makeManager's connection, so the collector records each result before the
    // next call is made.
    QObject::connect(manager.get(), &ApiCommandManager::apiResultAvailable, &collector,
                     [&](int, tarnvale::core::api::commands::AbstractApiCommandResult* result) {
                         QVERIFY(!result->hasError());
                         if (--remaining > 0) {
                             ids.append(manager->executeCommand(
                                 ECHO, new ApiCommandArguments(QString::number(remaining))));
                         }
                     });
    ids.append(manager->executeCommand(ECHO, new ApiCommandArguments(QStringLiteral("4"))));
    QVERIFY(waitForResults(collector, 4));
    QCOMPARE(ids.size(), 4);
    for (int i = 0; i < 4; ++i) {
        // Results arrive in call order, and the i-th result carries 4 - i.
        QCOMPARE(collector.results.at(i).id, ids.at(i));
        QCOMPARE(collector.results.at(i).string, QString::number(4 - i));
    }
}

void TestApiCommandManager::replacedCommandServesItsRequestInFlight() {
    ResultCollector collector;
    auto manager = makeManager(&collector);
    // This request is made by the first EchoCommand, which uses GET.
    const int id = manager->executeCommand(ECHO, new ApiCommandArguments(QStringLiteral("a")));
    // Replaces the command under ECHO while its request is still running. The answer must still
    // reach the collector with its id and its string.
    manager->addCommand(new EchoCommand(ECHO, HttpRequestManager::POST));
    QVERIFY(waitForResults(collector, 1));
    QCOMPARE(collector.results.at(0).id, id);
    QCOMPARE(collector.results.at(0).string, QStringLiteral("a"));
    manager->executeCommand(ECHO, nullptr);
    QVERIFY(waitForResults(collector, 2));
    // The second call uses the replacement command, so the server's second recorded request is a
    // POST.
    QCOMPARE(server_.requests().at(1).method, QByteArray("POST"));
}

// Needs the moc include below, because the Q_OBJECT class is declared in this .cpp.
QTEST_MAIN(TestApiCommandManager)
#include "tst_apicommandmanager.moc"
