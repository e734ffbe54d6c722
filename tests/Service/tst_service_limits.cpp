// Limits and fault injection of the reference service: oversize bodies are refused while they
// stream (the service's memory stays flat), the access log, and each fault-injection switch.
#include <QSslCipher>
#include <QSslSocket>
#include <QtTest>

#include "ApiClient.h"
#include "ServiceProcess.h"
#include "ServiceTestUtils.h"

using namespace tarnvale::testing;

namespace {
const QString API = QStringLiteral("/client/call_api/");

// What streamBody gathered: the service's answer, the body bytes written, and the highest resident
// memory sampled.
struct Streamed {
    QByteArray answer;
    qint64 sent = 0;
    qint64 peak_rss = 0;
};

// Sends a header and then up to `body_bytes` of body in 256 KiB pieces, stopping as soon as
// the service answers; samples the service's memory on the way.
Streamed streamBody(const ServiceProcess& service, const QByteArray& header, qint64 body_bytes,
                    bool chunked) {
    Streamed result;
    auto socket = connectRaw(service);
    // An empty result if the connection fails; its empty answer then fails the 413 check.
    if (!socket) return result;
    socket->write(header);
    const QByteArray piece(256 * 1024, 'a');
    while (result.sent < body_bytes && socket->state() == QAbstractSocket::ConnectedState) {
        // Chunked framing is a hex size line, the data, and CRLF; a 256 KiB piece gets the size
        // line "40000".
        if (chunked) socket->write(QByteArray::number(piece.size(), 16) + "\r\n");
        socket->write(piece);
        if (chunked) socket->write("\r\n");
        result.sent += piece.size();
        socket->waitForBytesWritten(2000);
        // The first byte from the service ends the sending; waitForReadyRead(1) gives it a
        // millisecond after each piece.
        if (socket->bytesAvailable() > 0 || socket->waitForReadyRead(1)) break;
        result.peak_rss = std::max(result.peak_rss, service.residentBytes());
    }
    // Gathers the answer until its header ends, 10 s pass, or the connection closes.
    QElapsedTimer wait;
    wait.start();
    while (!result.answer.contains("\r\n\r\n") && wait.elapsed() < 10000 &&
           socket->state() == QAbstractSocket::ConnectedState) {
        socket->waitForReadyRead(200);
        result.answer += socket->readAll();
    }
    result.answer += socket->readAll();
    result.peak_rss = std::max(result.peak_rss, service.residentBytes());
    return result;
}
}  // namespace

class TestServiceLimits : public QObject {
    Q_OBJECT

private:
    ServiceProcess service_;

private slots:
    void initTestCase() {
        // In sanitizer builds, freed memory sits in a quarantine; keep it small so that the
        // memory figures show the service's own use (other builds ignore the setting).
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QString asan = env.value("ASAN_OPTIONS");
        // Appends to any existing ASAN_OPTIONS, using ":" as the separator, rather than replacing
        // it.
        env.insert("ASAN_OPTIONS",
                   (asan.isEmpty() ? QString() : asan + ":") + "quarantine_size_mb=1");
        service_.setEnvironment(env);
        QVERIFY2(service_.start(), qPrintable(service_.errorString()));
    }

