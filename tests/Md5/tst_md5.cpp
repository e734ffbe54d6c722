/*
 * Checks the project's MD5 entry points (the text and raw-digest wrappers, the init/update/final
 * context, the incremental hasher and the file and per-chunk file digests) against fixed known
 * answers and against QCryptographicHash. Each data-driven slot's matching _data slot supplies the
 * rows. Byte inputs come from a seeded generator, so every row sees the same bytes on every run.
 * File cases are written into one temporary directory that the test object owns.
 */
#include <QCryptographicHash>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>

#include "MD5Helper.h"
#include "Md5Hasher.h"
#include "md5.h"
#include "qtmd5.h"

using namespace tarnvale::md5;

namespace {

// Returns size bytes that depend only on seed, so a failing row can be reproduced exactly.
QByteArray randomBytes(qint64 size, quint32 seed) {
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator gen(seed);
    // Only the low 8 bits of each 32-bit output are kept, which gives one byte per generator call.
    for (qint64 i = 0; i < size; ++i) data[i] = static_cast<char>(gen.generate() & 0xff);
    return data;
}

// An independent digest to compare with.
QString referenceMd5(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

// Returns the path of the written file, or an empty string if the file cannot be opened or a short
// write happens, so callers can check with isEmpty().
QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& data) {
    const QString path = dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size()) return QString();
    return path;
}

}  // namespace

class TestMd5 : public QObject {
    Q_OBJECT

private slots:
    void rfcVectors_data();
    void rfcVectors();
    void leadingZeroKept();
    void paddingBoundaries_data();
    void paddingBoundaries();
    void streamingSplitsMatchOneShot_data();
    void streamingSplitsMatchOneShot();
    void hasherResultDoesNotEndDigest();
    void updateBothMatchesSeparateUpdates_data();
    void updateBothMatchesSeparateUpdates();

    void fileDigest_data();
    void fileDigest();
    void unreadableFileGivesEmpty_data();
    void unreadableFileGivesEmpty();

    void chunkPass_data();
    void chunkPass();
    void chunkPassStopsAndRefusesBadInput();

private:
    // Created when the test object is built and removed with it; every file case writes into it,
    // and fileDigest checks isValid() before using it.
    QTemporaryDir dir_;
};

// Known-answer vectors: empty input, short strings, inputs longer than one 64-byte block, and a
// million-byte input that spans many blocks.
void TestMd5::rfcVectors_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("digest");
    QTest::newRow("empty") << QByteArray("") << "d41d8cd98f00b204e9800998ecf8427e";
    QTest::newRow("a") << QByteArray("a") << "0cc175b9c0f1b6a831c399e269772661";
    QTest::newRow("abc") << QByteArray("abc") << "900150983cd24fb0d6963f7d28e17f72";
    QTest::newRow("message digest")
        << QByteArray("message digest") << "f96b697d7cb7938d525a2f31aaf161d0";
    QTest::newRow("alphabet") << QByteArray("abcdefghijklmnopqrstuvwxyz")
                              << "c3fcd3d76192e4007dfb496cca67e13b";
    QTest::newRow("alphanumeric")
        << QByteArray("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")
        << "d174ab98d277d9f5a5611c2c9f419d9f";
    QTest::newRow("digits x8") << QByteArray("1234567890").repeated(8)
                               << "57edf4a22be3c955ac49da2e2107b67a";
    QTest::newRow("million a") << QByteArray(1000000, 'a') << "7707d6ae4e027c70eea2a935c2296f21";
}

// Each row is checked through the hex wrapper, the raw 16-byte wrapper and the context API, so all
// three must agree with the fixed digest.
void TestMd5::rfcVectors() {
    QFETCH(QByteArray, input);
    QFETCH(QString, digest);
    QCOMPARE(qtMD5(input), digest);

    unsigned char raw[16];
    qtMD5(input, raw);
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(raw), 16).toHex(), digest.toLatin1());

    // Here the whole input goes in through a single MD5Update call; streamingSplitsMatchOneShot
    // covers split feeds.
    MD5Context ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, input.constData(), static_cast<std::size_t>(input.size()));
    MD5Final(raw, &ctx);
    QCOMPARE(digestToHex(raw), digest);
}

void TestMd5::leadingZeroKept() {
    // The digest of "a" starts with the byte 0x0c; every byte below 16 must
    // stay two digits wide.
    unsigned char raw[16];
    qtMD5(QByteArray("a"), raw);
    QCOMPARE(int(raw[0]), 0x0c);
    const QString text = qtMD5(QByteArray("a"));
    QCOMPARE(text.size(), 32);
    QVERIFY(text.startsWith("0c"));

    const unsigned char small[16] = {0x00, 0x01, 0x0f, 0x10, 0xff, 0, 0, 0,
                                     0,    0,    0,    0,    0,    0, 0, 0x0a};
    QCOMPARE(digestToHex(small), QString("00010f10ff00000000000000000000"
                                         "0a"));
}

