// How the service holds up against many or hostile connections: a cap past which new
// connections are closed at once, little memory per idle connection, no spinning when it runs
// out of file descriptors, and requests framed by transfer codings it cannot agree on with a
// proxy refused with 400 and a close.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>
#include <QTcpSocket>
#include <QtTest>
#include <vector>

#include "ApiClient.h"
#include "ServiceProcess.h"
#include "ServiceTestUtils.h"

using namespace tarnvale::testing;

namespace {
// Plain TCP connections to the service that send nothing; closed when the object goes.
struct IdleConnections {
    std::vector<int> fds;
    ~IdleConnections() { closeAll(); }
    bool open(quint16 port, int count) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return false;
            fds.push_back(fd);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
        }
        return true;
    }
    void closeAll() {
        for (const int fd : fds) ::close(fd);
        fds.clear();
    }
};

// Open descriptors of a process: the entries of /proc/PID/fd, counted without following them
// (a socket's link points at no path, and some kernels refuse to stat it); -1 when unreadable.
int openDescriptors(qint64 pid) {
    if (pid <= 0) return -1;
    DIR* dir = ::opendir(QStringLiteral("/proc/%1/fd").arg(pid).toLocal8Bit().constData());
    if (!dir) return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count;
}

// User plus system CPU seconds of a process, from /proc.
double cpuSeconds(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return -1;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return double(fields.value(11).toLongLong() + fields.value(12).toLongLong()) /
           double(::sysconf(_SC_CLK_TCK));
}

// One GET of the front page on a fresh TLS connection: true when it is answered.
bool serves(const ServiceProcess& service) {
    auto socket = connectRaw(service);
    if (!socket) return false;
    socket->write("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    QByteArray got;
    while (!got.contains("\r\n\r\n") && socket->waitForReadyRead(10000)) got += socket->readAll();
    return got.startsWith("HTTP/1.1 200");
}
}  // namespace

class TestServiceConnections : public QObject {
    Q_OBJECT

private:
    ServiceProcess service_;

private slots:
    void initTestCase() {
        // Room for the test's own connections, and for the service, which inherits the limit.
        rlimit limit{};
        QVERIFY(::getrlimit(RLIMIT_NOFILE, &limit) == 0);
        limit.rlim_cur = limit.rlim_max;
        QVERIFY(::setrlimit(RLIMIT_NOFILE, &limit) == 0);
        QVERIFY2(service_.start(), qPrintable(service_.errorString()));
    }

    // Past the cap a new connection is closed at once; once one goes, the next is served.
    void connectionCap() {
        QVERIFY(service_.restart({"--max-connections", "8"}));
        std::vector<std::unique_ptr<QSslSocket>> held;
        for (int i = 0; i < 8; ++i) {
            held.push_back(connectRaw(service_));
            QVERIFY(held.back());
        }
        QTcpSocket refused;
        refused.connectToHost("127.0.0.1", service_.port());
        QVERIFY(refused.waitForConnected(10000));  // the system accepts it for the service
        QVERIFY(refused.waitForDisconnected(10000));
        QVERIFY(!serves(service_));

        held.pop_back();
        QTRY_VERIFY_WITH_TIMEOUT(serves(service_), 10000);
        held.clear();
        QVERIFY(service_.restart());
    }

    // Idle connections cost the service next to nothing until their first bytes arrive.
    void idleConnectionsMemory() {
        rlimit limit{};
        QVERIFY(::getrlimit(RLIMIT_NOFILE, &limit) == 0);
        if (limit.rlim_cur < 2200) QSKIP("needs a file descriptor limit of 2200 or more");
        QVERIFY(service_.restart({"--max-connections", "3000"}));
        IdleConnections idle;
        QVERIFY(idle.open(service_.port(), 2000));
        QTRY_VERIFY_WITH_TIMEOUT(openDescriptors(service_.pid()) >= 2000, 30000);
        const qint64 rss = service_.residentBytes();
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer's shadow memory alone passes the bound; it speaks of a plain build.
        const qint64 bound = 256 * 1024 * 1024;
#else
        const qint64 bound = 64 * 1024 * 1024;
#endif
        QVERIFY2(rss > 0 && rss < bound,
                 qPrintable(
                     QStringLiteral("RSS %1 MiB with 2000 idle connections").arg(rss / 1048576.0)));
        QVERIFY(serves(service_));
        idle.closeAll();
        QVERIFY(service_.restart());
    }

