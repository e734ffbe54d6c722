// The reference service over HTTPS: sign-in, sessions, the fixed Basic credentials, the account
// and storage calls, and the shapes of their answers as the desktop client reads them.
#include <QtTest>

#include "ApiClient.h"
#include "ServiceProcess.h"
#include "ServiceTestUtils.h"

using namespace tarnvale::testing;

namespace {
// Prefix of every account and storage call; the paths below are appended to it.
const QString API = QStringLiteral("/client/call_api/");

// One API call: its path below API and whether the client sends it as POST.
struct CallPath {
    const char* path;
    bool post;
};

// The POST entries feed the Basic-credentials rows of postWithoutBasic, and every entry feeds
// callsWithoutSession.
const CallPath ALL_CALLS[] = {
    {"common/get_user.xml", false},
    {"common/get_plan.xml", false},
    {"common/get_account.xml", false},
    {"common/get_version.xml", false},
    {"addressbook/get_contacts.xml", false},
    {"storage/get_root_folder.xml", false},
    {"storage/get_folders.xml", false},
    {"storage/create_folder.xml", true},
    {"storage/delete_folders.xml", true},
    {"storage/upload.xml", true},
    {"storage/is_able_to_upload.xml", false},
    {"exchange/is_able_to_send.xml", false},
    {"exchange/send.xml", true},
    {"uploader/init.xml", true},
    {"uploader/upload.xml", true},
    {"uploader/get_state.xml", false},
    {"uploader/finalize.xml", true},
    {"uploader/dispose.xml", true},
};
}  // namespace

// All slots share one service started in initTestCase. Users, folders and files made by one test
// remain for the later ones, and a test that restarts the service with other arguments restarts it
// again at its end.
class TestServiceApi : public QObject {
    Q_OBJECT

private:
    ServiceProcess service_;

private slots:
    // Every later slot needs the live service; a failure shows the reason ServiceProcess recorded.
    void initTestCase() { QVERIFY2(service_.start(), qPrintable(service_.errorString())); }

    // The certificate script prints the fingerprint that ServiceProcess reports (the client pins
    // it), keeps an existing pair, and names 127.0.0.1 (the client verifies against it here).
    void certificate() {
        // The script prints the fingerprint on standard output, and it is compared with the one
        // ServiceProcess computes from the certificate file.
        QProcess p;
        p.start("bash", {TARNVALE_MAKE_CERT_SCRIPT, service_.certPath(), service_.keyPath()});
        QVERIFY(p.waitForFinished(30000));
        QCOMPARE(QString::fromLatin1(p.readAllStandardOutput()).trimmed(),
                 service_.certFingerprint());
        // SHA-256 gives 32 bytes, which is 64 hex characters.
        QCOMPARE(service_.certFingerprint().size(), 64);
        QVERIFY(service_.certificate()
                    .subjectAlternativeNames()
                    .values(QSsl::IpAddressEntry)
                    .contains("127.0.0.1"));
    }

