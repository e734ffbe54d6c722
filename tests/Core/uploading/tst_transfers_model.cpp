// The transfers list model: rows, the total-progress rules, the cache file's framing, the
// restore of interrupted transfers, an unknown type tag, and saving on every change; the
// file's mode, a damaged file kept aside, the lock another program may hold, and the removal
// of an unfinished transfer; saves on a thread of their own: the last one requested wins and
// lands before the model goes, and a reader never sees a half-written list.

#include <sys/resource.h>
#include <sys/stat.h>

#include <QDataStream>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <csignal>
#include <memory>
#include <thread>
#include <vector>

#include "CaptureServer.h"
#include "MailContext.h"
#include "StorageContext.h"
#include "TarnvaleService.h"
#include "TestTransferItem.h"
#include "UserAuthenticationData.h"
#include "api/entities/Folder.h"
#include "api/uploading/ChunksFileUploader.h"
#include "api/uploading/File.h"
#include "network/CertificateTrust.h"
#include "transfers/StorageTransferItem.h"
#include "transfers/TransfersCacheLock.h"
#include "transfers/TransfersListModel.h"
#include "utils/Configuration.h"
#include "utils/Logger.h"
#include "utils/Singleton.h"

using tarnvale::core::MailContext;
using tarnvale::core::StorageContext;
using tarnvale::core::api::entities::File;
using tarnvale::core::api::entities::Folder;
using tarnvale::test::CannedResponse;
using tarnvale::test::CaptureServer;
using tarnvale::ui::models::AbstractTransferItem;
using tarnvale::ui::models::MailTransferItem;
using tarnvale::ui::models::StorageTransferItem;
using tarnvale::ui::models::TransfersCacheLock;
using tarnvale::ui::models::TransfersListModel;

namespace {

// An absent or unreadable file gives an empty array, not an error. Comparisons against an expected
// frame then fail cleanly, and the reader thread in readersNeverSeeAHalfWrittenList can skip the
// moments when the cache cannot be opened.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Serializes one item the way the tests expect it to appear inside the cache. The stream version
// is fixed at Qt_4_6 because expected and actual bytes only match if both sides use the same
// version; another version may encode some types differently.
QByteArray recordOf(AbstractTransferItem& item) {
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_4_6);
    item.writeToStream(&out);
    return bytes;
}

// Builds the cache layout the tests expect: a 32-bit count, then for each entry a 16-bit type tag
// and the record's raw bytes with no length before them. QDataStream writes big-endian, so
// frame({}) is four zero bytes, and one mail entry starts 00 00 00 01 00 01. writeRawData is used
// because streaming a QByteArray with << would add a length prefix. The count is taken from the
// list as given and never checked against the records, so tests can patch it afterwards.
QByteArray frame(const QList<QPair<qint16, QByteArray>>& entries) {
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << qint32(entries.size());
    for (const auto& entry : entries) {
        out << entry.first;
        out.writeRawData(entry.second.constData(), int(entry.second.size()));
    }
    return bytes;
}

// WriteOnly replaces any previous contents, and the file is closed and flushed when it leaves
// scope. QVERIFY inside this void helper returns only from the helper, but the failure is still
// recorded against the running test.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

}  // namespace

// Slots run in declaration order. dir_ lives for the whole run and holds the configuration, the
// log and one cache folder per test function.
class TestTransfersModel : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void rowsAndAddresses();
    void emptyListReportsZero();
    void totalProgress_data();
    void totalProgress();
    void cacheFraming();
    void interruptedTransfersRestartAtLoad();
    void failedTransferComesBackPaused();
    void unknownTypeEndsRestore();
    void damagedCacheKeepsWhatWasRead();
    void savesAtOnceOnAddRemoveAndStart();
    void progressIsSavedDebounced();
    void snapshotMarksWithoutStopping();
    void saveOnExitPausesAndIsFinal();
    void restoredButNotStartedKeepsItsMark();
    void failedWriteKeepsThePreviousList();
    void cacheIsPrivate_data();
    void cacheIsPrivate();
    void damagedCacheIsKeptAside_data();
    void damagedCacheIsKeptAside();
    void cacheHeldElsewhereIsLeftAlone();
    void discardDisposesUnfinishedUpload_data();
    void discardDisposesUnfinishedUpload();
    void lastRequestedSaveWins_data();
    void lastRequestedSaveWins();
    void readersNeverSeeAHalfWrittenList();

private:
    QTemporaryDir dir_;
    QString cache_;
};

