// File, ChunkInfo and ChunksState as the uploader and the transfers use them.

#include <QDomDocument>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "api/uploading/ChunkInfo.h"
#include "api/uploading/ChunksState.h"
#include "api/uploading/File.h"

using tarnvale::core::api::entities::File;
using tarnvale::core::api::uploading::ChunkInfo;
using tarnvale::core::api::uploading::ChunksState;

// Tests File, ChunkInfo and ChunksState without any network. File objects are built on real files
// written into one temporary directory that all tests share, so size and digest checks read the
// disk. ChunkInfo identity and range checks run over tables of ids, and ChunksState is parsed from
// an inline XML answer. initTestCase stops the run if the directory could not be created, so
// writeFile never runs without it. Each data-driven slot matches its _data table through the
// QFETCH column names, so renaming a column means changing both places.
class TestChunks : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(dir_.isValid()); }
    void aliasAndName_data();
    void aliasAndName();
    void sizeAndDigestAreReadAnew();
    void missingFile();
    void progress_data();
    void progress();
    void chunkIdentity_data();
    void chunkIdentity();
    void stateHandsChunksOver();

private:
    // Writes content to name inside the temporary directory and returns its path. Truncate
    // replaces earlier content, so calling it twice on one name changes a file under a File object
    // that is still alive. The QFile closes and flushes when it leaves scope at return, so the
    // bytes are on disk before the caller reads them. A failed open aborts the whole process
    // rather than one test.
    QString writeFile(const QString& name, const QByteArray& content) {
        const QString path = dir_.filePath(name);
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            qFatal("cannot write %s", qPrintable(path));
        }
        out.write(content);
        return path;
    }

    // QTemporaryDir removes the directory and its files when the test object is destroyed.
    QTemporaryDir dir_;
};

// An alias is set only when the alias column is non-null, so a null QString (no alias) is a
// different case from "" and blanks. The full name is the text after the last '/', or the whole
// path when there is none. A set alias loses every space, so " a b  c.txt " becomes "abc.txt". An
// alias that ends up empty falls back to the full name.
void TestChunks::aliasAndName_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("alias");  // null: no alias set
    QTest::addColumn<QString>("full_name");
    QTest::addColumn<QString>("expected_alias");
    QTest::newRow("no alias keeps blanks")
        << "/home/u/My Report.pdf" << QString() << "My Report.pdf"
        << "My Report.pdf";
    QTest::newRow("alias loses blanks") << "/home/u/x.txt"
                                        << " a b  c.txt "
                                        << "x.txt"
                                        << "abc.txt";
    QTest::newRow("empty alias falls back") << "/x/y/z"
                                            << ""
                                            << "z"
                                            << "z";
    QTest::newRow("blank alias falls back") << "/x/y/z.bin"
                                            << "   "
                                            << "z.bin"
                                            << "z.bin";
    QTest::newRow("no separator") << "plain.txt" << QString() << "plain.txt"
                                  << "plain.txt";
}

// Besides the name rules, checks that path and description are kept as given and that a new File
// starts with id 0.
void TestChunks::aliasAndName() {
    QFETCH(QString, path);
    QFETCH(QString, alias);
    QFETCH(QString, full_name);
    QFETCH(QString, expected_alias);
    File file(path, QStringLiteral("d"));
    if (!alias.isNull()) {
        file.setAlias(alias);
    }
    QCOMPARE(file.getFullName(), full_name);
    QCOMPARE(file.getAlias(), expected_alias);
    QCOMPARE(file.getPath(), path);
    QCOMPARE(file.getDescription(), QStringLiteral("d"));
    QCOMPARE(file.getId(), 0);
}

// Size and digest must follow the file on disk rather than values taken at construction. After the
// file is rewritten empty, the same object must report 0 bytes and the new digest, which fails if
// either value was cached.
void TestChunks::sizeAndDigestAreReadAnew() {
    const QString path = writeFile(QStringLiteral("grow.txt"), "abc");
    File file(path, QString());
    QCOMPARE(file.getSize(), qint64(3));
    QCOMPARE(file.getMd5(), QStringLiteral("900150983cd24fb0d6963f7d28e17f72"));
    writeFile(QStringLiteral("grow.txt"), "");
    QCOMPARE(file.getSize(), qint64(0));
    QCOMPARE(file.getMd5(), QStringLiteral("d41d8cd98f00b204e9800998ecf8427e"));
}

// A path that does not exist gives size 0, a null digest and 0 percent progress instead of an
// error.
void TestChunks::missingFile() {
    File file(dir_.filePath(QStringLiteral("gone.bin")), QString());
    QCOMPARE(file.getSize(), qint64(0));
    QCOMPARE(file.getMd5(), QString());
    QCOMPARE(file.getUploadedProgress(), 0.0);
}

