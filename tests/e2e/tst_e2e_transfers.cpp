// Transfers through the client core against the real service: mail and storage transfers of
// an empty file, one smaller than a chunk and one of 2.5 chunks; stop and resume with only
// the missing chunks sent; a chunk the service refuses, then a retry; a file changed between
// runs of a transfer; several chunks in flight at once.

#include <QCryptographicHash>
#include <QDataStream>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "E2eClient.h"
#include "MailContext.h"
#include "ServiceProcess.h"
#include "StorageContext.h"
#include "api/entities/Folder.h"
#include "api/uploading/ChunksFileUploader.h"
#include "api/uploading/File.h"
#include "transfers/MailTransferItem.h"
#include "transfers/StorageTransferItem.h"
#include "utils/Configuration.h"
#include "utils/Singleton.h"

using tarnvale::core::MailContext;
using tarnvale::core::StorageContext;
using tarnvale::core::api::entities::File;
using tarnvale::core::api::entities::Folder;
using tarnvale::core::api::uploading::ChunksFileUploader;
using tarnvale::core::utils::Configuration;
using tarnvale::core::utils::Singleton;
using tarnvale::testing::E2eClient;
using tarnvale::testing::ServiceProcess;
using tarnvale::ui::models::AbstractTransferItem;
using tarnvale::ui::models::MailTransferItem;
using tarnvale::ui::models::StorageTransferItem;

namespace {

// Runs the event loop until the item finished or failed.
bool waitForEnd(AbstractTransferItem& item, int timeout_ms = 60000) {
    QElapsedTimer timer;
    timer.start();
    while (!item.isFinished() && !item.hasError() && timer.elapsed() < timeout_ms) {
        QTest::qWait(20);
    }
    return item.isFinished() || item.hasError();
}

bool waitForStatus(AbstractTransferItem& item, const QString& status, int timeout_ms = 30000) {
    QElapsedTimer timer;
    timer.start();
    while (item.getStatus() != status && !item.hasError() && timer.elapsed() < timeout_ms) {
        QTest::qWait(5);
    }
    return item.getStatus() == status;
}

// Items made from here on keep up to `count` chunk requests in flight; back to 1 (the
// default) when the guard goes.
auto parallelChunks(int count) {
    Singleton<Configuration>::getInstance()->setParallelChunks(count);
    return qScopeGuard([]() { Singleton<Configuration>::getInstance()->setParallelChunks(1); });
}

QByteArray md5Of(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
}

}  // namespace

class TestE2eTransfers : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void threeFiles_data();
    void threeFiles();
    void windowOfChunks_data();
    void windowOfChunks();
    void stopDuringChunkFiveThenResume_data();
    void stopDuringChunkFiveThenResume();
    void restoredTransferTakesTheServiceState();
    void refusedChunkThenRetry_data();
    void refusedChunkThenRetry();
    void fileChanged_data();
    void fileChanged();

private:
    StorageTransferItem* newStorageItem();
    QString rootFolderId(const ServiceProcess& service);

    ServiceProcess service_;
    QTemporaryDir files_;
};

void TestE2eTransfers::initTestCase() {
    QVERIFY(files_.isValid());
    QVERIFY2(service_.start(), qPrintable(service_.errorString()));
    QString why;
    QVERIFY2(E2eClient::connectTo(service_, &why), qPrintable(why));
}

QString TestE2eTransfers::rootFolderId(const ServiceProcess& service) {
    const QStringList ids = E2eClient::query(
        service, QStringLiteral("SELECT f.id FROM folders f JOIN users u ON u.id=f.user_id "
                                "WHERE u.email='%1' AND f.parent_id=0 ORDER BY f.id LIMIT 1")
                     .arg(ServiceProcess::demoEmail()));
    return ids.value(0).trimmed();
}

StorageTransferItem* TestE2eTransfers::newStorageItem() {
    Folder folder("My files", "");
    folder.setId(rootFolderId(service_).toInt());
    return new StorageTransferItem(new StorageContext(&folder));
}

void TestE2eTransfers::threeFiles_data() {
    QTest::addColumn<bool>("mail");
    QTest::newRow("mail") << true;
    QTest::newRow("storage") << false;
}

