// Archive writer: what independent readers (unzip, zipinfo, Python's zipfile)
// find in the archives it writes.
#include <zlib.h>

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>
#include <memory>

#include "HookBuffer.h"
#include "ZipTestSupport.h"
#include "zip/Zip.h"

using tarnvale::zip::Zip;
using namespace ziptest;

namespace {

// The four bytes of v in little-endian order, the byte order of ZIP header fields, for splicing
// computed values into expected layouts.
QByteArray le32(quint32 v) {
    QByteArray out(4, '\0');
    qToLittleEndian(v, out.data());
    return out;
}

// Repeats one line with a counter cycling through 0 to 96, so deflate shrinks it well, then cuts
// the result to exactly size bytes; size 0 gives an empty array.
QByteArray textBytes(qint64 size) {
    QByteArray out;
    for (int i = 0; out.size() < size; ++i)
        out += "    value_" + QByteArray::number(i % 97) + " = compute(index, offset);\n";
    return out.left(size);
}

}  // namespace

class TestZip : public QObject {
    Q_OBJECT

private:
    // Every path lies inside the per-test temporary folder, and the archive sits beside the packed
    // folders as out.zip.
    QString path(const QString& relative) const { return dir_->filePath(relative); }
    QString archive() const { return path(QStringLiteral("out.zip")); }
    Zip::ErrorCode pack(const QString& folder, const QString& password = QString());

    std::unique_ptr<QTemporaryDir> dir_;

private slots:
    void init();
    void cleanup();

    void exactLayout_data();
    void exactLayout();
    void compressionChoice_data();
    void compressionChoice();
    void treeContents();
    void centralDirectoryOrder();
    void entryNames_data();
    void entryNames();
    void encryptedArchive_data();
    void encryptedArchive();
    void utf8Names();
    void changingFile_data();
    void changingFile();
    void abortFinishesCurrentEntry();
    void archiveComment();
    void errors();
};

// Runs before each test function and makes a fresh folder under test-scratch next to the test
// binary, so files from one row never leak into the next.
void TestZip::init() {
    const QString base = QDir(QCoreApplication::applicationDirPath())
                             .absoluteFilePath(QStringLiteral("../test-scratch"));
    QDir().mkpath(base);
    dir_ = std::make_unique<QTemporaryDir>(base + QStringLiteral("/tst_zip-XXXXXX"));
    QVERIFY(dir_->isValid());
}

void TestZip::cleanup() {
    // Deleting the QTemporaryDir removes the folder and everything written into it.
    dir_.reset();
}

// Packs one folder with relative names and automatic compression, overwriting out.zip. The archive
// is closed even after a failed add, and the add's error takes precedence over the close's.
Zip::ErrorCode TestZip::pack(const QString& folder, const QString& password) {
    Zip zip;
    Zip::ErrorCode ec = zip.createArchive(archive(), true);
    if (ec != Zip::Ok) return ec;
    zip.setPassword(password);
    ec = zip.addDirectory(folder, Zip::RelativePaths, Zip::AutoFull);
    const Zip::ErrorCode closed = zip.closeArchive();
    return ec != Zip::Ok ? ec : closed;
}

