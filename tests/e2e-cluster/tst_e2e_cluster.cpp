// The service as a cluster (scripts/run-cluster): two instances over one PostgreSQL database
// and one storage directory behind HAProxy, both delivering mail to a real SMTP server
// (aiosmtpd). A recipient refused for now (451) gets the message later; one refused for good
// (550) is recorded and not offered again. Two instances finalizing the same upload at once
// store it once; a mail sent through HAProxy reaches each recipient once although both
// instances deliver; a large mail through HAProxy survives the kill of the instance that
// serves it: the client resumes through the other one, the stored file is byte-identical and
// each recipient gets one message.

#include <signal.h>

#include <QCryptographicHash>
#include <QDir>
#include <QRegularExpression>
#include <QThread>
#include <QtTest>
#include <memory>

#include "ApiClient.h"
#include "ClusterRun.h"
#include "E2eClient.h"
#include "MailContext.h"
#include "ServiceProcess.h"
#include "StorageContext.h"
#include "api/entities/Folder.h"
#include "api/uploading/File.h"
#include "transfers/MailTransferItem.h"
#include "transfers/StorageTransferItem.h"

using tarnvale::core::MailContext;
using tarnvale::core::StorageContext;
using tarnvale::core::api::entities::File;
using tarnvale::core::api::entities::Folder;
using tarnvale::testing::ApiClient;
using tarnvale::testing::ClusterRun;
using tarnvale::testing::E2eClient;
using tarnvale::testing::ServiceProcess;
using tarnvale::ui::models::AbstractTransferItem;
using tarnvale::ui::models::MailTransferItem;
using tarnvale::ui::models::StorageTransferItem;

namespace {

const QString API = QStringLiteral("/client/call_api/");
const QByteArray CHUNK_PATH = "/client/call_api/uploader/upload.xml";

int chunkRequests(const QByteArray& log) {
    return int(log.count(CHUNK_PATH));
}

QByteArray fileMd5(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return "<missing " + path.toUtf8() + ">";
    QCryptographicHash hash(QCryptographicHash::Md5);
    hash.addData(&file);
    return hash.result().toHex();
}

QByteArray pattern(int size, int seed) {
    QByteArray out(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) out[i] = char((i * 7 + seed * 11) ^ (i >> 11));
    return out;
}

bool waitForEnd(AbstractTransferItem& item, int timeout_ms) {
    QElapsedTimer timer;
    timer.start();
    while (!item.isFinished() && !item.hasError() && timer.elapsed() < timeout_ms) {
        QTest::qWait(50);
    }
    return item.isFinished() || item.hasError();
}

}  // namespace

class TestE2eCluster : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    // First: the SMTP server refuses the first recipient it is offered for now (451).
    void mailRefusedForNowGoesOutLater();
    void mailRefusedForGoodIsNotTriedAgain();
    void finalizeAtOnceOnTwoInstances();
    void mailGoesOutOncePerRecipient();
    void largeMailSurvivesAKilledInstance();

private:
    // Sends a small mail with the client core through HAProxy; empty when it went well.
    QString sendMail(const QString& recipients, const QString& subject);
    // The SMTP server's messages (file names) whose envelope names this recipient.
    QStringList messagesTo(const QString& recipient) const;
    // The SMTP server's answers to RCPT for this recipient, one line each.
    QStringList rcptLog(const QString& recipient) const;
    // "state|attempts|first three characters of the last reply" of the recipient's message.
    QString spoolRow(const QString& recipient) const;

private:
    QTemporaryDir smtp_dir_;
    QProcess smtp_;
    ClusterRun cluster_;
    QTemporaryDir files_;
};

void TestE2eCluster::initTestCase() {
    QVERIFY(files_.isValid());
    QVERIFY(smtp_dir_.isValid());
    smtp_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Debian's interpreter, which has python3-aiosmtpd, even when another one comes first
    const QString python = QFile::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    smtp_.start(python, {TARNVALE_SMTP_SERVER_SCRIPT, "--dir", smtp_dir_.path(), "--temp-fail", "1",
                         "--reject", "refused@"});
    QByteArray announced;
    QDeadlineTimer deadline(30000);
    while (!announced.contains('\n') && !deadline.hasExpired() &&
           smtp_.state() != QProcess::NotRunning) {
        smtp_.waitForReadyRead(200);
        announced += smtp_.readAllStandardOutput();
    }
    QVERIFY2(announced.startsWith("port "), announced.constData());
    const QString smtp_url = "smtp://127.0.0.1:" + QString::fromLatin1(announced.mid(5).trimmed());
    QString why;
    QVERIFY2(cluster_.start(2, &why, {"--smtp", smtp_url, "--smtp-retry-ms", "300"}),
             qPrintable(why));
    QCOMPARE(cluster_.instancePids().size(), 2);
    QCOMPARE(cluster_.instancePorts().size(), 2);
    QVERIFY(cluster_.value("TARNVALE_DATABASE").startsWith("postgresql://"));
    // The demo account exists once, whatever the instances did at start.
    QCOMPARE(cluster_.query("SELECT count(*) FROM users WHERE email='demo@tarnvale.test'"),
             QStringList{"1"});
}

