// The pieces that store chunks in place, in process: multipart bodies received into temporary
// files, writes into part files, and the whole-file digest that follows stored chunks with its
// state in the database.
#include <fcntl.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QtTest>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "BlobStore.h"
#include "Crypto.h"
#include "DataDirectory.h"
#include "Database.h"
#include "MultipartBody.h"
#include "PartFile.h"
#include "PostgresConnection.h"
#include "UploadAssembler.h"

using namespace tarnvale::service;

namespace {

QByteArray pattern(int size, int seed) {
    QByteArray out(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) out[i] = static_cast<char>((i * 13 + seed * 5) ^ (i >> 9));
    return out;
}

QString md5Hex(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// A data directory with one open upload "00ff" whose file 1 is `content`, declared in chunks
// of `chunk` bytes and written whole into its part file; no chunk is marked stored yet.
struct UploadFixture {
    QTemporaryDir root;
    DataDirectory dir{root.path().toStdString()};
    std::unique_ptr<Database> db;
    const std::string upload = "00ff";
    int chunk = 0;
    int chunks = 0;
    int size = 0;

    bool create(const QByteArray& content, int chunk_size) {
        dir.prepare(true);
        db = std::make_unique<Database>(dir.databasePath());
        chunk = chunk_size;
        size = int(content.size());
        chunks = (content.size() + chunk - 1) / chunk;
        Transaction tx(*db);
        db->prepare(
              "INSERT INTO uploads(id, user_id, total_size, number_of_files, "
              "max_chunk_size, created, last_activity) VALUES(?,1,?,1,?,0,0)")
            .bind(1, upload)
            .bind(2, int64_t(content.size()))
            .bind(3, int64_t(chunk))
            .run();
        db->prepare(
              "INSERT INTO upload_files(upload_id, file_id, name, size, md5) "
              "VALUES(?,1,'f',?,?)")
            .bind(1, upload)
            .bind(2, int64_t(content.size()))
            .bind(3, md5Hex(content).toStdString())
            .run();
        for (int c = 0; c < chunks; ++c) {
            db->prepare(
                  "INSERT INTO upload_chunks(upload_id, file_id, chunk_id, size, md5) "
                  "VALUES(?,1,?,0,'')")
                .bind(1, upload)
                .bind(2, int64_t(c))
                .run();
        }
        tx.commit();
        if (!QDir().mkpath(QString::fromStdString(dir.uploadDir(upload)))) return false;
        QFile part(QString::fromStdString(dir.partPath(upload, 1)));
        return part.open(QIODevice::WriteOnly) && part.write(content) == content.size();
    }
    void markStored(int c) {
        Transaction tx(*db);
        db->prepare(
              "UPDATE upload_chunks SET stored=1 WHERE upload_id=? AND file_id=1 AND "
              "chunk_id=?")
            .bind(1, upload)
            .bind(2, int64_t(c))
            .run();
        tx.commit();
    }
    // How many chunks the file's digest covers, and the digest of those bytes.
    std::pair<int, QString> digest() {
        Transaction tx(*db, Transaction::Mode::Read);
        auto st = db->prepare(
            "SELECT digest_chunks, digest_state FROM upload_files WHERE upload_id=? AND file_id=1");
        st.bind(1, upload);
        if (!st.step()) return {-1, {}};
        const int covered = int(st.getInt(0));
        if (covered == 0) return {0, md5Hex({})};
        Md5Stream md5;
        uint64_t bytes = 0;
        if (!UploadAssembler::decodeState(st.getText(1), md5, bytes)) return {covered, "<bad>"};
        if (bytes != qMin(uint64_t(covered) * uint64_t(chunk), uint64_t(size)))
            return {covered, "<wrong count>"};
        return {covered, QString::fromStdString(md5.finishHex())};
    }
    // What finalize's completion of the file's digest gives, and whether it used the state.
    QString completed(bool& continued) {
        UploadAssembler follower(*db, dir);
        const int fd = ::open(dir.partPath(upload, 1).c_str(), O_RDONLY);
        Md5Stream whole;
        const bool ok = fd >= 0 && follower.complete(upload, 1, fd, size, whole, false, continued);
        if (fd >= 0) ::close(fd);
        return ok ? QString::fromStdString(whole.finishHex()) : QStringLiteral("<failed>");
    }
    void setDigestClaim(const std::string& owner, int64_t time) {
        Transaction tx(*db);
        db->prepare(
              "UPDATE upload_files SET digest_claim=?, digest_claim_time=? WHERE "
              "upload_id=? AND file_id=1")
            .bind(1, owner)
            .bind(2, time)
            .bind(3, upload)
            .run();
        tx.commit();
    }
};

}  // namespace

class TestServiceStore : public QObject {
    Q_OBJECT

private slots:
    void multipartIntoFiles_data() {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("piece");  // bytes per write into the body
        QTest::newRow("small part, whole") << 1000 << (1 << 20);
        QTest::newRow("small part, byte by byte") << 1000 << 1;
        QTest::newRow("large part") << 1500000 << 65536;
        QTest::newRow("large part, odd pieces") << 1500000 << 4099;
    }

