// What the totals header and a restored list show: the header never passes 100 %, restored
// transfers keep their sizes (a sent folder's archive is gone after the run), a failure is
// counted, and a cache written before the record's extension still loads.

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "MailContext.h"
#include "StorageContext.h"
#include "TestTransferItem.h"
#include "api/entities/Folder.h"
#include "api/uploading/File.h"
#include "transfers/StorageTransferItem.h"
#include "transfers/TransfersListModel.h"
#include "utils/Configuration.h"
#include "utils/Singleton.h"

using tarnvale::core::MailContext;
using tarnvale::core::StorageContext;
using tarnvale::core::api::entities::File;
using tarnvale::core::api::entities::Folder;
using tarnvale::ui::models::AbstractTransferItem;
using tarnvale::ui::models::StorageTransferItem;
using tarnvale::ui::models::TransfersListModel;

namespace {

QString makeFile(const QString& path, qint64 size) {
    QFile file(path);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QByteArray(int(size), 'z'));
    }
    return path;
}

// Every figure the model reported, and its last counts.
struct Watch {
    explicit Watch(TransfersListModel* model)
        : progress(model, &TransfersListModel::totalProgressChanged),
          counts(model, &TransfersListModel::transferCountsChanged) {}
    int maxProgress() const {
        int top = 0;
        for (const QList<QVariant>& args : progress) {
            top = qMax(top, args.at(0).toInt());
        }
        return top;
    }
    QSignalSpy progress;
    QSignalSpy counts;
};

}  // namespace

class TestTransferTotals : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        tarnvale::core::utils::Singleton<tarnvale::core::utils::Configuration>::getInstance()
            ->setConfigurationFileDir(dir_.path());
    }

    void progressPastTheSizeIsClamped_data();
    void progressPastTheSizeIsClamped();
    void restartKeepsSizesAndCountsFailures();
    void cacheOfEarlierVersionLoads();

private:
    QTemporaryDir dir_;
};

void TestTransferTotals::progressPastTheSizeIsClamped_data() {
    QTest::addColumn<qint64>("uploaded");
    QTest::addColumn<bool>("finished");
    QTest::addColumn<int>("progress");
    // 300 bytes done of 200 (a re-sent chunk) next to 0 of 100: 200 of 300 = 67 %.
    QTest::newRow("past its size") << qint64(300) << false << 67;
    // A finished transfer counts whole whatever its figure says.
    QTest::newRow("finished, figure short") << qint64(10) << true << 67;
    QTest::newRow("negative") << qint64(-50) << false << 0;
}

void TestTransferTotals::progressPastTheSizeIsClamped() {
    QFETCH(qint64, uploaded);
    QFETCH(bool, finished);
    QFETCH(int, progress);
    TransfersListModel model;
    TestTransferItem first(new MailContext);
    first.setTotal(200);
    first.setUploaded(uploaded);
    first.setFinished(finished);
    TestTransferItem second(new MailContext);
    second.setTotal(100);
    model.addTransfer(&first);
    model.addTransfer(&second);
    Watch watch(&model);
    model.updateTotalProgress();
    QCOMPARE(watch.progress.last().at(0).toInt(), progress);
    QVERIFY(watch.maxProgress() <= 100);
}

