// The chunked uploader without a service: how files are cut and digested in one pass, stop
// and restart of the preparation, unreadable files, and a refused call (nobody logged in)
// that must end in an error instead of a silent wait.

#include <QFile>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "TarnvaleService.h"
#include "api/commands/AbstractApiCommandResult.h"
#include "api/uploading/ChunkInfo.h"
#include "api/uploading/ChunksFileUploader.h"
#include "api/uploading/File.h"
#include "qtmd5.h"
#include "utils/Configuration.h"
#include "utils/Singleton.h"

using tarnvale::core::TarnvaleService;
using tarnvale::core::api::commands::AbstractApiCommandResult;
using tarnvale::core::api::entities::File;
using tarnvale::core::api::uploading::ChunkInfo;
using tarnvale::core::api::uploading::ChunksFileUploader;

// The slots run in declaration order and share dir_, which initTestCase checks and hands to the
// configuration before any uploader exists.
class TestChunksUploader : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cutting_data();
    void cutting();
    void filesAreNumberedInOrder();
    void unreadableFile();
    void stopDuringPreparationThenStartAgain();
    void foreignResultsChangeNothing();

private:
    QString makeFile(const QString& name, qint64 size);
    QTemporaryDir dir_;
};

void TestChunksUploader::initTestCase() {
    QVERIFY(dir_.isValid());
    // Points the shared Configuration singleton at the temporary directory before any slot creates
    // an uploader.
    tarnvale::core::utils::Singleton<tarnvale::core::utils::Configuration>::getInstance()
        ->setConfigurationFileDir(dir_.path());
}

// Writes size bytes of pseudo-random data to name inside dir_ and returns its path, or an empty
// string if the file can't be opened.
QString TestChunksUploader::makeFile(const QString& name, qint64 size) {
    const QString path = dir_.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return QString();
    }
    QByteArray block(64 * 1024, Qt::Uninitialized);
    // Seeded with the size, so a given size always yields the same content, and the rows, whose
    // sizes all differ, each get their own file.
    QRandomGenerator generator{quint32(size)};
    for (qint64 written = 0; written < size;) {
        generator.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
        const qint64 n = qMin<qint64>(block.size(), size - written);
        file.write(block.constData(), n);
        written += n;
    }
    return path;
}

void TestChunksUploader::cutting_data() {
    QTest::addColumn<qint64>("chunk");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QList<qint64>>("sizes");
    QTest::newRow("2.5 MB in MiB chunks")
        << qint64(1048576) << qint64(2500000) << QList<qint64>{1048576, 1048576, 402848};
    QTest::newRow("exactly two chunks")
        << qint64(1048576) << qint64(2097152) << QList<qint64>{1048576, 1048576};
    QTest::newRow("empty file") << qint64(409600) << qint64(0) << QList<qint64>{};
    QTest::newRow("smaller than a chunk") << qint64(409600) << qint64(1000) << QList<qint64>{1000};
    // Chunks longer than one read: each chunk's digest spans several reads.
    QTest::newRow("10 MiB chunks, odd tail") << qint64(10485760) << qint64(23 * 1048576 + 37)
                                             << QList<qint64>{10485760, 10485760, 3 * 1048576 + 37};
    QTest::newRow("tail of whole blocks")
        << qint64(409600) << qint64(409600 + 128) << QList<qint64>{409600, 128};
    // A chunk length that is no whole number of 64-byte blocks.
    QTest::newRow("odd chunk length")
        << qint64(1000) << qint64(2500) << QList<qint64>{1000, 1000, 500};
}

void TestChunksUploader::cutting() {
    QFETCH(qint64, chunk);
    QFETCH(qint64, size);
    QFETCH(QList<qint64>, sizes);
    const QString path = makeFile(QString("cut-%1").arg(size), size);
    File file(path, "");
    ChunksFileUploader uploader;
    uploader.setMaxChunkSize(chunk);
    uploader.addFile(&file);
    QSignalSpy status(&uploader, &ChunksFileUploader::statusChanged);
    QSignalSpy error(&uploader, &ChunksFileUploader::error);
    QSignalSpy meta(&uploader, &ChunksFileUploader::metaComputed);

    uploader.startUploading();
    // Nobody is logged in: the initialisation call is refused, which must be reported.
    QVERIFY(error.wait(10000));
    QCOMPARE(error.first().first().toString(), TarnvaleService::ERROR_NOT_LOGGED);
    // The count is polled rather than read at once, since metaComputed may be recorded after the
    // error.
    QTRY_COMPARE(meta.count(), 1);
    QVERIFY(meta.first().first().toBool());
    // The first status is the initial state and the last announces the transfer's information
    // being sent, once preparation has reached 100.
    QCOMPARE(status.first().first().toString(), ChunksFileUploader::INIT_STATE);
    QCOMPARE(status.last().first().toString(), QString("Sending transfer's information"));
    QCOMPARE(uploader.getPreparingProgress(), 100);

    QFile content(path);
    QVERIFY(content.open(QIODevice::ReadOnly));
    // Chunks are compared in order against consecutive reads of the same open file, so each digest
    // must cover exactly its own bytes; the single file has id 0 and chunk ids start at 0.
    const QList<ChunkInfo*> chunks = uploader.getChunks();
    QCOMPARE(chunks.size(), sizes.size());
    for (int i = 0; i < chunks.size(); ++i) {
        QCOMPARE(chunks[i]->getFileId(), 0);
        QCOMPARE(chunks[i]->getId(), i);
        QCOMPARE(chunks[i]->getSize(), sizes[i]);
        QCOMPARE(chunks[i]->getMD5(), tarnvale::md5::qtMD5(content.read(sizes[i])));
    }
    QCOMPARE(uploader.getTotalSize(), size);
    // The whole-file digest came out of the same pass.
    QCOMPARE(uploader.getFileMd5(0), tarnvale::md5::qtMD5ForFile(path));

    // The refused call is not outstanding: a retry asks again (and is refused again).
    QVERIFY(!uploader.hasOutstandingRequest());
    uploader.startUploading();
    QCOMPARE(error.count(), 2);
}

