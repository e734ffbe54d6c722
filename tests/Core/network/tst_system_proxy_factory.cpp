// The system's proxy settings as the client's requests see them: https_proxy and no_proxy
// decide per destination, and an answer kept for one destination is never given for another.

#include <QNetworkProxy>
#include <QtTest>

#include "network/SystemProxyFactory.h"

using tarnvale::core::network::SystemProxyFactory;

class TestSystemProxyFactory : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void answersPerDestination_data();
    void answersPerDestination();

private:
    SystemProxyFactory factory_;  // one for all rows: answers kept by one row meet the next
};

void TestSystemProxyFactory::initTestCase() {
    qputenv("https_proxy", "http://127.0.0.1:3128");
    qputenv("http_proxy", "http://127.0.0.1:3129");
    qputenv("no_proxy", "direct.example");
    qunsetenv("all_proxy");
    qunsetenv("HTTPS_PROXY");
    qunsetenv("HTTP_PROXY");
    qunsetenv("NO_PROXY");
}

void TestSystemProxyFactory::answersPerDestination_data() {
    QTest::addColumn<QUrl>("url");
    QTest::addColumn<int>("port");  // of the proxy; 0: none
    QTest::newRow("https") << QUrl("https://service.example/client/call_api/x") << 3128;
    QTest::newRow("no_proxy host") << QUrl("https://direct.example/client/call_api/x") << 0;
    QTest::newRow("https again") << QUrl("https://service.example/client/other") << 3128;
    QTest::newRow("http, same host") << QUrl("http://service.example/") << 3129;
    QTest::newRow("no_proxy host, other port") << QUrl("https://direct.example:8443/") << 0;
    QTest::newRow("https, other port") << QUrl("https://service.example:8443/") << 3128;
}

void TestSystemProxyFactory::answersPerDestination() {
    QFETCH(QUrl, url);
    QFETCH(int, port);
    for (int round = 0; round < 2; ++round) {  // asked anew, and from what was kept
        const QList<QNetworkProxy> proxies = factory_.queryProxy(QNetworkProxyQuery(url));
        QVERIFY(!proxies.isEmpty());
        if (port == 0) {
            QCOMPARE(proxies.first().type(), QNetworkProxy::NoProxy);
        } else {
            QCOMPARE(proxies.first().type(), QNetworkProxy::HttpProxy);
            QCOMPARE(proxies.first().hostName(), QString("127.0.0.1"));
            QCOMPARE(int(proxies.first().port()), port);
        }
    }
}

QTEST_GUILESS_MAIN(TestSystemProxyFactory)
#include "tst_system_proxy_factory.moc"
