// tarnvale-cli against the real service: certificate pinning with --trust, folders, a
// storage upload, a client killed in the middle of a transfer and resumed by a new process,
// SIGTERM saving the list, the cache lock, and a failure exiting non-zero.

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>

#include "E2eClient.h"
#include "ServiceProcess.h"
#include "transfers/TransfersCacheLock.h"
#include "utils/Configuration.h"
#include "utils/Singleton.h"

using tarnvale::core::utils::Configuration;
using tarnvale::core::utils::Singleton;
using tarnvale::testing::E2eClient;
using tarnvale::testing::ServiceProcess;

namespace {

// Result of one CLI run: code stays -1 when the process crashed or timed out, and err then says
// "timed out" on a timeout.
struct Run {
    int code = -1;
    QString out;
    QString err;
};

}  // namespace

// QtTest runs the slots in the order declared, all against the one service started in
// initTestCase. Each test builds its own configuration directory through makeConfig, so the CLI
// processes it starts do not share a saved transfer list or a cache lock. Chunk counts are taken
// as differences from a reading made before each run, because the service's access log keeps the
// lines of earlier tests.
class TestE2eCli : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void untrustedCertificateIsRefused();
    void foldersMkdirAndUpload();
    void killedClientResumesInNewProcess();
    void sigtermSavesTheListAndResumes();
    void secondClientIsRefused();
    void failureExitsNonZero();
    void badRecipientIsRefusedBeforeAnything();
    void sendPrintsLinkAndSummary();
    void jsonResultsIncludeTheLink();
    void versionIsTheProjectVersion();

private:
    // Redirects this process's Configuration singleton to a new subdirectory of dir_ and fills it;
    // a CLI started with --config on that directory sees these settings. With trusted false an
    // empty fingerprint is stored, so the service's certificate is not pinned.
    QString makeConfig(const QString& name, bool trusted);
    Run cli(const QString& config_dir, const QStringList& args, int timeout_ms = 60000);
    QProcess* startCli(const QString& config_dir, const QStringList& args);
    void interruptAndResume(int signal_number);

    ServiceProcess service_;
    QTemporaryDir dir_;
};

void TestE2eCli::initTestCase() {
    QVERIFY(dir_.isValid());
    // Every answer a little late, so a transfer is still going when the test cuts it short.
    QVERIFY2(service_.start({"--delay-ms", "15"}), qPrintable(service_.errorString()));
}

QString TestE2eCli::makeConfig(const QString& name, bool trusted) {
    const QString config_dir = dir_.filePath(name);
    QDir().mkpath(config_dir);
    Configuration* config = Singleton<Configuration>::getInstance();
    config->setConfigurationFileDir(config_dir);
    config->setValueByKey(Configuration::EMAIL_KEY, ServiceProcess::demoEmail());
    config->setValueByKey(Configuration::PASSWORD_KEY, ServiceProcess::demoPassword());
    config->setValueByKey(Configuration::DOMAIN_KEY, service_.domain());
    config->setSpeedAutodetected(false);
    config->setConnectionType(7);
    config->setTrustedCertificate(trusted ? service_.certFingerprint() : QString());
    return config_dir;
}

QProcess* TestE2eCli::startCli(const QString& config_dir, const QStringList& args) {
    // The QObject parent keeps a process started directly from being leaked; cli() deletes its own
    // earlier through unique_ptr.
    auto* process = new QProcess(this);
    process->setProgram(TARNVALE_CLI_BINARY);
    process->setArguments(QStringList{"--config", config_dir + "/tarnvale.config"} + args);
    process->start();
    process->waitForStarted();
    return process;
}

Run TestE2eCli::cli(const QString& config_dir, const QStringList& args, int timeout_ms) {
    std::unique_ptr<QProcess> process(startCli(config_dir, args));
    Run run;
    // On a timeout the process is killed and its output is dropped, so the caller sees only code
    // -1 and "timed out".
    if (!process->waitForFinished(timeout_ms)) {
        process->kill();
        process->waitForFinished();
        run.err = "timed out";
        return run;
    }
    // A crash, including a kill by signal, counts as -1 rather than whatever exit code Qt reports.
    run.code = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
    run.out = QString::fromUtf8(process->readAllStandardOutput());
    run.err = QString::fromUtf8(process->readAllStandardError());
    return run;
}

