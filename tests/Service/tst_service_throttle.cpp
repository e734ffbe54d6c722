// Password guessing against the reference service: after five failures in a row, sign-in (per
// e-mail) and a mail's download page (per mail) refuse further attempts at once, without
// checking the password, for a delay that doubles with each failure. The counts live in the
// database and a right password clears them.
#include <QElapsedTimer>
#include <QtTest>
#include <atomic>
#include <thread>
#include <vector>

#include "ApiClient.h"
#include "ServiceProcess.h"
#include "ServiceTestUtils.h"

using namespace tarnvale::testing;

namespace {
const QString LOGIN = QStringLiteral("/client/login");
const QString SEND = QStringLiteral("/client/call_api/exchange/send.xml");
const QRegularExpression REFUSAL(
    QStringLiteral("^Too many failed attempts\\. Try again in (\\d+) seconds?\\.$"));

ApiClient::Reply login(ApiClient& client, const QString& email, const QString& password) {
    return client.postForm(LOGIN, {{"email", email}, {"password", password}});
}

// Repeats `attempt` until it gives true, for at most `limit_ms`; the time it took, or -1.
qint64 retryUntil(const std::function<bool()>& attempt, qint64 limit_ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < limit_ms) {
        if (attempt()) return timer.elapsed();
        QTest::qWait(100);
    }
    return -1;
}

QByteArray sql(const ServiceProcess& service, const QString& query) {
    QByteArray out;
    if (!runSql(service, query, &out)) return "sqlite3 failed";
    return out.trimmed();
}
}  // namespace

class TestServiceThrottle : public QObject {
    Q_OBJECT

private:
    ServiceProcess service_;

private slots:
    void initTestCase() { QVERIFY2(service_.start(), qPrintable(service_.errorString())); }

    // Five wrong passwords keep their codes; then even the right one is refused with the wait
    // spelled out, until the delay has passed. A success starts the count again.
    void loginIsThrottled() {
        const QString email = "guessed@tarnvale.test";
        const QString password = createUser(service_, email);
        QVERIFY(!password.isEmpty());
        ApiClient client(service_);
        for (int i = 0; i < 5; ++i)
            QCOMPARE(login(client, email, "wrong").errorCodes(), QList<int>{-1});
        QElapsedTimer since_fifth;
        since_fifth.start();

        const auto refused = login(client, email, password);
        QCOMPARE(refused.errorCodes(), QList<int>{-13});
        QVERIFY2(REFUSAL.match(refused.errorMessages().value(0)).hasMatch(),
                 qPrintable(refused.errorMessages().value(0)));
        QVERIFY(refused.header("Set-Cookie").isEmpty());
        // The same address in other letters is the same account.
        QCOMPARE(login(client, email.toUpper(), password).errorCodes(), QList<int>{-13});

        const qint64 waited =
            retryUntil([&] { return login(client, email, password).ok(); }, 30000);
        QVERIFY2(waited >= 0, "the right password stayed refused");
        QVERIFY(since_fifth.elapsed() >= 900);  // the first delay is a second

        // cleared: four more failures are free again
        for (int i = 0; i < 4; ++i)
            QCOMPARE(login(client, email, "wrong").errorCodes(), QList<int>{-1});
        QVERIFY(login(client, email, password).ok());
    }

    // The delay doubles with each failure past the fifth, and the service reads it from the
    // database, not from its memory: moved there, it holds at once.
    void delayDoublesAndLivesInTheDatabase() {
        const QString email = "doubled@tarnvale.test";
        const QString password = createUser(service_, email);
        ApiClient client(service_);
        for (int i = 0; i < 5; ++i)
            QCOMPARE(login(client, email, "wrong").errorCodes(), QList<int>{-1});
        QVERIFY(
            retryUntil([&] { return login(client, email, "wrong").errorCodes() == QList<int>{-1}; },
                       30000) >= 0);
        const QString row = "FROM password_failures WHERE kind='login' AND key='" + email + "'";
        QCOMPARE(sql(service_, "SELECT failures, next_allowed - last_failure " + row),
                 QByteArray("6|2000"));

        QVERIFY(runSql(
            service_, "UPDATE password_failures SET next_allowed = " +
                          QString::number(QDateTime::currentSecsSinceEpoch() * 1000 + 90000) + " " +
                          row.mid(row.indexOf("WHERE"))));
        const auto refused = login(client, email, password);
        QCOMPARE(refused.errorCodes(), QList<int>{-13});
        const auto match = REFUSAL.match(refused.errorMessages().value(0));
        QVERIFY2(match.hasMatch(), qPrintable(refused.errorMessages().value(0)));
        QVERIFY(match.captured(1).toInt() > 60);

        QVERIFY(runSql(service_, "UPDATE password_failures SET next_allowed = 0"));
        QVERIFY(login(client, email, password).ok());
        QCOMPARE(sql(service_, "SELECT COUNT(*) " + row), QByteArray("0"));
    }

