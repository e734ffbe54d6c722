/*
 * Starts two copies of the client executable, each copied into its own temporary folder, with one
 * shared environment whose runtime and home folders both point into the first copy's folder. The
 * first copy runs until its log file exists and exactly one process of that name is counted. The
 * second copy must then exit normally with code 0 while the first keeps running and reports on its
 * error output that a show-window request reached it. The modification times of the first copy's
 * config and log must not change, and no config or log may appear in the second copy's folder.
 */
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "utils/Utils.h"

// Runs the real client executable: a second copy must be refused while the first runs,
// without touching the files of either copy, and ask the first, through the user's own
// socket, to show its window.
class TestStartup : public QObject {
    Q_OBJECT

private slots:
    void secondCopyIsRefused();

private:
    static QString installCopy(const QTemporaryDir& dir);
};

// Copies the built client binary into dir under the fixed process name that the test counts, and
// makes it readable, writable and executable by the owner only. It returns an empty string when
// the copy fails, and the caller checks for that.
QString TestStartup::installCopy(const QTemporaryDir& dir)
{
    const QString target = dir.filePath(QStringLiteral("TarnvaleDirectbeta"));
    if (!QFile::copy(QStringLiteral(TARNVALE_CLIENT_BINARY), target)) {
        return {};
    }
    QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                      QFileDevice::ExeOwner);
    return target;
}

void TestStartup::secondCopyIsRefused()
{
    tarnvale::core::utils::Utils utils;
    // The count is by name, so any unrelated running copy would throw off the later comparison
    // with 1. The test is skipped rather than failed.
    if (utils.getProcessCountByName("TarnvaleDirectbeta") != 0) {
        QSKIP("another client copy is running on this machine");
    }

    QTemporaryDir first_dir;
    QTemporaryDir second_dir;
    const QString first_exe = installCopy(first_dir);
    const QString second_exe = installCopy(second_dir);
    QVERIFY(!first_exe.isEmpty() && !second_exe.isEmpty());

    // Both copies start from this environment, so the second looks in the same runtime and home
    // folder as the first.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_RUNTIME_DIR", first_dir.path());
    env.insert("HOME", first_dir.path());

    const QString config = first_dir.filePath("tarnvale.config");
    {
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // A minimal config with empty sections, so the first copy starts from a known file whose
        // timestamp can be checked later.
        file.write("<config version=\"1.0\">\n    <appSettings/>\n    <connection/>\n"
                   "    <profiles/>\n</config>\n");
    }

    QProcess first;
    QProcessEnvironment first_env = env;
    // The first copy says on its error output what reached it through the socket.
    first_env.insert("QT_LOGGING_RULES", "tarnvale.ctxmenu.debug=true");
    first.setProcessEnvironment(first_env);
    first.start(first_exe, {});
    QVERIFY(first.waitForStarted());
    const QString log = first_dir.filePath("tarnvale.log");
    // The log appearing is the sign that the first copy got through startup; each wait allows up
    // to 20 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(log), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(utils.getProcessCountByName("TarnvaleDirectbeta"), 1, 20000);

    const QFileInfo config_before(config);
    const QFileInfo log_before(log);
    const QDateTime config_mtime = config_before.lastModified();
    const QDateTime log_mtime = log_before.lastModified();
    QTest::qWait(1100);  // so any rewrite would show in the modification times

    QProcess second;
    QProcessEnvironment second_env = env;
    // Only the second copy gets this variable; the first copy's environment never has it.
    second_env.insert("TARNVALE_DISMISS_NOTICES_MS", "200");
    second.setProcessEnvironment(second_env);
    second.start(second_exe, {});
    QVERIFY(second.waitForStarted());
    // The second copy must finish on its own within 30 seconds, so it cannot hang waiting for its
    // window.
    QVERIFY(second.waitForFinished(30000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);

    QCOMPARE(first.state(), QProcess::Running);
    QByteArray first_errors;
    // readAllStandardError returns only the bytes not yet read, so they are gathered into
    // first_errors until the marker appears, even if it comes in pieces.
    QTRY_VERIFY_WITH_TIMEOUT(
        (first_errors += first.readAllStandardError()).contains("show window request"), 10000);
    QCOMPARE(QFileInfo(config).lastModified(), config_mtime);
    QCOMPARE(QFileInfo(log).lastModified(), log_mtime);
    // The second copy's own folder stays empty apart from its binary.
    QVERIFY(!QFile::exists(second_dir.filePath("tarnvale.config")));
    QVERIFY(!QFile::exists(second_dir.filePath("tarnvale.log")));

    // Terminate is tried first, with kill as a fallback, so no copy outlives the test and triggers
    // the skip on the next run.
    first.terminate();
    if (!first.waitForFinished(10000)) {
        first.kill();
        first.waitForFinished();
    }
}

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