// Archives that need nothing beyond 32-bit fields keep the plain layout byte
// for byte: version 20, no extra fields, no attributes, sizes patched in place.
void TestZip::exactLayout_data() {
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("expected");

    // 2021-03-04 05:06:08 is DOS time 0x28c4, date 0x5264.
    QTest::newRow("one small file")
        << "f"
        << "a.txt" << QByteArray("hello")
        << QByteArray::fromHex(
               "504b0304 1400 0000 0000 c428 6452 86a61036 05000000 05000000"
               "0700 0000") +
               "f/a.txt" + "hello" +
               QByteArray::fromHex(
                   "504b0102 0000 1400 0000 0000 c428 6452 86a61036 05000000"
                   "05000000 0700 0000 0000 0000 0000 00000000 00000000") +
               "f/a.txt" +
               QByteArray::fromHex("504b0506 0000 0000 0100 0100 35000000 2a000000 0000");
    // A folder with nothing in it still yields one entry, named e/.
    QTest::newRow("empty folder")
        << "e"
        << "" << QByteArray()
        << QByteArray::fromHex(
               "504b0304 1400 0000 0000 c428 6452 00000000 00000000 00000000"
               "0200 0000") +
               "e/" +
               QByteArray::fromHex(
                   "504b0102 0000 1400 0000 0000 c428 6452 00000000 00000000"
                   "00000000 0200 0000 0000 0000 0000 00000000 00000000") +
               "e/" + QByteArray::fromHex("504b0506 0000 0000 0100 0100 30000000 20000000 0000");

    // Too large to be packed in one go: its header is patched after the data.
    const QByteArray photo = randomBytes(300000, 1);
    // The CRC is computed with zlib's crc32 because the content is generated, not written out.
    const QByteArray crc =
        le32(crc32(0, reinterpret_cast<const Bytef*>(photo.constData()), uInt(photo.size())));
    // The end record's central directory size is the 46 fixed bytes of a central header plus the
    // 11-byte name. Its offset is the 30-byte local header plus the name plus 300000 data bytes.
    QTest::newRow("streamed file")
        << "f"
        << "photo.jpg" << photo
        << QByteArray::fromHex("504b0304 1400 0000 0000 c428 6452") + crc + le32(300000) +
               le32(300000) + QByteArray::fromHex("0b00 0000") + "f/photo.jpg" + photo +
               QByteArray::fromHex("504b0102 0000 1400 0000 0000 c428 6452") + crc + le32(300000) +
               le32(300000) + QByteArray::fromHex("0b00 0000 0000 0000 0000 00000000 00000000") +
               "f/photo.jpg" + QByteArray::fromHex("504b0506 0000 0000 0100 0100") + le32(46 + 11) +
               le32(30 + 11 + 300000) + QByteArray::fromHex("0000");
}

void TestZip::exactLayout() {
    QFETCH(QString, folder);
    QFETCH(QString, file);
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, expected);

    // Local time, matching the DOS time in the expected bytes, since DOS times carry no zone.
    const QDateTime when(QDate(2021, 3, 4), QTime(5, 6, 8));
    makeDir(path(folder));
    if (!file.isEmpty()) {
        writeFile(path(folder + "/" + file), content);
        setModified(path(folder + "/" + file), when);
    }
    // The folder's time is set after the file is written, because adding a file changes the
    // folder's modification time.
    setModified(path(folder), when);

    QCOMPARE(pack(path(folder)), Zip::Ok);
    QFile f(archive());
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray written = f.readAll();
    // Comparing sizes first gives a short failure message before the long hex one.
    QCOMPARE(written.size(), expected.size());
    // Hex with separating spaces makes the differing byte easy to find in a failure.
    QCOMPARE(written.toHex(' '), expected.toHex(' '));
    // unzip -t confirms the exact expected bytes also form an archive it accepts.
    QCOMPARE(unzipTest(archive()).exitCode, 0);
}

void TestZip::compressionChoice_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("method");

    // Method 0 means stored and 8 means deflated; the expected method also picks the kind of
    // content in compressionChoice.
    QTest::newRow("59 bytes stored") << "small.txt" << 59 << 0;
    QTest::newRow("60 bytes deflated") << "edge.txt" << 60 << 8;
    QTest::newRow("empty file stored") << "empty.txt" << 0 << 0;
    // The upper-case .JPG expects the same choice as a .jpg, so the extension check must ignore
    // case.
    QTest::newRow(".JPG stored") << "photo.JPG" << 5000 << 0;
    QTest::newRow(".mp3 stored") << "song.mp3" << 5000 << 0;
    QTest::newRow("tar.gz deflated") << "archive.tar.gz" << 5000 << 8;
    QTest::newRow("no extension deflated") << "README" << 5000 << 8;
    QTest::newRow(".exe deflated") << "setup.exe" << 5000 << 8;
    // A 600000-byte .jpg is still expected to be stored, so the extension rule holds however large
    // the file is.
    QTest::newRow("600,000-byte .jpg stored") << "big.jpg" << 600000 << 0;
    QTest::newRow("several blocks deflated") << "big.txt" << 900000 << 8;
}

