/*
 * Unit tests for the shared utilities: turning file sizes into text, counting the current user's
 * running processes by name, and choosing the directory where application data goes. The
 * data-driven slots pair a _data function, which fills a table of rows, with a test that QFETCH-es
 * one row at a time. The process tests start real children copied from /bin/sleep under names
 * built from the test's own pid, so they do not match processes of other runs. The directory tests
 * switch QStandardPaths test mode, XDG_DATA_HOME and the application name, and restore the name
 * and the variable before comparing results.
 */
#include <unistd.h>

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "utils/ApplicationDirectory.h"
#include "utils/Utils.h"

using tarnvale::core::utils::ApplicationDirectory;
using tarnvale::core::utils::Utils;

class TestUtils : public QObject {
    Q_OBJECT

private slots:
    void fileSizeToString_data();
    void fileSizeToString();
    void processCountWithLongNames();
    void processCountIsPerUser();
    void dataDirectory();
    void installedCopyUsesTheUserDataDirectory_data();
    void installedCopyUsesTheUserDataDirectory();
};

// Units step by 1024 and always print one decimal; below 1024 the unit is "byte(s)", and TB is the
// largest unit, so bigger values keep growing in TB.
void TestUtils::fileSizeToString_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("text");
    QTest::newRow("0") << qint64(0) << "0.0 byte(s)";
    QTest::newRow("1023") << qint64(1023) << "1023.0 byte(s)";
    QTest::newRow("1024") << qint64(1024) << "1.0 KB";
    QTest::newRow("1536") << qint64(1536) << "1.5 KB";
    // 1048575 / 1024 = 1023.999..., which stays in KB because it is below 1048576 and rounds to
    // 1024.0 at one decimal.
    QTest::newRow("just below 1 MB") << qint64(1048575) << "1024.0 KB";
    QTest::newRow("1 MB") << qint64(1048576) << "1.0 MB";
    QTest::newRow("1 GB") << qint64(1073741824) << "1.0 GB";
    QTest::newRow("2.5 GB") << qint64(2684354560LL) << "2.5 GB";
    QTest::newRow("1 TB") << (qint64(1) << 40) << "1.0 TB";
    QTest::newRow("1024 TB stays in TB") << (qint64(1) << 50) << "1024.0 TB";
    // 2^63 - 1 bytes divided by 2^40 is just under 8388608, printed as 8388608.0 TB.
    QTest::newRow("max") << std::numeric_limits<qint64>::max() << "8388608.0 TB";
    // Negative sizes are never scaled, even when their magnitude is 1 MB.
    QTest::newRow("negative") << qint64(-5) << "-5.0 byte(s)";
    QTest::newRow("large negative") << qint64(-1048576) << "-1048576.0 byte(s)";
}

void TestUtils::fileSizeToString()
{
    QFETCH(qint64, size);
    QFETCH(QString, text);
    QCOMPARE(Utils().fileSizeToString(size), text);
}