    // A file part lands in a temporary file with its size and MD5, however the body arrives;
    // the temporary file goes with the request.
    void multipartIntoFiles() {
        QFETCH(int, size);
        QFETCH(int, piece);
        QTemporaryDir root;
        DataDirectory dir(root.path().toStdString());
        dir.prepare(true);
        const QByteArray content = pattern(size, 2);
        const QByteArray body =
            "--XyZ\r\nContent-Disposition: form-data; name=\"chunk\"; "
            "filename=\"chunk_0_0\"\r\n\r\n" +
            content +
            "\r\n--XyZ\r\nContent-Disposition: form-data; "
            "name=\"upload_id\"\r\n\r\nabc\r\n--XyZ--\r\n";
        bool called = false;
        {
            MultipartBody parser(
                "XyZ", "file_id=1", dir, 1,
                [&](const FormData& form, std::vector<ReceivedFile>& files) {
                    called = true;
                    [&]() {
                        QCOMPARE(form.get("upload_id"), std::string("abc"));
                        QCOMPARE(form.get("file_id"), std::string("1"));
                        QCOMPARE(files.size(), size_t(1));
                        QCOMPARE(files[0].size, qint64(size));
                        QCOMPARE(QString::fromStdString(files[0].md5), md5Hex(content));
                        QVERIFY(readFile(QString::fromStdString(files[0].temp_path)) == content);
                    }();
                    return HttpAnswer::xml("ok");
                });
            for (int pos = 0; pos < body.size(); pos += piece)
                QVERIFY(
                    parser.write(body.constData() + pos, size_t(qMin(piece, body.size() - pos))));
            QCOMPARE(QString::fromStdString(parser.finish().body), QString("ok"));
        }
        QVERIFY(called);
        QCOMPARE(QDir(QString::fromStdString(dir.tempDir())).entryList(QDir::Files), QStringList());
    }

    void partFileWrites_data() {
        QTest::addColumn<int>("chunk");
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("order");
        QTest::addColumn<bool>("aligned_memory");
        QTest::addColumn<QString>("base");  // where the file goes; empty: the temporary folder
        QTest::newRow("aligned, direct")
            << 16384 << 5 * 16384 + 77 << "4 1 0 5 3 2" << true << QString();
        QTest::newRow("aligned sizes, unaligned memory")
            << 16384 << 4 * 16384 << "3 0 2 1" << false << QString();
        QTest::newRow("unaligned chunk size") << 5000 << 22222 << "2 4 0 3 1" << true << QString();
        // tmpfs refuses direct writes: the same bytes go through the cache
        if (QFileInfo(QStringLiteral("/dev/shm")).isWritable()) {
            QTest::newRow("memory file system")
                << 16384 << 3 * 16384 + 5 << "1 3 0 2" << true << QStringLiteral("/dev/shm");
        }
    }

    // Chunks written in any order at their offsets build the file byte for byte.
    void partFileWrites() {
        QFETCH(int, chunk);
        QFETCH(int, size);
        QFETCH(QString, order);
        QFETCH(bool, aligned_memory);
        QFETCH(QString, base);
        QTemporaryDir root(base.isEmpty() ? QDir::tempPath() + "/tst_service_store-XXXXXX"
                                          : base + "/tst_service_store-XXXXXX");
        QVERIFY(root.isValid());
        const QString path = root.filePath("0.part");
        const QByteArray content = pattern(size, 3);
        for (const QString& step : order.split(' ')) {
            const int c = step.toInt();
            const QByteArray bytes = content.mid(c * chunk, chunk);
            if (aligned_memory) {
                const std::unique_ptr<char, decltype(&std::free)> buffer(
                    static_cast<char*>(std::aligned_alloc(4096, 1 << 20)), &std::free);
                std::memcpy(buffer.get(), bytes.constData(), size_t(bytes.size()));
                QVERIFY(PartFile::writeAt(path.toStdString(), qint64(c) * chunk, buffer.get(),
                                          size_t(bytes.size())));
            } else {
                const QByteArray shifted = " " + bytes;
                QVERIFY(PartFile::writeAt(path.toStdString(), qint64(c) * chunk,
                                          shifted.constData() + 1, size_t(bytes.size())));
            }
        }
        QVERIFY(readFile(path) == content);
    }