void TestZip::compressionChoice() {
    QFETCH(QString, name);
    QFETCH(int, size);
    QFETCH(int, method);

    // Stored rows get random bytes, which deflate cannot shrink, and deflated rows get textBytes,
    // which it shrinks well; the csize checks below rely on this.
    const QByteArray content = method == 0 ? randomBytes(size, 7) : textBytes(size);
    writeFile(path("f/" + name), content);
    QCOMPARE(pack(path("f")), Zip::Ok);

    const PyArchive py = pyInspect(archive());
    QVERIFY2(py.ok, py.error.constData());
    QCOMPARE(py.names(), QStringList{"f/" + name});
    const QJsonObject e = py.entries.first();
    QCOMPARE(e.value("method").toInt(), method);
    QCOMPARE(e.value("size").toInteger(), qint64(size));
    // Stored entries keep csize equal to size, and deflated ones must come out smaller.
    if (method == 0) QCOMPARE(e.value("csize").toInteger(), qint64(size));
    if (method == 8) QVERIFY(e.value("csize").toInteger() < size);
    QCOMPARE(e.value("sha256").toString(), sha256(content));
    // Flags 0: no encryption, no data descriptor and no UTF-8 mark for these ASCII names.
    QCOMPARE(e.value("flags").toInt(), 0);

    const ProcessResult t = unzipTest(archive());
    QVERIFY2(t.exitCode == 0, t.output.constData());
    const ProcessResult info = zipinfo(archive());
    // zipinfo prints stor or defN in its method column; the surrounding spaces match the whole
    // word.
    QVERIFY2(info.output.contains(method == 0 ? " stor " : " defN "), info.output.constData());
}

// Empty folders and folders holding only folders are kept; hidden entries and
// symbolic links are left out; one entryAdded() per file and per folder.
void TestZip::treeContents() {
    writeFile(path("f/a.txt"), textBytes(100));
    makeDir(path("f/empty"));
    writeFile(path("f/only/sub/x.txt"), textBytes(10));
    writeFile(path("f/.hidden"), "secret");
    writeFile(path("f/.hiddendir/y.txt"), "secret");
    // Links to a file and to a folder, both of which must be left out.
    QVERIFY(QFile::link(path("f/a.txt"), path("f/link.txt")));
    QVERIFY(QFile::link(path("f/only"), path("f/dirlink")));
    writeFile(path("g/s/z.txt"), textBytes(70));

    Zip zip;
    QSignalSpy added(&zip, &Zip::entryAdded);
    QCOMPARE(zip.createArchive(archive(), true), Zip::Ok);
    QCOMPARE(zip.addDirectory(path("f"), Zip::RelativePaths, Zip::AutoFull), Zip::Ok);
    QCOMPARE(added.count(), 5);  // a.txt, empty, only, only/sub, only/sub/x.txt
    QCOMPARE(zip.addDirectory(path("g"), Zip::RelativePaths, Zip::AutoFull), Zip::Ok);
    QCOMPARE(added.count(), 7);
    QCOMPARE(zip.closeArchive(), Zip::Ok);

    const PyArchive py = pyInspect(archive());
    QVERIFY2(py.ok, py.error.constData());
    // No entry is written for f/only/sub/ or g/s/, which hold a file, while f/only/ and g/, which
    // hold only folders, get their own entries. Hidden names and links are absent.
    QCOMPARE(py.names(), (QStringList{"f/a.txt", "f/empty/", "f/only/", "f/only/sub/x.txt", "g/",
                                      "g/s/z.txt"}));
    for (const QString& dirName : QStringList{"f/empty/", "f/only/", "g/"}) {
        const QJsonObject e = py.entry(dirName);
        QVERIFY(e.value("dir").toBool());
        QCOMPARE(e.value("size").toInteger(), 0);
        QCOMPARE(e.value("method").toInt(), 0);
    }
    const ProcessResult t = unzipTest(archive());
    QVERIFY2(t.exitCode == 0, t.output.constData());
}