    // The session cookie is random, HttpOnly and Secure; the answers carry what the client reads.
    void accountAnswers() {
        ApiClient client(service_);
        const auto login = client.postForm(
            "/client/login",
            {{"email", ServiceProcess::demoEmail()}, {"password", ServiceProcess::demoPassword()}});
        // The reply body is shown on failure.
        QVERIFY2(login.ok(), login.body.constData());
        const QByteArray cookie = login.header("Set-Cookie");
        QVERIFY(cookie.contains("HttpOnly"));
        QVERIFY(cookie.contains("Secure"));
        // The token is captured up to the first ';'. At least 32 hex characters carry at least 128
        // bits.
        const auto token =
            QRegularExpression("tarnvale_session=([0-9a-f]+);").match(QString::fromLatin1(cookie));
        QVERIFY(token.hasMatch());
        QVERIFY(token.captured(1).size() >= 32);

        // The same client keeps the cookie from the login, so these calls run in the demo session.
        const auto user = client.get(API + "common/get_user.xml");
        QVERIFY(user.ok());
        QVERIFY(user.text("data/user_id").toInt() > 0);
        QCOMPARE(user.text("data/firstname"), QString("Dana"));
        QCOMPARE(user.text("data/lastname"), QString("Demo"));

        const auto plan = client.get(API + "common/get_plan.xml");
        QVERIFY(plan.ok());
        QCOMPARE(plan.text("data/name"), QString("Business"));
        QCOMPARE(plan.text("data/storage").toLongLong(),
                 100LL * 1024 * 1024 * 1024);  // past 32 bits

        const auto account = client.get(API + "common/get_account.xml");
        QCOMPARE(account.text("data/is_download_limitable"), QString("1"));
        QCOMPARE(account.text("data/is_group"), QString("1"));

        const auto contacts = client.get(API + "addressbook/get_contacts.xml");
        QVERIFY(contacts.ok());
        QStringList emails;
        // Contacts are the Tarnvale_Contact children of data, read in document order; the
        // comparison below also fixes that order.
        for (auto e = contacts.doc.documentElement().firstChildElement("data").firstChildElement(
                 "Tarnvale_Contact");
             !e.isNull(); e = e.nextSiblingElement("Tarnvale_Contact")) {
            QVERIFY(e.firstChildElement("contact_id").text().toInt() > 0);
            QVERIFY(!e.firstChildElement("firstname").text().isEmpty());
            QVERIFY(!e.firstChildElement("lastname").text().isEmpty());
            emails << e.firstChildElement("email").text();
        }
        QCOMPARE(emails,
                 QStringList({"alice@example.com", "bob@example.com", "carol@example.com"}));

        QVERIFY(client.get(API + "common/get_version.xml").ok());
    }

    void loginRefusals_data() {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("code");
        // -1 is expected for a known e-mail with a wrong password, and -3 for an unknown or empty
        // e-mail.
        QTest::newRow("wrong password") << ServiceProcess::demoEmail() << "nope" << -1;
        QTest::newRow("unknown e-mail") << "nobody@tarnvale.test"
                                        << "demo-password" << -3;
        QTest::newRow("empty") << ""
                               << "" << -3;
    }

    void loginRefusals() {
        QFETCH(QString, email);
        QFETCH(QString, password);
        QFETCH(int, code);
        ApiClient client(service_);
        const auto reply =
            client.postForm("/client/login", {{"email", email}, {"password", password}});
        // A refused login still answers HTTP 200 with an error envelope rather than an HTTP error.
        QCOMPARE(reply.http_status, 200);
        QVERIFY(!reply.ok());
        QCOMPARE(reply.errorCodes(), QList<int>{code});
        QVERIFY(!reply.errorMessages().first().isEmpty());
        QVERIFY(reply.header("Set-Cookie").isEmpty());
        // No cookie was set, so the next call has no session and answers -2.
        QCOMPARE(client.get(API + "common/get_user.xml").errorCodes(), QList<int>{-2});
    }