    void oversizeBodies_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("content_type");
        // streamed is the most body the test sends: 48 << 20 is 48 MiB, well short of the 2 GiB (2
        // << 30) or 100 GiB that some rows declare.
        QTest::addColumn<qint64>("declared");  // -1: chunked transfer coding
        QTest::addColumn<qint64>("streamed");
        const QByteArray multipart = "multipart/form-data; boundary=sdf234wefsdfsdf";
        QTest::newRow("form body declared 2 GiB")
            << API + "storage/create_folder.xml" << QByteArray("application/x-www-form-urlencoded")
            << (qint64(2) << 30) << qint64(48 << 20);
        QTest::newRow("form body streamed without length")
            << API + "storage/create_folder.xml" << QByteArray("application/x-www-form-urlencoded")
            << qint64(-1) << qint64(48 << 20);
        QTest::newRow("login body streamed")
            << QString("/client/login") << QByteArray("application/x-www-form-urlencoded")
            << qint64(-1) << qint64(48 << 20);
        QTest::newRow("chunk upload streamed")
            << API + "uploader/upload.xml" << multipart << qint64(-1) << qint64(48 << 20);
        QTest::newRow("mail declared 100 GiB")
            << API + "exchange/send.xml" << multipart << (qint64(100) << 30) << qint64(48 << 20);
    }

    // Bodies past the route's limit are refused with 413 while they stream; the service never
    // gathers them in memory.
    void oversizeBodies() {
        QFETCH(QString, path);
        QFETCH(QByteArray, content_type);
        QFETCH(qint64, declared);
        QFETCH(qint64, streamed);
        const QByteArray cookie = sessionCookie(service_);
        QVERIFY(!cookie.isEmpty());
        // Baseline for the growth check: the service's resident memory before the request.
        const qint64 before = service_.residentBytes();
        QVERIFY(before > 0);
        QByteArray header =
            "POST " + path.toLatin1() +
            " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + ApiClient::basicHeader() +
            "\r\nCookie: " + cookie + "\r\nContent-Type: " + content_type + "\r\n";
        header += declared >= 0 ? "Content-Length: " + QByteArray::number(declared) + "\r\n\r\n"
                                : QByteArray("Transfer-Encoding: chunked\r\n\r\n");
        // A multipart body opens with a part header. When declared is -1 that header goes out as
        // its own chunk, led by its size in hex.
        if (content_type.startsWith("multipart")) {
            const QByteArray start =
                "\r\n--sdf234wefsdfsdf\r\nContent-Disposition: "
                "form-data;name=\"chunk\";filename=\"chunk_0_0\"\r\n\r\n";
            header += declared >= 0
                          ? start
                          : QByteArray::number(start.size(), 16) + "\r\n" + start + "\r\n";
        }
        // declared < 0 tells streamBody to frame each piece as a chunk.
        const Streamed result = streamBody(service_, header, streamed, declared < 0);
        QVERIFY2(result.answer.startsWith("HTTP/1.1 413"), result.answer.left(200).constData());
        QVERIFY(result.answer.contains("<code>-9</code>"));
        qInfo("%s: sent %lld MiB, service memory %lld KiB before, peak %lld KiB",
              QTest::currentDataTag(), result.sent >> 20, before >> 10, result.peak_rss >> 10);
        // Growth under 24 MiB while up to 48 MiB was sent shows that the body was not held in
        // memory.
        QVERIFY2(
            result.peak_rss - before < 24 * 1024 * 1024,
            qPrintable(QString("service memory grew by %1 bytes").arg(result.peak_rss - before)));
        // The refused body must leave no file behind in the data directory's tmp folder.
        QVERIFY(QDir(service_.dataDir() + "/tmp").entryList(QDir::Files).isEmpty());
        // the service still answers
        ApiClient client(service_);
        QVERIFY(client.loginDemo());
        QVERIFY(client.get(API + "common/get_version.xml").ok());
    }

    // A large accepted body (a whole file in a multipart mail body) goes to disk as it arrives.
    void largeBodyStreamsToDisk() {
        const QByteArray cookie = sessionCookie(service_);
        const qint64 before = service_.residentBytes();
        // 160 << 20 is 160 MiB of file content.
        const qint64 file_size = qint64(160) << 20;
        const QByteArray prefix =
            "\r\n--sdf234wefsdfsdf\r\nContent-Disposition: "
            "form-data;name=\"big.bin\";filename=\"/data/big.bin\"\r\n"
            "Content-Type: text/plain\r\n\r\n";
        const QByteArray suffix =
            "\r\n--sdf234wefsdfsdf\r\nContent-Disposition: form-data;name=\"message\"\r\n\r\nbig "
            "one"
            "\r\n--sdf234wefsdfsdf\r\nContent-Disposition: "
            "form-data;name=\"recipients\"\r\n\r\nbig@example.com"
            "\r\n--sdf234wefsdfsdf\r\nContent-Disposition: form-data;name=\"subject\"\r\n\r\nbig"
            "\r\n--sdf234wefsdfsdf--";
        auto socket = connectRaw(service_);
        QVERIFY(socket);
        // Content-Length covers the prefix, the file and the suffix exactly, so the service reads
        // to the final boundary.
        socket->write(
            "POST /client/call_api/exchange/send.xml HTTP/1.1\r\nHost: "
            "127.0.0.1\r\nAuthorization: " +
            ApiClient::basicHeader() + "\r\nCookie: " + cookie +
            "\r\nContent-Type: multipart/form-data; boundary=sdf234wefsdfsdf\r\nContent-Length: " +
            QByteArray::number(prefix.size() + file_size + suffix.size()) + "\r\n\r\n" + prefix);
        const QByteArray piece(1 << 20, 'b');
        qint64 peak = before;
        for (qint64 sent = 0; sent < file_size; sent += piece.size()) {
            socket->write(piece);
            while (socket->bytesToWrite() > 4 * piece.size()) socket->waitForBytesWritten(2000);
            // Samples memory whenever sent is a whole multiple of 8 MiB.
            if ((sent >> 20) % 8 == 0) peak = std::max(peak, service_.residentBytes());
        }
        socket->write(suffix);
        QByteArray answer;
        QElapsedTimer wait;
        wait.start();
        while (!answer.contains("</response>") && wait.elapsed() < 60000) {
            socket->waitForReadyRead(200);
            answer += socket->readAll();
            peak = std::max(peak, service_.residentBytes());
        }
        qInfo("streamed %lld MiB: service memory %lld KiB before, peak %lld KiB", file_size >> 20,
              before >> 10, peak >> 10);
        QVERIFY2(answer.startsWith("HTTP/1.1 200") && answer.contains("<status>1</status>"),
                 answer.constData());
        QVERIFY2(peak - before < 24 * 1024 * 1024,
                 qPrintable(QString("service memory grew by %1 bytes").arg(peak - before)));
        QByteArray size;
        // The stored file's size must equal the full 160 MiB, so the body reached disk complete.
        QVERIFY(runSql(service_, "SELECT size FROM mail_files WHERE name='big.bin'", &size));
        QCOMPARE(size.trimmed().toLongLong(), file_size);
    }

    // A peer that waits for "100 Continue" before its body gets it, then the answer.
    void tlsRecords_data() {
        QTest::addColumn<QSsl::SslProtocol>("protocol");
        // With 777 bytes per write, a request of over 1 MiB goes out in more than 1300 writes.
        QTest::addColumn<int>("piece");  // bytes per write, each its own record; 0: all at once
        QTest::newRow("TLS 1.3, all at once") << QSsl::TlsV1_3 << 0;
        QTest::newRow("TLS 1.2, all at once") << QSsl::TlsV1_2 << 0;
        QTest::newRow("TLS 1.3, small records") << QSsl::TlsV1_3 << 777;
        QTest::newRow("TLS 1.2, small records") << QSsl::TlsV1_2 << 1500;
    }

    // A chunk goes up byte for byte however the client's TLS cuts it into records, and the
    // connection then serves the next request.
    void tlsRecords() {
        QFETCH(QSsl::SslProtocol, protocol);
        QFETCH(int, piece);
        ApiClient client(service_);
        QVERIFY(client.loginDemo());
        // 1 MiB plus 12345 bytes, so with a 1 MiB chunk size the upload has two chunks: a full one
        // and a short one of 12345 bytes.
        const QByteArray content = pattern(1 << 20, 17) + pattern(12345, 18);
        const QString id = client
                               .postForm(API + "uploader/init.xml",
                                         ApiClient::initFields({{"a.bin", content}}, 1 << 20))
                               .text("data");
        QVERIFY(!id.isEmpty());

        auto socket = std::make_unique<QSslSocket>();
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates({service_.certificate()});
        tls.setProtocol(protocol);
        socket->setSslConfiguration(tls);
        socket->connectToHostEncrypted("127.0.0.1", service_.port());
        QVERIFY(socket->waitForEncrypted(10000));
        QCOMPARE(socket->sessionProtocol(), protocol);
        // With TLS 1.3 the service is expected to pick the AES-128-GCM suite.
        if (protocol == QSsl::TlsV1_3)  // the cheaper of the strong suites
            QCOMPARE(socket->sessionCipher().name(), QStringLiteral("TLS_AES_128_GCM_SHA256"));
        const QByteArray cookie = sessionCookie(service_);
        for (int c = 0; c < 2; ++c) {
            // Chunk c covers the bytes from c MiB up to (c+1) MiB; for c = 1, mid returns only the
            // 12345 bytes left.
            const QByteArray bytes = content.mid(c << 20, 1 << 20);
            const QByteArray body = ApiClient::multipartBody(
                {{"upload_id", id}, {"file_id", "0"}, {"chunk_id", QString::number(c)}},
                {{"chunk", QStringLiteral("chunk_0_%1").arg(c), bytes}});
            const QByteArray request =
                "POST " + API.toLatin1() + "uploader/upload.xml HTTP/1.1\r\nHost: x\r\n" +
                "Authorization: " + ApiClient::basicHeader() + "\r\nCookie: " + cookie +
                "\r\nContent-Type: multipart/form-data; boundary=" + ApiClient::BOUNDARY +
                "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
            const int step = piece > 0 ? piece : int(request.size());
            for (int pos = 0; pos < request.size(); pos += step) {
                socket->write(request.mid(pos, step));
                // Waiting after each write keeps writes from being merged, so each piece leaves as
                // its own record.
                if (piece > 0) QVERIFY(socket->waitForBytesWritten(10000));
            }
            QByteArray answer;
            while (!answer.contains("</response>") && socket->waitForReadyRead(10000))
                answer += socket->readAll();
            QVERIFY2(answer.contains("<status>1</status>"), answer.constData());
        }
        // After both chunks went up over the raw socket, finalize and dispose through the API
        // client must succeed.
        QVERIFY(client.postForm(API + "uploader/finalize.xml", {{"upload_id", id}}).ok());
        QVERIFY(client.postForm(API + "uploader/dispose.xml", {{"upload_id", id}}).ok());
    }

    void expectContinue() {
        auto socket = connectRaw(service_);
        QVERIFY(socket);
        const QByteArray body = "email=demo%40tarnvale.test&password=demo-password&";
        // Only the header is sent at first; the service must answer 100 Continue before the body
        // is written.
        socket->write(
            "POST /client/login HTTP/1.1\r\nHost: x\r\nAuthorization: " + ApiClient::basicHeader() +
            "\r\nContent-Type: application/x-www-form-urlencoded\r\nExpect: "
            "100-continue\r\nContent-Length: " +
            QByteArray::number(body.size()) + "\r\n\r\n");
        QByteArray got;
        while (!got.contains("\r\n\r\n") && socket->waitForReadyRead(5000))
            got += socket->readAll();
        QVERIFY2(got.startsWith("HTTP/1.1 100 Continue\r\n"), got.constData());
        socket->write(body);
        got.clear();
        while (!got.contains("</response>") && socket->waitForReadyRead(5000))
            got += socket->readAll();
        QVERIFY2(got.contains("<status>1</status>"), got.constData());
    }

    // The access log records each request with its status and time.
    void accessLog() {
        ApiClient client(service_);
        QVERIFY(client.loginDemo());
        QVERIFY(client.get(API + "common/get_version.xml").ok());
        // A dispose request expected to get 401, so the log has a non-200 line to look for.
        QVERIFY(client.postForm(API + "uploader/dispose.xml", {{"upload_id", "ab"}}, false)
                    .http_status == 401);
        // The service writes a request's line once its answer has gone out, so the last line
        // may land just after the client has read the answer.
        QTRY_VERIFY_WITH_TIMEOUT(QString::fromUtf8(service_.accessLog())
                                     .contains("POST /client/call_api/uploader/dispose.xml 401"),
                                 5000);
        const QString log = QString::fromUtf8(service_.accessLog());
        // Expected line shape: a timestamp starting with a date, the peer address and port,
        // method, path with its "?" for the query, status, size in bytes with B, and time in ms.
        QVERIFY(QRegularExpression("\\d{4}-\\d\\d-\\d\\dT\\S+ 127\\.0\\.0\\.1:\\d+ GET "
                                   "/client/call_api/common/get_version\\.xml\\? 200 \\d+B \\d+ms")
                    .match(log)
                    .hasMatch());
        // The demo login's password must not show up anywhere in the log.
        QVERIFY(!log.contains("demo-password"));
    }

    // --fail-chunk N: the Nth chunk upload gets an envelope error and stores nothing.
    void faultFailNthChunk() {
        // With 2, the second chunk upload fails; the test expects the third to pass.
        QVERIFY(service_.restart({"--fail-chunk", "2"}));
        ApiClient client(service_);
        QVERIFY(client.loginDemo());
        const QByteArray content(3000, 'q');
        const QString id = client
                               .postForm(API + "uploader/init.xml",
                                         ApiClient::initFields({{"q.bin", content}}, 1000))
                               .text("data");
        QVERIFY(client.uploadChunk(id, 0, 0, content.left(1000)).ok());
        const auto failed = client.uploadChunk(id, 0, 1, content.mid(1000, 1000));
        QCOMPARE(failed.errorCodes(), QList<int>{-11});
        QVERIFY(client.uploadChunk(id, 0, 2, content.mid(2000)).ok());
        // The state stays 0 while chunk 1 is missing; sending chunk 1 again completes the upload,
        // and the state reads 1.
        QCOMPARE(client.get(API + "uploader/get_state.xml", {{"upload_id", id}}).text("data/state"),
                 QString("0"));
        QVERIFY(client.uploadChunk(id, 0, 1, content.mid(1000, 1000)).ok());
        QCOMPARE(client.get(API + "uploader/get_state.xml", {{"upload_id", id}}).text("data/state"),
                 QString("1"));
    }

    // --drop-after-bytes N: connections go away mid-request (the client's own retries meet the
    // same fate while drops are left); nothing is stored, and smaller requests pass.
    void faultDropAfterBytes() {
        // Connections are dropped after 100000 bytes of a request, for at most 20 drops.
        QVERIFY(service_.restart({"--drop-after-bytes", "100000", "--drop-count", "20"}));
        ApiClient client(service_);
        QVERIFY(client.loginDemo());
        const QByteArray content(300000, 'd');
        const QString id = client
                               .postForm(API + "uploader/init.xml",
                                         ApiClient::initFields({{"d.bin", content}}, 60000))
                               .text("data");
        QVERIFY(!id.isEmpty());
        // One 300000-byte chunk goes past the 100000-byte limit on every try, so it is dropped
        // with no HTTP status (0).
        auto single = client.postForm(API + "uploader/init.xml",
                                      ApiClient::initFields({{"e.bin", content}}, 300000));
        const auto dropped = client.uploadChunk(single.text("data"), 0, 0, content);
        QVERIFY(dropped.error != QNetworkReply::NoError);
        QCOMPARE(dropped.http_status, 0);
        QTRY_VERIFY_WITH_TIMEOUT(service_.accessLog().contains("dropped(fault-injection)"), 5000);
        // A state of 0 for the dropped upload shows that nothing of it was stored.
        QCOMPARE(client.get(API + "uploader/get_state.xml", {{"upload_id", single.text("data")}})
                     .text("data/state"),
                 QString("0"));
        // Five 60000-byte chunks, together the 300000 bytes, each stay under the limit and pass.
        for (int c = 0; c < 5; ++c)
            QVERIFY(client.uploadChunk(id, 0, c, content.mid(c * 60000, 60000)).ok());
        QCOMPARE(client.get(API + "uploader/get_state.xml", {{"upload_id", id}}).text("data/state"),
                 QString("1"));
    }

    // --delay-ms: answers come late but come.
    void faultDelay() {
        QVERIFY(service_.restart({"--delay-ms", "600"}));
        ApiClient client(service_);
        QVERIFY(client.loginDemo());
        QElapsedTimer timer;
        timer.start();
        QVERIFY(client.get(API + "common/get_version.xml").ok());
        // The answer may come late but must come, at least 600 ms after the request.
        QVERIFY(timer.elapsed() >= 600);
    }

    // --stall PATH: requests to that path never get an answer; others still do.
    void faultStall() {
        QVERIFY(service_.restart({"--stall", "/client/call_api/uploader/get_state.xml"}));
        const QByteArray cookie = sessionCookie(service_);
        auto socket = connectRaw(service_);
        QVERIFY(socket);
        socket->write(
            "GET /client/call_api/uploader/get_state.xml?upload_id=ab& HTTP/1.1\r\nHost: "
            "x\r\nCookie: " +
            cookie + "\r\n\r\n");
        // The stalled request must have been sent before the other client's request is checked.
        QVERIFY(socket->waitForBytesWritten(5000));
        ApiClient client(service_);
        QVERIFY(client.loginDemo());
        QVERIFY(client.get(API + "common/get_version.xml").ok());
        // No answer within 1.5 s, yet the connection is still open: the request is held, not
        // refused.
        QVERIFY(!socket->waitForReadyRead(1500));
        QCOMPARE(socket->state(), QAbstractSocket::ConnectedState);
        QVERIFY(service_.accessLog().contains("stalled(fault-injection)"));
        // Restarting without fault options returns the service to normal behaviour.
        QVERIFY(service_.restart());
    }
};

// Runs the slots without a GUI application; the moc include builds the Q_OBJECT class defined in
// this .cpp.
QTEST_GUILESS_MAIN(TestServiceLimits)
#include "tst_service_limits.moc"