    // Out of file descriptors, the service waits before it accepts again instead of trying
    // in a loop; it serves again once descriptors are free.
    void outOfDescriptors() {
        ServiceProcess limited;
        limited.setLauncher({"prlimit", "--nofile=64:64", "--"});
        QVERIFY2(limited.start(), qPrintable(limited.errorString()));
        const int at_start = openDescriptors(limited.pid());
        IdleConnections idle;
        QVERIFY(idle.open(limited.port(), 120));
        QTRY_VERIFY_WITH_TIMEOUT(openDescriptors(limited.pid()) >= 60 || !limited.isRunning(),
                                 30000);
        QVERIFY2(limited.isRunning(),
                 qPrintable("the service ended: " + QString::fromLocal8Bit(limited.errorOutput())));
        const int held = openDescriptors(limited.pid());
        QVERIFY2(held >= 60,
                 qPrintable(
                     QStringLiteral("%1 descriptors open (%2 at start)").arg(held).arg(at_start)));
        const double before = cpuSeconds(limited.pid());
        QTest::qWait(5000);
        const double used = cpuSeconds(limited.pid()) - before;
        QVERIFY2(used >= 0 && used < 0.5,
                 qPrintable(QStringLiteral("%1 CPU seconds in 5 idle seconds").arg(used)));
        idle.closeAll();
        QTRY_VERIFY_WITH_TIMEOUT(serves(limited), 30000);
    }

    void transferCodings_data() {
        QTest::addColumn<QByteArray>("codings");
        QTest::addColumn<bool>("refused");
        QTest::newRow("gzip") << QByteArray("gzip") << true;
        QTest::newRow("xchunked") << QByteArray("xchunked") << true;
        QTest::newRow("chunked, identity") << QByteArray("chunked, identity") << true;
        QTest::newRow("identity") << QByteArray("identity") << true;
        QTest::newRow("two fields, last gzip")
            << QByteArray("chunked\r\nTransfer-Encoding: gzip") << true;
        QTest::newRow("chunked") << QByteArray("chunked") << false;
        QTest::newRow("Chunked") << QByteArray("Chunked") << false;
    }

    // A body whose last transfer coding is not chunked has no length both this service and a
    // proxy in front of it would agree on: 400, and the connection closes, so the bytes that
    // follow never run as a request of their own.
    void transferCodings() {
        QFETCH(QByteArray, codings);
        QFETCH(bool, refused);
        auto socket = connectRaw(service_);
        QVERIFY(socket);
        const QByteArray smuggled = "GET /download/x HTTP/1.1\r\nHost: x\r\n\r\n";
        socket->write(
            "GET /client/call_api/common/get_version.xml HTTP/1.1\r\nHost: x\r\n"
            "Transfer-Encoding: " +
            codings + "\r\n\r\n0\r\n\r\n" + smuggled);
        QByteArray got;
        while (!got.contains("\r\n\r\n") && socket->waitForReadyRead(10000))
            got += socket->readAll();
        socket->waitForReadyRead(1000);  // a second answer would follow at once
        got += socket->readAll();
        if (refused) {
            QVERIFY2(got.startsWith("HTTP/1.1 400 "), got.constData());
            QCOMPARE(got.count("HTTP/1.1 "), 1);
            QVERIFY(socket->state() != QAbstractSocket::ConnectedState ||
                    socket->waitForDisconnected(10000));
        } else {
            QVERIFY2(got.startsWith("HTTP/1.1 200 "), got.constData());
            QVERIFY2(got.contains("<code>-2</code>"), got.constData());  // not logged in
        }
    }
};

QTEST_GUILESS_MAIN(TestServiceConnections)
#include "tst_service_connections.moc"