void TestTransferTotals::restartKeepsSizesAndCountsFailures() {
    QTemporaryDir files;
    const QString cache = files.filePath("tarnvale.cache");
    const QString archive = makeFile(files.filePath("folder1_directory.zip"), 3000);
    const QString vanishing = makeFile(files.filePath("gone.bin"), 1000);
    const QString kept = makeFile(files.filePath("kept.txt"), 2000);
    {
        TransfersListModel model;
        model.setCacheFilePath(cache);
        // A sent folder.
        auto* sent = new TestTransferItem(new MailContext("a@b.c", "Folder", ""));
        sent->addFile(new File(archive, ""));
        sent->setUploaded(3000);
        sent->setFinished(true);
        // A transfer running at exit whose file is gone by the next start, with a figure past
        // its size.
        auto* running = new TestTransferItem(new MailContext("a@b.c", "", ""));
        running->addFile(new File(vanishing, ""));
        running->setUploaded(1500);
        running->setRunning(true);
        // A paused upload of two files.
        Folder folder("My files", "");
        auto* paused = new StorageTransferItem(new StorageContext(&folder));
        paused->addFile(new File(kept, ""));
        paused->addFile(new File(archive, ""));
        const QList<AbstractTransferItem*> items = {sent, running, paused};
        for (AbstractTransferItem* item : items) {
            item->setParent(&model);
            model.addTransfer(item);
        }
        QVERIFY(model.saveStateToCache());
    }
    // After the run the folder's archive is removed, and the other file vanishes.
    QVERIFY(QFile::remove(archive));
    QVERIFY(QFile::remove(vanishing));

    TransfersListModel model;
    model.setCacheFilePath(cache);
    Watch watch(&model);
    model.loadStateFromCache();
    QCOMPARE(model.rowCount(), 3);
    AbstractTransferItem* sent = model.findTransferByIndex(0);
    AbstractTransferItem* running = model.findTransferByIndex(1);
    AbstractTransferItem* paused = model.findTransferByIndex(2);
    QVERIFY(sent->isFinished());
    QCOMPARE(sent->getTotalSize(), qint64(3000));
    QCOMPARE(sent->getFileSize(0), qint64(3000));
    QCOMPARE(running->getTitle(), QString("Subject: (no subject)"));
    QCOMPARE(running->getTotalSize(), qint64(1000));
    QCOMPARE(paused->getTotalSize(), qint64(5000));
    QCOMPARE(paused->getDisplayTitle(), QString("Folder: \"My files\", kept.txt and 1 more"));
    QVERIFY(!paused->isRunning());

    // The interrupted transfer starts again at once and fails on its missing file.
    QTRY_VERIFY_WITH_TIMEOUT(running->hasError(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!watch.counts.isEmpty() && watch.counts.last().at(3).toInt() == 1,
                             30000);
    const QList<QVariant> counts = watch.counts.last();
    QCOMPARE(counts, (QList<QVariant>{3, 0, 1, 1}));  // count, active, finished, failed
    model.updateTotalProgress();
    QVERIFY(!watch.progress.isEmpty());
    QVERIFY2(watch.maxProgress() <= 100, qPrintable(QString::number(watch.maxProgress())));
    // 3000 sent + 1000 (clamped) + 0 of 9000.
    QCOMPARE(watch.progress.last().at(0).toInt(), 44);
}

// A cache written by the version before the record's extension (golden file made with that
// writer): a sent folder whose archive is gone and a paused upload of two missing files.
void TestTransferTotals::cacheOfEarlierVersionLoads() {
    const QString golden = QFINDTESTDATA("golden/cache_before_extension.bin");
    QVERIFY(!golden.isEmpty());
    QTemporaryDir files;
    const QString cache = files.filePath("tarnvale.cache");
    QVERIFY(QFile::copy(golden, cache));

    TransfersListModel model;
    model.setCacheFilePath(cache);
    Watch watch(&model);
    model.restoreFromCache(false);
    QCOMPARE(model.rowCount(), 2);
    AbstractTransferItem* sent = model.findTransferByIndex(0);
    AbstractTransferItem* paused = model.findTransferByIndex(1);
    QCOMPARE(sent->getTitle(), QString("Subject: \"Holiday\""));
    QVERIFY(sent->isFinished());
    QCOMPARE(sent->getUploadingId(), QString("0123456789abcdef0123456789abcdef"));
    QVERIFY(sent->getLink().isEmpty());
    // The earlier record holds no sizes: a finished transfer's uploaded bytes stand in.
    QCOMPARE(sent->getTotalSize(), qint64(3000000));
    QCOMPARE(sent->getFileSize(0), qint64(3000000));
    QCOMPARE(paused->getDisplayTitle(), QString("Folder: \"My files\", a.txt and 1 more"));
    QCOMPARE(paused->getUploadedBytes(), qint64(1234));
    QCOMPARE(paused->getUploadingId(), QString("fedcba9876543210fedcba9876543210"));
    QVERIFY(watch.maxProgress() <= 100);

    // Saved again in the current layout, it loads the same.
    QVERIFY(model.saveSnapshot());
    TransfersListModel again;
    again.setCacheFilePath(cache);
    again.restoreFromCache(false);
    QCOMPARE(again.rowCount(), 2);
    QCOMPARE(again.findTransferByIndex(0)->getTotalSize(), qint64(3000000));
    QCOMPARE(again.findTransferByIndex(1)->getUploadedBytes(), qint64(1234));
}

QTEST_MAIN(TestTransferTotals)
#include "tst_transfer_totals.moc"