    void postWithoutBasic_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("authorization");
        // Rows that carry an Authorization value are also sent through a separate raw request
        // below.
        QTest::newRow("login, none") << "/client/login" << QByteArray();
        QTest::newRow("login, wrong password")
            << "/client/login"
            << QByteArray("Basic " + QByteArray("kormelbistan:h3vq#%9").toBase64());
        QTest::newRow("login, other scheme") << "/client/login" << QByteArray("Bearer abc");
        for (const auto& c : ALL_CALLS) {
            // Each POST call of ALL_CALLS, with no Authorization header at all.
            if (c.post) QTest::newRow(c.path) << API + c.path << QByteArray();
        }
    }

    // Every POST needs the client's fixed credentials, even with a valid session.
    void postWithoutBasic() {
        QFETCH(QString, path);
        QFETCH(QByteArray, authorization);
        ApiClient client(service_);
        // A valid session is made first, so a 401 can only come from the missing Basic
        // credentials.
        QVERIFY(client.loginDemo());
        // A separate manager sends the row's own Authorization header, since ApiClient's methods
        // take no parameter for one.
        QNetworkAccessManager nam;
        QNetworkRequest req(QUrl(service_.baseUrl() + path));
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates({service_.certificate()});
        req.setSslConfiguration(tls);
        req.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
        if (!authorization.isEmpty()) req.setRawHeader("Authorization", authorization);
        const auto reply =
            client.postRaw(path, "email=demo%40tarnvale.test&password=demo-password&",
                           "application/x-www-form-urlencoded", false);
        QCOMPARE(reply.http_status, 401);
        if (!authorization.isEmpty()) {
            // Only for rows with a header value: the raw request carrying that header must also
            // get 401.
            QNetworkReply* r = nam.post(req, "a=1&");
            QSignalSpy done(r, &QNetworkReply::finished);
            QVERIFY(done.wait(20000));
            QCOMPARE(r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 401);
            // The caller owns a QNetworkReply, so it is deleted once finished.
            delete r;
        }
    }

    void callsWithoutSession_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("post");
        QTest::addColumn<QByteArray>("cookie");
        for (const auto& c : ALL_CALLS) {
            QTest::newRow(c.path) << API + c.path << c.post << QByteArray();
        }
        // A well-formed cookie of 64 hex characters that the service never issued must be treated
        // like no cookie.
        QTest::newRow("forged cookie") << API + "common/get_user.xml" << false
                                       << QByteArray("tarnvale_session=" + QByteArray(64, 'a'));
    }

    // Without a session every call answers an envelope error (HTTP 200, code -2).
    void callsWithoutSession() {
        QFETCH(QString, path);
        QFETCH(bool, post);
        QFETCH(QByteArray, cookie);
        ApiClient client(service_);
        // POSTs carry the Basic credentials, so only the session is missing. Every POST row gets
        // the same two fields. GETs go through getUrl with an empty query and the row's cookie,
        // which is empty except in the forged row.
        const auto reply = post ? client.postForm(path, {{"upload_id", "00"}, {"folder_id", "1"}})
                                : client.getUrl(path + "?", cookie);
        QCOMPARE(reply.http_status, 200);
        QVERIFY(reply.parsed());
        // The envelope's status is 0 alongside code -2, while HTTP stays 200.
        QCOMPARE(reply.text("status"), QString("0"));
        QCOMPARE(reply.errorCodes(), QList<int>{-2});
    }

    // Root, list, create, delete: the folder elements the client reads, ownership and the root's
    // protection.
    void storageFolders() {
        ApiClient client(service_);
        QVERIFY(client.loginDemo());
        const auto root = client.get(API + "storage/get_root_folder.xml");
        QVERIFY(root.ok());
        const int root_id = root.text("data/folder_id").toInt();
        QVERIFY(root_id > 0);
        QCOMPARE(root.text("data/parent_id"), QString("0"));
        QVERIFY(!root.text("data/name").isEmpty());

        // The name must come back unchanged with its & and < >, which checks the encoding both in
        // the form body and in the XML answer.
        const auto created = client.postForm(API + "storage/create_folder.xml",
                                             {{"name", "Reports & <Plans>"},
                                              {"description", "Q1"},
                                              {"parent_folder_id", QString::number(root_id)}});
        QVERIFY2(created.ok(), created.body.constData());
        const int reports = created.text("data/folder_id").toInt();
        QCOMPARE(created.text("data/name"), QString("Reports & <Plans>"));
        QCOMPARE(created.text("data/description"), QString("Q1"));
        QCOMPARE(created.text("data/parent_id").toInt(), root_id);
        const auto sub = client.postForm(API + "storage/create_folder.xml",
                                         {{"name", "2026"},
                                          {"description", ""},
                                          {"parent_folder_id", QString::number(reports)}});
        QVERIFY(sub.ok());

        // Collects the folder_id of each stdClass element under data. It appends -1 after any
        // folder that lacks name, parent_id or description, so one contains(-1) check shows
        // whether every folder carries all four elements.
        auto ids = [&](const ApiClient::Reply& r) {
            QList<int> out;
            for (auto e = r.doc.documentElement().firstChildElement("data").firstChildElement(
                     "stdClass");
                 !e.isNull(); e = e.nextSiblingElement("stdClass")) {
                out << e.firstChildElement("folder_id").text().toInt();
                if (e.firstChildElement("name").isNull() ||
                    e.firstChildElement("parent_id").isNull() ||
                    e.firstChildElement("description").isNull()) {
                    out << -1;
                }
            }
            return out;
        };
        const QList<int> all = ids(client.get(API + "storage/get_folders.xml"));
        QVERIFY(all.contains(root_id));
        QVERIFY(all.contains(reports));
        QVERIFY(all.contains(sub.text("data/folder_id").toInt()));
        QVERIFY(!all.contains(-1));
        // Filtered by parent, only the direct child is listed; neither the root nor Reports itself
        // appears.
        QCOMPARE(ids(client.get(API + "storage/get_folders.xml",
                                {{"parent_folder_id", QString::number(reports)}})),
                 QList<int>{sub.text("data/folder_id").toInt()});

        // another user can neither create under nor delete these folders
        const QString other = "folders-other@tarnvale.test";
        ApiClient stranger(service_);
        // createUser returns the password, or an empty string if the admin command failed, in
        // which case this login fails.
        QVERIFY(stranger.login(other, createUser(service_, other)));
        QVERIFY(!stranger
                     .postForm(API + "storage/create_folder.xml",
                               {{"name", "x"},
                                {"description", ""},
                                {"parent_folder_id", QString::number(reports)}})
                     .ok());
        QVERIFY(!stranger
                     .postForm(API + "storage/delete_folders.xml",
                               {{"folder_id", QString::number(reports)}})
                     .ok());
        // The stranger's listing contains none of the demo user's folder names.
        QVERIFY(!stranger.get(API + "storage/get_folders.xml").body.contains("Reports"));

        // The root cannot be deleted, and the refusal carries a message.
        const auto root_delete = client.postForm(API + "storage/delete_folders.xml",
                                                 {{"folder_id", QString::number(root_id)}});
        QVERIFY(!root_delete.ok());
        QVERIFY(!root_delete.errorMessages().isEmpty());
        // A name made only of spaces is refused.
        QVERIFY(!client
                     .postForm(API + "storage/create_folder.xml",
                               {{"name", "  "},
                                {"description", ""},
                                {"parent_folder_id", QString::number(root_id)}})
                     .ok());

        // Deleting Reports also removes its subfolder, which is checked below, while the root
        // stays.
        QVERIFY(client
                    .postForm(API + "storage/delete_folders.xml",
                              {{"folder_id", QString::number(reports)}})
                    .ok());
        const QList<int> after = ids(client.get(API + "storage/get_folders.xml"));
        QVERIFY(!after.contains(reports));
        QVERIFY(!after.contains(sub.text("data/folder_id").toInt()));
        QVERIFY(after.contains(root_id));
    }

    void isAbleAnswers_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("files");
        QTest::addColumn<QString>("size");
        QTest::addColumn<QString>("data");
        const QString send = API + "exchange/is_able_to_send.xml";
        const QString upload = API + "storage/is_able_to_upload.xml";
        // Columns are the call path, number_of_files (empty to omit it), total_size in bytes and
        // the expected data.
        QTest::newRow("send allowed") << send << "3"
                                      << "1000"
                                      << "1";
        QTest::newRow("send too many files") << send << "501"
                                             << "10"
                                             << "0";
        // 30LL << 30 is 30 GiB, which is 32212254720 bytes.
        QTest::newRow("send too many bytes") << send << "1" << QString::number(30LL << 30) << "0";
        QTest::newRow("upload allowed") << upload << ""
                                        << "5000"
                                        << "1";
        // 200LL << 30 is 200 GiB, which is 214748364800 bytes, twice the 100 GiB storage of the
        // demo plan checked in accountAnswers.
        QTest::newRow("upload beyond storage")
            << upload << "" << QString::number(200LL << 30) << "0";
    }

    // A refusal is a successful envelope with data 0 and a message that says why.
    void isAbleAnswers() {
        QFETCH(QString, path);
        QFETCH(QString, files);
        QFETCH(QString, size);
        QFETCH(QString, data);
        ApiClient client(service_);
        QVERIFY(client.loginDemo());
        QMap<QString, QString> query{{"total_size", size}};
        // Upload rows send only total_size.
        if (!files.isEmpty()) query["number_of_files"] = files;
        const auto reply = client.get(path, query);
        QVERIFY(reply.ok());
        QCOMPARE(reply.text("data"), data);
        // The message element is always present, and it is empty exactly when data is 1.
        QVERIFY(!reply.doc.documentElement().firstChildElement("message").isNull());
        QCOMPARE(reply.text("message").isEmpty(), data == "1");
    }

    // Files that arrive as multipart parts under their aliases (no upload id) land in the folder
    // with their decoded descriptions; names from the client never become paths, and a name
    // already in the folder is numbered.
    void wholeFileUploadAndNames() {
        ApiClient client(service_);
        QVERIFY(client.loginDemo());
        const auto created = client.postForm(
            API + "storage/create_folder.xml",
            {{"name", "Inbox"},
             {"description", ""},
             {"parent_folder_id",
              client.get(API + "storage/get_root_folder.xml").text("data/folder_id")}});
        const QString folder = created.text("data/folder_id");
        // fromLatin1 with an explicit length of 7 keeps the embedded NUL; a plain literal would
        // stop at the NUL.
        const QList<QPair<QString, QString>> names{{"dots", "../x"},
                                                   {"absolute", "/etc/passwd"},
                                                   {"nul", QString::fromLatin1("a\0b.txt", 7)},
                                                   {"windows", "..\\..\\win.ini"},
                                                   {"dotdot", ".."},
                                                   {"same1", "/home/u/report.txt"},
                                                   {"same2", "/tmp/report.txt"}};
        QMap<QString, QString> fields{{"folder_id", folder}};
        QList<ApiClient::FilePart> parts;
        // Each alias names one file part and its description field description[alias]. The
        // description is sent percent-encoded and is expected back decoded.
        for (const auto& [alias, path] : names) {
            fields["description[" + alias + "]"] =
                QString::fromLatin1(QByteArray("about " + alias.toLatin1()).toPercentEncoding());
            parts.append({alias, path, "content of " + alias.toLatin1()});
        }
        // No upload_id is sent, so all the files go in this one request.
        const auto reply = client.postMultipart(API + "storage/upload.xml", fields, parts);
        QVERIFY2(reply.ok(), reply.body.constData());

        const auto listing = client.get(API + "storage/get_files.xml", {{"folder_id", folder}});
        QVERIFY(listing.ok());
        QMap<QString, QString> stored;  // name -> description
        for (auto e =
                 listing.doc.documentElement().firstChildElement("data").firstChildElement("File");
             !e.isNull(); e = e.nextSiblingElement("File")) {
            stored[e.firstChildElement("name").text()] = e.firstChildElement("description").text();
        }
        // Only the last path component survives. ../x gives x and /etc/passwd gives passwd. The
        // NUL is dropped, a backslash path keeps win.ini, and .. alone becomes file.
        QCOMPARE(stored.value("x"), QString("about dots"));
        QCOMPARE(stored.value("passwd"), QString("about absolute"));
        QCOMPARE(stored.value("ab.txt"), QString("about nul"));
        QCOMPARE(stored.value("win.ini"), QString("about windows"));
        QCOMPARE(stored.value("file"), QString("about dotdot"));
        // The two report.txt paths collide once stripped, so the second is stored as report
        // (2).txt.
        QVERIFY(stored.contains("report.txt"));
        QVERIFY(stored.contains("report (2).txt"));
        // Seven parts give seven files, so no part was lost or merged.
        QCOMPARE(stored.size(), names.size());

        QCOMPARE(strayDataFiles(service_.dataDir()), QStringList());
        // The data directory's parent holds only the certificate pair and data, so nothing was
        // written beside the data directory.
        const QDir parent = QFileInfo(service_.dataDir()).dir();
        QCOMPARE(parent.entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList({"cert.pem", "data", "key.pem"}));
    }

    void largeWholeFiles_data() {
        QTest::addColumn<QStringList>("args");
        // The second row runs on a service restarted with its own arguments; the first row keeps
        // the running one.
        QTest::newRow("several workers") << QStringList();
        QTest::newRow("one worker") << QStringList({"--workers", "1"});
    }

    // Whole files of any size, around and past the size of one write to disk, are stored byte
    // for byte, and their temporary files are gone once the call has answered.
    void largeWholeFiles() {
        QFETCH(QStringList, args);
        // A restart keeps the port and the data, so the demo login still works.
        if (!args.isEmpty()) QVERIFY(service_.restart(args));
        ApiClient client(service_);
        QVERIFY(client.loginDemo());
        const QString root = client.get(API + "storage/get_root_folder.xml").text("data/folder_id");
        // args.size() gives "Large 0" and "Large 2", which keeps the two rows' folders apart under
        // the same root.
        const QString folder = client
                                   .postForm(API + "storage/create_folder.xml",
                                             {{"name", "Large " + QString::number(args.size())},
                                              {"description", ""},
                                              {"parent_folder_id", root}})
                                   .text("data/folder_id");
        QVERIFY(!folder.isEmpty());
        // 256 KiB is 262144 bytes.
        const int batch = 256 * 1024;
        // The sizes probe an empty file, one byte, one below, at and one above a batch, 3 * 262144
        // + 77 = 786509, and 12 << 20 = 12582912 bytes.
        const QList<int> sizes{0, 1, batch - 1, batch, batch + 1, 3 * batch + 77, 12 << 20};
        QList<ApiClient::FilePart> parts;
        // Seeds 40 + i give each file different bytes, so a blob stored under the wrong row fails
        // the comparison.
        for (int i = 0; i < sizes.size(); ++i)
            parts.append(
                {QString("f%1").arg(i), QString("f%1.bin").arg(i), pattern(sizes[i], 40 + i)});
        const auto reply =
            client.postMultipart(API + "storage/upload.xml", {{"folder_id", folder}}, parts);
        QVERIFY2(reply.ok(), reply.body.constData());
        for (int i = 0; i < sizes.size(); ++i) {
            QByteArray row;
            // blob_id and md5 come back as one line "ID MD5", which is split at the space.
            QVERIFY(runSql(service_,
                           QStringLiteral("SELECT blob_id || ' ' || md5 FROM storage_files WHERE "
                                          "folder_id=%1 AND name='f%2.bin'")
                               .arg(folder)
                               .arg(i),
                           &row));
            const QList<QByteArray> fields = row.trimmed().split(' ');
            // The blob file under blobs/ is named by its blob_id.
            QFile blob(service_.dataDir() + "/blobs/" + QString::fromLatin1(fields.value(0)));
            QVERIFY2(blob.open(QIODevice::ReadOnly), row.constData());
            QVERIFY2(blob.readAll() == parts[i].content, qPrintable(parts[i].filename));
            QCOMPARE(
                QString::fromLatin1(fields.value(1)),
                QString::fromLatin1(
                    QCryptographicHash::hash(parts[i].content, QCryptographicHash::Md5).toHex()));
        }
        // No temporary upload file may remain once the answer has arrived.
        QCOMPARE(QDir(service_.dataDir() + "/tmp").entryList(QDir::Files), QStringList());
        // Returns the shared service to its default arguments for any later test.
        if (!args.isEmpty()) QVERIFY(service_.restart());
    }
};

// Runs the slots under a QCoreApplication, whose event loop QNetworkAccessManager and QSignalSpy
// need.
QTEST_GUILESS_MAIN(TestServiceApi)
#include "tst_service_api.moc"
