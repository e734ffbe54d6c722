// The chunk protocol of the reference service over HTTPS: declaration checks, chunk checks,
// state, assembly in place (any order, repeats, restarts, one worker or several), requests for
// the same chunk taking turns through its database row, the whole-file digest carried in the
// database across a restart, a kill during finalize, ownership, expiry, and a restart in the
// middle of an upload.
#include <QDeadlineTimer>
#include <QtTest>
#include <thread>

#include "ApiClient.h"
#include "ServiceProcess.h"
#include "ServiceTestUtils.h"
#include "md5.h"

using namespace tarnvale::testing;

namespace {
// Every endpoint path below is built on this prefix; rawChunkRequest and stalledChunkGivesWay also
// append "uploader/upload.xml" to it by hand to write raw HTTP requests.
const QString API = QStringLiteral("/client/call_api/");
const QString INIT = API + "uploader/init.xml";
const QString STATE = API + "uploader/get_state.xml";
const QString FINALIZE = API + "uploader/finalize.xml";
const QString DISPOSE = API + "uploader/dispose.xml";

// Lower-case hex MD5 of the bytes, in the form used for declared file MD5s and for the md5 column
// of the blobs table.
QString md5(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

using Chunk = QPair<int, int>;

// A file that cannot be opened reads as the marker "<missing>" rather than as empty bytes, so a
// missing part file or blob never compares equal to expected content, even when that content is
// empty.
QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// The stored contents of a finalized upload's file, read from its blob.
QByteArray blobOf(const ServiceProcess& service, const QString& upload_id, int file_id) {
    // Receives the query output; it is trimmed before use because the output may carry trailing
    // whitespace such as a newline.
    QByteArray id;
    if (!runSql(
            service,
            QStringLiteral("SELECT blob_id FROM upload_files WHERE upload_id='%1' AND file_id=%2")
                .arg(upload_id)
                .arg(file_id),
            &id) ||
        id.trimmed().isEmpty()) {
        // A failed query and a row with no blob id both give this marker, so comparing it with
        // real content makes the test fail.
        return "<no blob>";
    }
    return readFile(service.dataDir() + "/blobs/" + QString::fromLatin1(id.trimmed()));
}

// The running MD5 state after `data`, as the service keeps it: the four state words in hex,
// the byte count, and the bytes of the incomplete last block in hex.
QByteArray md5State(const QByteArray& data) {
    // The digest is run over all of `data` in one call, so the result is what the service's
    // running state should be after exactly these bytes, however they arrived in chunks.
    tarnvale::md5::MD5Context ctx;
    tarnvale::md5::MD5Init(&ctx);
    tarnvale::md5::MD5Update(&ctx, data.constData(), size_t(data.size()));
    QByteArray out;
    // Each 32-bit state word is printed as hex and left-padded to eight digits, so every word
    // takes the same width.
    for (const auto word : ctx.state) out += QByteArray::number(word, 16).rightJustified(8, '0');
    out += ":" + QByteArray::number(qulonglong(ctx.count)) + ":";
    // count % 64 is the number of bytes held in the unfinished 64-byte block. For example, 1000
    // bytes leave 1000 % 64 = 40 bytes, which print as 80 hex digits; 65536 bytes leave none, so
    // the string ends with the colon.
    out += QByteArray(reinterpret_cast<const char*>(ctx.buffer), int(ctx.count % 64)).toHex();
    return out;
}

QString partPath(const ServiceProcess& service, const QString& upload_id, int file_id) {
    // Where the service assembles a file in place: one .part file per file id, inside a directory
    // named after the upload id under the data directory.
    return service.dataDir() + QStringLiteral("/uploads/%1/%2.part").arg(upload_id).arg(file_id);
}

// Lists the (file_id, chunk_id) pairs in the reply's data/chunks/File_Chunk elements, in reply
// order; an upload with nothing missing, or a failed reply without those elements, gives an empty
// list.
QList<Chunk> missing(const ApiClient::Reply& state) {
    QList<Chunk> out;
    for (auto e = state.doc.documentElement()
                      .firstChildElement("data")
                      .firstChildElement("chunks")
                      .firstChildElement("File_Chunk");
         !e.isNull(); e = e.nextSiblingElement("File_Chunk")) {
        out.append({e.firstChildElement("file_id").text().toInt(),
                    e.firstChildElement("chunk_id").text().toInt()});
    }
    return out;
}
// A chunk upload as raw bytes: the header and the client's multipart body.
QPair<QByteArray, QByteArray> rawChunkRequest(const ServiceProcess& service,
                                              const QString& upload_id, int file_id, int chunk_id,
                                              const QByteArray& bytes) {
    const QByteArray body = ApiClient::multipartBody(
        {{"upload_id", upload_id},
         {"file_id", QString::number(file_id)},
         {"chunk_id", QString::number(chunk_id)}},
        {{"chunk", QStringLiteral("chunk_%1_%2").arg(file_id).arg(chunk_id), bytes}});
    // The header carries the same basic authorization and session cookie as an ApiClient, so the
    // service treats the request as the demo user's. Content-Length is the full body size even
    // when only part of the body is sent.
    const QByteArray header = "POST " + API.toLatin1() +
                              "uploader/upload.xml HTTP/1.1\r\nHost: x\r\n" +
                              "Authorization: " + ApiClient::basicHeader() + "\r\n" +
                              "Cookie: " + sessionCookie(service) + "\r\n" +
                              "Content-Type: multipart/form-data; boundary=" + ApiClient::BOUNDARY +
                              "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
    // Header and body are returned apart so the caller can time how, and whether, the body is
    // written.
    return {header, body};
}

// Blocks until the socket's write buffer is empty. It fails if any single wait passes 10 s without
// bytes being written, not after 10 s in total.
bool flush(QSslSocket& socket) {
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(10000)) return false;
    }
    return true;
}
}  // namespace

// Each slot drives one running service over HTTPS through ApiClient or raw sockets. Slots that
// restart it with extra arguments restart it again with defaults at the end, so later slots see
// the default setup.
class TestServiceChunks : public QObject {
    Q_OBJECT

private:
    // Started once in initTestCase and shared by every slot; kill, start and restart act on this
    // same instance, its data directory and its database.
    ServiceProcess service_;
    // With a 1000-byte chunk size, file 0 (2500 bytes) has chunks 0, 1 and 2 (1000, 1000 and 500
    // bytes) and file 1 (10 bytes) has chunk 0, so a fresh upload has four missing chunks.
    const QList<ApiClient::LocalFile> files_{{"report.pdf", pattern(2500, 1)},
                                             {"notes.txt", pattern(10, 2)}};

    // "CHUNKS STATE" of the first file's running digest, as the database holds it.
    QByteArray digestRow(const QString& upload_id) {
        // COALESCE is needed because concatenating NULL in SQL gives NULL; without it a row with
        // no digest state yet would yield nothing instead of "N ".
        const QString sql = QStringLiteral(
                                "SELECT digest_chunks || ' ' || COALESCE(digest_state, '') FROM "
                                "upload_files WHERE upload_id='%1' AND file_id=0")
                                .arg(upload_id);
        QByteArray out;
        // A query failure gives "<failed>", which never equals an expected "N STATE" string.
        return runSql(service_, sql, &out) ? out.trimmed() : QByteArray("<failed>");
    }

private slots:
    // If the service cannot start, every later slot depends on it, so the error string is reported
    // here.
    void initTestCase() { QVERIFY2(service_.start(), qPrintable(service_.errorString())); }