void TestE2eTransfers::threeFiles() {
    QFETCH(bool, mail);
    const QString table = mail ? "mail_files" : "storage_files";
    const int stored_before = E2eClient::storedFiles(service_, table).size();
    const QString tag = mail ? "m" : "s";
    const QStringList paths = {files_.filePath(tag + "-empty.txt"),
                               files_.filePath(tag + "-small.bin"),
                               files_.filePath(tag + "-big.bin")};
    QVERIFY(E2eClient::writeFile(paths[0], 0, 1));
    QVERIFY(E2eClient::writeFile(paths[1], 1000, 2));
    QVERIFY(E2eClient::writeFile(paths[2], E2eClient::CHUNK * 5 / 2, mail ? 3 : 4));

    std::unique_ptr<AbstractTransferItem> item;
    if (mail) {
        item = std::make_unique<MailTransferItem>(
            new MailContext("friend@example.org", "Three files", "See attached."));
    } else {
        item.reset(newStorageItem());
    }
    for (const QString& path : paths) {
        item->addFile(new File(path, "d"));
    }
    QSignalSpy finished(item.get(), &AbstractTransferItem::uploadingFinished);
    item->start();
    QVERIFY(waitForEnd(*item));
    QVERIFY2(!item->hasError(), qPrintable(item->getError()));
    QCOMPARE(finished.count(), 1);
    QVERIFY(!item->isRunning());
    QCOMPARE(item->getUploadedBytes(), item->getTotalSize());

    const QList<QByteArray> stored = E2eClient::storedFiles(service_, table).mid(stored_before);
    QCOMPARE(stored.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QVERIFY2(stored[i] == E2eClient::readFile(paths[i]), qPrintable(paths[i]));
    }
    QCOMPARE(E2eClient::storedNames(service_, table).mid(stored_before),
             (QStringList{tag + "-empty.txt", tag + "-small.bin", tag + "-big.bin"}));
    if (mail) {
        const QStringList subjects =
            E2eClient::query(service_, "SELECT subject FROM mails ORDER BY id DESC LIMIT 1");
        QCOMPARE(subjects, QStringList{"Three files"});
        const QStringList to = E2eClient::query(
            service_,
            "SELECT email FROM mail_recipients WHERE mail_id=(SELECT max(id) FROM mails)");
        QCOMPARE(to, QStringList{"friend@example.org"});
    }
    // The finished item disposed of the service's upload.
    QTRY_COMPARE(E2eClient::query(service_, "SELECT count(*) FROM uploads WHERE id='" +
                                                item->getUploadingId() + "'"),
                 QStringList{"0"});
}

void TestE2eTransfers::windowOfChunks_data() {
    QTest::addColumn<int>("parallel");
    QTest::newRow("one chunk at a time (default)") << 1;
    QTest::newRow("three chunks at a time") << 3;
}

// A file of many chunks through a service that holds every answer back for a while: the
// chunk requests overlap as far as allowed, never more, and the file arrives whole.
void TestE2eTransfers::windowOfChunks() {
    QFETCH(int, parallel);
    ServiceProcess slow;
    QVERIFY2(slow.start({"--delay-ms", "120"}), qPrintable(slow.errorString()));
    QString why;
    QVERIFY2(E2eClient::connectTo(slow, &why), qPrintable(why));
    auto reconnect = qScopeGuard([this]() { E2eClient::connectTo(service_); });
    auto window = parallelChunks(parallel);

    const QString path = files_.filePath(QStringLiteral("window-%1.bin").arg(parallel));
    QVERIFY(E2eClient::writeFile(path, E2eClient::CHUNK * 12 - 333, 20 + parallel));
    auto item = std::make_unique<MailTransferItem>(new MailContext("w@example.org", "Window", ""));
    item->addFile(new File(path, ""));
    item->start();
    QVERIFY(waitForEnd(*item));
    QVERIFY2(!item->hasError(), qPrintable(item->getError()));
    QVERIFY(item->isFinished());
    QCOMPARE(item->getUploadedBytes(), item->getTotalSize());

    QCOMPARE(E2eClient::chunkUploads(slow), 12);
    QCOMPARE(E2eClient::chunkUploadsAtOnce(slow), parallel);
    const QList<QByteArray> stored = E2eClient::storedFiles(slow, "mail_files");
    QCOMPARE(stored.size(), 1);
    QCOMPARE(md5Of(stored.first()), md5Of(E2eClient::readFile(path)));
    QCOMPARE(stored.first().size(), E2eClient::CHUNK * 12 - 333);
}

void TestE2eTransfers::stopDuringChunkFiveThenResume_data() {
    QTest::addColumn<int>("parallel");
    QTest::newRow("one chunk at a time (default)") << 1;
    QTest::newRow("three chunks at a time") << 3;
}