// MD5 padding adds a 0x80 byte and an 8-byte length, so 55 bytes still fit in one 64-byte block
// (55+1+8=64) while 56 need a second block; the lengths sit on both sides of that limit and of
// later block edges.
void TestMd5::paddingBoundaries_data() {
    QTest::addColumn<int>("length");
    for (int n : {1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000})
        QTest::newRow(qPrintable(QString::number(n))) << n;
}

void TestMd5::paddingBoundaries() {
    QFETCH(int, length);
    // Seeding with the length gives each row different bytes.
    const QByteArray data = randomBytes(length, 7u + length);
    QCOMPARE(qtMD5(data), referenceMd5(data));
}

void TestMd5::streamingSplitsMatchOneShot_data() {
    QTest::addColumn<int>("piece");
    for (int n : {1, 3, 63, 64, 65, 100, 4096}) QTest::newRow(qPrintable(QString::number(n))) << n;
}

// The 10007-byte input is not a multiple of any piece size, so the last piece is always short:
// with piece 64 there are 156 full pieces (9984 bytes) and a final 23.
void TestMd5::streamingSplitsMatchOneShot() {
    QFETCH(int, piece);
    const QByteArray data = randomBytes(10007, 42);
    const QString expected = referenceMd5(data);

    MD5Context ctx;
    MD5Init(&ctx);
    Md5Hasher hasher;
    // Unaligned starts and zero-length feeds on the way.
    for (int pos = 0; pos < data.size(); pos += piece) {
        const int take = qMin(piece, int(data.size()) - pos);
        MD5Update(&ctx, data.constData() + pos, static_cast<std::size_t>(take));
        // A zero-length update with a null pointer between real feeds must leave the digest
        // unchanged.
        MD5Update(&ctx, nullptr, 0);
        hasher.addData(data.mid(pos, take));
    }
    unsigned char raw[16];
    MD5Final(raw, &ctx);
    QCOMPARE(digestToHex(raw), expected);
    QCOMPARE(hasher.hexResult(), expected);
    // The hasher also counts the bytes it has been given.
    QCOMPARE(hasher.size(), qint64(data.size()));
}

// Reading a result partway through must not finalize the hasher: after more data it must give the
// digest of all bytes so far, here the known vector for "message digest".
void TestMd5::hasherResultDoesNotEndDigest() {
    Md5Hasher h;
    h.addData(QByteArray("message "));
    QCOMPARE(h.hexResult(), qtMD5(QByteArray("message ")));
    h.addData(QByteArray("digest"));
    QCOMPARE(h.hexResult(), QString("f96b697d7cb7938d525a2f31aaf161d0"));
    QCOMPARE(h.result().toHex(), QByteArray("f96b697d7cb7938d525a2f31aaf161d0"));
    // After reset the hasher gives the digest of empty input.
    h.reset();
    QCOMPARE(h.hexResult(), QString("d41d8cd98f00b204e9800998ecf8427e"));
}

void TestMd5::updateBothMatchesSeparateUpdates_data() {
    QTest::addColumn<int>("headA");  // bytes fed to the first context beforehand
    QTest::addColumn<int>("headB");
    QTest::addColumn<int>("piece");
    QTest::newRow("both fresh, large pieces") << 0 << 0 << 5000;
    QTest::newRow("both fresh, small pieces") << 0 << 0 << 7;
    // 77 is one block plus 13, so both contexts sit at the same offset within a block even though
    // their totals differ.
    QTest::newRow("same offset in a block") << 13 << 77 << 300;
    QTest::newRow("different offsets") << 13 << 20 << 300;
    // Both contexts are block-aligned, but the first is one whole block ahead.
    QTest::newRow("one a block ahead") << 64 << 0 << 64;
}

void TestMd5::updateBothMatchesSeparateUpdates() {
    QFETCH(int, headA);
    QFETCH(int, headB);
    QFETCH(int, piece);
    const QByteArray head_a = randomBytes(headA, 3);
    const QByteArray head_b = randomBytes(headB, 4);
    const QByteArray data = randomBytes(20011, 5);

    MD5Context a, b;
    MD5Init(&a);
    MD5Init(&b);
    MD5Update(&a, head_a.constData(), std::size_t(head_a.size()));
    MD5Update(&b, head_b.constData(), std::size_t(head_b.size()));
    // The shared data goes to both contexts in each call, and each must end with the digest of its
    // own head followed by the data.
    for (int pos = 0; pos < data.size(); pos += piece)
        MD5UpdateBoth(&a, &b, data.constData() + pos,
                      std::size_t(qMin(piece, int(data.size()) - pos)));
    unsigned char da[16], db[16];
    MD5Final(da, &a);
    MD5Final(db, &b);
    QCOMPARE(digestToHex(da), referenceMd5(head_a + data));
    QCOMPARE(digestToHex(db), referenceMd5(head_b + data));
}