// The central directory lists entries by name, whatever order the file
// system returned them in.
void TestZip::centralDirectoryOrder() {
    for (const char* name : {"f/c/d.txt", "f/c.txt", "f/b.txt", "f/B.txt", "f/a b.txt"})
        writeFile(path(name), textBytes(80));
    QCOMPARE(pack(path("f")), Zip::Ok);

    // Names compare byte by byte and case-sensitively. f/B.txt comes first because B (0x42) sorts
    // before a (0x61), and f/c.txt precedes f/c/d.txt because a dot (0x2e) sorts before a slash
    // (0x2f).
    const QStringList expected{"f/B.txt", "f/a b.txt", "f/b.txt", "f/c.txt", "f/c/d.txt"};
    const PyArchive py = pyInspect(archive());
    QVERIFY2(py.ok, py.error.constData());
    QCOMPARE(py.names(), expected);
    // zipinfo -1 prints only the names, one per line, in central directory order.
    const ProcessResult listing = run("zipinfo", {"-1", archive()});
    QCOMPARE(QString::fromUtf8(listing.output).split('\n', Qt::SkipEmptyParts), expected);
}

void TestZip::entryNames_data() {
    QTest::addColumn<QString>("root");
    QTest::addColumn<int>("options");
    QTest::addColumn<bool>("trailingSlash");
    QTest::addColumn<QStringList>("expected");

    const int relative = Zip::RelativePaths;
    const int ignore = Zip::IgnorePaths;
    // Each row packs f/a.txt and f/s/b.txt; options is an int column and is cast back to
    // CompressionOptions in the test.
    QTest::newRow("relative") << "" << relative << false << QStringList{"f/a.txt", "f/s/b.txt"};
    QTest::newRow("folder path ending in /")
        << "" << relative << true << QStringList{"f/a.txt", "f/s/b.txt"};
    QTest::newRow("root") << "top" << relative << false
                          << QStringList{"top/f/a.txt", "top/f/s/b.txt"};
    // Blanks around the root are trimmed, a backslash counts as a separator, and repeated
    // separators collapse, leaving top/x/.
    QTest::newRow("root with blanks and separators")
        << "  top/x//\\ " << relative << false << QStringList{"top/x/f/a.txt", "top/x/f/s/b.txt"};
    // IgnorePaths drops every folder, s/ included, so b.txt appears with no folder part.
    QTest::newRow("contents only") << "" << ignore << false << QStringList{"a.txt", "b.txt"};
    QTest::newRow("contents under root")
        << "r" << ignore << false << QStringList{"r/a.txt", "r/b.txt"};
    // The test replaces $PARENT with the temporary folder's path, which differs on every run.
    QTest::newRow("absolute") << "" << int(Zip::AbsolutePaths) << false
                              << QStringList{"$PARENT/f/a.txt", "$PARENT/f/s/b.txt"};
}

void TestZip::entryNames() {
    QFETCH(QString, root);
    QFETCH(int, options);
    QFETCH(bool, trailingSlash);
    QFETCH(QStringList, expected);

    writeFile(path("f/a.txt"), textBytes(100));
    writeFile(path("f/s/b.txt"), textBytes(100));

    Zip zip;
    QCOMPARE(zip.createArchive(archive(), true), Zip::Ok);
    // The trailing-slash row checks that f/ and f give the same names.
    const QString folder = path("f") + (trailingSlash ? "/" : "");
    QCOMPARE(zip.addDirectory(folder, root, Zip::CompressionOptions(options), Zip::AutoFull),
             Zip::Ok);
    QCOMPARE(zip.closeArchive(), Zip::Ok);

    // Names never start with "/": readers strip or refuse such names.
    const QString parent = dir_->path().mid(1);
    expected.replaceInStrings("$PARENT", parent);
    const PyArchive py = pyInspect(archive());
    QVERIFY2(py.ok, py.error.constData());
    QCOMPARE(py.names(), expected);
    const ProcessResult t = unzipTest(archive());
    QVERIFY2(t.exitCode == 0, t.output.constData());
}