// Points the Configuration and Logger singletons at the temporary folder, so the run writes
// nothing outside it. damagedCacheIsKeptAside later reads tarnvale.log from this same folder.
void TestTransfersModel::initTestCase() {
    QVERIFY(dir_.isValid());
    tarnvale::core::utils::Singleton<tarnvale::core::utils::Configuration>::getInstance()
        ->setConfigurationFileDir(dir_.path());
    tarnvale::core::utils::Singleton<tarnvale::core::utils::Logger>::getInstance()->setLogFileDir(
        dir_.path());
}

// The folder is named after the test function only, so all data rows of one function share it.
// Deleting the cache gives each row a start with no file, but other leftovers such as kept-aside
// copies remain, and damagedCacheIsKeptAside clears those itself.
void TestTransfersModel::init() {
    cache_ = dir_.filePath(QString("cache-%1/tarnvale.cache").arg(QTest::currentTestFunction()));
    QDir().mkpath(QFileInfo(cache_).absolutePath());
    QFile::remove(cache_);
}

// Checks the model's role and bounds handling: only the default display role answers, with the
// item's address as an unsigned integer, and any row outside 0..count-1 gives an invalid value or
// null.
void TestTransfersModel::rowsAndAddresses() {
    TransfersListModel model;
    TestTransferItem a(new MailContext);
    TestTransferItem b(new MailContext);
    model.addTransfer(&a);
    model.addTransfer(&b);
    QCOMPARE(model.rowCount(), 2);
    // Row 1 is b, so the value must equal b's address converted through quintptr. A view can use
    // it to get back to the item.
    QCOMPARE(model.data(model.index(1, 0)).toULongLong(), qulonglong(quintptr(&b)));
    QVERIFY(!model.data(model.index(1, 0), Qt::EditRole).isValid());
    QVERIFY(!model.data(model.index(2, 0)).isValid());
    QVERIFY(!model.headerData(0, Qt::Horizontal).isValid());
    QCOMPARE(model.findTransferByIndex(0), &a);
    QCOMPARE(model.findTransferByIndex(-1), nullptr);
    QCOMPARE(model.findTransferByIndex(2), nullptr);
    model.removeTransfer(&a);
    QCOMPARE(model.getTransfers(), QList<AbstractTransferItem*>{&b});
}

// No transfers are added, yet the model still emits totalProgressChanged by itself. The three
// arguments are progress, transfer count and speed, in the same order totalProgress checks, and
// all are zero here.
void TestTransfersModel::emptyListReportsZero() {
    TransfersListModel model;
    QSignalSpy spy(&model, &TransfersListModel::totalProgressChanged);
    QVERIFY(spy.wait(2000));  // the half-second tick
    QCOMPARE(spy.first(), (QList<QVariant>{0, 0, qint64(0)}));
}

// Both rows give 75 %: 100 of 100 bytes plus 200 of 300 is 300 of 400. Speed is 33 only while the
// second transfer runs and 0 when everything is idle, even though the item reports 33 in both
// rows.
void TestTransfersModel::totalProgress_data() {
    QTest::addColumn<bool>("second_running");
    QTest::addColumn<int>("progress");
    QTest::addColumn<qint64>("speed");
    QTest::newRow("one running") << true << 75 << qint64(33);
    QTest::newRow("all idle") << false << 75 << qint64(0);
}

void TestTransfersModel::totalProgress() {
    QFETCH(bool, second_running);
    QFETCH(int, progress);
    QFETCH(qint64, speed);
    TransfersListModel model;
    TestTransferItem done(new MailContext);
    done.setTotal(100);
    done.setUploaded(100);
    done.setFinished(true);
    TestTransferItem running(new MailContext);
    running.setTotal(300);
    running.setUploaded(200);
    running.setRunning(second_running);
    running.setSpeed(33);
    model.addTransfer(&done);
    model.addTransfer(&running);

    // The spy is attached after both additions. In the running row, even the first update emits
    // nothing, which shows 75 % was already the last reported figure before the spy existed.
    QSignalSpy spy(&model, &TransfersListModel::totalProgressChanged);
    model.updateTotalProgress();
    model.updateTotalProgress();
    // While a transfer runs an unchanged progress is not repeated; when all are idle it is.
    QCOMPARE(spy.count(), second_running ? 0 : 2);
    if (second_running) {
        running.setUploaded(201);  // progress 75 still: nothing
        model.updateTotalProgress();
        QCOMPARE(spy.count(), 0);
        // Removing and re-adding leaves the byte totals unchanged. Whatever these list changes
        // emit is cleared before the next checks.
        model.removeTransfer(&done);
        model.addTransfer(&done);
        spy.clear();
        // 100 of 300 plus 100 of 100 is 200 of 400 bytes, which is 50 %. That differs from the
        // last figure, so exactly one signal follows.
        running.setUploaded(100);  // 50%
        model.updateTotalProgress();
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.first().at(0).toInt(), 50);
        running.setUploaded(200);
        model.updateTotalProgress();
        QCOMPARE(spy.count(), 2);
        QCOMPARE(spy.last().at(0).toInt(), progress);
        // The second argument counts transfers: 2, whatever their order after the re-add.
        QCOMPARE(spy.last().at(1).toInt(), 2);
        QCOMPARE(spy.last().at(2).toLongLong(), speed);
    } else {
        QCOMPARE(spy.last(), (QList<QVariant>{progress, 2, speed}));
    }
}