void TestMd5::fileDigest_data() {
    QTest::addColumn<qint64>("size");
    QTest::newRow("empty") << qint64(0);
    QTest::newRow("small") << qint64(1000);
    // The block-size rows land a file exactly on, and just past, the read-buffer size.
    QTest::newRow("exactly one block") << FILE_READ_BLOCK_SIZE;
    QTest::newRow("larger than one block") << FILE_READ_BLOCK_SIZE + 12345;
}

void TestMd5::fileDigest() {
    QFETCH(qint64, size);
    QVERIFY(dir_.isValid());
    const QByteArray data = randomBytes(size, quint32(size));
    const QString path = writeFile(dir_, QString("f%1.bin").arg(size), data);
    QVERIFY(!path.isEmpty());
    // The empty case is compared with the fixed empty-input digest instead of the reference.
    const QString expected =
        size == 0 ? QString("d41d8cd98f00b204e9800998ecf8427e") : referenceMd5(data);
    QCOMPARE(qtMD5ForFile(path), expected);
    QCOMPARE(MD5Helper::getMD5(path), expected);
}

void TestMd5::unreadableFileGivesEmpty_data() {
    QTest::addColumn<QString>("path");
    QTest::newRow("missing") << dir_.filePath("does-not-exist");
    QTest::newRow("directory") << dir_.path();
    // Opens fine but the first read fails: must not pass for an empty file.
    QTest::newRow("read error") << QString("/proc/self/mem");
}

// A path that cannot be read must give an empty string from both file functions and a result with
// ok false, never the empty-input digest.
void TestMd5::unreadableFileGivesEmpty() {
    QFETCH(QString, path);
    QCOMPARE(qtMD5ForFile(path), QString());
    QCOMPARE(MD5Helper::getMD5(path), QString());
    QVERIFY(!qtMD5ForFileChunks(path, 1000).ok);
}

void TestMd5::chunkPass_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("chunk");
    QTest::newRow("empty file, no chunk") << qint64(0) << qint64(1000);
    QTest::newRow("one byte") << qint64(1) << qint64(1000);
    QTest::newRow("one short of a chunk") << qint64(999) << qint64(1000);
    QTest::newRow("exactly one chunk") << qint64(1000) << qint64(1000);
    QTest::newRow("one past a chunk") << qint64(1001) << qint64(1000);
    QTest::newRow("three chunks") << qint64(3000) << qint64(1000);
    // Chunks that straddle the read blocks.
    QTest::newRow("chunks across blocks") << FILE_READ_BLOCK_SIZE + 4321 << qint64(3000017);
    QTest::newRow("chunk larger than block") << FILE_READ_BLOCK_SIZE * 2 + 5 << qint64(15000000);
    QTest::newRow("1 MiB chunks") << qint64(2500000) << qint64(1048576);
}

void TestMd5::chunkPass() {
    QFETCH(qint64, size);
    QFETCH(qint64, chunk);
    const QByteArray data = randomBytes(size, quint32(size + chunk));
    const QString path = writeFile(dir_, QString("c%1_%2.bin").arg(size).arg(chunk), data);
    QVERIFY(!path.isEmpty());

    const FileDigests d = qtMD5ForFileChunks(path, chunk);
    QVERIFY(d.ok);
    QCOMPARE(d.file_md5, referenceMd5(data));
    QCOMPARE(d.file_md5, qtMD5ForFile(path));

    // Ceiling division: size 1001 with chunk 1000 gives (1001+999)/1000 = 2 chunks, and size 0
    // gives 999/1000 = 0 chunks.
    const qint64 expected_chunks = (size + chunk - 1) / chunk;
    QCOMPARE(qint64(d.chunk_md5.size()), expected_chunks);
    QCOMPARE(qint64(d.chunk_sizes.size()), expected_chunks);
    for (qint64 i = 0; i < expected_chunks; ++i) {
        // mid clips at the end of data, so the last part may be shorter; for 1001 bytes it holds 1
        // byte, and its recorded size must match that.
        const QByteArray part = data.mid(i * chunk, chunk);
        QCOMPARE(d.chunk_sizes.at(i), qint64(part.size()));
        QCOMPARE(d.chunk_md5.at(i), qtMD5(part));
    }
}

// A stop flag that is already set must fail the pass, the same file must succeed once the flag is
// clear, and a chunk size of zero or below must fail.
void TestMd5::chunkPassStopsAndRefusesBadInput() {
    const QString path = writeFile(dir_, "stop.bin", randomBytes(5000, 1));
    std::atomic<bool> stop{true};
    QVERIFY(!qtMD5ForFileChunks(path, 1000, &stop).ok);
    stop = false;
    QVERIFY(qtMD5ForFileChunks(path, 1000, &stop).ok);
    QVERIFY(!qtMD5ForFileChunks(path, 0).ok);
    QVERIFY(!qtMD5ForFileChunks(path, -5).ok);
}

QTEST_GUILESS_MAIN(TestMd5)
#include "tst_md5.moc"
