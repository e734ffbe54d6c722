// Storage quotas of the reference service: files in storage, the files of mails not yet expired
// and the declared size of uploads in progress all count against the plan's storage space; a
// call that would pass it is refused with the reason (code -6), and get_account.xml reports
// what counts. An upload handed to a mail or a folder counts once, there.
#include <QtTest>

#include "ApiClient.h"
#include "ServiceProcess.h"
#include "ServiceTestUtils.h"

using namespace tarnvale::testing;

namespace {
const QString API = QStringLiteral("/client/call_api/");
const QString INIT = API + "uploader/init.xml";
const QString SEND = API + "exchange/send.xml";

QMap<QString, QString> mailFields(const QString& upload_id = {}) {
    QMap<QString, QString> fields{
        {"subject", "s"}, {"message", "m"}, {"recipients", "x@example.com"}};
    if (!upload_id.isEmpty()) {
        fields["upload_id"] = upload_id;
        fields["description[0]"] = "";
    }
    return fields;
}
}  // namespace

class TestServiceQuota : public QObject {
    Q_OBJECT

private:
    ServiceProcess service_;
    int users_ = 0;

    // A new user on the plan "Small" (1000 bytes of storage, 1000 bytes per mail), signed in.
    bool signInSmall(ApiClient& client) {
        const QString email = QString("small%1@tarnvale.test").arg(++users_);
        return client.login(email, createUser(service_, email, "Small"));
    }

    static qint64 used(ApiClient& client) {
        return client.get(API + "common/get_account.xml").text("data/used_storage").toLongLong();
    }

    static void verifyRefused(const ApiClient::Reply& reply) {
        QCOMPARE(reply.errorCodes(), QList<int>{-6});
        QVERIFY2(reply.errorMessages().value(0).startsWith("Not enough storage space"),
                 reply.body.constData());
    }

private slots:
    void initTestCase() {
        QVERIFY2(service_.start(), qPrintable(service_.errorString()));
        QCOMPARE(service_.runAdmin({"plan", "add", "Small", "--storage", "1000", "--max-files",
                                    "10", "--max-bytes", "1000"}),
                 0);
    }

    // An open upload holds its declared size: the second one past the plan is refused, and the
    // checks before sending and uploading say no. Disposing of it, or abandoning it past the
    // upload expiry, frees the space.
    void openUploadsCount() {
        ApiClient client(service_);
        QVERIFY(signInSmall(client));
        const auto first =
            client.postForm(INIT, ApiClient::initFields({{"a", pattern(600, 1)}}, 1000));
        QVERIFY2(first.ok(), first.body.constData());
        QCOMPARE(used(client), qint64(600));

        const auto second =
            client.postForm(INIT, ApiClient::initFields({{"b", pattern(600, 2)}}, 1000));
        verifyRefused(second);
        QVERIFY(second.errorMessages().value(0).contains("uploads in progress 600"));
        QByteArray uploads;
        QVERIFY(runSql(service_,
                       "SELECT COUNT(*) FROM uploads u JOIN users s ON s.id = u.user_id WHERE "
                       "s.email = 'small" +
                           QString::number(users_) + "@tarnvale.test'",
                       &uploads));
        QCOMPARE(uploads.trimmed(), QByteArray("1"));  // the refused one left nothing
        QCOMPARE(used(client), qint64(600));
        QCOMPARE(client
                     .get(API + "exchange/is_able_to_send.xml",
                          {{"number_of_files", "1"}, {"total_size", "600"}})
                     .text("data"),
                 QString("0"));
        QCOMPARE(
            client.get(API + "storage/is_able_to_upload.xml", {{"total_size", "600"}}).text("data"),
            QString("0"));
        QVERIFY(client.postForm(INIT, ApiClient::initFields({{"c", pattern(400, 3)}}, 1000)).ok());
        QCOMPARE(used(client), qint64(1000));

        QVERIFY(client.postForm(API + "uploader/dispose.xml", {{"upload_id", first.text("data")}})
                    .ok());
        QCOMPARE(used(client), qint64(400));
        QVERIFY(client.postForm(INIT, ApiClient::initFields({{"d", pattern(600, 4)}}, 1000)).ok());
        QCOMPARE(used(client), qint64(1000));

        // abandoned: idle for longer than the upload expiry
        QVERIFY(runSql(service_,
                       "UPDATE uploads SET last_activity = 0 WHERE user_id = (SELECT id "
                       "FROM users WHERE email = 'small" +
                           QString::number(users_) + "@tarnvale.test')"));
        QCOMPARE(used(client), qint64(0));
        QVERIFY(client.postForm(INIT, ApiClient::initFields({{"e", pattern(1000, 5)}}, 1000)).ok());
    }