// A mail item must be written with tag 1 and a storage item with tag 2. The Folder is deleted
// before saving, so the storage record must be writable without that folder object still existing.
void TestTransfersModel::cacheFraming() {
    TransfersListModel model;
    model.setCacheFilePath(cache_);
    MailTransferItem mail(new MailContext("r", "s", "m"));
    mail.addFile(new File("/f1", "d1"));
    auto* folder = new Folder("F", "");
    StorageTransferItem storage(new StorageContext(folder));
    delete folder;
    model.addTransfer(&mail);
    model.addTransfer(&storage);
    QVERIFY(model.saveStateToCache());
    const QByteArray expected = frame({{1, recordOf(mail)}, {2, recordOf(storage)}});
    // Hex strings are compared so that a mismatch prints readable bytes.
    QCOMPARE(readAll(cache_).toHex(), expected.toHex());
}

// The running item is saved while it runs and the paused one is not. After loading, only the first
// is running again and only it counts as interrupted. The missing file gives the restarted upload
// nothing to send.
void TestTransfersModel::interruptedTransfersRestartAtLoad() {
    QTemporaryDir files;
    const QString missing = files.filePath("gone.bin");  // keeps the restarted upload local
    {
        TransfersListModel model;
        model.setCacheFilePath(cache_);
        TestTransferItem running(new MailContext("r", "running", ""));
        running.addFile(new File(missing, ""));
        TestTransferItem paused(new MailContext("r", "paused", ""));
        paused.addFile(new File(missing, ""));
        running.setRunning(true);
        model.addTransfer(&running);
        model.addTransfer(&paused);
        QVERIFY(model.saveStateToCache());
        QVERIFY(!running.isRunning());  // saving on exit pauses
        QVERIFY(running.isInterrupted());
        QVERIFY(!paused.isInterrupted());
    }
    TransfersListModel model;
    model.setCacheFilePath(cache_);
    model.loadStateFromCache();
    QCOMPARE(model.rowCount(), 2);
    QVERIFY(model.hasInterruptedTransfers());
    AbstractTransferItem* first = model.findTransferByIndex(0);
    AbstractTransferItem* second = model.findTransferByIndex(1);
    QCOMPARE(first->getTitle(), QString("Subject: \"running\""));
    QVERIFY(first->isRunning());
    QVERIFY(!second->isRunning());
    QVERIFY(!second->isInterrupted());
}

// A transfer that failed while running is saved with its error and a status text. After loading,
// both are cleared and it is neither running nor marked interrupted, so it does not restart on
// load.
void TestTransfersModel::failedTransferComesBackPaused() {
    {
        TransfersListModel model;
        model.setCacheFilePath(cache_);
        TestTransferItem failed(new MailContext);
        failed.setRunning(true);
        failed.handleStatusChanged("Uploading chunk #1 of file #1");
        failed.handleUploadingError("boom");
        model.addTransfer(&failed);
        QVERIFY(model.saveStateToCache());
    }
    TransfersListModel model;
    model.setCacheFilePath(cache_);
    model.loadStateFromCache();
    QCOMPARE(model.rowCount(), 1);
    AbstractTransferItem* item = model.findTransferByIndex(0);
    QVERIFY(!item->hasError());
    QVERIFY(item->getStatus().isEmpty());
    QVERIFY(!item->isRunning());
    QVERIFY(!item->isInterrupted());
}

// Records have no length, so after the unknown tag 7 the reader cannot find where the next record
// starts. The valid "third" record is therefore lost as well, and the load keeps only what came
// before.
void TestTransfersModel::unknownTypeEndsRestore() {
    MailTransferItem first(new MailContext("r", "first", ""));
    MailTransferItem third(new MailContext("r", "third", ""));
    writeFile(cache_, frame({{1, recordOf(first)}, {7, QByteArray("junk")}, {1, recordOf(third)}}));
    TransfersListModel model;
    model.setCacheFilePath(cache_);
    model.loadStateFromCache();
    QCOMPARE(model.rowCount(), 1);
    QCOMPARE(model.findTransferByIndex(0)->getTitle(), QString("Subject: \"first\""));
    // What was restored is written anew (the damaged file is kept aside).
    QCOMPARE(readAll(cache_), frame({{1, recordOf(*model.findTransferByIndex(0))}}));
}

