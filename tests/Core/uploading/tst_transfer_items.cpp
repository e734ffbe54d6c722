// Transfer items: speed windows and smoothing, start/stop rules, error text, the final call's
// answers, and the saved record byte for byte.

#include <QBuffer>
#include <QDataStream>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include "MailContext.h"
#include "StorageContext.h"
#include "TestTransferItem.h"
#include "api/commands/AbstractApiCommandResult.h"
#include "api/entities/Folder.h"
#include "api/uploading/ChunksFileUploader.h"
#include "api/uploading/File.h"
#include "transfers/StorageTransferItem.h"
#include "utils/Configuration.h"
#include "utils/Singleton.h"

using tarnvale::core::MailContext;
using tarnvale::core::StorageContext;
using tarnvale::core::api::commands::AbstractApiCommandResult;
using tarnvale::core::api::entities::File;
using tarnvale::core::api::entities::Folder;
using tarnvale::ui::models::AbstractTransferItem;
using tarnvale::ui::models::MailTransferItem;
using tarnvale::ui::models::StorageTransferItem;

namespace {

// The record layout written out by hand: big-endian integers, strings as a 32-bit byte
// length and UTF-16BE (0xFFFFFFFF for a null string), bool as one byte.
struct Bytes {
    QByteArray data;
    Bytes& i64(qint64 v) {
        char b[8];
        qToBigEndian<qint64>(v, b);
        data.append(b, 8);
        return *this;
    }
    Bytes& i32(qint32 v) {
        char b[4];
        qToBigEndian<qint32>(v, b);
        data.append(b, 4);
        return *this;
    }
    Bytes& i16(qint16 v) {
        char b[2];
        qToBigEndian<qint16>(v, b);
        data.append(b, 2);
        return *this;
    }
    Bytes& bytes(const QByteArray& v) {
        i32(qint32(v.size()));
        data.append(v);
        return *this;
    }
    Bytes& boolean(bool v) {
        data.append(char(v ? 1 : 0));
        return *this;
    }
    Bytes& str(const QString& s) {
        if (s.isNull()) {
            return i32(-1);
        }
        i32(qint32(s.size() * 2));
        for (QChar c : s) {
            data.append(char(c.unicode() >> 8)).append(char(c.unicode() & 0xff));
        }
        return *this;
    }
};

// The extension block that follows the context's record: marker 0x7464, then a
// length-prefixed block with version 1, the link and the files' sizes.
QByteArray extension(const QString& link, const QList<qint64>& sizes) {
    Bytes block;
    block.i32(1).str(link).i64(sizes.size());
    for (qint64 size : sizes) {
        block.i64(size);
    }
    return Bytes().i16(0x7464).bytes(block.data).data;
}

QByteArray recordOf(AbstractTransferItem& item) {
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_4_6);
    item.writeToStream(&out);
    return bytes;
}

}  // namespace

class TestTransferItems : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        tarnvale::core::utils::Singleton<tarnvale::core::utils::Configuration>::getInstance()
            ->setConfigurationFileDir(dir_.path());
    }
    void speedSmoothing_data();
    void speedSmoothing();
    void uploadedBytesAreClamped();
    void reportsWhileNotRunningAreIgnored();
    void startStopRules();
    void startOnFinishedItemChangesNothing();
    void errorTextAndRetry_data();
    void errorTextAndRetry();
    void titles();
    void mailRecordIsByteExact();
    void extensionKeepsLinkAndSizes();
    void storageRecordRoundTrip();
    void damagedRecordIsRefused_data();
    void damagedRecordIsRefused();
    void savingPausesSnapshotDoesNot();
    void foreignResultsPassBy();

private:
    QTemporaryDir dir_;
};

void TestTransferItems::speedSmoothing_data() {
    QTest::addColumn<QList<qint64>>("times");    // when each report arrives (ms after start)
    QTest::addColumn<QList<qint64>>("bytes");    // bytes of each report
    QTest::addColumn<qint64>("expected_speed");  // bytes per ms after the last report
    QTest::addColumn<int>("expected_signals");

    // Reports inside the first second only collect bytes.
    QTest::newRow("within first second")
        << QList<qint64>{200, 900, 1000} << QList<qint64>{1000, 2000, 3000} << qint64(0) << 0;
    // The first report after a second closes the window: average 600000/1200 = 500 bytes per
    // ms, smoothed from 0 to one sixth of it (truncated).
    QTest::newRow("first window is one sixth")
        << QList<qint64>{500, 1200} << QList<qint64>{600000, 999} << qint64(83) << 1;
    // Second window: 1200000/1100 = 1091 (rounded); (5*83 + 1091)/6 = 251.
    QTest::newRow("second window smooths")
        << QList<qint64>{500, 1200, 1800, 2300} << QList<qint64>{600000, 999, 1200000, 5}
        << qint64(251) << 2;
}

