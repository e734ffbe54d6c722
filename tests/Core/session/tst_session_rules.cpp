// The recipients of a mail read as the service reads them, the delays between sign-in tries,
// and the plain words for a network failure.

#include <QSslCertificate>
#include <QtTest>

#include "RecipientList.h"
#include "SignInSequence.h"
#include "network/NetworkErrorText.h"

using tarnvale::core::RecipientList;
using tarnvale::core::SignInSequence;
using tarnvale::core::network::NetworkErrorText;

// Each _data slot fills a table of rows, and the slot of the same name without the suffix runs
// once per row, reading the columns with QFETCH.
class TestSessionRules : public QObject {
    Q_OBJECT

private slots:
    void recipients_data();
    void recipients();
    void atMostOneHundredRecipients();
    void retryDelays_data();
    void retryDelays();
    void retryLimit();
    void failureTexts_data();
    void failureTexts();
};

void TestSessionRules::recipients_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("addresses");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("marked");

    QTest::newRow("one") << "ann@example.com" << QStringList{"ann@example.com"} << ""
                         << "";
    // Comma, semicolon, tab, CR-LF and spaces all split addresses, and the empty pieces left by
    // leading, doubled or trailing separators are dropped.
    QTest::newRow("all separators")
        << " a@x.org,b@x.org;c@x.org\td@x.org\r\ne@x.org ,; "
        << QStringList{"a@x.org", "b@x.org", "c@x.org", "d@x.org", "e@x.org"} << ""
        << "";
    QTest::newRow("address book's trailing comma")
        << "alice@example.com, carol@example.com, "
        << QStringList{"alice@example.com", "carol@example.com"} << ""
        << "";
    // The repeat is matched without regard to case and dropped, and the first spelling is the one
    // kept.
    QTest::newRow("repeat in other case counts once")
        << "Ann@Example.com ann@example.com" << QStringList{"Ann@Example.com"} << ""
        << "";
    QTest::newRow("angle brackets") << "<ann@example.com>" << QStringList{"ann@example.com"} << ""
                                    << "";
    QTest::newRow("two at signs") << "alice@example.com, bob@@example" << QStringList{}
                                  << "Invalid recipient address: bob@@example"
                                  << "bob@@example";
    QTest::newRow("no domain") << "carol@" << QStringList{} << "Invalid recipient address: carol@"
                               << "carol@";
    QTest::newRow("domain dots") << "a@x..org" << QStringList{}
                                 << "Invalid recipient address: a@x..org"
                                 << "a@x..org";
    // Whitespace splits the display name from the bracketed address, so the first word, Ann, is
    // reported as the invalid address.
    QTest::newRow("display name is a word of its own")
        << "Ann <ann@example.com>" << QStringList{} << "Invalid recipient address: Ann"
        << "Ann";
    QTest::newRow("non-ASCII") << "zoë@example.com" << QStringList{}
                               << "Invalid recipient address: zoë@example.com"
                               << "zoë@example.com";
    QTest::newRow("underscore in the domain")
        << "a@ex_ample.com" << QStringList{} << "Invalid recipient address: a@ex_ample.com"
        << "a@ex_ample.com";
    // Separators alone give the missing-recipient error, which marks no span, so the slot expects
    // an error start of -1.
    QTest::newRow("blank") << " ,; " << QStringList{} << "Please give at least one recipient."
                           << "";
}

void TestSessionRules::recipients() {
    QFETCH(QString, text);
    QFETCH(QStringList, addresses);
    QFETCH(QString, error);
    QFETCH(QString, marked);
    const RecipientList list = RecipientList::parse(text);
    QCOMPARE(list.isValid(), error.isEmpty());
    QCOMPARE(list.getError(), error);
    QCOMPARE(list.getAddresses(), addresses);
    if (marked.isEmpty()) {
        QCOMPARE(list.getErrorStart(), -1);
    } else {
        QCOMPARE(text.mid(list.getErrorStart(), list.getErrorLength()), marked);
    }
}

