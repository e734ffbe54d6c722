// The client's autostart entry: where it goes, what it says, switching it on and off.
#include <QtTest>

#include "utils/AutostartEntry.h"

using tarnvale::core::utils::AutostartEntry;

class TestAutostartEntry : public QObject {
    Q_OBJECT

private slots:
    // init and cleanup run around every test function, so each one gets its own empty
    // configuration home.
    void init();
    void cleanup();
    void execValueQuotesReservedCharacters_data();
    void execValueQuotesReservedCharacters();
    void switchesOnAndOff_data();
    void switchesOnAndOff();
    void hiddenEntryCountsAsOff();
    void failureIsReported();

private:
    // Held by pointer so that cleanup can delete the directory and init can make a new one for
    // each test.
    std::unique_ptr<QTemporaryDir> config_home_;
};

void TestAutostartEntry::init() {
    config_home_ = std::make_unique<QTemporaryDir>();
    QVERIFY(config_home_->isValid());
    // filePath() is built from this variable, as 68 checks.
    qputenv("XDG_CONFIG_HOME", config_home_->path().toLocal8Bit());
}

void TestAutostartEntry::cleanup() {
    // failureIsReported points the variable at a file, so it is cleared here instead of being left
    // for the next test.
    qunsetenv("XDG_CONFIG_HOME");
    config_home_.reset();
}

void TestAutostartEntry::execValueQuotesReservedCharacters_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("exec");
    // With no reserved characters, the path is used unquoted.
    QTest::newRow("plain") << "/usr/bin/TarnvaleDirectbeta"
                           << "/usr/bin/TarnvaleDirectbeta";
    // A space forces the whole path into double quotes.
    QTest::newRow("space") << "/home/ann/my apps/TarnvaleDirectbeta"
                           << "\"/home/ann/my apps/TarnvaleDirectbeta\"";
    // Inside quotes: \" and \$ for the argument, each backslash then doubled for the string.
    QTest::newRow("quote and dollar") << "/opt/a\"b$c/T"
                                      << "\"/opt/a\\\\\"b\\\\$c/T\"";
    // A single backslash becomes two inside the quoted argument, and each of those is doubled
    // again for the string value, giving four in the file.
    QTest::newRow("backslash") << "/opt/a\\b/T"
                               << "\"/opt/a\\\\\\\\b/T\"";
    // Percent is doubled to %% without quoting.
    QTest::newRow("percent") << "/opt/100%/T"
                             << "/opt/100%%/T";
}

void TestAutostartEntry::execValueQuotesReservedCharacters() {
    QFETCH(QString, program);
    QFETCH(QString, exec);
    QCOMPARE(AutostartEntry::execValue(program), exec);
}

void TestAutostartEntry::switchesOnAndOff_data() {
    QTest::addColumn<QString>("program");
    QTest::newRow("installed") << "/usr/bin/TarnvaleDirectbeta";
    // Space, dollar and quotes together run the escaping through the written file and the
    // validator.
    QTest::newRow("portable, odd path") << "/home/ann/Tarnvale $ \"beta\"/TarnvaleDirectbeta";
}

void TestAutostartEntry::switchesOnAndOff() {
    QFETCH(QString, program);
    const QString path = config_home_->path() + "/autostart/tarnvale-direct.desktop";
    QCOMPARE(AutostartEntry::filePath(), path);

    AutostartEntry entry(program);
    // No file exists yet, so the entry reads as off.
    QVERIFY(!entry.isEnabled());
    // On failure, the entry's own error text is printed.
    QVERIFY2(entry.setEnabled(true), qPrintable(entry.errorString()));
    QVERIFY(entry.isEnabled());
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    file.close();
    // What is written to disk is exactly contents().
    QCOMPARE(text, entry.contents());
    // The newlines on both sides make this a whole-line match for the Exec key.
    QVERIFY(text.contains("\nExec=" + AutostartEntry::execValue(program).toUtf8() + "\n"));

    // The desktop's own checker accepts it.
    const QString validator = QStandardPaths::findExecutable("desktop-file-validate");
    // If the validator is not installed, this check is skipped and the test still passes.
    if (!validator.isEmpty()) {
        QProcess check;
        // Merging channels lets warnings on stderr count as complaints.
        check.setProcessChannelMode(QProcess::MergedChannels);
        check.start(validator, {path});
        QVERIFY(check.waitForFinished(60000));
        const QByteArray complaints = check.readAll().trimmed();
        // A non-zero exit and any output both fail the test, and the output is printed.
        QVERIFY2(check.exitCode() == 0 && complaints.isEmpty(), complaints.constData());
    }

    // Switching on again rewrites; off removes; off again is no failure.
    QVERIFY(entry.setEnabled(true));
    QVERIFY(entry.setEnabled(false));
    QVERIFY(!QFileInfo::exists(path));
    QVERIFY(!entry.isEnabled());
    // Switching off when the file is already gone still reports success.
    QVERIFY(entry.setEnabled(false));
}

void TestAutostartEntry::hiddenEntryCountsAsOff() {
    // The autostart folder must exist before QFile can create the entry inside it.
    QDir().mkpath(config_home_->path() + "/autostart");
    QFile file(AutostartEntry::filePath());
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Spaces around '=' must still be read as Hidden being true.
    file.write("[Desktop Entry]\nType=Application\nExec=x\nHidden = true\n");
    file.close();
    AutostartEntry entry("/usr/bin/TarnvaleDirectbeta");
    QVERIFY(!entry.isEnabled());
    // Switching on replaces the hidden entry with a working one.
    QVERIFY(entry.setEnabled(true));
    QVERIFY(entry.isEnabled());
}

void TestAutostartEntry::failureIsReported() {
    // The configuration home is a file: no autostart folder can be made, not even by root.
    const QString blocker = config_home_->filePath("not-a-dir");
    QFile file(blocker);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    // This overrides the value set in init, for this test only.
    qputenv("XDG_CONFIG_HOME", blocker.toLocal8Bit());
    AutostartEntry entry("/usr/bin/TarnvaleDirectbeta");
    QVERIFY(!entry.setEnabled(true));
    // The error text must name the autostart folder.
    QVERIFY(entry.errorString().contains("autostart"));
    QVERIFY(!entry.isEnabled());
}

QTEST_GUILESS_MAIN(TestAutostartEntry)
#include "tst_autostart_entry.moc"