void TestTransferItems::speedSmoothing() {
    QFETCH(QList<qint64>, times);
    QFETCH(QList<qint64>, bytes);
    QFETCH(qint64, expected_speed);
    QFETCH(int, expected_signals);

    TestTransferItem item(new MailContext("a@b.c", "s", "m"));
    item.setTotal(1LL << 40);
    item.now_ms = 10000;
    item.setRunning(false);
    // start() without files: the uploader's preparation ends at once; its queued signal is
    // never delivered here because no event loop runs.
    item.start();
    QVERIFY(item.isRunning());
    QSignalSpy changed(&item, &AbstractTransferItem::stateChanged);
    qint64 total = 0;
    for (int i = 0; i < times.size(); ++i) {
        item.now_ms = 10000 + times.at(i);
        total += bytes.at(i);
        item.handleUploadingReport(bytes.at(i), total, 0.0f);
    }
    QCOMPARE(item.getUploadingSpeed(), expected_speed);
    QCOMPARE(changed.count(), expected_signals);
    if (expected_signals == 0) {
        QCOMPARE(item.getUploadedBytes(), qint64(0));
    } else {
        QCOMPARE(item.getUploadedBytes(), total);
    }
}

void TestTransferItems::uploadedBytesAreClamped() {
    TestTransferItem item(new MailContext);
    item.setTotal(1000);
    item.start();
    item.now_ms = 1500;
    item.handleUploadingReport(5000000, 1400, 0.0f);
    QCOMPARE(item.getUploadedBytes(), qint64(1000));
    QCOMPARE(item.getUploadingSpeed(), qint64(0));
}

void TestTransferItems::reportsWhileNotRunningAreIgnored() {
    TestTransferItem item(new MailContext);
    item.setTotal(1000);
    QSignalSpy changed(&item, &AbstractTransferItem::stateChanged);
    item.now_ms = 5000;
    item.handleUploadingReport(500, 500, 50.0f);
    QCOMPARE(item.getUploadedBytes(), qint64(0));
    QCOMPARE(changed.count(), 0);
}

void TestTransferItems::startStopRules() {
    TestTransferItem item(new MailContext);
    QSignalSpy changed(&item, &AbstractTransferItem::stateChanged);
    QSignalSpy status(item.getUploader(),
                      &tarnvale::core::api::uploading::ChunksFileUploader::statusChanged);
    item.start();
    item.start();
    QVERIFY(item.isRunning() && item.isStarted());
    QCOMPARE(status.count(), 1);  // the uploader was started once
    item.stop();
    QVERIFY(!item.isRunning());
    QVERIFY(item.getUploader()->isStopRequested());
    const int after_stop = changed.count();
    item.stop();  // a paused item: nothing
    QCOMPARE(changed.count(), after_stop);
}

void TestTransferItems::startOnFinishedItemChangesNothing() {
    TestTransferItem item(new MailContext);
    item.setFinished(true);
    QSignalSpy changed(&item, &AbstractTransferItem::stateChanged);
    item.start();
    QVERIFY(!item.isStarted());
    QVERIFY(!item.isRunning());
    QCOMPARE(changed.count(), 0);
}

void TestTransferItems::errorTextAndRetry_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    QTest::newRow("service text") << "Chunk checksum mismatch"
                                  << "Chunk checksum mismatch";
    QTest::newRow("no text") << ""
                             << "Undefined server error";
}

void TestTransferItems::errorTextAndRetry() {
    QFETCH(QString, message);
    QFETCH(QString, shown);
    TestTransferItem item(new MailContext);
    // A file that can't be read keeps the uploader in its preparation (whose signals stay
    // queued: no event loop runs), so the retry below reaches no service.
    item.addFile(new File("/nonexistent/tarnvale-test", ""));
    item.start();
    item.handleUploadingError(message);
    QVERIFY(!item.isRunning());
    QVERIFY(item.hasError());
    QCOMPARE(item.getError(), shown);
    QSignalSpy changed(&item, &AbstractTransferItem::stateChanged);
    item.start();
    QVERIFY(!item.hasError());
    QVERIFY(item.isRunning());
    QCOMPARE(changed.count(), 1);
}