void TestE2eCli::untrustedCertificateIsRefused() {
    const QString config = makeConfig("untrusted", false);
    Run run = cli(config, {"whoami"});
    // Exit code 3 with the fingerprint in the message, which the second run then passes to
    // --trust.
    QCOMPARE(run.code, 3);
    QVERIFY2(run.err.contains(service_.certFingerprint()), qPrintable(run.err));

    run = cli(config, {"--trust", service_.certFingerprint(), "whoami"});
    QVERIFY2(run.code == 0, qPrintable(run.err));
    QVERIFY2(run.out.contains(ServiceProcess::demoEmail()), qPrintable(run.out));
    QVERIFY(run.out.contains("Plan:"));
    // No --trust here: the run succeeds only if the earlier --trust saved the fingerprint into
    // this configuration.
    run = cli(config, {"whoami"});  // the fingerprint was stored
    QVERIFY2(run.code == 0, qPrintable(run.err));
}

void TestE2eCli::foldersMkdirAndUpload() {
    const QString config = makeConfig("folders", true);
    Run run = cli(config, {"mkdir", "/", "Reports"});
    QVERIFY2(run.code == 0, qPrintable(run.err));
    run = cli(config, {"mkdir", "/Reports", "2026"});
    QVERIFY2(run.code == 0, qPrintable(run.err));
    run = cli(config, {"folders"});
    QVERIFY2(run.code == 0, qPrintable(run.err));
    // Reports sits two spaces in and 2026 four spaces in on the next line, each followed by a
    // bracketed number.
    QVERIFY2(run.out.contains(QRegularExpression("\n  Reports  \\[\\d+\\]\n    2026  \\[\\d+\\]")),
             qPrintable(run.out));

    const QString path = dir_.filePath("q3.bin");
    // CHUNK * 2 + 10 bytes makes three chunks, the last of them 10 bytes.
    QVERIFY(E2eClient::writeFile(path, E2eClient::CHUNK * 2 + 10, 21));
    run = cli(config, {"upload", "--folder", "/Reports/2026", path});
    QVERIFY2(run.code == 0, qPrintable(run.err + run.out));
    QVERIFY(run.out.contains("Done: Folder: \"/Reports/2026\""));
    // Ordered by id, last() is the newest stored file, which is this upload.
    QCOMPARE(E2eClient::storedNames(service_, "storage_files").last(), QString("q3.bin"));
    QCOMPARE(E2eClient::storedFiles(service_, "storage_files").last(), E2eClient::readFile(path));
    const QStringList folder =
        E2eClient::query(service_,
                         "SELECT f.name FROM storage_files s JOIN folders f ON f.id=s.folder_id "
                         "ORDER BY s.id DESC LIMIT 1");
    QCOMPARE(folder, QStringList{"2026"});
    // The finished upload was disposed of before the process ended.
    QCOMPARE(E2eClient::query(service_, "SELECT COUNT(*) FROM uploads"), QStringList{"0"});

    run = cli(config, {"transfers"});
    QVERIFY(run.out.contains("finished"));
}

void TestE2eCli::interruptAndResume(int signal_number) {
    const QString config = makeConfig(QString("signal-%1").arg(signal_number), true);
    const QString path = dir_.filePath(QString("big-%1.bin").arg(signal_number));
    // CHUNK * 30 - 1 bytes still makes 30 chunks, the last one byte short.
    const int chunks = 30;
    QVERIFY(E2eClient::writeFile(path, E2eClient::CHUNK * chunks - 1, quint32(signal_number)));
    // Taken before the CLI starts, so the counts below cover only this run's chunks.
    const int before = E2eClient::chunkUploads(service_);

    std::unique_ptr<QProcess> first(
        startCli(config, {"send", "--to", "someone@example.org", "--subject", "Big", path}));
    // Five answered chunks prove the transfer is under way; the 15 ms delay per answer keeps it
    // from finishing before the signal lands.
    QTRY_VERIFY_WITH_TIMEOUT(E2eClient::chunkUploads(service_) - before >= 5, 30000);
    ::kill(pid_t(first->processId()), signal_number);
    QVERIFY(first->waitForFinished(20000));
    // SIGKILL gives the process no chance to react, so it ends as a crash; SIGTERM must end it
    // normally with code 130 after it reports that the transfers were saved.
    if (signal_number == SIGKILL) {
        QCOMPARE(first->exitStatus(), QProcess::CrashExit);
    } else {
        QCOMPARE(first->exitStatus(), QProcess::NormalExit);
        QCOMPARE(first->exitCode(), 130);
        QVERIFY(first->readAllStandardOutput().contains("transfers are saved"));
    }
    const int sent_before_resume = E2eClient::chunkUploads(service_) - before;
    // Fewer than 30 chunks proves the signal cut the transfer short rather than arriving after it
    // finished.
    QVERIFY(sent_before_resume < chunks);

    Run list = cli(config, {"transfers"});
    QVERIFY2(list.out.contains("interrupted"), qPrintable(list.out));

    Run resumed = cli(config, {"resume"});
    QVERIFY2(resumed.code == 0, qPrintable(resumed.err + resumed.out));
    QVERIFY(resumed.out.contains("Done: Subject: \"Big\""));
    const int sent = E2eClient::chunkUploads(service_) - before;
    // Every chunk once; only the one in flight at the interruption may have gone twice.
    QVERIFY2(sent >= chunks && sent <= chunks + 1, qPrintable(QString::number(sent)));
    QCOMPARE(E2eClient::storedFiles(service_, "mail_files").last(), E2eClient::readFile(path));

    list = cli(config, {"transfers"});
    QVERIFY2(list.out.contains("finished") && !list.out.contains("interrupted"),
             qPrintable(list.out));
}