void TestTransfersModel::damagedCacheKeepsWhatWasRead() {
    MailTransferItem first(new MailContext("r", "first", ""));
    MailTransferItem second(new MailContext("r", "second", ""));
    QByteArray bytes = frame({{1, recordOf(first)}, {1, recordOf(second)}});
    // Cutting five bytes damages only the tail of the second record. That record is dropped whole
    // rather than restored half-read.
    bytes.chop(5);
    writeFile(cache_, bytes);
    TransfersListModel model;
    model.setCacheFilePath(cache_);
    model.loadStateFromCache();
    QCOMPARE(model.rowCount(), 1);
    QCOMPARE(model.findTransferByIndex(0)->getTitle(), QString("Subject: \"first\""));
}

// Saves run on the model's own thread, so each check first waits for them with waitForSaves. Files
// point at a path that does not exist, so starting a transfer sends nothing.
void TestTransfersModel::savesAtOnceOnAddRemoveAndStart() {
    TransfersListModel model;
    model.setCacheFilePath(cache_);
    TestTransferItem item(new MailContext);
    item.addFile(new File(dir_.filePath("nothing-here"), ""));
    model.addTransfer(&item);
    QVERIFY(!QFile::exists(cache_));  // not before the list was loaded: it would be lost
    model.loadStateFromCache();       // no file yet: an empty restore turns saving on
    QVERIFY(model.isAutoSaveEnabled());

    TestTransferItem added(new MailContext("r", "added", ""));
    added.addFile(new File(dir_.filePath("nothing-here"), ""));
    model.addTransfer(&added);
    model.waitForSaves();
    QCOMPARE(readAll(cache_), frame({{1, recordOf(item)}, {1, recordOf(added)}}));

    // Starting a transfer triggers a snapshot. recordOf(added) is taken after the start, so the
    // expected bytes already carry the interrupted mark.
    added.start();
    QVERIFY(added.isInterrupted());  // a snapshot marked it, and it still runs
    QVERIFY(added.isRunning());
    model.waitForSaves();
    QCOMPARE(readAll(cache_), frame({{1, recordOf(item)}, {1, recordOf(added)}}));

    model.removeTransfer(&item);
    model.waitForSaves();
    QCOMPARE(readAll(cache_), frame({{1, recordOf(added)}}));
}

// Progress reports alone must not save at once. Three reports in a row must end in exactly one
// save within ten seconds, and that save must hold the item's current record.
void TestTransfersModel::progressIsSavedDebounced() {
    TransfersListModel model;
    model.setCacheFilePath(cache_);
    model.loadStateFromCache();
    TestTransferItem item(new MailContext);
    item.setTotal(1000000);
    model.addTransfer(&item);
    item.setRunning(true);
    model.waitForSaves();  // the save of the addition
    const int saves = model.getSaveCount();
    for (int i = 1; i <= 3; ++i) {
        // Moves the item's now_ms forward 1500 before each report, while the uploaded figure grows
        // 1000, 2000, 3000 bytes.
        item.now_ms += 1500;
        item.handleUploadingReport(1000, 1000 * i, 0.0f);
    }
    QCOMPARE(model.getSaveCount(), saves);  // progress alone waits
    QTRY_COMPARE_WITH_TIMEOUT(model.getSaveCount(), saves + 1, 10000);
    QTest::qWait(100);
    // The extra 100 ms wait would let a second, late save show up if one were pending.
    QCOMPARE(model.getSaveCount(), saves + 1);  // three changes, one write
    QCOMPARE(readAll(cache_), frame({{1, recordOf(item)}}));
}

// A snapshot marks each running item interrupted but lets it go on running. A later snapshot taken
// after the item stopped clears the mark, so the mark follows the running state at each snapshot.
void TestTransfersModel::snapshotMarksWithoutStopping() {
    TransfersListModel model;
    model.setCacheFilePath(cache_);
    TestTransferItem item(new MailContext);
    item.setRunning(true);
    model.addTransfer(&item);
    QVERIFY(model.saveSnapshot());
    QVERIFY(item.isRunning());
    QVERIFY(item.isInterrupted());
    item.setRunning(false);
    QVERIFY(model.saveSnapshot());
    QVERIFY(!item.isInterrupted());
}

