// The writer of the transfers list: posted writes run on its own thread, one at a time; a post
// that has not begun gives way to a later one; a write at once drops a waiting post; the
// destructor completes what was posted last; a failed write leaves the previous file.

#include <sys/resource.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <thread>

#include "transfers/TransfersCacheWriter.h"

using tarnvale::ui::models::TransfersCacheWriter;

namespace {

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Holds the writer's thread before each posted write until opened.
class Gate {
public:
    void pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [this]() { return open_; });
    }
    bool waitEntered(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10),
                                 [&]() { return entered_ >= count; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    int entered() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entered_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool open_ = false;
};

// Opens the gate a little later, from another thread (the test's thread is then waiting).
std::thread openLater(Gate& gate) {
    return std::thread([&gate]() {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        gate.open();
    });
}

}  // namespace

class TestTransfersCacheWriter : public QObject {
    Q_OBJECT

private slots:
    void init();
    void latestPostWins();
    void destructionCompletesTheLastPost_data();
    void destructionCompletesTheLastPost();
    void writeAtOnceDropsAWaitingPost();
    void failedWriteKeepsThePreviousFile_data();
    void failedWriteKeepsThePreviousFile();

private:
    QTemporaryDir dir_;
    QString path_;
};

void TestTransfersCacheWriter::init() {
    QVERIFY(dir_.isValid());
    const QString folder = dir_.filePath(QString("%1-%2").arg(
        QTest::currentTestFunction(), QString::fromLatin1(QTest::currentDataTag())));
    QDir(folder).removeRecursively();
    QVERIFY(QDir().mkpath(folder));
    path_ = folder + "/tarnvale.cache";
}

void TestTransfersCacheWriter::latestPostWins() {
    Gate gate;
    TransfersCacheWriter writer;
    writer.setBeforeWriteHook([&gate]() { gate.pass(); });
    QSignalSpy written(&writer, &TransfersCacheWriter::written);
    writer.post(path_, "first");
    QVERIFY(gate.waitEntered(1));  // "first" is under way
    writer.post(path_, "second");
    writer.post(path_, "third");
    QVERIFY(!writer.isIdle());
    QVERIFY(!QFile::exists(path_));  // the caller did not wait for the disk
    gate.open();
    writer.waitForIdle();
    QVERIFY(writer.isIdle());
    QCOMPARE(readAll(path_), QByteArray("third"));
    QCOMPARE(gate.entered(), 2);  // "second" was never written
    QTRY_COMPARE(written.count(), 2);
    QCOMPARE(written.at(0).at(0).toBool(), true);
    QCOMPARE(written.at(1).at(0).toBool(), true);
}

void TestTransfersCacheWriter::destructionCompletesTheLastPost_data() {
    QTest::addColumn<bool>("second_waits");
    QTest::newRow("the last post under way") << false;
    QTest::newRow("the last post waiting behind another") << true;
}

void TestTransfersCacheWriter::destructionCompletesTheLastPost() {
    QFETCH(bool, second_waits);
    Gate gate;
    std::thread opener;
    {
        TransfersCacheWriter writer;
        writer.setBeforeWriteHook([&gate]() { gate.pass(); });
        writer.post(path_, "first");
        QVERIFY(gate.waitEntered(1));
        if (second_waits) {
            writer.post(path_, "second");
        }
        opener = openLater(gate);
    }
    opener.join();
    QCOMPARE(readAll(path_), second_waits ? QByteArray("second") : QByteArray("first"));
}

void TestTransfersCacheWriter::writeAtOnceDropsAWaitingPost() {
    Gate gate;
    TransfersCacheWriter writer;
    writer.setBeforeWriteHook([&gate]() { gate.pass(); });
    QSignalSpy written(&writer, &TransfersCacheWriter::written);
    writer.post(path_, "first");
    QVERIFY(gate.waitEntered(1));
    writer.post(path_, "second");
    std::thread opener = openLater(gate);
    // Waits for "first", which is under way; "second" holds an older list than this one.
    QVERIFY(writer.write(path_, "final"));
    opener.join();
    QCOMPARE(readAll(path_), QByteArray("final"));
    writer.waitForIdle();
    QTest::qWait(50);
    QCOMPARE(readAll(path_), QByteArray("final"));
    QCOMPARE(gate.entered(), 1);
    QCOMPARE(written.count(), 1);  // "first" only; the write at once answers for itself
}

void TestTransfersCacheWriter::failedWriteKeepsThePreviousFile_data() {
    QTest::addColumn<bool>("posted");
    QTest::newRow("posted") << true;
    QTest::newRow("at once") << false;
}

void TestTransfersCacheWriter::failedWriteKeepsThePreviousFile() {
    QFETCH(bool, posted);
    TransfersCacheWriter writer;
    QVERIFY(writer.write(path_, "previous"));
    // Files may not grow past 1000 bytes: the next write fails half-way.
    const QByteArray next(4000, 'n');
    rlimit old_limit{};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small_limit = old_limit;
    small_limit.rlim_cur = 1000;
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &small_limit), 0);
    bool ok = true;
    QSignalSpy written(&writer, &TransfersCacheWriter::written);
    if (posted) {
        writer.post(path_, next);
        writer.waitForIdle();
    } else {
        ok = writer.write(path_, next);
    }
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    if (posted) {
        QTRY_COMPARE(written.count(), 1);
        ok = written.first().first().toBool();
    }
    QVERIFY(!ok);
    QCOMPARE(readAll(path_), QByteArray("previous"));
    QCOMPARE(QDir(QFileInfo(path_).absolutePath()).entryList(QDir::Files),
             QStringList{"tarnvale.cache"});  // no half-written file left beside it
}

QTEST_GUILESS_MAIN(TestTransfersCacheWriter)
#include "tst_transfers_cache_writer.moc"