void TestE2eCli::killedClientResumesInNewProcess() {
    interruptAndResume(SIGKILL);
}

void TestE2eCli::sigtermSavesTheListAndResumes() {
    interruptAndResume(SIGTERM);
}

void TestE2eCli::secondClientIsRefused() {
    const QString config = makeConfig("locked", true);
    // This test process holds the lock on the configuration's cache file, so the CLI must refuse
    // with exit code 4; the lock goes when lock leaves scope.
    tarnvale::ui::models::TransfersCacheLock lock(config + "/tarnvale.cache");
    QVERIFY(lock.tryLock());
    const Run run = cli(config, {"resume", "--all"});
    QCOMPARE(run.code, 4);
    QVERIFY2(run.err.contains("in use by another running client"), qPrintable(run.err));
}

void TestE2eCli::failureExitsNonZero() {
    const QString config = makeConfig("failing", true);
    const QString path = dir_.filePath("small.txt");
    QVERIFY(E2eClient::writeFile(path, 100, 3));
    // A folder given as the unknown id 987654 is refused by the service, and the CLI exits with 1.
    Run run = cli(config, {"upload", "--folder", "987654", path});
    QCOMPARE(run.code, 1);
    QVERIFY(!run.err.trimmed().isEmpty());
    // A missing local file exits with 2 and names the file.
    run = cli(config, {"send", "--to", "x@example.org", dir_.filePath("missing.bin")});
    QCOMPARE(run.code, 2);
    QVERIFY(run.err.contains("missing.bin"));
}

// A bad recipient is found before the folder is packed and before the service is asked
// anything: the service's words, the usage exit code, no request and no archive.
void TestE2eCli::badRecipientIsRefusedBeforeAnything() {
    const QString config = makeConfig("recipient", true);
    const QString folder = dir_.filePath("never-packed");
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(E2eClient::writeFile(folder + "/a.bin", 1000, 51));
    // The access log and the list of tarnvale-zip-* directories in the temporary directory are
    // snapshots; equality afterwards means no request was made and no archive was started.
    const QByteArray log_before = service_.accessLog();
    const QString tmp = QDir::tempPath();
    const QStringList archives_before =
        QDir(tmp).entryList({QStringLiteral("tarnvale-zip-*")}, QDir::Dirs);
    // The first address is valid and the second is not, so the check covers every entry of the
    // list, not only the first.
    const Run run = cli(config, {"send", "--to", "ann@example.com, bob@@example", folder});
    QCOMPARE(run.code, 2);
    QVERIFY2(run.err.contains(QStringLiteral("Invalid recipient address: bob@@example")),
             qPrintable(run.err));
    QCOMPARE(service_.accessLog(), log_before);
    QCOMPARE(QDir(tmp).entryList({QStringLiteral("tarnvale-zip-*")}, QDir::Dirs), archives_before);
}