void TestTransferItems::titles() {
    MailTransferItem mail(new MailContext("x@y.z, q@r.s", "Holiday photos", "hi"));
    QCOMPARE(mail.getTitle(), QString("Subject: \"Holiday photos\""));
    QCOMPARE(mail.getTitleDetails(), QString("x@y.z, q@r.s"));
    QCOMPARE(mail.getType(), AbstractTransferItem::TRANSFER_TO_MAIL);

    auto* folder = new Folder("Reports", "quarterly");
    folder->setId(12);
    StorageTransferItem storage(new StorageContext(folder));
    delete folder;  // the item keeps its own copy of the folder
    QCOMPARE(storage.getTitle(), QString("Folder: \"Reports\""));
    QCOMPARE(storage.getTitleDetails(), QString());
    QCOMPARE(storage.getType(), AbstractTransferItem::TRANSFER_TO_STORAGE);
}

void TestTransferItems::mailRecordIsByteExact() {
    auto* context = new MailContext("to@x.y", "Sub", "Msg");
    context->setPassword("pw");
    context->setMaxDownloads(3);
    context->setExpiredDays(7);
    MailTransferItem item(context);
    item.getUploader()->resumeUploading("up-42");
    item.getUploader()->setMaxChunkSize(409600);
    auto* file = new File("/tmp/a b.bin", "first");
    file->setUploadedBytes(409600);
    file->setCurrentBytes(17);
    item.addFile(file);

    Bytes expected;
    expected.str("up-42").str("Subject: \"Sub\"").str("to@x.y");
    expected.i64(0).i64(0);                                 // speed, uploaded
    expected.boolean(false).boolean(false).boolean(false);  // finished, interrupted, started
    expected.i64(409600).i64(0).i64(1);                     // chunk size, max speed, file count
    expected.str("/tmp/a b.bin").str("first").i64(409600).i64(17);
    expected.str("to@x.y").str("Sub").str("Msg").boolean(false).boolean(true).str("pw");
    expected.i32(3).i32(7);
    // Up to here the record as earlier versions wrote it; this one adds the extension
    // (no link yet; the file is missing, so its size is 0).
    const QByteArray older = expected.data;
    const QByteArray current = older + extension(QString(), {0});
    QCOMPARE(recordOf(item).toHex(), current.toHex());

    // Both read back into a fresh item: same record, and the uploader resumes the same
    // upload. The older record is followed by the next item's type tag, which stays unread.
    for (const QByteArray& record : {older + Bytes().i16(1).data, current}) {
        QDataStream in(record);
        in.setVersion(QDataStream::Qt_4_6);
        MailTransferItem restored(nullptr);
        QVERIFY(restored.loadFromStream(&in));
        QCOMPARE(in.device()->bytesAvailable(), qint64(record == current ? 0 : 2));
        QCOMPARE(restored.getUploadingId(), QString("up-42"));
        QVERIFY(restored.getUploader()->isInitialized());
        QCOMPARE(restored.getUploader()->getMaxChunkSize(), qint64(409600));
        QCOMPARE(restored.getTitle(), QString("Subject: \"Sub\""));
        QCOMPARE(restored.getFiles().size(), 1);
        QCOMPARE(restored.getFiles().first()->getCurrentBytes(), qint64(17));
        QCOMPARE(recordOf(restored).toHex(), current.toHex());
    }
}

// The extension keeps what the base record cannot: the mail's download link and the sizes
// of files that are gone (a sent folder's archive), so a restored item keeps its size.
void TestTransferItems::extensionKeepsLinkAndSizes() {
    MailTransferItem item(new MailContext("to@x.y", "Sub", "Msg"));
    item.addFile(new File("/gone/folder1_directory.zip", ""));
    item.addFile(new File("/gone/b.txt", ""));
    QByteArray record = recordOf(item);
    const QByteArray empty_extension = extension(QString(), {0, 0});
    QVERIFY(record.endsWith(empty_extension));
    record.chop(empty_extension.size());
    const QString link = QStringLiteral("https://127.0.0.1:8443/download/abc");
    // A later version's block may hold more fields; they are skipped with the block.
    Bytes later;
    later.i32(2).str(link).i64(2).i64(3000000).i64(24).str("a field of a later version");
    record += Bytes().i16(0x7464).bytes(later.data).data + Bytes().i16(2).data;

    QDataStream in(record);
    in.setVersion(QDataStream::Qt_4_6);
    MailTransferItem restored(nullptr);
    QVERIFY(restored.loadFromStream(&in));
    QCOMPARE(in.device()->bytesAvailable(), qint64(2));  // the next item's type tag
    QCOMPARE(restored.getLink(), link);
    QCOMPARE(restored.getFileSize(0), qint64(3000000));
    QCOMPARE(restored.getFileSize(1), qint64(24));
    QCOMPARE(restored.getTotalSize(), qint64(3000024));
    // Written again, as this version writes it.
    QVERIFY(recordOf(restored).endsWith(extension(link, {3000000, 24})));
}