void TestE2eCluster::cleanupTestCase() {
    cluster_.stop();
    smtp_.terminate();
    if (!smtp_.waitForFinished(10000)) smtp_.kill();
}

QString TestE2eCluster::sendMail(const QString& recipients, const QString& subject) {
    QString why;
    if (!E2eClient::connectTo(cluster_.domain(), cluster_.fingerprint(), &why)) return why;
    const QString path = files_.filePath(subject + ".txt");
    if (!E2eClient::writeFile(path, 3000, 5)) return QStringLiteral("cannot write ") + path;
    MailTransferItem item(new MailContext(recipients, subject, "From the cluster."));
    item.addFile(new File(path, ""));
    item.start();
    if (!waitForEnd(item, 60000)) return QStringLiteral("the mail did not end");
    return item.hasError() ? item.getError() : QString();
}

QStringList TestE2eCluster::messagesTo(const QString& recipient) const {
    QStringList found;
    const QDir dir(smtp_dir_.path());
    for (const QString& name : dir.entryList({"*.env"}, QDir::Files, QDir::Name)) {
        QFile env(dir.filePath(name));
        if (env.open(QIODevice::ReadOnly) &&
            QString::fromUtf8(env.readAll()).split('\n').mid(1).contains(recipient)) {
            found << QString(name).replace(".env", ".eml");
        }
    }
    return found;
}

