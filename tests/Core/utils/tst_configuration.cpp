/*
 * Checks Configuration, a key/value store that keeps its settings as XML in tarnvale.config inside
 * the directory given to setConfigurationFileDir. Each test points a fresh store at its own
 * QTemporaryDir, then checks the file bytes, its permissions or what a second instance reads back.
 * The groups are: the file is written only on the first set and in an exact layout; rejected or
 * malformed files are left alone until that first set; rules for duplicate keys and the XML
 * declaration; tables mapping stored or detected speed values to connection types, chunk sizes and
 * parallel chunk counts; and saves that fail while the old file is kept.
 */
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <sys/resource.h>
#include <sys/stat.h>
#include <csignal>
#include <unistd.h>

#include "utils/Configuration.h"

using tarnvale::core::utils::Configuration;

namespace {

// Returns an empty array when the file cannot be opened, so comparing a missing file gives empty
// bytes rather than an error.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return file.readAll();
}

// QVERIFY returns only from this helper on failure, so the calling test keeps running with the
// file unwritten.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Keeps only the permission bits; a failed stat gives 0, which never equals the expected 0600.
unsigned modeOf(const QString& path)
{
    struct stat info {};
    if (stat(QFile::encodeName(path).constData(), &info) != 0) {
        return 0;
    }
    return info.st_mode & 0777;
}

// The exact bytes a new store writes after setConfigured(true): four-space indentation, empty
// connection and profiles elements, and a final newline. Several tests use it as the baseline
// file.
const QByteArray kConfiguredFile =
    "<config version=\"1.0\">\n"
    "    <appSettings>\n"
    "        <add key=\"tarnvale.configured\" value=\"yes\"/>\n"
    "    </appSettings>\n"
    "    <connection/>\n"
    "    <profiles/>\n"
    "</config>\n";

}  // namespace

class TestConfiguration : public QObject {
    Q_OBJECT

private slots:
    void freshStoreWritesNothingUntilFirstSet();
    void firstWriteProducesExactText();
    void settingTwiceKeepsPosition();
    void rejectedFilesAreReplaced_data();
    void rejectedFilesAreReplaced();
    void duplicateKeysUseFirstOccurrence();
    void declarationIsKept();
    void autodetectTable_data();
    void autodetectTable();
    void chunkSizeTable_data();
    void chunkSizeTable();
    void parallelChunksTable_data();
    void parallelChunksTable();
    void parallelChunksOverrideIsNotSaved();
    void flagsAreCaseSensitive();
    void fileIsPrivate();
    void failedSaveKeepsOldFile();
    void readOnlyDirectoryKeepsOldFile();
    void refreshSeesOtherWriters();
};

void TestConfiguration::freshStoreWritesNothingUntilFirstSet()
{
    QTemporaryDir dir;
    Configuration config;
    config.setConfigurationFileDir(dir.path());
    QVERIFY(!config.isConfigured());
    // With no file, lookups and the numeric getters all fall back to empty or zero.
    QCOMPARE(config.getValueByKey("loginform.email"), QString());
    QCOMPARE(config.getConnectionType(), 0);
    QCOMPARE(config.getSpeedValue(), 0);
    // Reading alone must not create the file.
    QVERIFY(!QFile::exists(dir.filePath("tarnvale.config")));
}

void TestConfiguration::firstWriteProducesExactText()
{
    QTemporaryDir dir;
    Configuration config;
    config.setConfigurationFileDir(dir.path());
    config.setConfigured(true);
    // A byte-for-byte comparison, so any change to the saved layout fails here.
    QCOMPARE(readAll(dir.filePath("tarnvale.config")), kConfiguredFile);
    QVERIFY(config.lastSaveSucceeded());
}