    // The whole road: init, state, chunks, state, finalize, placing into a folder, dispose.
    void chunkFlowAnswers() {
        ApiClient client(service_);
        QVERIFY(client.loginDemo());
        // initFields builds the declaration form for these files with chunk size 1000, the four
        // chunks described at files_.
        const auto init = client.postForm(INIT, ApiClient::initFields(files_, 1000));
        QVERIFY2(init.ok(), init.body.constData());
        const QString id = init.text("data");
        // The upload id must be exactly 32 lower-case hex digits.
        QVERIFY(QRegularExpression("^[0-9a-f]{32}$").match(id).hasMatch());

        auto state = client.get(STATE, {{"upload_id", id}});
        QVERIFY(state.ok());
        // Before any chunk arrives, every declared chunk is missing and the state is 0.
        QCOMPARE(missing(state), QList<Chunk>({{0, 0}, {0, 1}, {0, 2}, {1, 0}}));
        QCOMPARE(state.text("data/state"), QString("0"));

        // Chunk 1 is sent first, so out-of-order arrival is accepted and only that chunk leaves
        // the missing list.
        QVERIFY(client.uploadChunk(id, 0, 1, files_[0].content.mid(1000, 1000)).ok());
        QCOMPARE(missing(client.get(STATE, {{"upload_id", id}})),
                 QList<Chunk>({{0, 0}, {0, 2}, {1, 0}}));
        // Finalize must be refused while any declared chunk is still missing.
        QVERIFY(!client.postForm(FINALIZE, {{"upload_id", id}}).ok());  // chunks missing

        QVERIFY(client.uploadChunk(id, 0, 0, files_[0].content.mid(0, 1000)).ok());
        QVERIFY(client.uploadChunk(id, 0, 2, files_[0].content.mid(2000)).ok());
        QVERIFY(client.uploadChunk(id, 1, 0, files_[1].content).ok());
        state = client.get(STATE, {{"upload_id", id}});
        QVERIFY(missing(state).isEmpty());
        // With every chunk stored, the state turns to 1 before finalize is called.
        QCOMPARE(state.text("data/state"), QString("1"));
        QVERIFY(client.postForm(FINALIZE, {{"upload_id", id}}).ok());
        QVERIFY(client.postForm(FINALIZE, {{"upload_id", id}}).ok());  // again: harmless

        // Placing the upload needs the user's root folder id, read from data/folder_id.
        const QString root = client.get(API + "storage/get_root_folder.xml").text("data/folder_id");
        // Descriptions with a slash and a percent sign are sent as form fields, and the listing
        // must show them as typed.
        const auto placed =
            client.postForm(API + "storage/upload.xml", {{"folder_id", root},
                                                         {"upload_id", id},
                                                         {"description[0]", "the report/v2"},
                                                         {"description[1]", "100% notes"}});
        QVERIFY2(placed.ok(), placed.body.constData());
        const auto listing = client.get(API + "storage/get_files.xml", {{"folder_id", root}});
        QVERIFY(listing.body.contains(
            "<name>report.pdf</name><description>the report/v2</description><size>2500</size>"));
        QVERIFY(listing.body.contains(
            "<name>notes.txt</name><description>100% notes</description><size>10</size>"));
        // an upload goes to one place only
        QVERIFY(
            !client.postForm(API + "storage/upload.xml", {{"folder_id", root}, {"upload_id", id}})
                 .ok());

        // Disposing removes the upload itself (state becomes an error and its directory is gone)
        // but not the files already placed in the folder.
        QVERIFY(client.postForm(DISPOSE, {{"upload_id", id}}).ok());
        QVERIFY(!client.get(STATE, {{"upload_id", id}}).ok());
        QVERIFY(!QDir(service_.dataDir() + "/uploads/" + id).exists());
        // the folder still holds the files
        QVERIFY(client.get(API + "storage/get_files.xml", {{"folder_id", root}})
                    .body.contains("report.pdf"));
        // After dispose no file may remain in the data directory outside what the service accounts
        // for.
        QCOMPARE(strayDataFiles(service_.dataDir()), QStringList());
    }

    // An empty file has no chunks; the upload is complete at once.
    void emptyFile() {
        ApiClient client(service_);
        QVERIFY(client.loginDemo());
        // uploadAll declares and sends a whole upload; a zero-length file declares no chunks, so
        // the upload is complete as soon as it is declared.
        const QString id = client.uploadAll({{"empty.txt", QByteArray()}}, 4096);
        QVERIFY(!id.isEmpty());
        QCOMPARE(client.get(STATE, {{"upload_id", id}}).text("data/state"), QString("1"));
        QVERIFY(client.postForm(DISPOSE, {{"upload_id", id}}).ok());
    }

    void chunkRefusals_data() {
        QTest::addColumn<int>("file");
        QTest::addColumn<int>("chunk");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("code");
        // The correct 1000 bytes of chunk 1 with one bit flipped at offset 500: the size matches
        // and only the MD5 differs.
        QByteArray flipped = pattern(2500, 1).mid(1000, 1000);
        flipped[500] = static_cast<char>(flipped[500] ^ 1);
        QTest::newRow("wrong md5") << 0 << 1 << flipped << -8;
        // 999 bytes where chunk 1 is declared as 1000.
        QTest::newRow("short") << 0 << 1 << pattern(2500, 1).mid(1000, 999) << -8;
        // Chunk 2 of file 0 is 500 bytes; adding "x" makes 501.
        QTest::newRow("long") << 0 << 2 << pattern(2500, 1).mid(2000) + "x" << -8;
        // File 0 declares only chunks 0 to 2, and the upload declares only files 0 and 1, so these
        // two rows get -4 instead of the -8 that mismatched bytes get.
        QTest::newRow("undeclared chunk") << 0 << 3 << QByteArray("abc") << -4;
        QTest::newRow("undeclared file") << 2 << 0 << QByteArray("abc") << -4;
    }

    // A chunk whose size or MD5 differs from its declaration is refused and nothing is stored.
    void chunkRefusals() {
        QFETCH(int, file);
        QFETCH(int, chunk);
        QFETCH(QByteArray, bytes);
        QFETCH(int, code);
        ApiClient client(service_);
        QVERIFY(client.loginDemo());
        // Each row starts a fresh upload, so its counts and directories are not affected by other
        // rows.
        const QString id = client.postForm(INIT, ApiClient::initFields(files_, 1000)).text("data");
        const auto reply = client.uploadChunk(id, file, chunk, bytes);
        QVERIFY(!reply.ok());
        QCOMPARE(reply.errorCodes(), QList<int>{code});
        // All four declared chunks are still missing after the refusal.
        QCOMPARE(missing(client.get(STATE, {{"upload_id", id}})).size(), 4);
        // Neither the upload directory nor the service's tmp directory may keep a file from the
        // refused request.
        QCOMPARE(QDir(service_.dataDir() + "/uploads/" + id).entryList(QDir::Files), QStringList());
        QCOMPARE(QDir(service_.dataDir() + "/tmp").entryList(QDir::Files), QStringList());
        QVERIFY(client.postForm(DISPOSE, {{"upload_id", id}}).ok());
    }

    // "remove" names a form key to drop from a valid declaration and "key"/"value" set or override
    // one key; an empty string skips that step.
    void initDeclarations_data() {
        QTest::addColumn<QString>("remove");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        // Dropping the size of chunk 1 leaves a hole between chunks 0 and 2.
        QTest::newRow("gap") << "files[0][chunks][1][size]"
                             << ""
                             << "";
        // File 0 ends with chunk 2, so a chunk 3 lies past its 2500 bytes.
        QTest::newRow("chunk past the end") << ""
                                            << "files[0][chunks][3][size]"
                                            << "100";
        // With a 1000-byte chunk size, a chunk 0 of 999 bytes ends away from the next chunk's
        // start.
        QTest::newRow("chunk not at boundary") << ""
                                               << "files[0][chunks][0][size]"
                                               << "999";
        // Only 500 bytes remain for chunk 2 (2500 − 2000), so 1000 overruns the file.
        QTest::newRow("last chunk too long") << ""
                                             << "files[0][chunks][2][size]"
                                             << "1000";
        // Adds a zero-size chunk 1 to file 1.
        QTest::newRow("empty file with a chunk") << ""
                                                 << "files[1][chunks][1][size]"
                                                 << "0";
        // The declared files total 2510 bytes (2500 + 10), so 2509 does not add up.
        QTest::newRow("totals") << ""
                                << "total_size"
                                << "2509";
        QTest::newRow("missing file md5") << "files[1][md5]"
                                          << ""
                                          << "";
        QTest::newRow("bad md5") << ""
                                 << "files[1][md5]"
                                 << "xyz";
        // Only two files are declared, so a name for a third is refused.
        QTest::newRow("file beyond the count") << ""
                                               << "files[2][name]"
                                               << "extra";
        // "01" stands for the same chunk as "1" but is not accepted as an index.
        QTest::newRow("padded index") << ""
                                      << "files[0][chunks][01][size]"
                                      << "1000";
        // One byte over 10 MiB for the chunk size.
        QTest::newRow("chunk size above 10 MiB")
            << ""
            << "max_chunk_size" << QString::number(10 * 1024 * 1024 + 1);
        QTest::newRow("chunk size 0") << ""
                                      << "max_chunk_size"
                                      << "0";
        QTest::newRow("no files") << ""
                                  << "number_of_files"
                                  << "0";
        QTest::newRow("not a number") << ""
                                      << "total_size"
                                      << "12abc";
        QTest::newRow("unknown key") << ""
                                     << "files[0][path]"
                                     << "/etc";
    }