// Stopped while chunk 5 goes out: the chunks in flight end, no other goes out, the row shows
// the five the service confirmed; the next run sends only the three missing ones.
void TestE2eTransfers::stopDuringChunkFiveThenResume() {
    QFETCH(int, parallel);
    auto window = parallelChunks(parallel);
    const QString path = files_.filePath(QStringLiteral("eight-chunks-%1.bin").arg(parallel));
    QVERIFY(E2eClient::writeFile(path, E2eClient::CHUNK * 8 - 100, 5));
    std::unique_ptr<StorageTransferItem> item(newStorageItem());
    item->addFile(new File(path, ""));
    QStringList statuses;
    connect(
        item.get(), &AbstractTransferItem::stateChanged, this, [&](AbstractTransferItem* changed) {
            if (statuses.isEmpty() || statuses.last() != changed->getStatus()) {
                statuses << changed->getStatus();
            }
            if (changed->getStatus() == "Uploading chunk #5 of file #1" && changed->isRunning()) {
                changed->stop();  // while chunk 5 is in flight
            }
        });
    const int before = E2eClient::chunkUploads(service_);
    item->start();
    QVERIFY(waitForStatus(*item, "Stopped"));
    QTest::qWait(200);  // nothing more goes out
    QCOMPARE(E2eClient::chunkUploads(service_) - before, 5);
    QVERIFY(!statuses.contains("Uploading chunk #6 of file #1"));
    QCOMPARE(item->getUploadedBytes(), 5 * E2eClient::CHUNK);

    statuses.clear();
    item->start();
    QVERIFY(waitForEnd(*item));
    QVERIFY2(!item->hasError(), qPrintable(item->getError()));
    QCOMPARE(statuses.first(), QString("Check chunks"));
    QCOMPARE(statuses.at(1), QString("Uploading chunk #6 of file #1"));
    for (int chunk = 1; chunk <= 5; ++chunk) {
        QVERIFY(!statuses.contains(QStringLiteral("Uploading chunk #%1 of file #1").arg(chunk)));
    }
    QCOMPARE(E2eClient::chunkUploads(service_) - before, 8);  // only the missing ones
    QCOMPARE(E2eClient::storedFiles(service_, "storage_files").last(), E2eClient::readFile(path));
}

// A transfer paused after five of eight chunks and restored from its record: before it runs
// it shows what was saved; once the service's chunk state is known, it shows the five chunks
// the service holds, whatever figure it had before.
void TestE2eTransfers::restoredTransferTakesTheServiceState() {
    const QString path = files_.filePath("restored-eight-chunks.bin");
    QVERIFY(E2eClient::writeFile(path, E2eClient::CHUNK * 8 - 100, 6));
    std::unique_ptr<StorageTransferItem> item(newStorageItem());
    item->addFile(new File(path, ""));
    connect(
        item.get(), &AbstractTransferItem::stateChanged, this, [&](AbstractTransferItem* changed) {
            if (changed->getStatus() == "Uploading chunk #5 of file #1" && changed->isRunning()) {
                changed->stop();
            }
        });
    item->start();
    QVERIFY(waitForStatus(*item, "Stopped"));
    QVERIFY(item->isPaused());
    QVERIFY(item->getUploadedBytes() <= item->getTotalSize());

    QByteArray record;
    {
        QDataStream out(&record, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_4_6);
        item->saveToStream(&out);
    }
    item.reset();
    // The saved figure is replaced by a stale one, as a record written mid-window has.
    QDataStream in(record);
    in.setVersion(QDataStream::Qt_4_6);
    StorageTransferItem restored(nullptr);
    QVERIFY(restored.loadFromStream(&in));
    QVERIFY(restored.isPaused());
    QList<qint64> shown;
    connect(&restored, &AbstractTransferItem::stateChanged, this,
            [&](AbstractTransferItem* changed) { shown << changed->getUploadedBytes(); });
    restored.handleStoredBytesKnown(E2eClient::CHUNK / 2);  // as a stale record would show
    shown.clear();
    restored.start();
    QVERIFY(waitForEnd(restored));
    QVERIFY2(!restored.hasError(), qPrintable(restored.getError()));
    QVERIFY2(shown.contains(5 * E2eClient::CHUNK), qPrintable(QString::number(shown.value(0))));
    QCOMPARE(restored.getUploadedBytes(), restored.getTotalSize());
}

void TestE2eTransfers::refusedChunkThenRetry_data() {
    QTest::addColumn<int>("parallel");
    QTest::newRow("one chunk at a time (default)") << 1;
    QTest::newRow("three chunks at a time") << 3;
}