void TestChunksUploader::filesAreNumberedInOrder() {
    // second is created first but listed second, so ids follow the order given to the constructor,
    // not the order of creation.
    File second(makeFile("second", 5000), "");
    File first(makeFile("first", 100), "");
    ChunksFileUploader uploader({&first, &second});
    uploader.setMaxChunkSize(409600);
    QSignalSpy error(&uploader, &ChunksFileUploader::error);
    uploader.startUploading();
    QVERIFY(error.wait(10000));
    QCOMPARE(first.getId(), 0);
    QCOMPARE(second.getId(), 1);
    QCOMPARE(uploader.getFileById(1), &second);
    QCOMPARE(uploader.getFileById(2), nullptr);
    // Both files are smaller than 409600 bytes, so each makes one chunk, the second chunk belongs
    // to file 1, and the total is 100 + 5000 = 5100.
    QCOMPARE(uploader.getChunks().size(), 2);
    QCOMPARE(uploader.getChunks().at(1)->getFileId(), 1);
    QCOMPARE(uploader.getTotalSize(), qint64(5100));
}

void TestChunksUploader::unreadableFile() {
    const QString path = dir_.filePath("does-not-exist");
    File file(path, "");
    ChunksFileUploader uploader;
    uploader.setMaxChunkSize(409600);
    uploader.addFile(&file);
    QSignalSpy error(&uploader, &ChunksFileUploader::error);
    QSignalSpy meta(&uploader, &ChunksFileUploader::metaComputed);
    uploader.startUploading();
    // A missing file ends preparation with metaComputed false and exactly one error naming the
    // path, and leaves the uploader unprepared.
    QTRY_COMPARE_WITH_TIMEOUT(meta.count(), 1, 10000);
    QCOMPARE(meta.first().first().toBool(), false);
    QCOMPARE(error.count(), 1);
    QCOMPARE(error.first().first().toString(), "Can't open file: " + path);
    QVERIFY(!uploader.isPrepared());
}

void TestChunksUploader::stopDuringPreparationThenStartAgain() {
    // 40 × 409600 + 7 bytes cut into 40 full chunks and a 7-byte tail, so a full preparation gives
    // 41 chunks.
    File file(makeFile("stop-me", 40 * 409600 + 7), "");
    ChunksFileUploader uploader;
    uploader.setMaxChunkSize(409600);
    uploader.addFile(&file);
    QSignalSpy meta(&uploader, &ChunksFileUploader::metaComputed);
    QSignalSpy error(&uploader, &ChunksFileUploader::error);
    // Stop from the preparation thread itself after the first chunk: deterministic.
    auto stopper = connect(
        &uploader, &ChunksFileUploader::statusChanged, &uploader,
        [&uploader](const QString&) {
            // The uploader is itself the preparation thread, so only statuses emitted from that
            // thread stop the run, and the direct connection stops it from inside the preparation.
            if (QThread::currentThread() == &uploader) {
                uploader.stopUploading();
            }
        },
        Qt::DirectConnection);
    uploader.startUploading();
    // wait joins the preparation thread and processEvents then delivers any queued signal, so zero
    // counts show that the stop emitted neither a result nor an error.
    QVERIFY(uploader.wait(10000));
    QCoreApplication::processEvents();
    QCOMPARE(meta.count(), 0);
    QCOMPARE(error.count(), 0);
    QVERIFY(!uploader.isPrepared());
    QVERIFY(uploader.getChunks().size() < 41);

    disconnect(stopper);
    // With the stopper gone, a new start prepares from scratch: all 41 chunks, with ids again from
    // 0, not appended to the partial list.
    uploader.startUploading();
    QVERIFY(error.wait(10000));  // prepared in full, then the refused initialisation
    // The spy hears metaComputed after the uploader's own queued slot was posted, so it may
    // record it only after the error.
    QTRY_COMPARE(meta.count(), 1);
    QCOMPARE(uploader.getChunks().size(), 41);
    QCOMPARE(uploader.getChunks().first()->getId(), 0);
}

void TestChunksUploader::foreignResultsChangeNothing() {
    ChunksFileUploader uploader;
    QSignalSpy status(&uploader, &ChunksFileUploader::statusChanged);
    QSignalSpy error(&uploader, &ChunksFileUploader::error);
    AbstractApiCommandResult failed;
    failed.addErrorMessage("x");
    // Ids 4242 and 0 are not requests this uploader sent, so even a failed result and a progress
    // report for them must emit nothing.
    uploader.handleApiResult(4242, &failed);
    uploader.handleApiResult(0, &failed);
    uploader.handleUploadingProgress(4242, 100, 200);
    QCOMPARE(status.count() + error.count(), 0);
}

QTEST_GUILESS_MAIN(TestChunksUploader)
#include "tst_chunks_uploader.moc"