    // Declarations that do not add up or whose chunks do not tile each file are refused.
    void initDeclarations() {
        QFETCH(QString, remove);
        QFETCH(QString, key);
        QFETCH(QString, value);
        ApiClient client(service_);
        QVERIFY(client.loginDemo());
        auto fields = ApiClient::initFields(files_, 1000);
        // remove() returns the number of entries dropped; requiring 1 proves the key was really
        // part of the valid declaration, so the row tests what it says.
        if (!remove.isEmpty()) QVERIFY(fields.remove(remove) == 1);
        if (!key.isEmpty()) fields[key] = value;
        const auto reply = client.postForm(INIT, fields);
        QVERIFY(!reply.ok());
        // Every bad declaration must give exactly one error, code -4, with a non-empty message.
        QCOMPARE(reply.errorCodes(), QList<int>{-4});
        QVERIFY(!reply.errorMessages().first().isEmpty());
    }

    // Plan limits cap the declaration.
    void initPlanLimits() {
        // The plan allows at most two files and 5000 bytes per upload; the new user is created on
        // it.
        QVERIFY(service_.runAdmin({"plan", "add", "Tiny", "--storage", "100000", "--max-files", "2",
                                   "--max-bytes", "5000"}) == 0);
        const QString email = "tiny@tarnvale.test";
        ApiClient client(service_);
        QVERIFY(client.login(email, createUser(service_, email, "Tiny")));
        // Three files exceed the file limit.
        QCOMPARE(
            client.postForm(INIT, ApiClient::initFields({{"a", "1"}, {"b", "2"}, {"c", "3"}}, 1000))
                .errorCodes(),
            QList<int>{-6});
        // 6000 bytes exceed the 5000-byte limit, while exactly 5000 is accepted, so the limit
        // includes its bound.
        QCOMPARE(client.postForm(INIT, ApiClient::initFields({{"a", pattern(6000, 3)}}, 1000))
                     .errorCodes(),
                 QList<int>{-6});
        QVERIFY(client.postForm(INIT, ApiClient::initFields({{"a", pattern(5000, 3)}}, 1000)).ok());
    }

    // Someone else's upload id reads like an unknown one in every call, and leaves it intact.
    void foreignUploadIds() {
        ApiClient owner(service_);
        QVERIFY(owner.loginDemo());
        const QString id = owner.postForm(INIT, ApiClient::initFields(files_, 1000)).text("data");
        // The owner stores file 1's only chunk, so a later check that three chunks are missing
        // shows the stranger's calls changed nothing.
        QVERIFY(owner.uploadChunk(id, 1, 0, files_[1].content).ok());

        const QString email = "stranger@tarnvale.test";
        ApiClient stranger(service_);
        QVERIFY(stranger.login(email, createUser(service_, email)));
        // Every uploader call by a non-owner gets -5, the same code the id would get if it did not
        // exist.
        QCOMPARE(stranger.get(STATE, {{"upload_id", id}}).errorCodes(), QList<int>{-5});
        QCOMPARE(stranger.uploadChunk(id, 0, 0, files_[0].content.left(1000)).errorCodes(),
                 QList<int>{-5});
        QCOMPARE(stranger.postForm(FINALIZE, {{"upload_id", id}}).errorCodes(), QList<int>{-5});
        QCOMPARE(stranger.postForm(DISPOSE, {{"upload_id", id}}).errorCodes(), QList<int>{-5});
        const QString root =
            stranger.get(API + "storage/get_root_folder.xml").text("data/folder_id");
        // Placing someone else's upload in one's own folder, or sending it by exchange, must also
        // fail.
        QVERIFY(
            !stranger.postForm(API + "storage/upload.xml", {{"folder_id", root}, {"upload_id", id}})
                 .ok());
        QVERIFY(!stranger
                     .postForm(API + "exchange/send.xml", {{"upload_id", id},
                                                           {"recipients", "a@example.com"},
                                                           {"subject", ""},
                                                           {"message", ""}})
                     .ok());
        // An id shaped like a relative path is treated as an unknown id, not as a path.
        QCOMPARE(stranger.get(STATE, {{"upload_id", "../../etc"}}).errorCodes(), QList<int>{-5});

        QCOMPARE(missing(owner.get(STATE, {{"upload_id", id}})).size(), 3);
        QVERIFY(owner.postForm(DISPOSE, {{"upload_id", id}}).ok());
    }

    void assemblesInPlace_data() {
        // Chunk sizes are qint64 because initFields takes a qint64 chunk size.
        QTest::addColumn<qint64>("chunk");
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("steps");  // chunk ids of file 0 in sending order; k: crash
        QTest::addColumn<QStringList>("args");
        // With 64 KiB chunks, 4 × 65536 + 1000 bytes give chunks 0 to 3 of 65536 bytes and a last
        // chunk 4 of 1000 bytes.
        const qint64 k64 = 64 * 1024;
        const int unaligned = int(4 * k64 + 1000);
        QTest::newRow("in order, last chunk unaligned")
            << k64 << unaligned << "0 1 2 3 4" << QStringList();
        QTest::newRow("reversed") << k64 << unaligned << "4 3 2 1 0" << QStringList();
        QTest::newRow("gap closed later") << k64 << unaligned << "0 2 3 1 4" << QStringList();
        QTest::newRow("chunks sent twice")
            << k64 << unaligned << "0 1 1 2 0 3 4 4 2" << QStringList();
        // "k" kills and restarts the service between chunks; chunk 0 is sent again after the
        // restart.
        QTest::newRow("resumed after a crash")
            << k64 << unaligned << "1 0 k 3 0 2 4" << QStringList();
        // 16384-byte chunks over 49152 bytes give exactly three full chunks.
        QTest::newRow("aligned last chunk") << 4 * 4096LL << 12 * 4096 << "2 0 1" << QStringList();
        // 1000-byte chunks over 4500 bytes give chunks 0 to 4, the last of 500 bytes.
        QTest::newRow("unaligned chunk size") << 1000LL << 4500 << "4 0 2 1 3" << QStringList();
        // 5000 bytes with 64 KiB chunks form a single chunk 0 shorter than the chunk size.
        QTest::newRow("one short chunk") << k64 << 5000 << "0" << QStringList();
        QTest::newRow("one worker")
            << k64 << unaligned << "0 2 1 4 3 3" << QStringList({"--workers", "1"});
        QTest::newRow("one worker, one I/O thread")
            << k64 << unaligned << "1 0 2 3 4" << QStringList({"--workers", "1", "--threads", "1"});
        // The --chunk-memory 0 row combines a restart and repeats with these service options.
        QTest::newRow("through temporary files (no chunk memory)")
            << k64 << unaligned << "0 2 1 k 4 3 3" << QStringList({"--chunk-memory", "0"});
    }

    // Whatever the order, repeats and restarts, every file is assembled byte for byte, and the
    // part files are gone once the upload is finalized.
    void assemblesInPlace() {
        QFETCH(qint64, chunk);
        QFETCH(int, size);
        QFETCH(QString, steps);
        QFETCH(QStringList, args);
        // Rows with args restart the service with those options first; the same args are reused
        // after each "k" kill.
        if (!args.isEmpty()) QVERIFY(service_.restart(args));
        const QList<ApiClient::LocalFile> files{{"big.bin", pattern(size, 5)},
                                                {"small.txt", pattern(3000, 6)}};
        ApiClient client(service_);
        QVERIFY(client.loginDemo());
        const QString id = client.postForm(INIT, ApiClient::initFields(files, chunk)).text("data");
        QVERIFY(!id.isEmpty());
        // File 1 is 3000 bytes. With a chunk size of 3000 or more it is one chunk; otherwise more
        // chunks follow, for example 1000-byte chunks give chunks 0, 1 and 2.
        QVERIFY(client.uploadChunk(id, 1, 0, files[1].content.left(int(chunk))).ok());
        if (chunk < 3000) {
            for (int c = 1; c * chunk < 3000; ++c)
                QVERIFY(
                    client.uploadChunk(id, 1, c, files[1].content.mid(int(c * chunk), int(chunk)))
                        .ok());
        }
        for (const QString& step : steps.split(' ')) {
            if (step == "k") {
                service_.kill();
                // start(args) keeps the row's options after a kill, so the service comes back in
                // the same setup.
                QVERIFY2(service_.start(args), qPrintable(service_.errorString()));
                continue;
            }
            const int c = step.toInt();
            const auto reply =
                client.uploadChunk(id, 0, c, files[0].content.mid(int(c * chunk), int(chunk)));
            QVERIFY2(reply.ok(), reply.body.constData());
        }
        QVERIFY(missing(client.get(STATE, {{"upload_id", id}})).isEmpty());
        const auto finalized = client.postForm(FINALIZE, {{"upload_id", id}});
        QVERIFY2(finalized.ok(), finalized.body.constData());
        // Each file's finalized blob must equal its content exactly; the part files' directory and
        // tmp must be empty afterwards.
        QVERIFY(blobOf(service_, id, 0) == files[0].content);
        QVERIFY(blobOf(service_, id, 1) == files[1].content);
        QVERIFY(!QDir(service_.dataDir() + "/uploads/" + id).exists());
        QCOMPARE(QDir(service_.dataDir() + "/tmp").entryList(QDir::Files), QStringList());
        QVERIFY(client.postForm(DISPOSE, {{"upload_id", id}}).ok());
        // Return to the default options so later slots are not run under this row's settings.
        if (!args.isEmpty()) QVERIFY(service_.restart());
    }

