/*
 * Checks Logger's line format and file handling. formatLine is tested as a pure function on a
 * fixed time. The other tests cover no output before setLogFileDir, truncation of tarnvale.log on
 * each new logger, and silence when the directory cannot be opened.
 */
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "utils/Logger.h"

using tarnvale::core::utils::Logger;

class TestLogger : public QObject {
    Q_OBJECT

private slots:
    void lineFormat_data();
    void lineFormat();
    void silentBeforeDirectoryIsSet();
    void everyStartEmptiesTheLog();
    void unopenableDirectoryIsSilent();
};

void TestLogger::lineFormat_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("line");
    const QDateTime when(QDate(2011, 3, 3), QTime(14, 5, 59));
    Q_UNUSED(when);
    // Level 1 is ERROR, 0 is WARNING and 7 is NOTICE. The date is day.month.year and the time
    // stops at minutes, so the 59 seconds never show. A full stop is appended.
    QTest::newRow("error") << 1 << "Invalid xml response" << "03.03.2011 14:05 ERROR Invalid xml response.";
    QTest::newRow("warning") << 0 << "w" << "03.03.2011 14:05 WARNING w.";
    QTest::newRow("notice") << 7 << "n" << "03.03.2011 14:05 NOTICE n.";
    // An embedded newline is kept as it is, and the full stop still goes at the very end.
    QTest::newRow("multi-line") << 1 << "Invalid api response: 40 \n<x/>"
                                << "03.03.2011 14:05 ERROR Invalid api response: 40 \n<x/>.";
}

void TestLogger::lineFormat()
{
    QFETCH(int, level);
    QFETCH(QString, message);
    QFETCH(QString, line);
    QCOMPARE(Logger::formatLine(QDateTime(QDate(2011, 3, 3), QTime(14, 5, 59)), level, message), line);
}

void TestLogger::silentBeforeDirectoryIsSet()
{
    Logger logger;
    logger.log("nothing");  // must not crash or create a file
    // Checks the working directory, where a logger with no directory set might otherwise write.
    QVERIFY(!QFile::exists("tarnvale.log"));
}

void TestLogger::everyStartEmptiesTheLog()
{
    QTemporaryDir dir;
    {
        Logger first;
        first.setLogFileDir(dir.path());
        first.log("first run");
    }
    Logger second;
    second.setLogFileDir(dir.path());
    second.log("second run");
    second.logWarning("careful");
    QFile file(dir.filePath("tarnvale.log"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    // The trailing newline leaves an empty third piece. "first run" is gone because the second
    // start emptied the file.
    QCOMPARE(lines.size(), 3);
    // log() writes at ERROR level.
    QVERIFY(lines[0].endsWith(" ERROR second run."));
    QVERIFY(lines[1].endsWith(" WARNING careful."));
    QVERIFY(QRegularExpression("^\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d ERROR ")
                .match(QString::fromUtf8(lines[0])).hasMatch());
    QVERIFY(lines[2].isEmpty());
}

void TestLogger::unopenableDirectoryIsSilent()
{
    Logger logger;
    logger.setLogFileDir("/nonexistent/directory/for/sure");
    // There is no assertion: passing means logging to an unopenable directory neither crashes nor
    // throws.
    logger.log("dropped");
}

QTEST_GUILESS_MAIN(TestLogger)
#include "tst_logger.moc"