void TestConfiguration::settingTwiceKeepsPosition()
{
    QTemporaryDir dir;
    Configuration config;
    config.setConfigurationFileDir(dir.path());
    config.setValueByKey("a", "1");
    config.setValueByKey("b", "2");
    // Overwriting "a" updates it in place, so it stays ahead of "b" instead of moving to the end.
    config.setValueByKey("a", "3");
    QCOMPARE(readAll(dir.filePath("tarnvale.config")),
             QByteArray("<config version=\"1.0\">\n"
                        "    <appSettings>\n"
                        "        <add key=\"a\" value=\"3\"/>\n"
                        "        <add key=\"b\" value=\"2\"/>\n"
                        "    </appSettings>\n"
                        "    <connection/>\n"
                        "    <profiles/>\n"
                        "</config>\n"));
    // A second instance reads from disk, which shows the value was saved and not just cached.
    Configuration reread;
    reread.setConfigurationFileDir(dir.path());
    QCOMPARE(reread.getValueByKey("a"), QString("3"));
}

void TestConfiguration::rejectedFilesAreReplaced_data()
{
    QTest::addColumn<QByteArray>("contents");
    // Every row would set configured to yes if it were accepted, so a false isConfigured shows
    // that the file was rejected: a wrong version, a wrong root element, no version attribute, or
    // unclosed elements.
    QTest::newRow("version 2.0") << QByteArray(
        "<config version=\"2.0\"><appSettings><add key=\"tarnvale.configured\" "
        "value=\"yes\"/></appSettings></config>");
    QTest::newRow("root settings") << QByteArray(
        "<settings version=\"1.0\"><appSettings><add key=\"tarnvale.configured\" "
        "value=\"yes\"/></appSettings></settings>");
    QTest::newRow("no version") << QByteArray(
        "<config><appSettings><add key=\"tarnvale.configured\" value=\"yes\"/></appSettings>"
        "</config>");
    QTest::newRow("malformed") << QByteArray("<config version=\"1.0\"><appSettings>");
}

void TestConfiguration::rejectedFilesAreReplaced()
{
    QFETCH(QByteArray, contents);
    QTemporaryDir dir;
    writeFile(dir.filePath("tarnvale.config"), contents);
    Configuration config;
    config.setConfigurationFileDir(dir.path());
    QVERIFY(!config.isConfigured());
    // Rejection does not rewrite the file. Only the first set at 272 replaces it with a whole new
    // document.
    QCOMPARE(readAll(dir.filePath("tarnvale.config")), contents);  // loading writes nothing
    config.setConfigured(true);
    QCOMPARE(readAll(dir.filePath("tarnvale.config")), kConfiguredFile);
}

void TestConfiguration::duplicateKeysUseFirstOccurrence()
{
    QTemporaryDir dir;
    // "k" appears twice and "K" once, to test that lookup is case-sensitive and that the first
    // match wins.
    writeFile(dir.filePath("tarnvale.config"),
              "<config version=\"1.0\"><appSettings>"
              "<add key=\"k\" value=\"first\"/><add key=\"k\" value=\"second\"/>"
              "<add key=\"K\" value=\"upper\"/>"
              "</appSettings><connection/><profiles/></config>");
    Configuration config;
    config.setConfigurationFileDir(dir.path());
    QCOMPARE(config.getValueByKey("k"), QString("first"));
    QCOMPARE(config.getValueByKey("K"), QString("upper"));
    // Setting "k" changes only the first copy. The second copy stays in the file, after the
    // changed one.
    config.setValueByKey("k", "changed");
    const QByteArray saved = readAll(dir.filePath("tarnvale.config"));
    QVERIFY(saved.contains("<add key=\"k\" value=\"changed\"/>"));
    QVERIFY(saved.contains("<add key=\"k\" value=\"second\"/>"));
    QVERIFY(saved.indexOf("changed") < saved.indexOf("second"));
}