// The rows fit progress = (uploaded + current) / size * 100, capped at 100, with size 0 counted as
// 1 byte. For example, (200 + 50) / 1000 gives 25, (1000 + 200) / 1000 would give 120 and is
// capped to 100, and 1 byte over an empty file gives 100.
void TestChunks::progress_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<qint64>("uploaded");
    QTest::addColumn<qint64>("current");
    QTest::addColumn<qreal>("expected");
    QTest::newRow("empty file, nothing") << 0 << qint64(0) << qint64(0) << 0.0;
    QTest::newRow("empty file counts as 1 byte") << 0 << qint64(1) << qint64(0) << 100.0;
    QTest::newRow("quarter") << 1000 << qint64(200) << qint64(50) << 25.0;
    QTest::newRow("capped") << 1000 << qint64(1000) << qint64(200) << 100.0;
}

// Each total is reached in two steps so that both setters and both adders are checked. uploaded is
// split into half via setUploadedBytes and the rest via addUploadedBytes, so 1 splits as 0 then 1.
// The file name carries the size, and the two size-0 rows reuse p0.bin, which writeFile truncates.
void TestChunks::progress() {
    QFETCH(int, size);
    QFETCH(qint64, uploaded);
    QFETCH(qint64, current);
    QFETCH(qreal, expected);
    File file(writeFile(QStringLiteral("p%1.bin").arg(size), QByteArray(size, 'x')), QString());
    file.setUploadedBytes(uploaded / 2);
    file.addUploadedBytes(uploaded - uploaded / 2);
    file.setCurrentBytes(0);
    file.addCurrentBytes(current);
    QCOMPARE(file.getUploadedBytes(), uploaded);
    QCOMPARE(file.getCurrentBytes(), current);
    QCOMPARE(file.getUploadedProgress(), expected);
}

// The within column treats {1, 3} as chunk counts indexed by file id. File 0 has 1 chunk and file
// 1 has 3, so the only pairs inside are (0,0), (1,0), (1,1) and (1,2). Chunk 3 of file 1, file 2,
// and ChunkInfo::UNKNOWN_ID in either position are outside.
void TestChunks::chunkIdentity_data() {
    QTest::addColumn<int>("file_id");
    QTest::addColumn<int>("chunk_id");
    QTest::addColumn<bool>("same_as_1_2");
    QTest::addColumn<bool>("within");  // declared: file 0 with 1 chunk, file 1 with 3
    QTest::newRow("same") << 1 << 2 << true << true;
    QTest::newRow("other chunk") << 1 << 0 << false << true;
    QTest::newRow("other file") << 0 << 2 << false << false;
    QTest::newRow("first") << 0 << 0 << false << true;
    QTest::newRow("past last chunk") << 1 << 3 << false << false;
    QTest::newRow("past last file") << 2 << 0 << false << false;
    QTest::newRow("unknown file") << ChunkInfo::UNKNOWN_ID << 0 << false << false;
    QTest::newRow("unknown chunk") << 0 << ChunkInfo::UNKNOWN_ID << false << false;
}

void TestChunks::chunkIdentity() {
    QFETCH(int, file_id);
    QFETCH(int, chunk_id);
    QFETCH(bool, same_as_1_2);
    QFETCH(bool, within);
    // Sizes and digests do not take part in the identity.
    const ChunkInfo own(1, 2, 4096, QStringLiteral("0123456789abcdef0123456789abcdef"));
    const ChunkInfo other(file_id, chunk_id, 0, QString());
    QCOMPARE(own.isSameChunk(other), same_as_1_2);
    // Builds the declaration inline as a braced list of two counts.
    QCOMPARE(other.isWithin({1, 3}), within);
}

// getInvalidChunksView only reads the parsed entries, while getInvalidChunks hands the ChunkInfo
// pointers to the caller. The inner scope destroys the state before those pointers are read, so
// the entries must not be freed along with the state.
void TestChunks::stateHandsChunksOver() {
    QDomDocument document;
    QVERIFY(document.setContent(QStringLiteral(
        "<data><chunks><File_Chunk><file_id>0</file_id><chunk_id>1</chunk_id></File_Chunk>"
        "</chunks><state>0</state></data>")));
    QList<ChunkInfo*> taken;
    {
        ChunksState state(document.documentElement());
        QCOMPARE(state.getInvalidChunksView().size(), 1);
        taken = state.getInvalidChunks();
    }
    // The state is gone, the entries the caller took are not.
    QCOMPARE(taken.size(), 1);
    // getId is the chunk id (1 in the fixture), not the file id.
    QCOMPARE(taken.first()->getId(), 1);
    // The caller owns the taken entries and frees them here.
    qDeleteAll(taken);
}

QTEST_GUILESS_MAIN(TestChunks)
#include "tst_chunks.moc"