// Unlike a snapshot, saveStateToCache pauses running items and is final. The bytes captured right
// after it must survive a later start and stop unchanged.
void TestTransfersModel::saveOnExitPausesAndIsFinal() {
    TransfersListModel model;
    model.setCacheFilePath(cache_);
    model.loadStateFromCache();
    TestTransferItem item(new MailContext);
    item.setRunning(true);
    model.addTransfer(&item);
    QVERIFY(model.saveStateToCache());
    const QByteArray saved = readAll(cache_);
    QVERIFY(!item.isRunning());
    QVERIFY(item.isInterrupted());
    // Later changes and the quit don't overwrite the interrupted mark.
    item.start();
    item.stop();
    QCOMPARE(readAll(cache_), saved);
}

// The first block leaves a cache whose only item was running, so it is saved interrupted.
// restoreFromCache(false) loads without starting it; the following snapshot must keep its
// interrupted mark, which a third model then reads back.
void TestTransfersModel::restoredButNotStartedKeepsItsMark() {
    {
        TransfersListModel model;
        model.setCacheFilePath(cache_);
        TestTransferItem running(new MailContext("r", "was running", ""));
        running.setRunning(true);
        model.addTransfer(&running);
        QVERIFY(model.saveStateToCache());
    }
    // A front end that restores without starting (the command line's "resume N") must not
    // drop the mark of the transfers it leaves alone.
    TransfersListModel model;
    model.setCacheFilePath(cache_);
    QVERIFY(model.restoreFromCache(false));
    QVERIFY(!model.findTransferByIndex(0)->isRunning());
    QVERIFY(model.saveSnapshot());
    TransfersListModel again;
    again.setCacheFilePath(cache_);
    QVERIFY(again.restoreFromCache(false));
    QVERIFY(again.findTransferByIndex(0)->isInterrupted());
}

void TestTransfersModel::failedWriteKeepsThePreviousList() {
    TransfersListModel model;
    model.setCacheFilePath(cache_);
    TestTransferItem first(new MailContext("r", "first", ""));
    model.addTransfer(&first);
    QVERIFY(model.saveSnapshot());
    const QByteArray previous = readAll(cache_);
    QVERIFY(!previous.isEmpty());

    // A 4000-character subject alone pushes the record past the 1000-byte limit set below.
    TestTransferItem big(new MailContext("r", QString(4000, QChar('x')), ""));
    model.addTransfer(&big);
    // Files may not grow past 1000 bytes: the next write fails half-way.
    rlimit old_limit{};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small_limit = old_limit;
    small_limit.rlim_cur = 1000;
    // SIGXFSZ is ignored because, by default, going over RLIMIT_FSIZE kills the process. With the
    // signal ignored, the write just fails.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &small_limit), 0);
    const bool saved = model.saveSnapshot();
    // The limit and the handler are put back before any check, because a failing QVERIFY returns
    // at once and would leave them in force.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    QVERIFY(!saved);
    QCOMPARE(readAll(cache_), previous);
    // With the limit lifted, the same list saves. QDataStream writes a QString as UTF-16, so the
    // subject alone is about 8000 bytes.
    QVERIFY(model.saveSnapshot());
    QVERIFY(readAll(cache_).size() > 4000);
}

// In the second row the cache already exists and is readable by everyone. The model must still end
// with mode 0600, so replacing an older file must not keep its mode. frame({}) is a valid empty
// list.
void TestTransfersModel::cacheIsPrivate_data() {
    QTest::addColumn<bool>("older_file");
    QTest::newRow("new file") << false;
    QTest::newRow("older file readable by all") << true;
}

void TestTransfersModel::cacheIsPrivate() {
    QFETCH(bool, older_file);
    if (older_file) {
        writeFile(cache_, frame({}));
        QVERIFY(QFile::setPermissions(
            cache_, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    }
    TransfersListModel model;
    model.setCacheFilePath(cache_);
    MailTransferItem mail(new MailContext("r", "s", "m"));
    model.addTransfer(&mail);
    QVERIFY(model.saveSnapshot());
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(cache_).constData(), &info), 0);
    // Masking with 0777 keeps only the permission bits and drops the file-type bits of st_mode.
    QCOMPARE(int(info.st_mode & 0777), 0600);
    // The bytes are the same as ever.
    QCOMPARE(readAll(cache_), frame({{1, recordOf(mail)}}));
}