    void misleadingChunkNames_data() {
        QTest::addColumn<QString>("naming");  // how chunk parts are named; %1 file, %2 chunk
        QTest::addColumn<int>("uploads");     // uploads of the same shape sent side by side
        QTest::newRow("as the client names them") << "chunk_%1_%2" << 1;
        // In the name, %3 becomes the next chunk's number and %4 the other file's number (1 − f).
        QTest::newRow("named after the next chunk") << "chunk_%1_%3" << 1;
        QTest::newRow("named after the other file") << "chunk_%4_%2" << 1;
        // A number too large for any integer type.
        QTest::newRow("numbers out of range") << "chunk_%1_99999999999999999999" << 1;
        QTest::newRow("no numbers") << "chunk" << 1;
        QTest::newRow("two uploads side by side") << "chunk_%1_%2" << 2;
    }

    // A chunk part's file name is only the client's word: whatever it says, each chunk lands
    // where its fields put it, every file is assembled byte for byte, and a file that does not
    // match its declared MD5 is still refused.
    void misleadingChunkNames() {
        QFETCH(QString, naming);
        QFETCH(int, uploads);
        const qint64 chunk = 64 * 1024;
        ApiClient client(service_);
        QVERIFY(client.loginDemo());
        QList<QList<ApiClient::LocalFile>> contents;
        QStringList ids;
        for (int u = 0; u < uploads; ++u) {
            // The uploads share one shape: a.bin is 4 × 65536 + 700 bytes (five chunks, the last
            // of 700 bytes) and b.bin is exactly two chunks, with different bytes in each upload.
            contents.append({{"a.bin", pattern(int(4 * chunk + 700), 10 + u)},
                             {"b.bin", pattern(int(2 * chunk), 20 + u)}});
            auto fields = ApiClient::initFields(contents[u], chunk);
            // the second upload declares a whole-file MD5 its chunks do not add up to
            if (u == 1) fields["files[0][md5]"] = md5("something else");
            ids.append(client.postForm(INIT, fields).text("data"));
            QVERIFY(!ids[u].isEmpty());
        }
        for (int f = 0; f < 2; ++f) {
            // The chunk count is taken from upload 0's files, which is valid because every upload
            // has the same sizes.
            for (int c = 0; c * chunk < contents[0][f].content.size(); ++c) {
                // Chunks of the uploads are interleaved so that, with two uploads, same-numbered
                // chunks of both arrive one after the other.
                for (int u = 0; u < uploads; ++u) {
                    const QString name = QString(naming)
                                             .replace("%1", QString::number(f))
                                             .replace("%2", QString::number(c))
                                             .replace("%3", QString::number(c + 1))
                                             .replace("%4", QString::number(1 - f));
                    // The last argument overrides the chunk part's file name; the upload, file and
                    // chunk fields stay correct.
                    const auto reply = client.uploadChunk(
                        ids[u], f, c, contents[u][f].content.mid(int(c * chunk), int(chunk)), name);
                    // Every chunk must be accepted even in upload 1, because each chunk matches
                    // its own declared MD5; only the whole file does not.
                    QVERIFY2(reply.ok(), reply.body.constData());
                }
            }
        }
        for (int u = 0; u < uploads; ++u) {
            const auto finalized = client.postForm(FINALIZE, {{"upload_id", ids[u]}});
            // Upload 1's file 0 was declared with a different whole-file MD5, so finalize must
            // name that file.
            if (u == 1) {
                QCOMPARE(finalized.errorMessages(),
                         QStringList{"File 0 does not match its declared size and MD5."});
            } else {
                QVERIFY2(finalized.ok(), finalized.body.constData());
                QVERIFY(blobOf(service_, ids[u], 0) == contents[u][0].content);
                QVERIFY(blobOf(service_, ids[u], 1) == contents[u][1].content);
            }
            QVERIFY(client.postForm(DISPOSE, {{"upload_id", ids[u]}}).ok());
        }
    }

    // Bytes written on arrival into a chunk's slot count for nothing until the chunk passes its
    // checks: a refused chunk leaves the slot missing, and the right bytes sent later replace
    // what went there.
    void refusedChunkWrittenAhead() {
        ApiClient client(service_);
        QVERIFY(client.loginDemo());
        const qint64 chunk = 64 * 1024;
        // Four full chunks of 64 KiB.
        const QList<ApiClient::LocalFile> files{{"a.bin", pattern(int(4 * chunk), 31)}};
        const QString id = client.postForm(INIT, ApiClient::initFields(files, chunk)).text("data");
        QVERIFY(!id.isEmpty());
        QVERIFY(client.uploadChunk(id, 0, 0, files[0].content.left(int(chunk))).ok());
        for (int c = 1; c < 4; ++c) {
            QByteArray wrong = files[0].content.mid(int(c * chunk), int(chunk));
            // Flips one bit in the middle of the chunk, so the size is right and only the MD5 is
            // wrong.
            wrong[int(chunk / 2)] = char(wrong[int(chunk / 2)] ^ 0x20);
            QCOMPARE(client.uploadChunk(id, 0, c, wrong).errorCodes(), QList<int>{-8});
            // After the refusal, chunks c to 3 are missing: for c = 1 that is chunks 1, 2 and 3, a
            // count of 3.
            QCOMPARE(missing(client.get(STATE, {{"upload_id", id}})).size(), 4 - c);
            // The correct bytes sent right after must be accepted and replace whatever the refused
            // request had written into the slot.
            QVERIFY(client.uploadChunk(id, 0, c, files[0].content.mid(int(c * chunk), int(chunk)))
                        .ok());
        }
        const auto finalized = client.postForm(FINALIZE, {{"upload_id", id}});
        QVERIFY2(finalized.ok(), finalized.body.constData());
        QVERIFY(blobOf(service_, id, 0) == files[0].content);
        QVERIFY(client.postForm(DISPOSE, {{"upload_id", id}}).ok());
    }

    // A request that stalls in the middle of a chunk does not hold up another request for the
    // same chunk, and nothing it sends afterwards reaches the stored bytes.
    void stalledChunkGivesWay() {
        ApiClient client(service_);
        QVERIFY(client.loginDemo());
        // 2 << 20 is 4 MiB per chunk; the file is two such chunks and 300 more bytes, so chunks 0,
        // 1 and 2.
        const int chunk = 2 << 20;  // more than the pieces written on arrival
        const QList<ApiClient::LocalFile> files{{"a.bin", pattern(2 * chunk + 300, 41)}};
        const QString id = client.postForm(INIT, ApiClient::initFields(files, chunk)).text("data");
        QVERIFY(!id.isEmpty());
        QVERIFY(client.uploadChunk(id, 0, 0, files[0].content.left(chunk)).ok());

        // The stalling request carries wrong bytes for chunk 1 and stops half-way through them.
        QByteArray wrong = files[0].content.mid(chunk, chunk);
        // Flips one byte every 4096, so wrong bytes are spread through the whole chunk, including
        // the part sent before the stall.
        for (int i = 0; i < wrong.size(); i += 4096) wrong[i] = char(wrong[i] ^ 0x55);
        const QByteArray body =
            ApiClient::multipartBody({{"upload_id", id}, {"file_id", "0"}, {"chunk_id", "1"}},
                                     {{"chunk", "chunk_0_1", wrong}});
        // A raw socket is used so the test decides exactly when each piece of the body goes out.
        auto stalled = connectRaw(service_);
        QVERIFY(stalled);
        stalled->write("POST " + API.toLatin1() + "uploader/upload.xml HTTP/1.1\r\nHost: x\r\n" +
                       "Authorization: " + ApiClient::basicHeader() + "\r\n" +
                       "Cookie: " + sessionCookie(service_) + "\r\n" +
                       "Content-Type: multipart/form-data; boundary=" + ApiClient::BOUNDARY +
                       "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n");
        // indexOf finds where the chunk's bytes start inside the multipart body; adding three
        // quarters of a chunk stops the send after 3 MiB of chunk data.
        const int half = body.indexOf(wrong.left(64)) + chunk * 3 / 4;
        stalled->write(body.left(half));
        QVERIFY(stalled->waitForBytesWritten(10000));
        while (stalled->bytesToWrite() > 0) QVERIFY(stalled->waitForBytesWritten(10000));
        // The pause gives the service time to take in the bytes sent so far before the competing
        // request starts.
        QTest::qWait(300);  // the service takes in what has come so far

        // The correct request for the same chunk must complete while the stalled one is still
        // open.
        const auto right = client.uploadChunk(id, 0, 1, files[0].content.mid(chunk, chunk));
        QVERIFY2(right.ok(), right.body.constData());
        // The stalled connection is still open, so the correct request succeeded without waiting
        // for the stalled one to end.
        QCOMPARE(stalled->state(), QAbstractSocket::ConnectedState);  // not waited for

        // The rest of the stalled body is sent; the loop reads until a closing tag appears or a 10
        // s wait ends.
        stalled->write(body.mid(half));
        QByteArray answer;
        while (!answer.contains("</") && stalled->waitForReadyRead(10000))
            answer += stalled->readAll();
        // The late request is refused with -8, and the final blob check shows none of its bytes
        // reached the file.
        QVERIFY2(answer.contains("<code>-8</code>"), answer.constData());  // its bytes are wrong

        QVERIFY(client.uploadChunk(id, 0, 2, files[0].content.mid(2 * chunk)).ok());
        const auto finalized = client.postForm(FINALIZE, {{"upload_id", id}});
        QVERIFY2(finalized.ok(), finalized.body.constData());
        QVERIFY(blobOf(service_, id, 0) == files[0].content);
        QVERIFY(client.postForm(DISPOSE, {{"upload_id", id}}).ok());
    }

