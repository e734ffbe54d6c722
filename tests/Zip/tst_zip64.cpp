// Archive writer beyond the 32-bit limits: files and archives of 4 GiB and
// more, and more than 65,535 entries, get zip64 records that independent
// readers accept. Sparse files keep the gigabytes off the disk.
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "SparseFileDevice.h"
#include "ZipTestSupport.h"
#include "zip/Zip.h"

using tarnvale::zip::Zip;
using namespace ziptest;

class TestZip64 : public QObject {
    Q_OBJECT

private:
    QString path(const QString& relative) const { return dir_->filePath(relative); }
    std::unique_ptr<QTemporaryDir> dir_;

private slots:
    void initTestCase();
    void cleanupTestCase();

    void beyondFourGiB();
    void moreThan65535Entries();
};

void TestZip64::initTestCase() {
    const QString base = QDir(QCoreApplication::applicationDirPath())
                             .absoluteFilePath(QStringLiteral("../test-scratch"));
    QDir().mkpath(base);
    dir_ = std::make_unique<QTemporaryDir>(base + QStringLiteral("/tst_zip64-XXXXXX"));
    QVERIFY(dir_->isValid());
}

void TestZip64::cleanupTestCase() {
    dir_.reset();
}

// A stored file of more than 4 GiB, then entries whose local headers lie past
// 4 GiB: zip64 sizes for the big entry, zip64 offsets for the later ones, and
// a central directory that starts past 4 GiB.
void TestZip64::beyondFourGiB() {
    const qint64 hugeSize = (qint64(1) << 32) + 4096;
    makeSparseFile(path("one/huge.jpg"), hugeSize);
    const QByteArray text = QByteArray("line of text\n").repeated(400);
    const QByteArray photo = randomBytes(3000, 9);
    writeFile(path("two/a.txt"), text);
    writeFile(path("two/b.jpg"), photo);
    makeDir(path("two/e"));

    const QString archive = path("big.zip");
    Zip zip;
    QCOMPARE(zip.createArchive(new SparseFileDevice(archive)), Zip::Ok);
    QCOMPARE(zip.addDirectory(path("one"), Zip::RelativePaths, Zip::AutoFull), Zip::Ok);
    QCOMPARE(zip.addDirectory(path("two"), Zip::RelativePaths, Zip::AutoFull), Zip::Ok);
    QCOMPARE(zip.closeArchive(), Zip::Ok);
    QVERIFY(QFileInfo(archive).size() > hugeSize);

    // Reading the small entries needs their zip64 offsets; the big one is only
    // listed (checking its CRC would read 4 GiB again).
    const PyArchive py = pyInspect(archive, QString(), false, {"two/a.txt", "two/b.jpg"});
    QVERIFY2(py.ok, py.error.constData());
    QCOMPARE(py.names(), (QStringList{"one/huge.jpg", "two/a.txt", "two/b.jpg", "two/e/"}));
    const QJsonObject huge = py.entry("one/huge.jpg");
    QCOMPARE(huge.value("size").toInteger(), hugeSize);
    QCOMPARE(huge.value("csize").toInteger(), hugeSize);
    QCOMPARE(huge.value("method").toInt(), 0);
    QCOMPARE(huge.value("version").toInt(), 45);
    for (const QString& name : {QString("two/a.txt"), QString("two/b.jpg"), QString("two/e/")}) {
        const QJsonObject e = py.entry(name);
        QVERIFY(e.value("offset").toInteger() > hugeSize);
        QCOMPARE(e.value("version").toInt(), 45);
    }
    QCOMPARE(py.entry("two/a.txt").value("sha256").toString(), sha256(text));
    QCOMPARE(py.entry("two/b.jpg").value("sha256").toString(), sha256(photo));

    const ProcessResult listing = zipinfo(archive);
    QVERIFY2(listing.exitCode == 0, listing.output.constData());
    QVERIFY2(listing.output.contains(QByteArray::number(hugeSize) + " bx stor"),
             listing.output.constData());
    const ProcessResult t = run("unzip", {"-t", archive, "two/*"});
    QVERIFY2(t.exitCode == 0, t.output.constData());
    QVERIFY(t.output.contains("two/a.txt") && t.output.contains("No errors detected"));
}

// 66,000 entries: the end record's 16-bit counts overflow, so the zip64 end
// record and its locator carry them.
void TestZip64::moreThan65535Entries() {
    for (int i = 0; i < 1000; ++i)
        writeFile(path(QString("many/f%1.txt").arg(i, 4, 10, QChar('0'))), QByteArray::number(i));

    const QString archive = path("many.zip");
    Zip zip;
    QCOMPARE(zip.createArchive(archive, true), Zip::Ok);
    for (int root = 0; root < 66; ++root)
        QCOMPARE(zip.addDirectory(path("many"), QString("r%1").arg(root, 2, 10, QChar('0')),
                                  Zip::AutoFull),
                 Zip::Ok);
    QCOMPARE(zip.closeArchive(), Zip::Ok);

    const PyArchive py = pyInspect(archive, QString(), true);
    QVERIFY2(py.ok, py.error.constData());
    QCOMPARE(py.entries.size(), 66000);
    QCOMPARE(py.entries.first().value("name").toString(), QString("r00/many/f0000.txt"));
    QCOMPARE(py.entries.last().value("name").toString(), QString("r65/many/f0999.txt"));

    const ProcessResult t = unzipTest(archive);
    QVERIFY2(t.exitCode == 0, t.output.right(2000).constData());
    QVERIFY(t.output.contains("No errors detected"));

    QFile f(archive);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray tail = f.readAll().right(22 + 20 + 56);
    QCOMPARE(tail.left(4), QByteArray("PK\x06\x06"));               // zip64 end record
    QCOMPARE(tail.mid(56, 4), QByteArray("PK\x06\x07"));            // its locator
    QCOMPARE(tail.mid(76, 4), QByteArray("PK\x05\x06"));            // end record
    QCOMPARE(tail.mid(76 + 8, 4), QByteArray("\xff\xff\xff\xff"));  // counts point to zip64
}

QTEST_GUILESS_MAIN(TestZip64)
#include "tst_zip64.moc"