    // Sign-ins of one account side by side (several devices, a benchmark's clients) are not
    // taken for guessing: all of them pass.
    void simultaneousSignInsPass() {
        const QString email = "busy@tarnvale.test";
        const QString password = createUser(service_, email);
        std::atomic<int> passed{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 24; ++i) {
            threads.emplace_back([&] {
                ApiClient client(service_);
                if (client.login(email, password)) ++passed;
            });
        }
        for (auto& t : threads) t.join();
        QCOMPARE(passed.load(), 24);
    }

    // Unknown addresses are counted per address given, so accounts cannot be probed freely;
    // another address is not held up by them.
    void unknownAddressesCount() {
        ApiClient client(service_);
        const QString nobody = "nobody@tarnvale.test";
        for (int i = 0; i < 5; ++i)
            QCOMPARE(login(client, nobody, "x").errorCodes(), QList<int>{-3});
        QCOMPARE(login(client, nobody, "x").errorCodes(), QList<int>{-13});
        QCOMPARE(login(client, "somebody@tarnvale.test", "x").errorCodes(), QList<int>{-3});
        QVERIFY(client.loginDemo());
    }

    // A mail's download page: five wrong passwords get the form again (403), then attempts are
    // refused with 429 and Retry-After without checking, even the right one, until the delay
    // passes. Another mail's page is not held up.
    void downloadPageIsThrottled() {
        ApiClient sender(service_);
        QVERIFY(sender.loginDemo());
        QStringList tokens;
        for (int i = 0; i < 2; ++i) {
            const QString id = sender.uploadAll({{"a.txt", "contents"}}, 1000);
            QVERIFY(!id.isEmpty());
            const auto sent = sender.postForm(SEND, {{"subject", "s"},
                                                     {"message", "m"},
                                                     {"recipients", "x@example.com"},
                                                     {"password", "right one"},
                                                     {"upload_id", id},
                                                     {"description[0]", ""}});
            QVERIFY2(sent.ok(), sent.body.constData());
            tokens << sent.text("data/link").section('/', -1);
        }
        const QString page = "/download/" + tokens[0];
        ApiClient recipient(service_);
        for (int i = 0; i < 5; ++i)
            QCOMPARE(recipient.postForm(page, {{"password", "wrong"}}, false).http_status, 403);
        const auto refused = recipient.postForm(page, {{"password", "right one"}}, false);
        QCOMPARE(refused.http_status, 429);
        QVERIFY(refused.body.contains("Too many failed attempts. Try again in"));
        QVERIFY(!refused.body.contains("a.txt"));
        QVERIFY(refused.header("Set-Cookie").isEmpty());
        QVERIFY(refused.header("Retry-After").toInt() >= 1);

        const auto other =
            recipient.postForm("/download/" + tokens[1], {{"password", "right one"}}, false);
        QCOMPARE(other.http_status, 200);

        ApiClient::Reply opened;
        QVERIFY(retryUntil(
                    [&] {
                        opened = recipient.postForm(page, {{"password", "right one"}}, false);
                        return opened.http_status != 429;
                    },
                    30000) >= 0);
        QCOMPARE(opened.http_status, 200);
        QVERIFY(opened.body.contains("a.txt"));
        QCOMPARE(sql(service_, "SELECT COUNT(*) FROM password_failures WHERE kind='download'"),
                 QByteArray("0"));
    }
};

QTEST_GUILESS_MAIN(TestServiceThrottle)
#include "tst_service_throttle.moc"