QStringList TestE2eCluster::rcptLog(const QString& recipient) const {
    QFile log(smtp_dir_.filePath("rcpt.log"));
    if (!log.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(log.readAll())
        .split('\n', Qt::SkipEmptyParts)
        .filter(QRegularExpression("^" + QRegularExpression::escape(recipient) + " "));
}

QString TestE2eCluster::spoolRow(const QString& recipient) const {
    return cluster_
        .query(
            "SELECT state || '|' || attempts || '|' || substr(last_reply, 1, 3) FROM "
            "outbox_messages WHERE recipient = '" +
            recipient + "'")
        .join(',');
}

// A 451 is a refusal for now: another attempt delivers the message, which moves to sent/ in
// the shared storage.
void TestE2eCluster::mailRefusedForNowGoesOutLater() {
    const QString recipient = QStringLiteral("later@example.org");
    const QString failure = sendMail(recipient, QStringLiteral("Refused for now"));
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QTRY_COMPARE_WITH_TIMEOUT(messagesTo(recipient).size(), 1, 30000);
    const QStringList answers = rcptLog(recipient);
    QCOMPARE(answers.size(), 2);
    QVERIFY2(answers[0].contains(" 451 ") && answers[1].contains(" 250 "),
             qPrintable(answers.join('\n')));
    QTRY_COMPARE_WITH_TIMEOUT(spoolRow(recipient), QStringLiteral("sent|2|250"), 10000);
    const QString name =
        cluster_.query("SELECT name FROM outbox_messages WHERE recipient = '" + recipient + "'")
            .value(0);
    QVERIFY(!name.isEmpty());
    QVERIFY(QFile::exists(cluster_.storageDir() + "/outbox/sent/" + name));
    QVERIFY(!QFile::exists(cluster_.storageDir() + "/outbox/" + name));
}

// A 550 is final: recorded with the reply, moved to failed/, and not offered again by either
// instance.
void TestE2eCluster::mailRefusedForGoodIsNotTriedAgain() {
    const QString recipient = QStringLiteral("refused@example.org");
    const QString failure = sendMail(recipient, QStringLiteral("Refused for good"));
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QTRY_COMPARE_WITH_TIMEOUT(spoolRow(recipient), QStringLiteral("failed|1|550"), 30000);
    QTest::qWait(3000);  // retries come after 300 ms and more; none may come
    QCOMPARE(rcptLog(recipient).size(), 1);
    QCOMPARE(spoolRow(recipient), QStringLiteral("failed|1|550"));
    QVERIFY(messagesTo(recipient).isEmpty());
    const QString name =
        cluster_.query("SELECT name FROM outbox_messages WHERE recipient = '" + recipient + "'")
            .value(0);
    QVERIFY(QFile::exists(cluster_.storageDir() + "/outbox/failed/" + name));
}

// Both instances are asked to finalize the same upload at the same moment: one assembles it,
// the other waits for its turn and answers as for a repeat; the files are stored once.
void TestE2eCluster::finalizeAtOnceOnTwoInstances() {
    const QSslCertificate cert = cluster_.certificate();
    QVERIFY(!cert.isNull());
    ApiClient first(cluster_.instanceUrl(0), cert);
    QVERIFY(first.loginDemo());
    const QList<ApiClient::LocalFile> files = {{"one.bin", pattern(6 * 1024 * 1024 + 17, 1)},
                                               {"two.bin", pattern(5 * 1024 * 1024, 2)}};
    const qint64 chunk = 1024 * 1024;
    const auto init =
        first.postForm(API + "uploader/init.xml", ApiClient::initFields(files, chunk));
    QVERIFY2(init.ok(), init.body.constData());
    const QString id = init.text("data");
    for (int f = 0; f < files.size(); ++f) {
        const QByteArray& content = files[f].content;
        for (int c = 0; c * chunk < content.size(); ++c) {
            const auto reply = first.uploadChunk(id, f, c, content.mid(c * chunk, chunk));
            QVERIFY2(reply.ok(), reply.body.constData());
        }
    }
    const QString blobs_before = cluster_.query("SELECT count(*) FROM blobs").value(0);
    const int blob_files_before =
        QDir(cluster_.storageDir() + "/blobs").entryList(QDir::Files).size();

    QList<ApiClient::Reply> replies(2);
    QList<QThread*> threads;
    for (int k = 0; k < 2; ++k) {
        threads << QThread::create([this, k, &cert, &id, &replies]() {
            ApiClient client(cluster_.instanceUrl(k), cert);
            if (!client.loginDemo()) return;
            replies[k] = client.postForm(API + "uploader/finalize.xml", {{"upload_id", id}});
        });
    }
    for (QThread* t : threads) t->start();
    for (QThread* t : threads) {
        QVERIFY(t->wait(120000));
        delete t;
    }
    for (int k = 0; k < 2; ++k) QVERIFY2(replies[k].ok(), replies[k].body.constData());

    QCOMPARE(cluster_.query("SELECT count(*) FROM blobs").value(0).toInt(),
             blobs_before.toInt() + 2);
    QCOMPARE(QDir(cluster_.storageDir() + "/blobs").entryList(QDir::Files).size(),
             blob_files_before + 2);
    const QStringList stored = cluster_.query("SELECT blob_id FROM upload_files WHERE upload_id='" +
                                              id + "' ORDER BY file_id");
    QCOMPARE(stored.size(), 2);
    for (int f = 0; f < 2; ++f) {
        QCOMPARE(fileMd5(cluster_.storageDir() + "/blobs/" + stored[f]),
                 QCryptographicHash::hash(files[f].content, QCryptographicHash::Md5).toHex());
    }
    // Both instances answered requests.
    QVERIFY(!cluster_.accessLog(0).isEmpty());
    QVERIFY(!cluster_.accessLog(1).isEmpty());
}

// A mail sent with the client core through HAProxy: both instances deliver mail, and each
// message goes out once, with its download link through HAProxy.
void TestE2eCluster::mailGoesOutOncePerRecipient() {
    const QString failure = sendMail(QStringLiteral("ann@example.org, bob@example.org"),
                                     QStringLiteral("Cluster mail"));
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    for (const QString& recipient :
         {QStringLiteral("ann@example.org"), QStringLiteral("bob@example.org")}) {
        QTRY_COMPARE_WITH_TIMEOUT(messagesTo(recipient).size(), 1, 30000);
    }
    QTest::qWait(3000);  // a second delivery would have happened by now
    for (const QString& recipient :
         {QStringLiteral("ann@example.org"), QStringLiteral("bob@example.org")}) {
        const QStringList messages = messagesTo(recipient);
        QCOMPARE(messages.size(), 1);
        QFile text(smtp_dir_.filePath(QString(messages[0]).replace(".eml", ".txt")));
        QVERIFY(text.open(QIODevice::ReadOnly));
        QVERIFY2(text.readAll().contains(("https://" + cluster_.domain() + "/download/").toUtf8()),
                 qPrintable(messages[0]));
        QCOMPARE(spoolRow(recipient), QStringLiteral("sent|1|250"));
    }
}

// A mail of 300 MiB through HAProxy with the client core; the instance serving the chunks is
// killed (SIGKILL) on the way. The transfer goes on through the other instance, sends only
// what the service does not hold, the stored file is the one sent, and each recipient gets
// one message with the download link.
void TestE2eCluster::largeMailSurvivesAKilledInstance() {
    QString why;
    QVERIFY2(E2eClient::connectTo(cluster_.domain(), cluster_.fingerprint(), &why),
             qPrintable(why));
    const qint64 size = 300LL * 1024 * 1024;
    const QString path = files_.filePath("large.bin");
    QVERIFY(E2eClient::writeFile(path, size, 7));
    const QByteArray md5 = fileMd5(path);

    std::unique_ptr<MailTransferItem> item(new MailTransferItem(
        new MailContext("carl@example.org; dora@example.org", "Large", "Survives a kill.")));
    item->addFile(new File(path, ""));

    const int before[2] = {chunkRequests(cluster_.accessLog(0)),
                           chunkRequests(cluster_.accessLog(1))};
    auto sent = [&](int k) { return chunkRequests(cluster_.accessLog(k)) - before[k]; };
    item->start();

    // Once a good part is on its way, the instance that takes the chunks goes away.
    QElapsedTimer timer;
    timer.start();
    int victim = -1;
    while (victim < 0 && timer.elapsed() < 300000 && !item->hasError() && !item->isFinished()) {
        QTest::qWait(50);
        if (sent(0) + sent(1) >= 150) victim = sent(0) >= sent(1) ? 0 : 1;
    }
    QVERIFY2(victim >= 0, qPrintable("no chunks went out: " + item->getError()));
    QCOMPARE(::kill(pid_t(cluster_.instancePids()[victim]), SIGKILL), 0);
    const int sent_before_kill = sent(victim);

    // The client may give up on the transfer; resuming it is what the user does then.
    for (int attempt = 0; attempt < 3; ++attempt) {
        QVERIFY(waitForEnd(*item, 600000));
        if (item->isFinished()) break;
        qInfo() << "resuming after:" << item->getError();
        QTest::qWait(2000);
        item->start();
    }
    QVERIFY2(item->isFinished() && !item->hasError(), qPrintable(item->getError()));

    const int survivor = 1 - victim;
    qInfo("chunk requests: %d to the killed instance, %d to the other", sent(victim),
          sent(survivor));
    QVERIFY2(sent(survivor) > 0, "the other instance took no chunks");
    QVERIFY(sent_before_kill > 0);
    // Only what the service did not hold went out again: the chunks in flight at the kill.
    const int chunks = int((size + E2eClient::CHUNK - 1) / E2eClient::CHUNK);
    QVERIFY2(
        sent(0) + sent(1) <= chunks + 8,
        qPrintable(
            QStringLiteral("%1 chunk requests for %2 chunks").arg(sent(0) + sent(1)).arg(chunks)));

    const QStringList stored = cluster_.query(
        "SELECT blob_id || ' ' || size || ' ' || md5 FROM mail_files ORDER BY id DESC LIMIT 1");
    QCOMPARE(stored.size(), 1);
    const QStringList fields = stored[0].split(' ');
    QCOMPARE(fields.value(1).toLongLong(), size);
    QCOMPARE(fields.value(2).toLatin1(), md5);
    QCOMPARE(fileMd5(cluster_.storageDir() + "/blobs/" + fields.value(0)), md5);

    // The mail goes out once: one message per recipient, each with the link.
    for (const QString& recipient :
         {QStringLiteral("carl@example.org"), QStringLiteral("dora@example.org")}) {
        QTRY_COMPARE_WITH_TIMEOUT(messagesTo(recipient).size(), 1, 30000);
    }
    QTest::qWait(3000);
    for (const QString& recipient :
         {QStringLiteral("carl@example.org"), QStringLiteral("dora@example.org")}) {
        const QStringList messages = messagesTo(recipient);
        QCOMPARE(messages.size(), 1);
        QFile text(smtp_dir_.filePath(QString(messages[0]).replace(".eml", ".txt")));
        QVERIFY(text.open(QIODevice::ReadOnly));
        QVERIFY(text.readAll().contains(("https://" + cluster_.domain() + "/download/").toUtf8()));
    }
    QCOMPARE(cluster_.query("SELECT count(*) FROM mails WHERE subject = 'Large'"),
             QStringList{"1"});
}

QTEST_GUILESS_MAIN(TestE2eCluster)
#include "tst_e2e_cluster.moc"