void TestUtils::processCountWithLongNames()
{
    // Names longer than the kernel's 15-character command name must still be told apart.
    QTemporaryDir dir;
    // The pid suffix keeps the name unique per run; with it, the stem alone is already longer than
    // 15 characters.
    const QString stem = QStringLiteral("TarnvaleCountProbe%1").arg(QCoreApplication::applicationPid());
    const QString long_name = dir.filePath(stem + "WithAVeryLongSuffix");
    // The same stem in lower case, so it differs from the long name only by letter case within the
    // part the kernel keeps.
    const QString other_name = dir.filePath(stem.toLower() + "Other");
    // Copies of sleep give the children distinct executable names while they do nothing but wait.
    QVERIFY(QFile::copy("/bin/sleep", long_name));
    QVERIFY(QFile::copy("/bin/sleep", other_name));
    // Owner read and execute are what starting the copy needs.
    QFile::setPermissions(long_name, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    QFile::setPermissions(other_name, QFileDevice::ReadOwner | QFileDevice::ExeOwner);

    Utils utils;
    // Nothing with this name runs yet; a nonzero count here would mean a clash with another
    // process.
    QCOMPARE(utils.getProcessCountByName(stem), 0);

    std::vector<std::unique_ptr<QProcess>> children;
    for (int i = 0; i < 3; ++i) {
        children.push_back(std::make_unique<QProcess>());
        // Sleeping 30 seconds keeps each child alive well past the checks below; they are killed
        // explicitly at the end.
        children.back()->start(long_name, {"30"});
        QVERIFY(children.back()->waitForStarted());
    }
    children.push_back(std::make_unique<QProcess>());
    children.back()->start(other_name, {"30"});  // differs only in letter case
    QVERIFY(children.back()->waitForStarted());

    // Both the stem and the full name match the three long-named children, while one extra
    // character matches none, so a match has to look past the 15 characters the kernel keeps.
    QCOMPARE(utils.getProcessCountByName(stem), 3);
    QCOMPARE(utils.getProcessCountByName(stem + "WithAVeryLongSuffix"), 3);
    QCOMPARE(utils.getProcessCountByName(stem + "WithAVeryLongSuffixX"), 0);
    // The lower-case stem matches only the one other child, so letter case counts.
    QCOMPARE(utils.getProcessCountByName(stem.toLower()), 1);

    // Waiting for the killed child reaps it, so it no longer counts.
    children.front()->kill();
    children.front()->waitForFinished();
    QCOMPARE(utils.getProcessCountByName(stem), 2);
    // Every child, including the one killed above, is killed and reaped before the final count of
    // 0.
    for (auto& child : children) {
        child->kill();
        child->waitForFinished();
    }
    QCOMPARE(utils.getProcessCountByName(stem), 0);
}

void TestUtils::processCountIsPerUser() {
    // Another user's copies never count: their clients are theirs.
    if (::geteuid() != 0) {
        // Without root the child cannot switch to another user, so the test is skipped.
        QSKIP("starting a process as another user needs root");
    }
    const uid_t other_uid = 65534;  // nobody
    QTemporaryDir dir;
    // Others need read and execute on the folder to reach the copy once the child runs as the
    // other user.
    QVERIFY(QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                  QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                  QFileDevice::ExeOther));
    const QString stem =
        QStringLiteral("TarnvaleUserProbe%1").arg(QCoreApplication::applicationPid());
    const QString path = dir.filePath(stem);
    QVERIFY(QFile::copy("/bin/sleep", path));
    // Read and execute for others let the other user run the same copy, so both processes carry
    // the same name.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ExeOwner |
                                    QFileDevice::ReadOther | QFileDevice::ExeOther);

    QProcess theirs;
    // The modifier runs in the child after fork and before exec; the group is changed first
    // because after setuid the child would no longer have the right to change it.
    theirs.setChildProcessModifier([other_uid]() {
        // If either call fails, the child exits with 127 instead of going on as root.
        if (::setgid(other_uid) != 0 || ::setuid(other_uid) != 0) {
            ::_exit(127);
        }
    });
    theirs.start(path, {"30"});
    QVERIFY(theirs.waitForStarted());
    QProcess mine;
    mine.start(path, {"30"});
    QVERIFY(mine.waitForStarted());

    Utils utils;
    // The count is retried until it holds, so a reading taken while a child is still starting does
    // not fail the test; only the root-owned copy may count.
    QTRY_COMPARE(utils.getProcessCountByName(stem), 1);
    mine.kill();
    mine.waitForFinished();
    QCOMPARE(utils.getProcessCountByName(stem), 0);
    // The other user's copy was running through both counts, so 1 and then 0 show it was never
    // counted.
    QCOMPARE(theirs.state(), QProcess::Running);  // it was there all along
    theirs.kill();
    theirs.waitForFinished();
}