// send prints the mail's download link alone on a line, and closes with the average speed
// and the elapsed time instead of a speed of 0 and an unknown time left.
void TestE2eCli::sendPrintsLinkAndSummary() {
    const QString config = makeConfig("link", true);
    const QString path = dir_.filePath("link.bin");
    QVERIFY(E2eClient::writeFile(path, E2eClient::CHUNK + 77, 31));
    const Run run = cli(config, {"send", "--to", "ann@example.org", "--subject", "Link", path});
    QVERIFY2(run.code == 0, qPrintable(run.err + run.out));
    const QStringList lines = run.out.split('\n', Qt::SkipEmptyParts);
    // Anchored at both ends, so the link has to stand alone on its line.
    const QStringList links = lines.filter(QRegularExpression("^https://\\S+/download/\\S+$"));
    QCOMPARE(links.size(), 1);
    QVERIFY2(lines.contains("Done: Subject: \"Link\""), qPrintable(run.out));
    QVERIFY2(!run.out.contains("--:-- left"), qPrintable(run.out));
    QVERIFY2(!run.out.contains("0.0 byte(s)/s"), qPrintable(run.out));
    // Two spaces separate the parts; the elapsed time is minutes and two-digit seconds.
    const QStringList summary =
        lines.filter(QRegularExpression("^100%.*  average .*/s  \\d+:\\d\\d elapsed$"));
    QVERIFY2(summary.size() == 1, qPrintable(run.out));
}

// --json: one document on stdout with the transfers, their state, sizes and the link; the
// saved list keeps the link and a sent folder's size after its archive is gone.
void TestE2eCli::jsonResultsIncludeTheLink() {
    const QString config = makeConfig("json", true);
    const QString folder = dir_.filePath("album");
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(E2eClient::writeFile(folder + "/a.bin", E2eClient::CHUNK + 5, 41));
    QVERIFY(E2eClient::writeFile(folder + "/b.bin", 1000, 42));
    // --json comes before the subcommand. Sending a folder packs it into one archive, and no
    // --subject gives the "(no subject)" title checked below.
    Run run = cli(config, {"--json", "send", "--to", "ann@example.org", folder});
    QVERIFY2(run.code == 0, qPrintable(run.err + run.out));
    QJsonParseError error;
    QJsonDocument document = QJsonDocument::fromJson(run.out.toUtf8(), &error);
    QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(run.out));
    QJsonObject result = document.object();
    QCOMPARE(result.value("ok").toBool(), true);
    QCOMPARE(result.value("exit_code").toInt(), 0);
    QVERIFY(result.value("elapsed_ms").toDouble() > 0);
    QVERIFY(result.value("average_bytes_per_second").toDouble() > 0);
    QJsonArray transfers = result.value("transfers").toArray();
    QCOMPARE(transfers.size(), 1);
    QJsonObject sent = transfers.first().toObject();
    QCOMPARE(sent.value("type").toString(), QString("mail"));
    QCOMPARE(sent.value("state").toString(), QString("finished"));
    QCOMPARE(sent.value("title").toString(), QString("Subject: (no subject)"));
    const QString link = sent.value("link").toString();
    QVERIFY2(link.startsWith("https://") && link.contains("/download/"), qPrintable(link));
    const double size = sent.value("total_bytes").toDouble();
    // Above one chunk because the archive holds a.bin of CHUNK + 5 bytes besides b.bin.
    QVERIFY(size > E2eClient::CHUNK);
    QCOMPARE(sent.value("uploaded_bytes").toDouble(), size);
    const QJsonObject archive = sent.value("files").toArray().first().toObject();
    QCOMPARE(archive.value("name").toString(), QString("album_directory.zip"));

    // The saved list, read by a new process after the archive was removed.
    QVERIFY(!QFile::exists(archive.value("path").toString()));
    run = cli(config, {"--json", "transfers"});
    QVERIFY2(run.code == 0, qPrintable(run.err + run.out));
    document = QJsonDocument::fromJson(run.out.toUtf8(), &error);
    QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(run.out));
    transfers = document.object().value("transfers").toArray();
    QCOMPARE(transfers.size(), 1);
    sent = transfers.first().toObject();
    QCOMPARE(sent.value("link").toString(), link);
    QCOMPARE(sent.value("total_bytes").toDouble(), size);
    // The archive is the transfer's only file, so its size equals total_bytes.
    QCOMPARE(sent.value("files").toArray().first().toObject().value("size").toDouble(), size);
}

void TestE2eCli::versionIsTheProjectVersion() {
    const Run run = cli(makeConfig("version", true), {"--version"});
    QCOMPARE(run.code, 0);
    // The literal and the macro join at compile time; the output must be exactly this one line.
    QCOMPARE(run.out, QStringLiteral("tarnvale-cli " TARNVALE_VERSION_STRING "\n"));
}

QTEST_GUILESS_MAIN(TestE2eCli)
#include "tst_e2e_cli.moc"