void TestConfiguration::declarationIsKept()
{
    QTemporaryDir dir;
    // The declaration uses double quotes, and connection holds an unknown child element.
    writeFile(dir.filePath("tarnvale.config"),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config version=\"1.0\">"
              "<appSettings/><connection><x/></connection><profiles/></config>");
    Configuration config;
    config.setConfigurationFileDir(dir.path());
    config.setValueByKey("loginform.domain", "127.0.0.1:8443");
    const QByteArray saved = readAll(dir.filePath("tarnvale.config"));
    // The declaration is kept but written back with single quotes and followed by a newline. The
    // unknown child under connection survives, indented again.
    QVERIFY2(saved.startsWith("<?xml version='1.0' encoding='utf-8'?>\n<config"), saved.constData());
    QVERIFY(saved.contains("<connection>\n        <x/>\n    </connection>"));
    QCOMPARE(config.getValueByKey("loginform.domain"), QString("127.0.0.1:8443"));
}

void TestConfiguration::autodetectTable_data()
{
    QTest::addColumn<QString>("autodetect");
    QTest::addColumn<QString>("speed");
    QTest::addColumn<QString>("storedType");
    QTest::addColumn<int>("expectedType");
    QTest::addColumn<qint64>("expectedChunk");

    // Thresholds: speed up to 100 gives type 0, 101–200 gives 1, 201–400 gives 2, 401–800 gives 3
    // and above 800 gives 4. With autodetect on, the stored "3" is ignored.
    QTest::newRow("100 -> type 0") << "yes" << "100" << "3" << 0 << qint64(1048576);
    QTest::newRow("101 -> type 1") << "yes" << "101" << "" << 1 << qint64(2097152);
    QTest::newRow("200 -> type 1") << "yes" << "200" << "" << 1 << qint64(2097152);
    QTest::newRow("201 -> type 2") << "yes" << "201" << "" << 2 << qint64(4194304);
    QTest::newRow("400 -> type 2") << "yes" << "400" << "" << 2 << qint64(4194304);
    QTest::newRow("401 -> type 3") << "yes" << "401" << "" << 3 << qint64(6291456);
    QTest::newRow("800 -> type 3") << "yes" << "800" << "" << 3 << qint64(6291456);
    QTest::newRow("801 -> type 4") << "yes" << "801" << "" << 4 << qint64(10485760);
    // A negative or non-numeric speed falls to type 0.
    QTest::newRow("negative") << "yes" << "-5" << "4" << 0 << qint64(1048576);
    QTest::newRow("not a number") << "yes" << "fast" << "4" << 0 << qint64(1048576);
    // Only the exact string "yes" turns detection on; otherwise the stored type is used as it is.
    // A stored 7 maps to the fallback chunk size 409600 = 400*1024.
    QTest::newRow("off keeps stored") << "no" << "801" << "2" << 2 << qint64(4194304);
    QTest::newRow("off stored 7") << "no" << "801" << "7" << 7 << qint64(409600);
    QTest::newRow("capital Yes is off") << "Yes" << "801" << "1" << 1 << qint64(2097152);
}

void TestConfiguration::autodetectTable()
{
    QFETCH(QString, autodetect);
    QFETCH(QString, speed);
    QFETCH(QString, storedType);
    QFETCH(int, expectedType);
    QFETCH(qint64, expectedChunk);

    QTemporaryDir dir;
    Configuration config;
    config.setConfigurationFileDir(dir.path());
    config.setValueByKey("uploading.autodetect.on", autodetect);
    config.setValueByKey("uploading.autodetect.speed", speed);
    // An empty storedType means the key is never set.
    if (!storedType.isEmpty()) {
        config.setValueByKey("uploading.max_chunk_size", storedType);
    }
    QCOMPARE(config.getConnectionType(), expectedType);
    QCOMPARE(config.getMaxChunkSize(), expectedChunk);
    // Only with detection on does reading write the computed type back, which a fresh instance
    // then sees.
    if (autodetect == "yes") {
        // Reading rewrote the stored type.
        Configuration reread;
        reread.setConfigurationFileDir(dir.path());
        QCOMPARE(reread.getValueByKey("uploading.max_chunk_size"), QString::number(expectedType));
    }
}