void TestUtils::dataDirectory()
{
    QTemporaryDir dir;
    // A writable application directory is used as it is.
    QCOMPARE(ApplicationDirectory::dataDirectoryFor(dir.path()), dir.path());
    // Hidden entries are listed too, so a probe file left behind by the write check would be
    // caught.
    QVERIFY(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());  // no probe left

    // /proc accepts no new files, even from root.
    QStandardPaths::setTestModeEnabled(true);
    // With test mode on, the fallback lands in Qt's test location instead of the real user data
    // directory.
    const QString fallback = ApplicationDirectory::dataDirectoryFor("/proc");
    // The fallback is the generic data location plus a fixed organisation and application folder.
    QCOMPARE(fallback, QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                           "/Tarnvale/Tarnvale Direct");
    // dataDirectoryFor also creates the fallback folder.
    QVERIFY(QDir(fallback).exists());
    QVERIFY(ApplicationDirectory::isWritableDirectory(fallback));
    // A path that does not exist is not a writable directory.
    QVERIFY(!ApplicationDirectory::isWritableDirectory(dir.filePath("missing")));
}

// Under /usr the files go to the user's data directory even where the directory is writable
// (root), and the command-line client, whose application name differs, finds the same one.
void TestUtils::installedCopyUsesTheUserDataDirectory_data()
{
    // app_dir holds either a path or one of two markers, LINK and TEMP, which the test replaces
    // with real temporary paths.
    QTest::addColumn<QString>("app_dir");
    QTest::addColumn<bool>("system");
    QTest::newRow("/usr/bin") << "/usr/bin" << true;
    QTest::newRow("/usr/local/bin") << "/usr/local/bin" << true;
    // Dots are resolved before the check: /usr/lib/../bin/ is /usr/bin.
    QTest::newRow("/usr/bin/ with dots") << "/usr/lib/../bin/" << true;
    // The link lives in a temporary folder but points at /usr/bin, so its resolved target decides.
    QTest::newRow("link into /usr") << "LINK" << true;
    QTest::newRow("/usr/libexec/tarnvale-direct") << "/usr/libexec/tarnvale-direct" << true;
    // Matching goes by whole path component: /usrx shares the prefix text but is not under /usr.
    QTest::newRow("/usrx is not /usr") << "/usrx" << false;
    // /usr/src counts as a build location, not an installed one.
    QTest::newRow("a build under /usr/src") << "/usr/src/tarnvale/build/bin" << false;
    QTest::newRow("a build directory") << "TEMP" << false;
}

void TestUtils::installedCopyUsesTheUserDataDirectory()
{
    QFETCH(QString, app_dir);
    QFETCH(bool, system);
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    // Temporary folders are made per row, so a link created here vanishes with temp at the end of
    // the row.
    if (app_dir == "LINK") {
        app_dir = temp.filePath("bin");
        QVERIFY(QFile::link("/usr/bin", app_dir));
    } else if (app_dir == "TEMP") {
        app_dir = temp.path();
    }
    QCOMPARE(ApplicationDirectory::isSystemDirectory(app_dir), system);

    QTemporaryDir home;
    QVERIFY(home.isValid());
    // With test mode off, QStandardPaths honours XDG_DATA_HOME, and the result can be compared
    // with home.
    QStandardPaths::setTestModeEnabled(false);
    qputenv("XDG_DATA_HOME", home.path().toLocal8Bit());
    const QString name = QCoreApplication::applicationName();
    // A different application name must still lead to the same folder; the name is restored right
    // after the call so later rows are unaffected.
    QCoreApplication::setApplicationName("tarnvale-cli");
    const QString data_dir = ApplicationDirectory::dataDirectoryFor(app_dir);
    QCoreApplication::setApplicationName(name);
    qunsetenv("XDG_DATA_HOME");

    if (system) {
        QCOMPARE(data_dir, home.path() + "/Tarnvale/Tarnvale Direct");
        // 0x0077 masks the group and other bits of QFileDevice::Permissions; none may be set, so
        // the folder is private to its owner.
        QCOMPARE(QFileInfo(data_dir).permissions() & 0x0077, QFileDevice::Permissions());
        QVERIFY(ApplicationDirectory::isWritableDirectory(data_dir));
    } else if (ApplicationDirectory::isWritableDirectory(app_dir)) {
        QCOMPARE(data_dir, app_dir);
    }
}

QTEST_GUILESS_MAIN(TestUtils)
#include "tst_utils.moc"