    void follower_data() {
        QTest::addColumn<int>("chunk");
        QTest::addColumn<QString>("order");  // chunks marked stored, each followed by advance()
        QTest::addColumn<int>("digested");   // chunks the stored digest covers afterwards
        QTest::newRow("in order") << 8192 << "0 1 2 3" << 4;
        QTest::newRow("gap closed later") << 8192 << "0 2 3 1" << 4;
        QTest::newRow("repeats") << 8192 << "0 0 1 2 1 3" << 4;
        QTest::newRow("gap still open") << 8192 << "0 1 3" << 2;
        QTest::newRow("first chunk missing") << 8192 << "1 2 3" << 0;
        QTest::newRow("chunks off the block size") << 1000 << "0 1 2 4 3" << 5;
        QTest::newRow("one byte chunks") << 1 << "0 1 2 3 4 5 6" << 7;
    }

    // The digest in the database covers exactly the file's first chunks that are stored, and a
    // new follower (a restarted service) continues it; finalize's completion gives the MD5 of
    // the whole file from wherever the digest stood.
    void follower() {
        QFETCH(int, chunk);
        QFETCH(QString, order);
        QFETCH(int, digested);
        const QByteArray content = pattern(chunk >= 1000 ? 3 * 8192 + 500 : 7 * chunk, 4);
        UploadFixture fx;
        QVERIFY(fx.create(content, chunk));
        for (const QString& step : order.split(' ')) {
            UploadAssembler follower(*fx.db,
                                     fx.dir);  // a fresh one each time: no memory of its own
            fx.markStored(step.toInt());
            follower.advance(fx.upload, 1);
        }
        const auto [covered, md5] = fx.digest();
        QCOMPARE(covered, digested);
        QCOMPARE(md5, md5Hex(content.left(qMin(content.size(), digested * chunk))));

        for (int c = 0; c < fx.chunks; ++c) fx.markStored(c);
        bool continued = false;
        QCOMPARE(fx.completed(continued), md5Hex(content));
        QCOMPARE(continued, digested > 0);
    }

    // One worker at a time digests a file: a fresh claim of another worker is left alone (that
    // worker takes the chunks), one whose time ran out is taken over.
    void followerClaims() {
        const QByteArray content = pattern(4 * 4096, 9);
        UploadFixture fx;
        QVERIFY(fx.create(content, 4096));
        for (int c = 0; c < fx.chunks; ++c) fx.markStored(c);
        UploadAssembler follower(*fx.db, fx.dir);
        const int64_t now = int64_t(std::time(nullptr));
        fx.setDigestClaim("elsewhere-1", now);
        follower.advance(fx.upload, 1);
        QCOMPARE(fx.digest().first, 0);
        fx.setDigestClaim("elsewhere-1", now - UploadAssembler::CLAIM_SECONDS - 5);
        follower.advance(fx.upload, 1);
        QCOMPARE(fx.digest(), std::make_pair(4, md5Hex(content)));
    }

    // A digest state that is not one is never continued: finalize digests the file whole.
    void damagedStateIgnored_data() {
        QTest::addColumn<QString>("state");
        QTest::newRow("empty") << "";
        QTest::newRow("not hex") << "zz000000000000000000000000000000:4096:";
        QTest::newRow("count off the chunks")
            << "0123456789abcdef0123456789abcdef:100:" + QString("00").repeated(36);
        QTest::newRow("tail too short") << "0123456789abcdef0123456789abcdef:4100:00";
    }