void TestConfiguration::chunkSizeTable_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<qint64>("chunk");
    // Absent, non-numeric and "0" all give 1048576 = 1024*1024. Values 1–4 give the same sizes as
    // the autodetect table. Any other number, such as 5 or -1, gives 409600.
    QTest::newRow("absent") << QString() << qint64(1048576);
    QTest::newRow("garbage") << "abc" << qint64(1048576);
    QTest::newRow("0") << "0" << qint64(1048576);
    QTest::newRow("1") << "1" << qint64(2097152);
    QTest::newRow("2") << "2" << qint64(4194304);
    QTest::newRow("3") << "3" << qint64(6291456);
    QTest::newRow("4") << "4" << qint64(10485760);
    QTest::newRow("5") << "5" << qint64(409600);
    QTest::newRow("-1") << "-1" << qint64(409600);
}

void TestConfiguration::chunkSizeTable()
{
    QFETCH(QString, stored);
    QFETCH(qint64, chunk);
    QTemporaryDir dir;
    Configuration config;
    config.setConfigurationFileDir(dir.path());
    // isNull separates the "absent" row, built from QString(), from rows that set a value.
    if (!stored.isNull()) {
        config.setValueByKey("uploading.max_chunk_size", stored);
    }
    QCOMPARE(config.getMaxChunkSize(), chunk);
}

void TestConfiguration::parallelChunksTable_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<int>("count");
    QTest::newRow("absent") << QString() << 1;
    QTest::newRow("garbage") << "many" << 1;
    // Values below 1 and unparsable text become 1, surrounding spaces are trimmed, and values
    // above the pool are clamped to MAX_PARALLEL_CHUNKS.
    QTest::newRow("0") << "0" << 1;
    QTest::newRow("-2") << "-2" << 1;
    QTest::newRow("1") << "1" << 1;
    QTest::newRow("3") << "3" << 3;
    QTest::newRow(" 2 ") << " 2 " << 2;
    QTest::newRow("above the pool") << "64" << int(Configuration::MAX_PARALLEL_CHUNKS);
}

void TestConfiguration::parallelChunksTable()
{
    QFETCH(QString, stored);
    QFETCH(int, count);
    QTemporaryDir dir;
    Configuration config;
    config.setConfigurationFileDir(dir.path());
    // Creates the file first so that 415 can check it was not touched.
    config.setConfigured(true);
    if (!stored.isNull()) {
        config.setValueByKey(Configuration::PARALLEL_CHUNKS_KEY, stored);
    }
    QCOMPARE(config.getParallelChunks(), count);
    // Reading the setting writes nothing: a file that never had it stays as it was.
    if (stored.isNull()) {
        QCOMPARE(readAll(dir.filePath("tarnvale.config")), kConfiguredFile);
    }
}

void TestConfiguration::parallelChunksOverrideIsNotSaved()
{
    QTemporaryDir dir;
    Configuration config;
    config.setConfigurationFileDir(dir.path());
    config.setConfigured(true);
    // The override changes what getParallelChunks returns but is never written. An override of 0
    // is raised to 1, just like a stored 0.
    config.overrideParallelChunks(3);
    QCOMPARE(config.getParallelChunks(), 3);
    QCOMPARE(readAll(dir.filePath("tarnvale.config")), kConfiguredFile);
    config.overrideParallelChunks(0);
    QCOMPARE(config.getParallelChunks(), 1);

    // setParallelChunks, unlike the override, is saved and seen by a fresh instance.
    config.setParallelChunks(2);
    Configuration reread;
    reread.setConfigurationFileDir(dir.path());
    QCOMPARE(reread.getParallelChunks(), 2);
    QVERIFY(readAll(dir.filePath("tarnvale.config"))
                .contains("<add key=\"uploading.parallel_chunks\" value=\"2\"/>"));
}