void TestSessionRules::atMostOneHundredRecipients() {
    QStringList many;
    for (int i = 0; i < 100; ++i) {
        many << QStringLiteral("user%1@example.com").arg(i);
    }
    QCOMPARE(RecipientList::parse(many.join(", ")).getAddresses().size(), 100);
    // A repeat does not count.
    QVERIFY(RecipientList::parse(many.join(", ") + ", USER0@example.com").isValid());
    many << QStringLiteral("one-more@example.com");
    const RecipientList too_many = RecipientList::parse(many.join(", "));
    QVERIFY(!too_many.isValid());
    QCOMPARE(too_many.getError(), QStringLiteral("At most 100 recipients per mail."));
}

void TestSessionRules::retryDelays_data() {
    QTest::addColumn<int>("failures");
    QTest::addColumn<int>("delay_ms");
    // The delays double from 5000 ms as 5000 × 2^(n−1), so the sixth failure gives 5000 × 32 =
    // 160000.
    QTest::newRow("first") << 1 << 5000;
    QTest::newRow("second") << 2 << 10000;
    QTest::newRow("third") << 3 << 20000;
    QTest::newRow("sixth") << 6 << 160000;
    // Doubling again would give 320000, so the delay is held at the 300000 ms cap.
    QTest::newRow("seventh reaches the cap") << 7 << 300000;
    // At 40 failures 5000 × 2^39 far exceeds int, so the cap must hold without the doubling
    // overflowing.
    QTest::newRow("long after") << 40 << 300000;
}

void TestSessionRules::retryDelays() {
    QFETCH(int, failures);
    QFETCH(int, delay_ms);
    QCOMPARE(SignInSequence::RetryPolicy().delayAfterFailures(failures), delay_ms);
}

void TestSessionRules::retryLimit() {
    // The default policy still allows a retry after 1000 failures, while noRetries refuses even
    // the first.
    QVERIFY(SignInSequence::RetryPolicy().allowsRetry(1000));
    QVERIFY(!SignInSequence::RetryPolicy::noRetries().allowsRetry(1));
    // The third value bounds the failure count: a retry is allowed after 3 failures and refused
    // after 4.
    const SignInSequence::RetryPolicy three{100, 1000, 3};
    QVERIFY(three.allowsRetry(3));
    QVERIFY(!three.allowsRetry(4));
}

void TestSessionRules::failureTexts_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("text");
    // Each row pairs a QNetworkReply error code and HTTP status with the full sentence expected,
    // and status 0 means no HTTP answer arrived.
    QTest::newRow("refused") << int(QNetworkReply::ConnectionRefusedError) << 0
                             << "Cannot connect to 127.0.0.1:8443: connection refused";
    QTest::newRow("time-out") << int(QNetworkReply::TimeoutError) << 0
                              << "127.0.0.1:8443 did not answer within 60 s";
    QTest::newRow("closed") << int(QNetworkReply::RemoteHostClosedError) << 0
                            << "The connection to 127.0.0.1:8443 was closed during the transfer";
    QTest::newRow("not found") << int(QNetworkReply::HostNotFoundError) << 0
                               << "Host 127.0.0.1 not found";
    QTest::newRow("HTTP status") << int(QNetworkReply::InternalServerError) << 500
                                 << "127.0.0.1:8443 answered with HTTP status 500 Oops";
}

void TestSessionRules::failureTexts() {
    QFETCH(int, code);
    QFETCH(int, status);
    QFETCH(QString, text);
    NetworkErrorText::Failure failure;
    failure.code = QNetworkReply::NetworkError(code);
    failure.host = NetworkErrorText::hostOf(QUrl("https://127.0.0.1:8443/client/login"));
    failure.timeout_ms = 60000;
    failure.http_status = status;
    // A reason phrase is set only with a status, and the HTTP row expects it after the number, as
    // in "HTTP status 500 Oops".
    failure.http_reason = status ? QStringLiteral("Oops") : QString();
    QCOMPARE(NetworkErrorText::describe(failure), text);
}

QTEST_GUILESS_MAIN(TestSessionRules)
#include "tst_session_rules.moc"