// Each row pairs damaged bytes with the subjects that should still load. The items go out of scope
// after this function; only their serialized bytes are kept.
void TestTransfersModel::damagedCacheIsKeptAside_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("restored");

    MailTransferItem first(new MailContext("r", "first", ""));
    MailTransferItem second(new MailContext("r", "second", ""));
    QTest::newRow("unknown type tag")
        << frame({{1, recordOf(first)}, {9, QByteArray("junk")}, {1, recordOf(second)}})
        << QStringList{"first"};
    QByteArray cut = frame({{1, recordOf(first)}, {1, recordOf(second)}});
    cut.chop(5);
    QTest::newRow("damaged record") << cut << QStringList{"first"};
    QByteArray fewer = frame({{1, recordOf(first)}});
    // The count is big-endian, so byte 3 is its low byte. Setting it to 2 claims two records where
    // only one follows.
    fewer[3] = 2;  // the count says two
    QTest::newRow("fewer records than counted") << fewer << QStringList{"first"};
    // Two bytes cannot hold the 32-bit count, so nothing loads.
    QTest::newRow("count cut short") << QByteArray("\0\0", 2) << QStringList{};
}

// Rows share one folder, so any cache and kept-aside copies from the row before are removed first.
// The log size is noted before loading so that only text added by this load is checked; a log that
// does not exist yet reads as size 0.
void TestTransfersModel::damagedCacheIsKeptAside() {
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, restored);
    const QDir folder = QFileInfo(cache_).absoluteDir();
    for (const QString& left : folder.entryList({"tarnvale.cache*"}, QDir::Files)) {
        QVERIFY(QFile::remove(folder.filePath(left)));  // from the row before
    }
    writeFile(cache_, bytes);
    const QString log_path = dir_.filePath("tarnvale.log");
    const qint64 log_before = QFileInfo(log_path).size();

    TransfersListModel model;
    model.setCacheFilePath(cache_);
    model.loadStateFromCache();
    QStringList subjects;
    for (AbstractTransferItem* item : model.getTransfers()) {
        // The cast is valid because every restorable record in these rows has tag 1, a mail
        // transfer.
        subjects << static_cast<MailContext*>(item->getContext())->getSubject();
    }
    QCOMPARE(subjects, restored);

    // The damaged file, byte for byte, beside the list under a name that tells when.
    const QStringList aside = folder.entryList({"tarnvale.cache.bad-*"}, QDir::Files);
    QCOMPARE(aside.size(), 1);
    // The kept name is the cache name plus ".bad-", eight digits, a dash and six digits, with
    // nothing after them.
    QVERIFY2(QRegularExpression("^tarnvale\\.cache\\.bad-\\d{8}-\\d{6}$")
                 .match(aside.first())
                 .hasMatch(),
             qPrintable(aside.first()));
    QCOMPARE(readAll(folder.filePath(aside.first())), bytes);
    QFile log(log_path);
    QVERIFY(log.open(QIODevice::ReadOnly));
    // Skips the log text written before this load.
    log.seek(log_before);
    const QString added = QString::fromUtf8(log.readAll());
    QVERIFY2(added.contains("damaged") && added.contains(aside.first()), qPrintable(added));

    // A second damaged file in the same second gets a name of its own.
    writeFile(cache_, bytes);
    TransfersListModel again;
    again.setCacheFilePath(cache_);
    again.loadStateFromCache();
    QCOMPARE(folder.entryList({"tarnvale.cache.bad-*"}, QDir::Files).size(), 2);
}

// A separate TransfersCacheLock holding the file stands in for another program. While it is held,
// the model cannot claim the file, loads nothing, keeps auto-save off, and rejects both kinds of
// save even once auto-save is turned on. The file's bytes stay as written.
void TestTransfersModel::cacheHeldElsewhereIsLeftAlone() {
    MailTransferItem saved(new MailContext("r", "saved", ""));
    const QByteArray bytes = frame({{1, recordOf(saved)}});
    writeFile(cache_, bytes);
    TransfersCacheLock other(cache_);
    QVERIFY(other.tryLock());

    TransfersListModel model;
    model.setCacheFilePath(cache_);
    QVERIFY(!model.claimCacheFile());
    QVERIFY(model.isCacheUnavailable());
    QVERIFY2(model.getCacheUnavailableText().contains("in use by another running client"),
             qPrintable(model.getCacheUnavailableText()));
    model.loadStateFromCache();
    QCOMPARE(model.rowCount(), 0);
    QVERIFY(!model.isAutoSaveEnabled());

    // The model still works, without the file.
    TestTransferItem item(new MailContext("r", "here", ""));
    model.addTransfer(&item);
    QCOMPARE(model.rowCount(), 1);
    model.setAutoSaveEnabled(true);
    QVERIFY(!model.saveSnapshot());
    QVERIFY(!model.saveStateToCache());
    QCOMPARE(readAll(cache_), bytes);

    // Once the other program is gone, a model may take the file.
    other.unlock();
    TransfersListModel later;
    later.setCacheFilePath(cache_);
    // Once the lock is released, a new model claims the file and restores its one record. While
    // that model holds it, a third lock on the same file cannot be taken.
    QVERIFY(later.claimCacheFile());
    later.loadStateFromCache();
    QCOMPARE(later.rowCount(), 1);
    // ...and while it holds it, no other may.
    TransfersCacheLock third(cache_);
    QVERIFY(!third.tryLock());
}