    // A finalized upload sent as a mail counts once, as the mail's files, for as long as the
    // mail lives. Sends and uploads past the plan are refused, whole-file bodies included.
    void mailsCount() {
        ApiClient client(service_);
        QVERIFY(signInSmall(client));
        const QString upload = client.uploadAll({{"a.txt", pattern(600, 6)}}, 1000);
        QVERIFY(!upload.isEmpty());
        QCOMPARE(used(client), qint64(600));
        const auto sent = client.postForm(SEND, mailFields(upload));
        QVERIFY2(sent.ok(), sent.body.constData());
        QCOMPARE(used(client), qint64(600));

        verifyRefused(client.postForm(INIT, ApiClient::initFields({{"b", pattern(600, 7)}}, 1000)));
        const auto whole =
            client.postMultipart(SEND, mailFields(), {{"f", "/tmp/f.bin", pattern(600, 8)}});
        verifyRefused(whole);
        QVERIFY(whole.errorMessages().value(0).contains("files of mails not yet expired 600"));
        const QString root = client.get(API + "storage/get_root_folder.xml").text("data/folder_id");
        verifyRefused(client.postMultipart(API + "storage/upload.xml", {{"folder_id", root}},
                                           {{"f", "/tmp/f.bin", pattern(600, 9)}}));
        QCOMPARE(used(client), qint64(600));

        // what fits still goes: into storage, and as a mail of whole files
        QVERIFY(client
                    .postMultipart(API + "storage/upload.xml", {{"folder_id", root}},
                                   {{"f", "/tmp/f.bin", pattern(300, 10)}})
                    .ok());
        QCOMPARE(used(client), qint64(900));
        QVERIFY(
            client.postMultipart(SEND, mailFields(), {{"g", "/tmp/g.bin", pattern(100, 11)}}).ok());
        QCOMPARE(used(client), qint64(1000));

        // an expired mail no longer counts
        QVERIFY(runSql(service_,
                       "UPDATE mails SET expires = 0 WHERE id = " + sent.text("data/mail_id")));
        QCOMPARE(used(client), qint64(400));
        QVERIFY(client.postForm(INIT, ApiClient::initFields({{"c", pattern(600, 12)}}, 1000)).ok());
    }

    // A finalized upload placed into storage counts once, as storage files.
    void storageUploadCountsOnce() {
        ApiClient client(service_);
        QVERIFY(signInSmall(client));
        const QString upload = client.uploadAll({{"a.txt", pattern(700, 13)}}, 1000);
        QVERIFY(!upload.isEmpty());
        const QString root = client.get(API + "storage/get_root_folder.xml").text("data/folder_id");
        const auto placed =
            client.postForm(API + "storage/upload.xml",
                            {{"folder_id", root}, {"upload_id", upload}, {"description[0]", ""}});
        QVERIFY2(placed.ok(), placed.body.constData());
        QCOMPARE(used(client), qint64(700));
        verifyRefused(
            client.postForm(INIT, ApiClient::initFields({{"b", pattern(400, 14)}}, 1000)));
        QCOMPARE(used(client), qint64(700));
    }
};

QTEST_GUILESS_MAIN(TestServiceQuota)
#include "tst_service_quota.moc"