// The third chunk request is refused. One at a time, nothing follows it; with three at a
// time, the chunks in flight beside it end first, and only those the service answered count.
// A retry sends exactly the chunks the service lacks.
void TestE2eTransfers::refusedChunkThenRetry() {
    QFETCH(int, parallel);
    ServiceProcess failing;
    QVERIFY2(failing.start({"--fail-chunk", "3", "--delay-ms", "40"}),
             qPrintable(failing.errorString()));
    QString why;
    QVERIFY2(E2eClient::connectTo(failing, &why), qPrintable(why));
    auto window = parallelChunks(parallel);

    const QString path = files_.filePath(QStringLiteral("five-chunks-%1.bin").arg(parallel));
    QVERIFY(E2eClient::writeFile(path, E2eClient::CHUNK * 5, 6));
    auto item = std::make_unique<MailTransferItem>(new MailContext("a@example.org", "Retry", ""));
    item->addFile(new File(path, ""));
    item->start();
    QVERIFY(waitForEnd(*item));
    QVERIFY(item->hasError());
    QCOMPARE(item->getError(), QString("Injected failure of chunk upload 3."));
    QVERIFY(!item->isRunning());
    const int sent = E2eClient::chunkUploads(failing);
    if (parallel == 1) {
        QCOMPARE(sent, 3);
    } else {
        QVERIFY2(sent >= 3 && sent <= 3 + parallel - 1, qPrintable(QString::number(sent)));
    }
    QTest::qWait(150);  // nothing more goes out
    QCOMPARE(E2eClient::chunkUploads(failing), sent);
    // Every chunk but the refused one was stored, and only those count.
    QCOMPARE(item->getUploadedBytes(), (sent - 1) * E2eClient::CHUNK);

    item->start();
    QVERIFY(!item->hasError());
    QVERIFY(waitForEnd(*item));
    QVERIFY2(!item->hasError(), qPrintable(item->getError()));
    QVERIFY(item->isFinished());
    // The refused chunk and those never sent, once more.
    QCOMPARE(E2eClient::chunkUploads(failing), 6);
    QCOMPARE(E2eClient::storedFiles(failing, "mail_files"),
             QList<QByteArray>{E2eClient::readFile(path)});

    QVERIFY2(E2eClient::connectTo(service_, &why), qPrintable(why));
}

void TestE2eTransfers::fileChanged_data() {
    QTest::addColumn<bool>("stop_first");
    QTest::addColumn<QString>("when");
    // Stopped, then the file changes, then the transfer starts again.
    QTest::newRow("between runs") << true << "Uploading chunk #2 of file #1";
    // The file changes while the transfer runs, after the next chunk may already have been
    // read ahead.
    QTest::newRow("while sending") << false << "Uploading chunk #3 of file #1";
}

void TestE2eTransfers::fileChanged() {
    QFETCH(bool, stop_first);
    QFETCH(QString, when);
    const QString path = files_.filePath(stop_first ? "changing.bin" : "changing-live.bin");
    QVERIFY(E2eClient::writeFile(path, E2eClient::CHUNK * 4, 7));
    // Same size, other bytes, a later modification time.
    auto change = [path]() {
        if (!E2eClient::writeFile(path, E2eClient::CHUNK * 4, 8)) {
            return false;
        }
        QFile touched(path);
        if (!touched.open(QIODevice::ReadWrite)) {
            return false;
        }
        const bool ok = touched.setFileTime(QDateTime::currentDateTime().addSecs(5),
                                            QFileDevice::FileModificationTime);
        touched.close();
        return ok;
    };
    std::unique_ptr<StorageTransferItem> item(newStorageItem());
    item->addFile(new File(path, ""));
    bool changed_ok = true;
    bool done = false;
    connect(item.get(), &AbstractTransferItem::stateChanged, this,
            [&, when, stop_first](AbstractTransferItem* changed) {
                if (done || changed->getStatus() != when || !changed->isRunning()) {
                    return;
                }
                done = true;
                if (stop_first) {
                    changed->stop();
                } else {
                    changed_ok = change();
                }
            });
    const int stored_before = E2eClient::storedFiles(service_, "storage_files").size();
    item->start();
    if (stop_first) {
        QVERIFY(waitForStatus(*item, "Stopped"));
        QVERIFY(change());
        item->start();
    }
    QVERIFY(waitForEnd(*item));
    QVERIFY(done);
    QVERIFY(changed_ok);
    QVERIFY(item->hasError());
    QVERIFY2(item->getError().contains("has changed since this transfer started"),
             qPrintable(item->getError()));
    QVERIFY(item->getError().contains(path));
    QVERIFY(!item->isFinished());
    QCOMPARE(E2eClient::storedFiles(service_, "storage_files").size(), stored_before);
}

QTEST_GUILESS_MAIN(TestE2eTransfers)
#include "tst_e2e_transfers.moc"