// A dispose request goes out only for an unfinished transfer that already has an upload id. In the
// unreachable row, the server closes the connection, yet the request is still expected, so it is
// sent whatever the answer.
void TestTransfersModel::discardDisposesUnfinishedUpload_data() {
    QTest::addColumn<QString>("upload_id");
    QTest::addColumn<bool>("finished");
    QTest::addColumn<bool>("reachable");
    QTest::addColumn<bool>("disposed");

    QTest::newRow("unfinished with an upload") << "up-7" << false << true << true;
    QTest::newRow("service unreachable") << "up-8" << false << false << true;
    QTest::newRow("no upload yet") << "" << false << true << false;
    QTest::newRow("finished") << "up-9" << true << true << false;
}

void TestTransfersModel::discardDisposesUnfinishedUpload() {
    QFETCH(QString, upload_id);
    QFETCH(bool, finished);
    QFETCH(bool, reachable);
    QFETCH(bool, disposed);

    // The client is made to accept the capture server's certificate, then logs in. Login is the
    // only request waited for; clearing the requests makes the dispose call the first one
    // recorded.
    CaptureServer server;
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    tarnvale::core::network::CertificateTrust::setTrustedFingerprint(server.fingerprint());
    auto* service =
        tarnvale::core::utils::Singleton<tarnvale::core::TarnvaleService>::getInstance();
    tarnvale::core::UserAuthenticationData auth("a@example.org", "pw", server.domain());
    service->callLogin(&auth);
    QTRY_VERIFY_WITH_TIMEOUT(service->isLoggedIn() && server.requestCount() == 1, 10000);
    server.clearRequests();
    if (!reachable) {
        server.setResponse(CannedResponse::close());
    }

    TransfersListModel model;
    auto* item = new TestTransferItem(new MailContext("r", "s", ""));
    if (!upload_id.isEmpty()) {
        item->getUploader()->resumeUploading(upload_id);
    }
    item->setFinished(finished);
    model.addTransfer(item);
    // The row goes at once, and the test then deletes the item itself. The dispose request and its
    // answer must therefore not need the item afterwards.
    model.discardTransfer(item);
    QCOMPARE(model.rowCount(), 0);
    delete item;  // as the list view does once the row is gone

    if (disposed) {
        QVERIFY(server.waitForRequests(1));
        const auto request = server.requests().at(0);
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path(), QByteArray("/client/call_api/uploader/dispose.xml"));
        // The body is form-encoded, with a trailing "&" after the one field.
        QCOMPARE(request.body, "upload_id=" + upload_id.toLatin1() + "&");
    }
    // Gives a reply or a connection failure time to arrive after the item is gone. In the rows
    // without a dispose, it also shows that no late request appears.
    QTest::qWait(200);  // a late answer or failure finds nobody
    if (!disposed) {
        QCOMPARE(server.requestCount(), 0);
    }
}

namespace {

// Transfers whose records are large, so that writing the list takes a while.
std::vector<std::unique_ptr<TestTransferItem>> largeItems(int count) {
    // Each subject is the index followed by 100000 copies of one letter. That makes a record about
    // 200 KB in UTF-16, so 24 items make several megabytes and a write takes long enough for the
    // next save to be requested meanwhile. The index prefix keeps every record distinct even where
    // letters repeat after 26 items.
    std::vector<std::unique_ptr<TestTransferItem>> items;
    for (int i = 0; i < count; ++i) {
        const QString subject = QString::number(i) + QString(100000, QChar('a' + i % 26));
        items.push_back(std::make_unique<TestTransferItem>(new MailContext("r", subject, "")));
    }
    return items;
}

// Frames items[from] up to but not including items[to]. For example, from 1 to 24 gives every item
// but the first.
QByteArray frameOf(const std::vector<std::unique_ptr<TestTransferItem>>& items, size_t from,
                   size_t to) {
    QList<QPair<qint16, QByteArray>> entries;
    for (size_t i = from; i < to; ++i) {
        entries.append({1, recordOf(*items[i])});
    }
    return frame(entries);
}

}  // namespace