void TestZip::encryptedArchive_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("method");

    QTest::newRow("deflated") << "notes.txt" << 8;
    QTest::newRow("stored") << "photo.jpg" << 0;
}

// Traditional encryption: unzip and zipfile decrypt with the password, and
// unzip refuses a wrong one. Folder entries stay unencrypted.
void TestZip::encryptedArchive() {
    QFETCH(QString, name);
    QFETCH(int, method);

    // 300000 random bytes for the stored row and text for the deflated one, as in
    // compressionChoice.
    const QByteArray content = method == 0 ? randomBytes(300000, 3) : textBytes(300000);
    writeFile(path("f/" + name), content);
    // An empty subfolder gives folder entries whose flags are checked below.
    makeDir(path("f/sub/empty"));
    QCOMPARE(pack(path("f"), "s3cret pass"), Zip::Ok);

    const ProcessResult good = unzipTest(archive(), "s3cret pass");
    QVERIFY2(good.exitCode == 0, good.output.constData());
    QVERIFY(good.output.contains("No errors detected"));
    const ProcessResult bad = unzipTest(archive(), "wrong");
    // unzip exits non-zero when the password does not match.
    QVERIFY2(bad.exitCode != 0, bad.output.constData());

    const QString out = path("x");
    // Extracting and hashing shows that decryption restores every byte, beyond the CRC check of
    // unzip -t.
    const ProcessResult extracted = run("unzip", {"-q", "-P", "s3cret pass", archive(), "-d", out});
    QVERIFY2(extracted.exitCode == 0, extracted.output.constData());
    QCOMPARE(sha256OfFile(out + "/f/" + name), sha256(content));

    const PyArchive py = pyInspect(archive(), "s3cret pass");
    QVERIFY2(py.ok, py.error.constData());
    const QJsonObject e = py.entry("f/" + name);
    QCOMPARE(e.value("sha256").toString(), sha256(content));
    QCOMPARE(e.value("method").toInt(), method);
    // Bits 0 and 3: the entry is encrypted, and its sizes and CRC are given in a data descriptor
    // after the data.
    QCOMPARE(e.value("flags").toInt() & 0x9, 0x9);
    // A stored encrypted entry grows by exactly the 12-byte encryption header, so 300000 bytes
    // become 300012.
    if (method == 0) QCOMPARE(e.value("csize").toInteger(), qint64(content.size()) + 12);
    // Folder entries have no data to encrypt, so their flags stay 0.
    QCOMPARE(py.entry("f/sub/empty/").value("flags").toInt(), 0);
}

// Names outside ASCII are written as UTF-8 and marked with flag bit 11;
// ASCII names are left unmarked.
void TestZip::utf8Names() {
    const QString umlaut = QString::fromUtf8("Grüße.txt");
    const QString japanese = QString::fromUtf8("日本語/ファイル.txt");
    writeFile(path("docs/" + umlaut), textBytes(200));
    writeFile(path("docs/" + japanese), textBytes(10));
    writeFile(path("docs/plain.txt"), textBytes(200));
    QCOMPARE(pack(path("docs")), Zip::Ok);

    const PyArchive py = pyInspect(archive());
    QVERIFY2(py.ok, py.error.constData());
    // Byte order again: G (0x47) precedes p (0x70), and the Japanese name, whose first UTF-8 byte
    // is 0xE6, comes after both.
    QCOMPARE(py.names(), (QStringList{"docs/" + umlaut, "docs/plain.txt", "docs/" + japanese}));
    QCOMPARE(py.entry("docs/" + umlaut).value("flags").toInt(), 0x800);
    QCOMPARE(py.entry("docs/" + japanese).value("flags").toInt(), 0x800);
    QCOMPARE(py.entry("docs/plain.txt").value("flags").toInt(), 0);

    const ProcessResult t = unzipTest(archive());
    QVERIFY2(t.exitCode == 0, t.output.constData());
    const QString out = path("x");
    // Extraction must recreate both names as written, the nested Japanese folder included.
    QCOMPARE(run("unzip", {"-q", archive(), "-d", out}).exitCode, 0);
    QVERIFY(QFile::exists(out + "/docs/" + umlaut));
    QVERIFY(QFile::exists(out + "/docs/" + japanese));
}