void TestTransferItems::storageRecordRoundTrip() {
    auto* folder = new Folder("Docs", "mine");
    folder->setId(5);
    folder->setParenId(1);
    StorageTransferItem item(new StorageContext(folder));
    delete folder;
    item.addFile(new File("/data/x.txt", ""));
    const QByteArray record = recordOf(item);
    // The context's record ends with the folder's id, parent id, name and description;
    // the extension follows it.
    const QByteArray tail = Bytes().i32(5).i32(1).str("Docs").str("mine").data;
    QVERIFY(record.endsWith(tail + extension(QString(), {0})));

    QDataStream in(record);
    in.setVersion(QDataStream::Qt_4_6);
    StorageTransferItem restored(nullptr);
    QVERIFY(restored.loadFromStream(&in));
    QVERIFY(in.atEnd());
    QCOMPARE(restored.getTitle(), QString("Folder: \"Docs\""));
    QVERIFY(restored.getUploadingId().isEmpty());
    QVERIFY(!restored.getUploader()->isInitialized());
    QCOMPARE(recordOf(restored), record);
}

void TestTransferItems::damagedRecordIsRefused_data() {
    QTest::addColumn<QByteArray>("record");
    MailTransferItem item(new MailContext("a", "b", "c"));
    item.addFile(new File("/x", "y"));
    const QByteArray whole = recordOf(item);
    QTest::newRow("cut short") << whole.left(whole.size() - 3);
    QTest::newRow("empty") << QByteArray();
    Bytes huge;
    huge.str("").str("t").str("d").i64(0).i64(0).boolean(false).boolean(false).boolean(false);
    huge.i64(409600).i64(0).i64(Q_INT64_C(0x7fffffffffffffff));
    QTest::newRow("absurd file count") << huge.data;
    Bytes no_chunk;
    no_chunk.str("").str("t").str("d").i64(0).i64(0).boolean(false).boolean(false);
    no_chunk.boolean(false).i64(0).i64(0).i64(0);
    QTest::newRow("chunk length 0") << no_chunk.data;
    QTest::newRow("extension cut short") << whole.left(whole.size() - 2);
    Bytes bad_block;
    bad_block.i32(1).str("link").i64(-1);
    QTest::newRow("extension with a negative file count")
        << whole.left(whole.size() - extension(QString(), {0}).size()) +
               Bytes().i16(0x7464).bytes(bad_block.data).data;
}

void TestTransferItems::damagedRecordIsRefused() {
    QFETCH(QByteArray, record);
    QDataStream in(record);
    in.setVersion(QDataStream::Qt_4_6);
    MailTransferItem restored(nullptr);
    QVERIFY(!restored.loadFromStream(&in));
}

void TestTransferItems::savingPausesSnapshotDoesNot() {
    TestTransferItem item(new MailContext);
    item.start();
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    item.writeToStream(&out);
    QVERIFY(item.isRunning());
    item.saveToStream(&out);
    QVERIFY(!item.isRunning());
    QVERIFY(item.getUploader()->isStopRequested());
}

void TestTransferItems::foreignResultsPassBy() {
    TestTransferItem item(new MailContext);
    item.start();
    QSignalSpy changed(&item, &AbstractTransferItem::stateChanged);
    AbstractApiCommandResult ok;
    AbstractApiCommandResult failed;
    failed.addErrorMessage("nope");
    item.handleApiResult(123456, &ok);
    item.handleApiResult(123457, &failed);
    item.handleApiResult(0, &failed);  // 0 is never a request of the item
    QVERIFY(!item.isFinished());
    QVERIFY(!item.hasError());
    QCOMPARE(changed.count(), 0);
}

QTEST_GUILESS_MAIN(TestTransferItems)
#include "tst_transfer_items.moc"
