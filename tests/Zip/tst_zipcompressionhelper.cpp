// Folder packing on a worker thread: progress, archive naming and placement,
// and stopping with roll-back.
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "ZipCompressionHelper.h"
#include "ZipTestSupport.h"
#include "zip/Zip.h"

using tarnvale::zip::Zip;
using tarnvale::zip::ZipCompressionHelper;
using namespace ziptest;

namespace {

// What the folder entry of the user interface sees, in the order it sees it.
class Recorder : public QObject {
public:
    explicit Recorder(ZipCompressionHelper* helper) {
        connect(helper, &ZipCompressionHelper::compressingStarted, this,
                [this] { events << "started"; });
        connect(helper, &ZipCompressionHelper::progressChanged, this,
                [this](int value) { events << QString::number(value); });
        connect(helper, &ZipCompressionHelper::compressingFinished, this,
                [this] { events << "finished"; });
    }

    QStringList events;
};

}  // namespace

class TestZipCompressionHelper : public QObject {
    Q_OBJECT

private:
    QString path(const QString& relative) const { return dir_->filePath(relative); }
    QString tempDir() const { return path("tmp"); }
    QStringList tempContents() const {
        return QDir(tempDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }
    // Runs the helper to its end and lets queued signals arrive.
    static bool finish(ZipCompressionHelper& helper, Recorder& recorder);

    std::unique_ptr<QTemporaryDir> dir_;

private slots:
    void init();
    void cleanup();

    void progressSequence();
    void progressWithinLargeFile();
    void emptyFilesProgressByEntries();
    void archiveName_data();
    void archiveName();
    void sameFolderNameAtOnce();
    void emptyFolder();
    void missingFolder();
    void stopWhilePacking();
    void stopAfterFinishing();
    void destroyWhilePacking();
};

void TestZipCompressionHelper::init() {
    const QString base = QDir(QCoreApplication::applicationDirPath())
                             .absoluteFilePath(QStringLiteral("../test-scratch"));
    QDir().mkpath(base);
    dir_ =
        std::make_unique<QTemporaryDir>(base + QStringLiteral("/tst_zipcompressionhelper-XXXXXX"));
    QVERIFY(dir_->isValid());
    // Archives go to the system's temporary directory; give each test its own.
    makeDir(tempDir());
    qputenv("TMPDIR", QFile::encodeName(tempDir()));
    QCOMPARE(QDir::tempPath(), tempDir());
}

void TestZipCompressionHelper::cleanup() {
    qunsetenv("TMPDIR");
    dir_.reset();
}

bool TestZipCompressionHelper::finish(ZipCompressionHelper& helper, Recorder& recorder) {
    if (!helper.wait(60000)) return false;
    // Everything the thread emitted is posted by now.
    QCoreApplication::sendPostedEvents();
    return recorder.events.contains("finished");
}

// Three files and a folder with two files, 100 bytes each: progress by bytes,
// each percentage reported once, the folder entry adding nothing.
void TestZipCompressionHelper::progressSequence() {
    for (const char* name : {"f/a.txt", "f/b.txt", "f/c.txt", "f/sub/d.txt", "f/sub/e.txt"})
        writeFile(path(name), QByteArray(name).leftJustified(100, '.'));

    ZipCompressionHelper helper;
    Recorder recorder(&helper);
    helper.startCompression(path("f"));
    QVERIFY(finish(helper, recorder));

    QCOMPARE(recorder.events, (QStringList{"started", "20", "40", "60", "80", "100", "finished"}));
    QVERIFY(!helper.hasError());
    const PyArchive py = pyInspect(helper.getCompressedFileName());
    QVERIFY2(py.ok, py.error.constData());
    QCOMPARE(py.names(),
             (QStringList{"f/a.txt", "f/b.txt", "f/c.txt", "f/sub/d.txt", "f/sub/e.txt"}));
}

// One large file (sparse: zeros that take no disk) beside a small one: the bar
// moves while the large file is packed, not only once it is done.
void TestZipCompressionHelper::progressWithinLargeFile() {
    const qint64 size = 96 * Zip::BYTES_REPORT_STEP;
    makeSparseFile(path("f/large.bin"), size);
    writeFile(path("f/small.txt"), QByteArray("small").repeated(10));

    ZipCompressionHelper helper;
    Recorder recorder(&helper);
    helper.startCompression(path("f"));
    QVERIFY(finish(helper, recorder));

    QStringList percents = recorder.events;
    percents.removeAll("started");
    percents.removeAll("finished");
    QVERIFY2(percents.size() >= 20, qPrintable(recorder.events.join(' ')));
    QCOMPARE(percents.last(), QString("100"));
    int previous = 0;
    for (const QString& value : std::as_const(percents)) {
        QVERIFY(value.toInt() > previous);
        previous = value.toInt();
    }
    QVERIFY(!helper.hasError());
    const PyArchive py = pyInspect(helper.getCompressedFileName());
    QVERIFY2(py.ok, py.error.constData());
}

// Files without content: the entries carry the progress.
void TestZipCompressionHelper::emptyFilesProgressByEntries() {
    writeFile(path("f/a"), QByteArray());
    writeFile(path("f/b"), QByteArray());
    ZipCompressionHelper helper;
    Recorder recorder(&helper);
    helper.startCompression(path("f"));
    QVERIFY(finish(helper, recorder));
    QCOMPARE(recorder.events, (QStringList{"started", "50", "100", "finished"}));
}

void TestZipCompressionHelper::archiveName_data() {
    QTest::addColumn<QString>("suffix");
    QTest::newRow("plain") << "";
    QTest::newRow("trailing /") << "/";
    QTest::newRow("trailing //") << "//";
}

// The archive is "<folder name>_directory.zip" in a folder of its own inside
// the temporary directory.
void TestZipCompressionHelper::archiveName() {
    QFETCH(QString, suffix);
    writeFile(path("in/photos/p.txt"), "a picture of text, long enough to be deflated ....");

    ZipCompressionHelper helper;
    Recorder recorder(&helper);
    helper.startCompression(path("in/photos") + suffix);
    QVERIFY(finish(helper, recorder));

    const QFileInfo archive(helper.getCompressedFileName());
    QCOMPARE(archive.fileName(), QString("photos_directory.zip"));
    QVERIFY(archive.exists());
    QCOMPARE(QFileInfo(archive.absolutePath()).absolutePath(), tempDir());
    const PyArchive py = pyInspect(archive.filePath());
    QVERIFY2(py.ok, py.error.constData());
    QCOMPARE(py.names(), QStringList{"photos/p.txt"});
}

// Two folders of the same name packed at the same time keep their own archives.
void TestZipCompressionHelper::sameFolderNameAtOnce() {
    const QByteArray first = randomBytes(3 * 1024 * 1024, 1);
    const QByteArray second = randomBytes(3 * 1024 * 1024, 2);
    writeFile(path("a/photos/x.txt"), first);
    writeFile(path("b/photos/x.txt"), second);

    ZipCompressionHelper one;
    ZipCompressionHelper two;
    Recorder r1(&one);
    Recorder r2(&two);
    one.startCompression(path("a/photos"));
    two.startCompression(path("b/photos/"));
    QVERIFY(finish(one, r1));
    QVERIFY(finish(two, r2));

    QVERIFY(one.getCompressedFileName() != two.getCompressedFileName());
    QCOMPARE(QFileInfo(one.getCompressedFileName()).fileName(),
             QFileInfo(two.getCompressedFileName()).fileName());
    const PyArchive py1 = pyInspect(one.getCompressedFileName());
    const PyArchive py2 = pyInspect(two.getCompressedFileName());
    QVERIFY2(py1.ok && py2.ok, py1.error + py2.error);
    QCOMPARE(py1.entry("photos/x.txt").value("sha256").toString(), sha256(first));
    QCOMPARE(py2.entry("photos/x.txt").value("sha256").toString(), sha256(second));
}

void TestZipCompressionHelper::emptyFolder() {
    makeDir(path("empty"));
    ZipCompressionHelper helper;
    Recorder recorder(&helper);
    helper.startCompression(path("empty"));
    QVERIFY(finish(helper, recorder));

    QCOMPARE(recorder.events, (QStringList{"started", "finished"}));
    const PyArchive py = pyInspect(helper.getCompressedFileName());
    QVERIFY2(py.ok, py.error.constData());
    QCOMPARE(py.names(), QStringList{"empty/"});
}

// A missing folder still ends with compressingFinished(), but the failure can
// be read and no archive pretends to hold the folder.
void TestZipCompressionHelper::missingFolder() {
    ZipCompressionHelper helper;
    Recorder recorder(&helper);
    helper.startCompression(path("nowhere"));
    QVERIFY(finish(helper, recorder));

    QCOMPARE(recorder.events, (QStringList{"started", "finished"}));
    QVERIFY(helper.hasError());
    QCOMPARE(helper.getErrorString(), QString("Directory does not exist."));
    QVERIFY(!QFile::exists(helper.getCompressedFileName()));
}

// Stopping while a file is packed finishes that entry, then removes the
// archive and its folder: nothing is left in the temporary directory. Further
// stops are harmless.
void TestZipCompressionHelper::stopWhilePacking() {
    writeFile(path("f/big.txt"), randomBytes(16 * 1024 * 1024, 4));
    writeFile(path("f/small.txt"),
              QByteArray("small file, long enough to be deflated").repeated(3));

    ZipCompressionHelper helper;
    Recorder recorder(&helper);
    connect(&helper, &ZipCompressionHelper::compressingStarted, this,
            [&helper] { helper.stopAndRollBack(); });
    helper.startCompression(path("f"));
    QTRY_VERIFY_WITH_TIMEOUT(helper.isFinished(), 60000);
    QCoreApplication::sendPostedEvents();

    QVERIFY(!recorder.events.contains("finished"));
    QVERIFY(!QFile::exists(helper.getCompressedFileName()));
    QCOMPARE(tempContents(), QStringList());
    helper.stopAndRollBack();
    helper.stopAndRollBack();
}

void TestZipCompressionHelper::stopAfterFinishing() {
    writeFile(path("f/a.txt"), QByteArray("some text to pack\n").repeated(100));
    ZipCompressionHelper helper;
    Recorder recorder(&helper);
    helper.startCompression(path("f"));
    QVERIFY(finish(helper, recorder));
    QVERIFY(QFile::exists(helper.getCompressedFileName()));

    helper.stopAndRollBack();
    QVERIFY(!QFile::exists(helper.getCompressedFileName()));
    QCOMPARE(tempContents(), QStringList());
    helper.stopAndRollBack();
}

// Destroying a helper while it packs waits for its thread, which removes the
// partial archive.
void TestZipCompressionHelper::destroyWhilePacking() {
    writeFile(path("f/big.txt"), randomBytes(16 * 1024 * 1024, 6));
    auto* helper = new ZipCompressionHelper;
    QPointer<ZipCompressionHelper> guard(helper);
    connect(helper, &ZipCompressionHelper::compressingStarted, this, [helper] {
        helper->stopAndRollBack();
        delete helper;
    });
    helper->startCompression(path("f"));
    QTRY_VERIFY_WITH_TIMEOUT(guard.isNull(), 60000);
    QCOMPARE(tempContents(), QStringList());
}

QTEST_GUILESS_MAIN(TestZipCompressionHelper)
#include "tst_zipcompressionhelper.moc"