void TestZip::changingFile_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("grows");

    QTest::newRow("stored, shrinks") << "data.jpg" << false;
    QTest::newRow("stored, grows") << "data.jpg" << true;
    QTest::newRow("deflated, shrinks") << "data.txt" << false;
    QTest::newRow("deflated, grows") << "data.txt" << true;
}

// A file that changes size while it is read still gives a well-formed entry
// whose sizes and CRC describe the bytes written: a file that shrinks ends
// early, one that grows is taken up to the size it had when opened.
void TestZip::changingFile() {
    QFETCH(QString, name);
    QFETCH(bool, grows);

    // A 1 MiB random file; the .jpg rows are stored and the .txt rows deflated, following the
    // extension rules in compressionChoice.
    const QByteArray original = randomBytes(1024 * 1024, 11);
    const QString file = path("f/" + name);
    writeFile(file, original);
    // tail.txt comes after the changing file and shows that later entries are unaffected.
    writeFile(path("f/tail.txt"), textBytes(1000));

    // 300 KiB, so the shrunk file keeps its first 307200 bytes.
    const qint64 shrunk = 300 * 1024;
    QByteArray bytes;
    // The first write of 4096 bytes or more is entry data rather than a header, so the file
    // changes while its contents are being read and written.
    auto* device = new HookBuffer(4096, [&] {
        QFile f(file);
        if (grows) {
            QVERIFY(f.open(QIODevice::Append));
            // 102400 more bytes, which must not show up in the entry.
            f.write(randomBytes(100 * 1024, 12));
        } else {
            QVERIFY(f.resize(shrunk));
        }
    });
    // The archive is built in bytes and saved to out.zip afterwards, because the external readers
    // need a file.
    device->setBuffer(&bytes);

    Zip zip;
    QCOMPARE(zip.createArchive(device), Zip::Ok);
    QCOMPARE(zip.addDirectory(path("f"), Zip::RelativePaths, Zip::AutoFull), Zip::Ok);
    QCOMPARE(zip.closeArchive(), Zip::Ok);
    writeFile(archive(), bytes);

    // Growing keeps the 1048576 bytes present at open; shrinking keeps the first 307200.
    const QByteArray expected = grows ? original : original.left(shrunk);
    const PyArchive py = pyInspect(archive());
    QVERIFY2(py.ok, py.error.constData());
    const QJsonObject e = py.entry("f/" + name);
    QCOMPARE(e.value("size").toInteger(), qint64(expected.size()));
    QCOMPARE(e.value("sha256").toString(), sha256(expected));
    // The following file still comes out intact.
    QCOMPARE(py.entry("f/tail.txt").value("sha256").toString(), sha256(textBytes(1000)));
    const ProcessResult t = unzipTest(archive());
    QVERIFY2(t.exitCode == 0, t.output.constData());
}