    void refusedChunkLeavesStoredBytes_data() {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("several workers") << QStringList();
        QTest::newRow("one worker") << QStringList({"--workers", "1"});
        QTest::newRow("through temporary files") << QStringList({"--chunk-memory", "0"});
    }

    // A chunk whose size or MD5 is wrong never changes the bytes of chunks already stored.
    void refusedChunkLeavesStoredBytes() {
        QFETCH(QStringList, args);
        // Each row restarts with its options and restores the defaults at the end.
        if (!args.isEmpty()) QVERIFY(service_.restart(args));
        const int chunk = 64 * 1024;
        const QList<ApiClient::LocalFile> files{{"f.bin", pattern(3 * chunk, 7)}};
        ApiClient client(service_);
        QVERIFY(client.loginDemo());
        const QString id = client.postForm(INIT, ApiClient::initFields(files, chunk)).text("data");
        // Only chunk 1 is stored, so the part file's 2 × 65536 bytes are an unwritten slot 0
        // followed by chunk 1.
        QVERIFY(client.uploadChunk(id, 0, 1, files[0].content.mid(chunk, chunk)).ok());
        const QByteArray before = readFile(partPath(service_, id, 0));
        QCOMPARE(before.size(), 2 * chunk);
        QCOMPARE(before.mid(chunk), files[0].content.mid(chunk, chunk));

        QByteArray flipped = files[0].content.mid(chunk, chunk);
        // Three refusals follow: chunk 1 with one bit flipped, chunk 0 with its last byte flipped
        // (touching the stored chunk's boundary), and chunk 2 one byte short.
        flipped[100] = static_cast<char>(flipped[100] ^ 1);
        QCOMPARE(client.uploadChunk(id, 0, 1, flipped).errorCodes(), QList<int>{-8});
        QByteArray other = files[0].content.mid(0, chunk);
        other[chunk - 1] = static_cast<char>(other[chunk - 1] ^ 1);
        QCOMPARE(client.uploadChunk(id, 0, 0, other).errorCodes(), QList<int>{-8});
        QCOMPARE(
            client.uploadChunk(id, 0, 2, files[0].content.mid(2 * chunk, chunk - 1)).errorCodes(),
            QList<int>{-8});
        // The stored chunk is as it was. Missing slots may hold whatever was written into them
        // on arrival, but never past the file's declared end.
        const QByteArray after = readFile(partPath(service_, id, 0));
        QVERIFY(after.mid(chunk, chunk) == before.mid(chunk));
        // Refused writes may have grown the part file, but never past 3 × 65536 bytes, the file's
        // declared size.
        QVERIFY(after.size() <= 3 * chunk);

        // Once the right chunks 0 and 2 arrive, the assembled file must match exactly.
        QVERIFY(client.uploadChunk(id, 0, 0, files[0].content.left(chunk)).ok());
        QVERIFY(client.uploadChunk(id, 0, 2, files[0].content.mid(2 * chunk)).ok());
        QVERIFY(client.postForm(FINALIZE, {{"upload_id", id}}).ok());
        QVERIFY(blobOf(service_, id, 0) == files[0].content);
        QVERIFY(client.postForm(DISPOSE, {{"upload_id", id}}).ok());
        if (!args.isEmpty()) QVERIFY(service_.restart());
    }