// In the "goes" rows, the model is simply destroyed with saves still pending, once without and
// once with the file lock. The other two rows end with a write at once.
void TestTransfersModel::lastRequestedSaveWins_data() {
    QTest::addColumn<QString>("end");
    QTest::addColumn<bool>("claimed");
    QTest::newRow("the model goes") << "goes" << false;
    QTest::newRow("the model holding the lock goes") << "goes" << true;
    QTest::newRow("save on exit") << "exit" << true;
    QTest::newRow("snapshot") << "snapshot" << false;
}

void TestTransfersModel::lastRequestedSaveWins() {
    // A burst of saves, each of them requested while the one before is still being written;
    // then the model ends the run. The file holds the list as it was last, never an earlier
    // one that was waiting for its turn.
    QFETCH(QString, end);
    QFETCH(bool, claimed);
    auto items = largeItems(24);
    QByteArray expected;
    int saves_before_end = 0;
    {
        TransfersListModel model;
        model.setCacheFilePath(cache_);
        if (claimed) {
            QVERIFY(model.claimCacheFile());
        }
        model.loadStateFromCache();
        for (auto& item : items) {
            model.addTransfer(item.get());  // a save at once, each
        }
        // After this, the expected list is items 1 through 23. The save count is taken before the
        // ending action so that later saves can be told apart.
        model.removeTransfer(items.front().get());
        expected = frameOf(items, 1, items.size());
        saves_before_end = model.getSaveCount();
        if (end == "exit") {
            QVERIFY(model.saveStateToCache());
        } else if (end == "snapshot") {
            QVERIFY(model.saveSnapshot());
        }
        // For exit and snapshot, the file already equals the final list when the call returns. The
        // write at once has not waited for any older list still queued.
        if (end != "goes") {
            QVERIFY(readAll(cache_) == expected);
            // A save that was waiting when the list was written at once does not follow it.
            QTest::qWait(200);
            QVERIFY(readAll(cache_) == expected);
            model.waitForSaves();
            QVERIFY(model.getSaveCount() > saves_before_end);
        }
    }
    // The model is gone by now, so only its destructor can have completed the last requested save.
    const QByteArray saved = readAll(cache_);
    QVERIFY2(saved == expected,
             qPrintable(
                 QString("%1 bytes on disk, %2 expected").arg(saved.size()).arg(expected.size())));
    // If the lock were still held, this tryLock would fail. Succeeding shows the model released
    // the lock when it went.
    if (claimed) {
        // The lock went with the model, after the last write.
        TransfersCacheLock after(cache_);
        QVERIFY(after.tryLock());
    }
}

// A reader thread polls the file while 30 additions each request a save. Every distinct content it
// sees must equal one whole list from states. A save count between 1 and 30 shows that saves were
// merged but never all skipped.
void TestTransfersModel::readersNeverSeeAHalfWrittenList() {
    TransfersListModel model;
    model.setCacheFilePath(cache_);
    model.loadStateFromCache();
    auto items = largeItems(30);
    // Every list the model may save, in order.
    QList<QByteArray> states;
    std::atomic<bool> done{false};
    QList<QByteArray> seen;
    // The thread alone touches seen until the join; the main thread reads it only afterwards, so
    // no lock is needed. done is atomic because both threads use it while the reader runs.
    std::thread reader([&]() {
        while (!done) {
            const QByteArray bytes = readAll(cache_);
            // Empty reads (no file yet, or the open failed) are skipped, and only changes are
            // kept, so seen stays short.
            if (!bytes.isEmpty() && (seen.isEmpty() || seen.last() != bytes)) {
                seen.append(bytes);
            }
        }
    });
    for (size_t i = 0; i < items.size(); ++i) {
        model.addTransfer(items[i].get());
        states.append(frameOf(items, 0, i + 1));
    }
    model.waitForSaves();
    done = true;
    reader.join();
    // The last requested list must be what stays on disk.
    QVERIFY(readAll(cache_) == states.last());
    QVERIFY(model.getSaveCount() >= 1);
    QVERIFY(model.getSaveCount() <= int(items.size()));
    QVERIFY(!seen.isEmpty());
    for (const QByteArray& bytes : std::as_const(seen)) {
        QVERIFY2(
            states.contains(bytes),
            qPrintable(QString("a reader saw %1 bytes that are no whole list").arg(bytes.size())));
    }
}

// No GUI is needed, but the event loop this provides drives the model's timers, the saves'
// completion and QSignalSpy::wait.
QTEST_GUILESS_MAIN(TestTransfersModel)
#include "tst_transfers_model.moc"