void TestConfiguration::flagsAreCaseSensitive()
{
    QTemporaryDir dir;
    Configuration config;
    config.setConfigurationFileDir(dir.path());
    // "Yes" with a capital letter is not the flag value, so the store stays unconfigured.
    config.setValueByKey("tarnvale.configured", "Yes");
    QVERIFY(!config.isConfigured());
    // The raw number is stored as text, and the getter scales it: 150 * 1024 = 153600.
    config.setSpeedValue(150);
    QCOMPARE(config.getValueByKey("uploading.autodetect.speed"), QString("150"));
    QCOMPARE(config.getSpeedValue(), qint64(150 * 1024));
}

void TestConfiguration::fileIsPrivate()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("tarnvale.config");
    writeFile(path, kConfiguredFile);
    // The existing file starts group- and world-readable. After one save it must be 0600, and a
    // newly created file must be 0600 as well.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                    QFileDevice::ReadOther | QFileDevice::ReadGroup);
    Configuration config;
    config.setConfigurationFileDir(dir.path());
    config.setValueByKey("loginform.password", "secret");
    QCOMPARE(modeOf(path), 0600u);

    QTemporaryDir fresh;
    Configuration created;
    created.setConfigurationFileDir(fresh.path());
    created.setValueByKey("loginform.password", "secret");
    QCOMPARE(modeOf(fresh.filePath("tarnvale.config")), 0600u);
}

void TestConfiguration::failedSaveKeepsOldFile()
{
    // A file size limit makes the write fail the way a full disk does, even for root.
    QTemporaryDir dir;
    Configuration config;
    config.setConfigurationFileDir(dir.path());
    config.setValueByKey("loginform.email", "user@example.com");
    const QByteArray before = readAll(dir.filePath("tarnvale.config"));

    struct rlimit old_limit {};
    QVERIFY(getrlimit(RLIMIT_FSIZE, &old_limit) == 0);
    // Lowers only the soft limit, to 64 bytes. The 4096-character value cannot fit under it.
    struct rlimit small = old_limit;
    small.rlim_cur = 64;
    // Ignoring SIGXFSZ makes an oversized write fail with an error instead of ending the process.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    QVERIFY(setrlimit(RLIMIT_FSIZE, &small) == 0);
    config.setValueByKey("loginform.password", QString(4096, QChar('x')));
    // The result is captured, and the limit and handler are restored, before any QVERIFY. A
    // failing check returns early and would otherwise leave the limits in place.
    const bool saved = config.lastSaveSucceeded();
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    QVERIFY(!saved);
    QCOMPARE(readAll(dir.filePath("tarnvale.config")), before);
    // Hidden files are listed too, so any leftover partial or temporary file fails the check.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"tarnvale.config"});
}

void TestConfiguration::readOnlyDirectoryKeepsOldFile()
{
    if (geteuid() == 0) {
        QSKIP("root writes into read-only directories; the file size limit case covers this");
    }
    QTemporaryDir dir;
    Configuration config;
    config.setConfigurationFileDir(dir.path());
    config.setValueByKey("loginform.email", "user@example.com");
    const QByteArray before = readAll(dir.filePath("tarnvale.config"));
    // The file itself is still writable; only the directory loses write permission. The save must
    // still fail and leave the old bytes in place.
    QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    config.setValueByKey("loginform.email", "other@example.com");
    // Write permission is restored before the checks, so an early return cannot stop QTemporaryDir
    // from removing the directory.
    QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ExeOwner);
    QVERIFY(!config.lastSaveSucceeded());
    QCOMPARE(readAll(dir.filePath("tarnvale.config")), before);
}

void TestConfiguration::refreshSeesOtherWriters()
{
    QTemporaryDir dir;
    Configuration config;
    config.setConfigurationFileDir(dir.path());
    QVERIFY(!config.isConfigured());
    // Another writer changes the file. The store keeps its loaded state until refresh() reloads
    // it.
    writeFile(dir.filePath("tarnvale.config"), kConfiguredFile);
    QVERIFY(!config.isConfigured());
    config.refresh();
    QVERIFY(config.isConfigured());
}

QTEST_GUILESS_MAIN(TestConfiguration)
#include "tst_configuration.moc"