    // Several requests for the same chunk at once: all succeed, the bytes are written once.
    void sameChunkAtOnce() {
        const int chunk = 256 * 1024;
        // Two full 256 KiB chunks and a 10-byte chunk 2.
        const QList<ApiClient::LocalFile> files{{"f.bin", pattern(2 * chunk + 10, 8)}};
        ApiClient client(service_);
        QVERIFY(client.loginDemo());
        const QString id = client.postForm(INIT, ApiClient::initFields(files, chunk)).text("data");
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t) {
            // Six threads, each with its own client and login; t % 3 sends chunks 0, 1 and 2 twice
            // each.
            threads.emplace_back([&, t]() {
                ApiClient worker(service_);
                const int c = t % 3;
                if (!worker.loginDemo() ||
                    !worker.uploadChunk(id, 0, c, files[0].content.mid(c * chunk, chunk)).ok())
                    ++failures;
            });
        }
        for (auto& t : threads) t.join();
        QCOMPARE(failures.load(), 0);
        // Before finalize, the part file must already hold the whole file byte for byte.
        QVERIFY(readFile(partPath(service_, id, 0)) == files[0].content);
        QVERIFY(client.postForm(FINALIZE, {{"upload_id", id}}).ok());
        QVERIFY(blobOf(service_, id, 0) == files[0].content);
        QVERIFY(client.postForm(DISPOSE, {{"upload_id", id}}).ok());
    }

    // Two requests for the same chunk take turns through the chunk's database row: while
    // another holds the row's claim (here a service elsewhere), a request waits; once that one
    // has stored the chunk, the request ends well without writing it again.
    void chunkTurnsThroughDatabase() {
        const int chunk = 64 * 1024;
        const QList<ApiClient::LocalFile> files{{"t.bin", pattern(2 * chunk, 51)}};
        ApiClient client(service_);
        QVERIFY(client.loginDemo());
        const QString id = client.postForm(INIT, ApiClient::initFields(files, chunk)).text("data");
        QVERIFY(!id.isEmpty());
        const QString row =
            QStringLiteral("WHERE upload_id='%1' AND file_id=0 AND chunk_id=1").arg(id);
        // Marks chunk 1's row as claimed by another holder, with the current time so the claim is
        // fresh rather than old enough to be taken over.
        QVERIFY(runSql(service_, "UPDATE upload_chunks SET claim='elsewhere-1', claim_time=" +
                                     QString::number(QDateTime::currentSecsSinceEpoch()) + " " +
                                     row));

        std::atomic<bool> done{false};
        ApiClient::Reply reply;
        // The request runs on its own thread because it is expected to wait while the claim
        // stands.
        std::thread request([&]() {
            ApiClient worker(service_);
            if (worker.loginDemo())
                reply = worker.uploadChunk(id, 0, 1, files[0].content.mid(chunk, chunk));
            done = true;
        });
        QTest::qWait(1500);
        // After 1.5 s the request must still be waiting.
        const bool waited = !done;

        // The holder stores the chunk, as the service would: bytes in place, then the row.
        QFile part(partPath(service_, id, 0));
        // Plays the other holder: writes chunk 1's bytes at its offset in the part file, then
        // marks the row stored and clears the claim, in that order.
        const bool placed = part.open(QIODevice::ReadWrite) && part.seek(chunk) &&
                            part.write(files[0].content.mid(chunk)) == chunk;
        part.close();
        // The modification time after the holder's write is kept; if the waiting request wrote the
        // chunk again, the time would change.
        const QDateTime written =
            QFileInfo(part.fileName()).fileTime(QFileDevice::FileModificationTime);
        QVERIFY(runSql(service_, "UPDATE upload_chunks SET stored=1, claim=NULL " + row));
        request.join();
        QVERIFY(waited);
        QVERIFY(placed);
        QVERIFY2(reply.ok(), reply.body.constData());
        // The request succeeded without rewriting: the part file's time is the one recorded after
        // the holder's write.
        QCOMPARE(QFileInfo(part.fileName()).fileTime(QFileDevice::FileModificationTime), written);

        QVERIFY(client.uploadChunk(id, 0, 0, files[0].content.left(chunk)).ok());
        const auto finalized = client.postForm(FINALIZE, {{"upload_id", id}});
        QVERIFY2(finalized.ok(), finalized.body.constData());
        QVERIFY(blobOf(service_, id, 0) == files[0].content);
        QVERIFY(client.postForm(DISPOSE, {{"upload_id", id}}).ok());
    }

    void digestStoredWithChunk_data() {
        QTest::addColumn<int>("chunk");
        // 65536-byte chunks end on 64-byte MD5 block boundaries; 1000-byte chunks end 40 bytes
        // into a block, so the unfinished block is stored too.
        QTest::newRow("whole MD5 blocks (both digests in one pass)") << 64 * 1024;
        QTest::newRow("chunks that end inside an MD5 block") << 1000;
    }

    // A chunk that follows the file's digest carries it on: the state after the chunk is in the
    // database as soon as the chunk is confirmed. A chunk with a wrong MD5 changes neither the
    // digest nor the part file, and the right bytes sent afterwards go on from where it stood.
    void digestStoredWithChunk() {
        QFETCH(int, chunk);
        // Three full chunks and a last chunk of 123 bytes, chunks 0 to 3.
        const QList<ApiClient::LocalFile> files{{"d.bin", pattern(3 * chunk + 123, 71)}};
        const QByteArray& content = files[0].content;
        ApiClient client(service_);
        QVERIFY(client.loginDemo());
        const QString id = client.postForm(INIT, ApiClient::initFields(files, chunk)).text("data");
        QVERIFY(!id.isEmpty());
        auto digest = [&]() { return digestRow(id); };
        // After each chunk sent in order, the row must show c + 1 chunks covered and the MD5 state
        // after exactly those bytes.
        for (int c = 0; c < 2; ++c) {
            QVERIFY(client.uploadChunk(id, 0, c, content.mid(c * chunk, chunk)).ok());
            QCOMPARE(digest(),
                     QByteArray::number(c + 1) + " " + md5State(content.left((c + 1) * chunk)));
        }
        const QByteArray part_before = readFile(partPath(service_, id, 0));
        QCOMPARE(part_before.size(), 2 * chunk);

        QByteArray wrong = content.mid(2 * chunk, chunk);
        // A single-bit flip inside chunk 2: same size, wrong MD5.
        wrong[chunk / 3] = char(wrong[chunk / 3] ^ 0x01);
        const auto refused = client.uploadChunk(id, 0, 2, wrong);
        QCOMPARE(refused.errorCodes(), QList<int>{-8});
        QCOMPARE(refused.errorMessages(),
                 QStringList{"The chunk does not match its declared MD5."});
        QCOMPARE(digest(), "2 " + md5State(content.left(2 * chunk)));
        QVERIFY(readFile(partPath(service_, id, 0)) == part_before);
        // Only chunks 2 and 3 are missing; the refused chunk did not count.
        QCOMPARE(missing(client.get(STATE, {{"upload_id", id}})), QList<Chunk>({{0, 2}, {0, 3}}));

        // The right chunk 2 carries the digest from two chunks to three, and chunk 3 completes it
        // over all the content.
        QVERIFY(client.uploadChunk(id, 0, 2, content.mid(2 * chunk, chunk)).ok());
        QCOMPARE(digest(), "3 " + md5State(content.left(3 * chunk)));
        QVERIFY(client.uploadChunk(id, 0, 3, content.mid(3 * chunk)).ok());
        QCOMPARE(digest(), "4 " + md5State(content));
        const auto finalized = client.postForm(FINALIZE, {{"upload_id", id}});
        QVERIFY2(finalized.ok(), finalized.body.constData());
        QVERIFY(blobOf(service_, id, 0) == content);
        QVERIFY(client.postForm(DISPOSE, {{"upload_id", id}}).ok());
    }

    void killDuringChunks_data() {
        // The different delays make the kill fall at different points of the chunk stream.
        QTest::addColumn<int>("delay");  // ms from the first chunk to the kill
        QTest::newRow("30 ms") << 30;
        QTest::newRow("150 ms") << 150;
        QTest::newRow("400 ms") << 400;
    }

    // A kill -9 while chunks arrive leaves a sound database in which every chunk marked stored
    // has its bytes in its slot and the file's digest covers exactly the chunks it says; the
    // upload then resumes and gives a file matching its MD5.
    void killDuringChunks() {
        QFETCH(int, delay);
        const int chunk = 1 << 20;
        // Six 1 MiB chunks and 77 more bytes, chunks 0 to 6.
        const QList<ApiClient::LocalFile> files{{"k.bin", pattern(6 * chunk + 77, 81)}};
        const QByteArray& content = files[0].content;
        ApiClient client(service_);
        QVERIFY(client.loginDemo());
        const QString id = client.postForm(INIT, ApiClient::initFields(files, chunk)).text("data");
        QVERIFY(!id.isEmpty());
        // Sends every chunk in order and stops at the first failure, which the kill causes.
        std::thread sender([&]() {
            ApiClient worker(service_);
            if (!worker.loginDemo()) return;
            for (int c = 0; c * chunk < content.size(); ++c) {
                if (!worker.uploadChunk(id, 0, c, content.mid(c * chunk, chunk)).ok()) return;
            }
        });
        QTest::qWait(delay);
        service_.kill();
        sender.join();
        QVERIFY2(service_.start(), qPrintable(service_.errorString()));

        // An empty database() setting means the service uses its SQLite file, so the file's
        // integrity can be checked directly.
        if (service_.database().isEmpty()) {  // a SQLite file survives the kill whole
            QByteArray check;
            QVERIFY(runSql(service_, "PRAGMA integrity_check", &check));
            QCOMPARE(check.trimmed(), QByteArray("ok"));
        }
        QByteArray stored;
        // Every chunk the database marks stored must already hold its exact bytes in the part
        // file.
        QVERIFY(runSql(service_,
                       QStringLiteral("SELECT chunk_id FROM upload_chunks WHERE upload_id='%1' "
                                      "AND stored=1")
                           .arg(id),
                       &stored));
        const QByteArray part = readFile(partPath(service_, id, 0));
        // The query prints one chunk id per line; blank lines, such as a trailing one, are
        // skipped.
        for (const QByteArray& line : stored.split('\n')) {
            if (line.trimmed().isEmpty()) continue;
            const int c = line.trimmed().toInt();
            QVERIFY2(part.mid(c * chunk, chunk) == content.mid(c * chunk, chunk),
                     qPrintable(QStringLiteral("chunk %1").arg(c)));
        }
        QByteArray digest;
        QVERIFY(runSql(service_,
                       QStringLiteral("SELECT digest_chunks || ' ' || COALESCE(digest_state, '') "
                                      "FROM upload_files WHERE upload_id='%1'")
                           .arg(id),
                       &digest));
        // The first word is the number of chunks the digest covers. When it is nonzero, the state
        // must be exactly the MD5 state after that many leading chunks.
        const int covered = digest.trimmed().split(' ').value(0).toInt();
        if (covered > 0) {
            QCOMPARE(digest.trimmed(),
                     QByteArray::number(covered) + " " + md5State(content.left(covered * chunk)));
        }

        // With a shared database the killed process's claim on the chunk it was storing is
        // taken over once it is 60 s old (other instances may still be running); with SQLite
        // the restart clears it at once.
        for (const Chunk& m : missing(client.get(STATE, {{"upload_id", id}}))) {
            // Each still-missing chunk is retried once a second for up to 90 s, longer than the 60
            // s takeover age; with SQLite the loop runs once, since the restart has already
            // cleared the claim.
            QDeadlineTimer takeover(90000);
            bool stored = false;
            do {
                stored =
                    client.uploadChunk(id, 0, m.second, content.mid(m.second * chunk, chunk)).ok();
                if (!stored) QTest::qWait(1000);
            } while (!stored && !service_.database().isEmpty() && !takeover.hasExpired());
            QVERIFY(stored);
        }
        const auto finalized = client.postForm(FINALIZE, {{"upload_id", id}});
        QVERIFY2(finalized.ok(), finalized.body.constData());
        QVERIFY(blobOf(service_, id, 0) == content);
        QVERIFY(client.postForm(DISPOSE, {{"upload_id", id}}).ok());
    }

    // A chunk's body must move on within the idle timeout, however long it takes in all: one
    // that trickles in is stored, one that stops half-way is dropped and stores nothing.
    void chunkBodyIdleTimeout() {
        // A 1.5 s idle timeout, short enough that a whole body can take longer than it.
        QVERIFY(service_.restart({"--idle-timeout-ms", "1500"}));
        const int chunk = 256 * 1024;
        const QList<ApiClient::LocalFile> files{{"i.bin", pattern(2 * chunk, 91)}};
        const QByteArray& content = files[0].content;
        ApiClient client(service_);
        QVERIFY(client.loginDemo());
        const QString id = client.postForm(INIT, ApiClient::initFields(files, chunk)).text("data");
        QVERIFY(!id.isEmpty());

        const auto [header0, body0] = rawChunkRequest(service_, id, 0, 0, content.left(chunk));
        auto slow = connectRaw(service_);
        QVERIFY(slow);
        slow->write(header0);
        QElapsedTimer taken;
        taken.start();
        // Six pieces with 700 ms pauses between them: five pauses make 3.5 s in all, yet each gap
        // is shorter than the 1.5 s idle timeout.
        const int pieces = 6;
        for (int i = 0; i < pieces; ++i) {
            // Piece bounds are computed in 64 bits so size × i cannot overflow, and the last piece
            // ends exactly at the body's end.
            const int from = int(qint64(body0.size()) * i / pieces);
            const int to = int(qint64(body0.size()) * (i + 1) / pieces);
            slow->write(body0.mid(from, to - from));
            QVERIFY(flush(*slow));
            if (i + 1 < pieces) QTest::qWait(700);
        }
        QByteArray answer;
        while (!answer.contains("</response>") && slow->waitForReadyRead(10000))
            answer += slow->readAll();
        // The total time must exceed 3 s, which shows the service judged the body by its idle gaps
        // and not by its whole duration.
        QVERIFY2(taken.elapsed() > 3000, "the body should have taken longer than the timeout");
        QVERIFY2(answer.contains("<status>1</status>"), answer.constData());

        const auto [header1, body1] = rawChunkRequest(service_, id, 0, 1, content.mid(chunk));
        auto stalled = connectRaw(service_);
        QVERIFY(stalled);
        // Only the header and half the body are sent; then the socket goes quiet.
        stalled->write(header1 + body1.left(body1.size() / 2));
        QVERIFY(flush(*stalled));
        QElapsedTimer idle;
        idle.start();
        // The socket may already be closed; otherwise wait up to 15 s for the service to drop it.
        const bool closed = stalled->state() != QAbstractSocket::ConnectedState ||
                            stalled->waitForDisconnected(15000);
        QVERIFY2(closed, "the stalled body was not dropped");
        // The drop must not come much sooner than the idle timeout, at least 1 s after the last
        // write.
        QVERIFY2(idle.elapsed() >= 1000, qPrintable(QString::number(idle.elapsed())));
        // Only chunk 1 is missing, so the dropped half-body stored nothing.
        QCOMPARE(missing(client.get(STATE, {{"upload_id", id}})), QList<Chunk>({{0, 1}}));
        QVERIFY(client.postForm(DISPOSE, {{"upload_id", id}}).ok());
        QVERIFY(service_.restart());
    }

    // The whole-file digest follows the stored chunks in the database: a service killed between
    // chunks comes back, continues the digest where the database has it, and finalizes.
    void digestContinuesAfterRestart() {
        // 64024 bytes leave 24 bytes in an unfinished MD5 block (64024 % 64 = 24), so the stored
        // state includes an unfinished block.
        const int chunk = 64 * 1000 + 24;  // not a whole number of MD5 blocks
        const QList<ApiClient::LocalFile> files{{"r.bin", pattern(3 * chunk + 777, 52)}};
        ApiClient client(service_);
        QVERIFY(client.loginDemo());
        const QString id = client.postForm(INIT, ApiClient::initFields(files, chunk)).text("data");
        QVERIFY(!id.isEmpty());
        auto digest = [&]() { return digestRow(id); };
        for (int c = 0; c < 2; ++c)
            QVERIFY(client.uploadChunk(id, 0, c, files[0].content.mid(c * chunk, chunk)).ok());
        // Waits up to 20 s until the row shows two chunks covered before checking the exact state.
        QTRY_COMPARE_WITH_TIMEOUT(digest().left(2), QByteArray("2 "), 20000);
        QCOMPARE(digest(), "2 " + md5State(files[0].content.left(2 * chunk)));

        service_.kill();
        QVERIFY2(service_.start(), qPrintable(service_.errorString()));
        // Chunk 3 is sent before chunk 2, so the digest can cover chunks 3 and 4 of the file only
        // after chunk 2 arrives; the digest then reaches four.
        QVERIFY(client.uploadChunk(id, 0, 3, files[0].content.mid(3 * chunk)).ok());
        QVERIFY(client.uploadChunk(id, 0, 2, files[0].content.mid(2 * chunk, chunk)).ok());
        QTRY_COMPARE_WITH_TIMEOUT(digest().left(2), QByteArray("4 "), 20000);
        QCOMPARE(digest(), "4 " + md5State(files[0].content));
        const auto finalized = client.postForm(FINALIZE, {{"upload_id", id}});
        QVERIFY2(finalized.ok(), finalized.body.constData());
        QVERIFY(blobOf(service_, id, 0) == files[0].content);
        QVERIFY(client.postForm(DISPOSE, {{"upload_id", id}}).ok());
    }

    void killDuringFinalize_data() {
        // The delays range from a kill at the very start to one well into the finalize.
        QTest::addColumn<int>("delay");  // ms between sending finalize and the kill
        QTest::newRow("at once") << 0;
        QTest::newRow("5 ms") << 5;
        QTest::newRow("30 ms") << 30;
        QTest::newRow("150 ms") << 150;
    }

    // A kill -9 at any moment of a finalize leaves a sound database, every blob matching its
    // recorded MD5, and an upload that finalizes on the next try.
    void killDuringFinalize() {
        QFETCH(int, delay);
        const int chunk = 1 << 20;
        // k1.bin is three chunks and 5 more bytes (chunks 0 to 3); k2.bin is exactly two chunks.
        const QList<ApiClient::LocalFile> files{{"k1.bin", pattern(3 * chunk + 5, 61)},
                                                {"k2.bin", pattern(2 * chunk, 62)}};
        ApiClient client(service_);
        QVERIFY(client.loginDemo());
        const QString id = client.postForm(INIT, ApiClient::initFields(files, chunk)).text("data");
        QVERIFY(!id.isEmpty());
        for (int f = 0; f < files.size(); ++f) {
            for (int c = 0; c * chunk < files[f].content.size(); ++c)
                QVERIFY(client.uploadChunk(id, f, c, files[f].content.mid(c * chunk, chunk)).ok());
        }
        // Finalize runs on a thread because the kill may cut it off with no reply.
        std::thread finalize([&]() {
            ApiClient worker(service_);
            if (worker.loginDemo()) worker.postForm(FINALIZE, {{"upload_id", id}});
        });
        QTest::qWait(delay);
        service_.kill();
        finalize.join();
        QVERIFY2(service_.start(), qPrintable(service_.errorString()));

        if (service_.database().isEmpty()) {  // a SQLite file survives the kill whole
            QByteArray check;
            QVERIFY(runSql(service_, "PRAGMA integrity_check", &check));
            QCOMPARE(check.trimmed(), QByteArray("ok"));
        }
        QByteArray blobs;
        // Every blob the database records must be on disk with the recorded MD5, so a blob row is
        // never left without matching content.
        QVERIFY(runSql(service_, "SELECT id || ' ' || md5 FROM blobs", &blobs));
        for (const QByteArray& line : blobs.split('\n')) {
            if (line.trimmed().isEmpty()) continue;
            const QList<QByteArray> row = line.trimmed().split(' ');
            QCOMPARE(md5(readFile(service_.dataDir() + "/blobs/" + row.value(0))),
                     QString::fromLatin1(row.value(1)));
        }
        // The same upload must finalize on the next try and give both files byte for byte.
        const auto finalized = client.postForm(FINALIZE, {{"upload_id", id}});
        QVERIFY2(finalized.ok(), finalized.body.constData());
        QVERIFY(blobOf(service_, id, 0) == files[0].content);
        QVERIFY(blobOf(service_, id, 1) == files[1].content);
        QVERIFY(client.postForm(DISPOSE, {{"upload_id", id}}).ok());
    }

    void finalizeChecksWholeFile_data() {
        QTest::addColumn<qint64>("chunk");
        QTest::newRow("small chunks") << 1000LL;
        QTest::newRow("aligned chunks") << 8192LL;
    }

    // The whole-file MD5 is checked when the file is assembled, whichever way it was digested.
    void finalizeChecksWholeFile() {
        QFETCH(qint64, chunk);
        ApiClient client(service_);
        QVERIFY(client.loginDemo());
        // With 1000-byte chunks file 0 is 2900 bytes (chunks of 1000, 1000 and 900); with
        // 8192-byte chunks it is 24476 bytes, the last chunk 8092.
        const QList<ApiClient::LocalFile> files{{"a.bin", pattern(int(3 * chunk - 100), 1)},
                                                {"b.txt", pattern(10, 2)}};
        auto fields = ApiClient::initFields(files, chunk);
        // The declared whole-file MD5 is replaced, so each chunk still matches its own MD5 but the
        // assembled file does not.
        fields["files[0][md5]"] = md5("something else");
        const QString id = client.postForm(INIT, fields).text("data");
        QVERIFY(!id.isEmpty());
        for (int c = 0; c < 3; ++c) {
            QVERIFY(client.uploadChunk(id, 0, c, files[0].content.mid(int(c * chunk), int(chunk)))
                        .ok());
        }
        QVERIFY(client.uploadChunk(id, 1, 0, files[1].content).ok());
        const auto reply = client.postForm(FINALIZE, {{"upload_id", id}});
        QCOMPARE(reply.errorCodes(), QList<int>{-8});
        QCOMPARE(reply.errorMessages(),
                 QStringList{"File 0 does not match its declared size and MD5."});
        // The refused finalize leaves nothing in tmp, and the upload cannot be placed in a folder.
        QCOMPARE(QDir(service_.dataDir() + "/tmp").entryList(QDir::Files), QStringList());
        const QString root = client.get(API + "storage/get_root_folder.xml").text("data/folder_id");
        QVERIFY(
            !client.postForm(API + "storage/upload.xml", {{"folder_id", root}, {"upload_id", id}})
                 .ok());
        QVERIFY(client.postForm(DISPOSE, {{"upload_id", id}}).ok());
    }

    // Several clients upload chunks of one upload at once.
    void concurrentChunks() {
        ApiClient client(service_);
        QVERIFY(client.loginDemo());
        QList<ApiClient::LocalFile> files;
        // Four files of three 64 KiB chunks each.
        for (int i = 0; i < 4; ++i)
            files.append({QString("f%1").arg(i), pattern(64 * 1024 * 3, i)});
        const qint64 chunk = 64 * 1024;
        const QString id = client.postForm(INIT, ApiClient::initFields(files, chunk)).text("data");
        QVERIFY(!id.isEmpty());
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int f = 0; f < 4; ++f) {
            // One thread per file, each logged in on its own client and sending its file's three
            // chunks in order.
            threads.emplace_back([&, f]() {
                ApiClient worker(service_);
                if (!worker.loginDemo()) {
                    ++failures;
                    return;
                }
                for (int c = 0; c < 3; ++c) {
                    if (!worker.uploadChunk(id, f, c, files[f].content.mid(c * chunk, chunk)).ok())
                        ++failures;
                }
            });
        }
        for (auto& t : threads) t.join();
        QCOMPARE(failures.load(), 0);
        // State 1 means every chunk of every file arrived.
        QCOMPARE(client.get(STATE, {{"upload_id", id}}).text("data/state"), QString("1"));
        QVERIFY(client.postForm(FINALIZE, {{"upload_id", id}}).ok());
        QVERIFY(client.postForm(DISPOSE, {{"upload_id", id}}).ok());
    }

    // A crash of the service in the middle of an upload loses no stored chunk.
    void restartMidUpload() {
        ApiClient client(service_);
        QVERIFY(client.loginDemo());
        const QString id = client.postForm(INIT, ApiClient::initFields(files_, 1000)).text("data");
        QVERIFY(client.uploadChunk(id, 0, 0, files_[0].content.mid(0, 1000)).ok());
        QVERIFY(client.uploadChunk(id, 1, 0, files_[1].content).ok());

        // A kill after file 0's chunk 0 and file 1's only chunk are stored.
        service_.kill();
        QVERIFY2(service_.start(), qPrintable(service_.errorString()));

        // the session survives too
        QCOMPARE(missing(client.get(STATE, {{"upload_id", id}})), QList<Chunk>({{0, 1}, {0, 2}}));
        QVERIFY(client.uploadChunk(id, 0, 1, files_[0].content.mid(1000, 1000)).ok());
        QVERIFY(client.uploadChunk(id, 0, 2, files_[0].content.mid(2000)).ok());
        QVERIFY(client.postForm(FINALIZE, {{"upload_id", id}}).ok());
        // A second kill after finalize: the finalized upload can still be placed in a folder
        // afterwards.
        service_.kill();
        QVERIFY(service_.start());
        const QString root = client.get(API + "storage/get_root_folder.xml").text("data/folder_id");
        QVERIFY(
            client.postForm(API + "storage/upload.xml", {{"folder_id", root}, {"upload_id", id}})
                .ok());
        QVERIFY(client.postForm(DISPOSE, {{"upload_id", id}}).ok());
    }

    // Abandoned uploads expire: refused at once, and removed with their chunks.
    void abandonedUploadsExpire() {
        // Starts with an expiry setting of 1; the 2.2 s wait below is long enough for this upload
        // to expire.
        QVERIFY(service_.restart({"--upload-expiry", "1"}));
        ApiClient client(service_);
        QVERIFY(client.loginDemo());
        const QString id = client.postForm(INIT, ApiClient::initFields(files_, 1000)).text("data");
        QVERIFY(client.uploadChunk(id, 1, 0, files_[1].content).ok());
        QVERIFY(QDir(service_.dataDir() + "/uploads/" + id).exists());
        QTest::qWait(2200);
        const auto state = client.get(STATE, {{"upload_id", id}});
        // The expired upload gets -5, like an unknown one.
        QCOMPARE(state.errorCodes(), QList<int>{-5});
        // The expired upload's directory must be gone after this restart; a last restart returns
        // to default options.
        QVERIFY(service_.restart({"--upload-expiry", "1"}));
        QVERIFY(!QDir(service_.dataDir() + "/uploads/" + id).exists());
        QVERIFY(service_.restart());
    }

    // The client percent-encodes a description once. A form body carries that text as its
    // value, so the form's decoding is the only one; a multipart part carries it bare and is
    // decoded once. Either way the recipient sees what was typed.
    void descriptionsDecodedOnce_data() {
        QTest::addColumn<bool>("multipart");
        QTest::newRow("form body") << false;
        QTest::newRow("multipart") << true;
    }

    void descriptionsDecodedOnce() {
        QFETCH(bool, multipart);
        ApiClient client(service_);
        QVERIFY(client.loginDemo());
        const QString root = client.get(API + "storage/get_root_folder.xml").text("data/folder_id");
        // `once` is `typed` percent-encoded one time; "100%25" as typed becomes "100%2525", so
        // decoding twice would turn it into "100%".
        const QString typed = QString::fromUtf8("a b/ü% 100%25");
        const QByteArray once = "a%20b%2F%C3%BC%25%20100%2525";
        ApiClient::Reply placed;
        if (multipart) {
            // The description is keyed by the file's name here, not by an index.
            placed = client.postMultipart(
                API + "storage/upload.xml",
                {{"folder_id", root}, {"description[typed.txt]", QString::fromLatin1(once)}},
                {{"typed.txt", "/home/u/typed.txt", "typed"}});
        } else {
            // In the form case the upload is made first; `once` is put into the raw body without
            // further encoding, so the form's own decoding is the only decoding step.
            const QString id = client.uploadAll({{"typed.txt", "typed"}}, 1000);
            QVERIFY(!id.isEmpty());
            placed = client.postRaw(API + "storage/upload.xml",
                                    "description%5B0%5D=" + once + "&folder_id=" + root.toLatin1() +
                                        "&upload_id=" + id.toLatin1() + "&",
                                    "application/x-www-form-urlencoded");
        }
        QVERIFY2(placed.ok(), placed.body.constData());
        const auto listing = client.get(API + "storage/get_files.xml", {{"folder_id", root}});
        QString stored;
        // Looks through the listing for the entry whose name starts with "typed" and keeps its
        // description.
        for (auto e =
                 listing.doc.documentElement().firstChildElement("data").firstChildElement("File");
             !e.isNull(); e = e.nextSiblingElement("File")) {
            if (e.firstChildElement("name").text().startsWith("typed")) {
                stored = e.firstChildElement("description").text();
            }
        }
        // The stored description must equal what was typed, in both rows.
        QCOMPARE(stored, typed);
    }
};

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TestServiceChunks)
#include "tst_service_chunks.moc"