    void damagedStateIgnored() {
        QFETCH(QString, state);
        const QByteArray content = pattern(3 * 4096, 12);
        UploadFixture fx;
        QVERIFY(fx.create(content, 4096));
        for (int c = 0; c < fx.chunks; ++c) fx.markStored(c);
        {
            Transaction tx(*fx.db);
            fx.db->prepare("UPDATE upload_files SET digest_chunks=1, digest_state=?")
                .bind(1, state.toStdString())
                .run();
            tx.commit();
        }
        bool continued = false;
        QCOMPARE(fx.completed(continued), md5Hex(content));
        QVERIFY(!continued);
    }
};

// The database layer: statements written once for both engines, the schema's version, and the
// clean-up at start that leaves alone what another instance may be writing.
class TestServiceDatabase : public QObject {
    Q_OBJECT

private slots:
    void placeholders_data() {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("count");
        QTest::newRow("in order") << "SELECT a FROM t WHERE b=? AND c=?"
                                  << "SELECT a FROM t WHERE b=$1 AND c=$2" << 2;
        QTest::newRow("numbered, repeated")
            << "SELECT (SELECT 1 WHERE x=?1) + (SELECT 2 WHERE y=?1) + ?2"
            << "SELECT (SELECT 1 WHERE x=$1) + (SELECT 2 WHERE y=$1) + $2" << 2;
        QTest::newRow("quoted marks stay") << "UPDATE t SET a='?', \"b?\"=? WHERE c='it''s?'"
                                           << "UPDATE t SET a='?', \"b?\"=$1 WHERE c='it''s?'" << 1;
        QTest::newRow("none") << "SELECT 1"
                              << "SELECT 1" << 0;
        QTest::newRow("two digits") << "VALUES(?10, ?2)"
                                    << "VALUES($10, $2)" << 10;
    }
    void placeholders() {
        QFETCH(QString, sql);
        QFETCH(QString, expected);
        QFETCH(int, count);
        int found = -1;
        const std::string out =
            PostgresConnection::numberedPlaceholders(sql.toStdString().c_str(), found);
        QCOMPARE(QString::fromStdString(out), expected);
        QCOMPARE(found, count);
    }

    // A new file gets the current version; a file from before versions were kept gets version 1
    // with its rows; a file of a newer service is refused rather than misread.
    void schemaVersion() {
        QTemporaryDir root;
        const std::string path = root.filePath("service.db").toStdString();
        auto version = [](Database& db) {
            Transaction tx(db, Transaction::Mode::Read);
            auto st = db.prepare("SELECT MAX(version), COUNT(*) FROM schema_version");
            st.step();
            return std::make_pair(st.getInt(0), st.getInt(1));
        };
        {
            Database db(path);
            QCOMPARE(version(db), std::make_pair(Database::SCHEMA_VERSION, int64_t(1)));
            Transaction tx(db);
            db.exec("DROP TABLE schema_version");
            db.exec("INSERT INTO blobs(id, size, md5, created) VALUES('ab', 1, 'x', 0)");
            tx.commit();
        }
        {
            Database db(path);
            QCOMPARE(version(db), std::make_pair(int64_t(1), int64_t(1)));
            Transaction tx(db, Transaction::Mode::Read);
            auto st = db.prepare("SELECT COUNT(*) FROM blobs");
            QVERIFY(st.step());
            QCOMPARE(st.getInt(0), int64_t(1));
        }
        {
            Database db(path);
            Transaction tx(db);
            db.exec("UPDATE schema_version SET version=version+1");
            tx.commit();
        }
        QVERIFY_THROWS_EXCEPTION(DatabaseError, Database db(path));
    }

    // With several instances, a blob file or a tmp/ entry that was just written may belong to
    // an instance that has not recorded it yet: only the single service removes it at once.
    void cleanUpLeavesRecentFiles_data() {
        QTest::addColumn<int>("min_age");
        QTest::addColumn<bool>("kept");
        QTest::newRow("alone on the data") << 0 << false;
        QTest::newRow("beside other instances") << 600 << true;
    }
    void cleanUpLeavesRecentFiles() {
        QFETCH(int, min_age);
        QFETCH(bool, kept);
        QTemporaryDir root;
        DataDirectory dir(root.filePath("data").toStdString(),
                          root.filePath("shared").toStdString());
        dir.prepare(false);
        Database db(dir.databasePath());
        BlobStore blobs(db, dir);
        const QString orphan = QString::fromStdString(dir.blobPath("0123abcd"));
        const QString temp = QString::fromStdString(dir.tempDir()) + "/receiving";
        for (const QString& path : {orphan, temp}) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("bytes");
        }
        QVERIFY(orphan.startsWith(root.filePath("shared/blobs/")));
        blobs.collectGarbage(min_age);
        dir.prepare(true, min_age);
        QCOMPARE(QFile::exists(orphan), kept);
        QCOMPARE(QFile::exists(temp), kept);
        QVERIFY(QFile::exists(QString::fromStdString(dir.databasePath())));
    }
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    TestServiceStore store;
    TestServiceDatabase database;
    return QTest::qExec(&store, argc, argv) | QTest::qExec(&database, argc, argv);
}
#include "tst_service_store.moc"