// An abort requested while a file is being written takes effect after that
// entry is complete; nothing is written after it, and later calls add nothing.
void TestZip::abortFinishesCurrentEntry() {
    // The other files hold 100 bytes each, so big.txt is the only one whose data reaches the
    // 4096-byte threshold, and the abort is requested while it is written.
    const QByteArray big = randomBytes(2 * 1024 * 1024, 5);
    writeFile(path("f/big.txt"), big);
    for (int i = 0; i < 20; ++i)
        writeFile(path(QString("f/s%1.txt").arg(i, 2, 10, QChar('0'))), textBytes(100));
    writeFile(path("g/other.txt"), textBytes(100));

    Zip zip;
    QByteArray bytes;
    auto* device = new HookBuffer(4096, [&] { zip.abortCompression(); });
    device->setBuffer(&bytes);
    QCOMPARE(zip.createArchive(device), Zip::Ok);
    QCOMPARE(zip.addDirectory(path("f"), Zip::RelativePaths, Zip::AutoFull), Zip::Ok);
    QVERIFY(device->fired());
    // After the abort, adding another folder still reports Ok but writes nothing.
    QCOMPARE(zip.addDirectory(path("g"), Zip::RelativePaths, Zip::AutoFull), Zip::Ok);
    QCOMPARE(zip.closeArchive(), Zip::Ok);
    writeFile(archive(), bytes);

    const PyArchive py = pyInspect(archive());
    QVERIFY2(py.ok, py.error.constData());
    const QJsonObject e = py.entry("f/big.txt");
    QCOMPARE(e.value("sha256").toString(), sha256(big));
    // No entry starts after big.txt, so it is the last one written.
    for (const QJsonObject& other : py.entries)
        QVERIFY(other.value("offset").toInteger() <= e.value("offset").toInteger());
    QVERIFY(!py.names().contains("g/other.txt"));
    const ProcessResult t = unzipTest(archive());
    QVERIFY2(t.exitCode == 0, t.output.constData());
}

void TestZip::archiveComment() {
    writeFile(path("f/a.txt"), textBytes(100));
    Zip zip;
    // A comment set before any archive is open is dropped.
    zip.setArchiveComment("ignored without an archive");
    QCOMPARE(zip.archiveComment(), QString());
    QCOMPARE(zip.createArchive(archive(), true), Zip::Ok);
    zip.setArchiveComment("packed for you");
    QCOMPARE(zip.addDirectory(path("f"), Zip::RelativePaths, Zip::AutoFull), Zip::Ok);
    QCOMPARE(zip.closeArchive(), Zip::Ok);
    // closeArchive leaves no comment behind.
    QCOMPARE(zip.archiveComment(), QString());

    const PyArchive py = pyInspect(archive());
    QVERIFY2(py.ok, py.error.constData());
    // zipfile reads the comment from the end of central directory record.
    QCOMPARE(py.comment, QString("packed for you"));
    QCOMPARE(unzipTest(archive()).exitCode, 0);
}

void TestZip::errors() {
    Zip zip;
    // Adding with no archive open is refused, and closing one that was never opened still reports
    // Ok.
    QCOMPARE(zip.addDirectory(path("f"), Zip::RelativePaths, Zip::AutoFull), Zip::NoOpenArchive);
    QCOMPARE(zip.closeArchive(), Zip::Ok);
    QCOMPARE(zip.createArchive(static_cast<QIODevice*>(nullptr)), Zip::OpenFailed);
    // Missing parent folders are not created, so opening fails.
    QCOMPARE(zip.createArchive(path("missing/dir/out.zip"), true), Zip::OpenFailed);

    writeFile(archive(), "keep me");
    // With overwriting off, an existing file is refused and left unchanged.
    QCOMPARE(zip.createArchive(archive(), false), Zip::FileExists);
    // formatError has no specific text for FileExists.
    QCOMPARE(zip.formatError(Zip::FileExists), QString("Unknown error."));
    QFile kept(archive());
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("keep me"));

    QCOMPARE(zip.createArchive(archive(), true), Zip::Ok);
    QVERIFY(zip.isOpen());
    // A missing folder fails the add but leaves the archive open, so it can still be closed
    // normally.
    QCOMPARE(zip.addDirectory(path("no-such-folder"), Zip::RelativePaths, Zip::AutoFull),
             Zip::FileNotFound);
    QCOMPARE(zip.closeArchive(), Zip::Ok);
    QVERIFY(!zip.isOpen());
    // An archive without entries is still a valid one.
    const PyArchive py = pyInspect(archive());
    QVERIFY2(py.ok, py.error.constData());
    // zipfile accepts the archive and lists no entries.
    QVERIFY(py.entries.isEmpty());
}

// A QCoreApplication without a GUI, which init needs for applicationDirPath.
QTEST_GUILESS_MAIN(TestZip)
#include "tst_zip.moc"
