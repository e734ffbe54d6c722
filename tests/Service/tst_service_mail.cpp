// Mails of the reference service: send.xml records the mail and writes one RFC 5322 message
// per recipient into the outbox; the download pages enforce password, expiry and limits.
#include <QtTest>

#include "ApiClient.h"
#include "ServiceProcess.h"
#include "ServiceTestUtils.h"

using namespace tarnvale::testing;

namespace {
// Every send in this file posts to this one API path, with uploaded chunks or with multipart
// parts.
const QString SEND = QStringLiteral("/client/call_api/exchange/send.xml");

// Decodes the quoted-printable body of an outbox message so that the test can search it as text. A
// "=" followed by CR LF is a soft line break and is dropped. Any other "=" with two bytes after it
// becomes one byte from those two hex digits; toInt yields 0 when they are not hex. A "=" in the
// last two bytes is copied as is.
QByteArray decodeQuotedPrintable(const QByteArray& in) {
    QByteArray out;
    for (int i = 0; i < in.size(); ++i) {
        // Checked first so that a soft break is not read as the hex pair "\r\n".
        if (in[i] == '=' && i + 2 < in.size() && in[i + 1] == '\r' && in[i + 2] == '\n') {
            i += 2;
        } else if (in[i] == '=' && i + 2 < in.size()) {
            out.append(static_cast<char>(in.mid(i + 1, 2).toInt(nullptr, 16)));
            i += 2;
        } else {
            out.append(in[i]);
        }
    }
    return out;
}

// Percent-encodes the UTF-8 bytes of a text, leaving letters, digits and "-._~" as they are; for
// example "first one" becomes "first%20one". Multipart parts carry descriptions in this encoded
// form.
QString pct(const QString& text) {
    return QString::fromLatin1(text.toUtf8().toPercentEncoding());
}

// Lists the .eml files of the outbox sorted by name. Tests take a list before sending and compare
// it with a list after, because earlier tests leave their messages behind.
QStringList outbox(const ServiceProcess& s) {
    return QDir(s.dataDir() + "/outbox").entryList({"*.eml"}, QDir::Files, QDir::Name);
}
}  // namespace

class TestServiceMail : public QObject {
    Q_OBJECT

private:
    // One service process shared by every test function; its database and outbox keep what earlier
    // tests wrote, and mailSurvivesRestart restarts it.
    ServiceProcess service_;

    // Uploads files through the chunk protocol and sends them; returns the send answer.
    ApiClient::Reply sendUploaded(ApiClient& client, QMap<QString, QString> fields,
                                  const QList<ApiClient::LocalFile>& files) {
        // Fields are taken by value, so adding upload_id and empty descriptions leaves the
        // caller's map unchanged.
        const QString id = client.uploadAll(files, 1000);
        if (id.isEmpty()) return {};
        fields["upload_id"] = id;
        // Gives each file index a description[i] key, empty when the caller set none; a
        // description the caller set is kept.
        for (int i = 0; i < files.size(); ++i) {
            if (!fields.contains(QString("description[%1]").arg(i)))
                fields[QString("description[%1]").arg(i)] = "";
        }
        return client.postForm(SEND, fields);
    }

    // The token is the last path segment of the returned link, e.g. ".../download/3fa9" gives
    // "3fa9".
    static QString tokenOf(const ApiClient::Reply& reply) {
        return reply.text("data/link").section('/', -1);
    }

    // The first file link of a download page.
    static QRegularExpressionMatch fileLinkOf(const QByteArray& page) {
        // Captures only the path, a lowercase hex token and a numeric file index, so it can be
        // requested directly; only the first match is returned.
        return QRegularExpression("href=\"(/download/[0-9a-f]+/file/\\d+)\"")
            .match(QString::fromUtf8(page));
    }

private slots:
    void initTestCase() { QVERIFY2(service_.start(), qPrintable(service_.errorString())); }

    // One message per recipient, with subject, message, file list and the download link.
    void sendWritesOutbox() {
        ApiClient client(service_);
        QVERIFY(client.loginDemo());
        const QStringList before = outbox(service_);
        // The en dash makes the subject non-ASCII, so the Subject header has to be an encoded
        // word.
        const QString subject = QString::fromUtf8("Quarterly files – ready");
        // The recipients mix commas, semicolons, runs of blanks, leading blanks and a trailing
        // comma; exactly four addresses must come out, in the order written.
        const auto reply = sendUploaded(
            client,
            {{"subject", subject},
             {"message", "Hello,\nplease find the files.\n-- Dana"},
             {"recipients", " a@example.com, b@example.com;c@example.com  d@example.com,"},
             {"description[0]", "Main report (final)"},
             {"description[1]", QString::fromUtf8("Notizen für dich")}},
            {{"report.pdf", QByteArray(2500, 'r')}, {"notes.txt", "n"}});
        QVERIFY2(reply.ok(), reply.body.constData());
        QVERIFY(reply.text("data/mail_id").toInt() > 0);
        const QString link = reply.text("data/link");
        QVERIFY(link.startsWith(service_.baseUrl() + "/download/"));

        // Removing the earlier names leaves only this send's messages, still in name order.
        QStringList added = outbox(service_);
        for (const auto& f : before) added.removeAll(f);
        QCOMPARE(added.size(), 4);
        const QStringList expected_to{"a@example.com", "b@example.com", "c@example.com",
                                      "d@example.com"};
        for (int i = 0; i < added.size(); ++i) {
            // Names end in a per-recipient counter: the first recipient gets "-001.eml", the
            // fourth "-004.eml".
            QVERIFY(QRegularExpression("^\\d{8}-00" + QString::number(i + 1) + "\\.eml$")
                        .match(added[i])
                        .hasMatch());
            QFile f(service_.dataDir() + "/outbox/" + added[i]);
            QVERIFY(f.open(QIODevice::ReadOnly));
            const QByteArray message = f.readAll();
            // Headers end at the first empty line; the body starts four bytes later, after CR LF
            // CR LF.
            const int split = message.indexOf("\r\n\r\n");
            QVERIFY(split > 0);
            const QByteArray headers = message.left(split);
            const QString body = QString::fromUtf8(decodeQuotedPrintable(message.mid(split + 4)));
            QVERIFY(headers.contains("To: <" + expected_to[i].toLatin1() + ">\r\n"));
            QVERIFY(headers.contains("From: "));
            QVERIFY(headers.contains("Date: "));
            QVERIFY(headers.contains("Message-ID: <"));
            QVERIFY(headers.contains("Subject: =?UTF-8?B?"));
            QVERIFY(headers.contains("MIME-Version: 1.0"));
            // An LF LF pair may appear only after the CR LF header end, so no bare line feed ends
            // the headers early.
            QVERIFY(!message.contains("\n\n") ||
                    message.indexOf("\r\n\r\n") < message.indexOf("\n\n"));
            QVERIFY(body.contains(subject));
            QVERIFY(body.contains("please find the files."));
            // The file list gives each file's name, size in bytes and description: 2500 bytes of
            // 'r', and 1 byte for "n".
            QVERIFY(body.contains("report.pdf (2500 bytes): Main report (final)"));
            QVERIFY(body.contains(QString::fromUtf8("notes.txt (1 bytes): Notizen für dich")));
            QVERIFY(body.contains(link));
            // Splitting on LF keeps each CR, so 999 bytes allows 998 characters plus CR, the RFC
            // 5322 line limit.
            for (const QByteArray& line : message.split('\n')) QVERIFY(line.size() <= 999);
        }
    }

    void recipientsValidated_data() {
        QTest::addColumn<QString>("recipients");
        QTest::newRow("empty") << "";
        QTest::newRow("only separators") << " ,; ";
        QTest::newRow("no at sign") << "not-an-address";
        QTest::newRow("one bad among good") << "a@example.com, bad@";
        QTest::newRow("header injection") << "a@example.com\r\nBcc: x@example.com>";
        QTest::newRow("angle brackets") << "<a@example.com>>";
    }

    // Each address is checked; a bad one refuses the whole mail and nothing is delivered.
    void recipientsValidated() {
        QFETCH(QString, recipients);
        ApiClient client(service_);
        QVERIFY(client.loginDemo());
        const QStringList before = outbox(service_);
        const auto reply =
            sendUploaded(client, {{"subject", "s"}, {"message", "m"}, {"recipients", recipients}},
                         {{"a.txt", "abc"}});
        // The answer must still parse as an API reply; only the error code -4 may be reported.
        QVERIFY(reply.parsed());
        QVERIFY(!reply.ok());
        QCOMPARE(reply.errorCodes(), QList<int>{-4});
        // Exact list equality: a refused mail writes no message for any address, not even the good
        // ones.
        QCOMPARE(outbox(service_), before);
    }

    // A password-protected mail shows a form, refuses wrong passwords and files without the
    // grant, and then serves each file with its name and size.
    void downloadPageWithPassword() {
        ApiClient client(service_);
        QVERIFY(client.loginDemo());
        // The trailing "end" lets the exact body comparison catch a file cut short.
        const QByteArray content = QByteArray(70000, 'z') + "end";
        // Subject, description and file name carry HTML and quotes so that the page's escaping can
        // be checked.
        const auto reply = sendUploaded(client,
                                        {{"subject", "<b>secret</b>"},
                                         {"message", "m"},
                                         {"recipients", "x@example.com"},
                                         {"password", "s3cret & more"},
                                         {"description[0]", "<script>alert(1)</script>"}},
                                        {{"plan \"A\".zip", content}});
        QVERIFY2(reply.ok(), reply.body.constData());
        const QString token = tokenOf(reply);

        ApiClient recipient(service_);
        auto page = recipient.getUrl("/download/" + token);
        QCOMPARE(page.http_status, 200);
        QVERIFY(page.body.contains("type=\"password\""));
        // Before the password is given the page must not show the file name.
        QVERIFY(!page.body.contains("plan"));
        auto file = recipient.getUrl("/download/" + token + "/file/1");
        QCOMPARE(file.http_status, 403);
        // A refusal must not carry any of the file's bytes.
        QVERIFY(!file.body.contains("zzzz"));

        QCOMPARE(
            recipient.postForm("/download/" + token, {{"password", "wrong"}}, false).http_status,
            403);
        // The password includes a blank and "&", so the form encoding of the password must
        // round-trip.
        const auto opened =
            recipient.postForm("/download/" + token, {{"password", "s3cret & more"}}, false);
        QCOMPARE(opened.http_status, 200);
        QVERIFY(opened.body.contains("plan &quot;A&quot;.zip"));
        QVERIFY(opened.body.contains("&lt;script&gt;alert(1)&lt;/script&gt;"));
        QVERIFY(!opened.body.contains("<script>"));
        QVERIFY(opened.body.contains("&lt;b&gt;secret&lt;/b&gt;"));
        const QByteArray set_cookie = opened.header("Set-Cookie");
        QVERIFY(set_cookie.contains("HttpOnly"));
        // Keeps only "name=value", the part before the first ";", to send as a cookie from another
        // client.
        const QByteArray grant = set_cookie.left(set_cookie.indexOf(';'));
        const auto href = fileLinkOf(opened.body);
        QVERIFY(href.hasMatch());

        // A fresh client without the cookie is refused, so access rests on the cookie and not on
        // the link.
        ApiClient other(service_);  // a grant opens only with its cookie
        QCOMPARE(other.getUrl(href.captured(1)).http_status, 403);
        const auto got = other.getUrl(href.captured(1), grant);
        QCOMPARE(got.http_status, 200);
        QCOMPARE(got.body, content);
        // Content-Length must match the 70003 bytes sent.
        QCOMPARE(got.header("Content-Length").toLongLong(), qint64(content.size()));
        // The plain filename parameter replaces each double quote with "_"; filename* carries the
        // exact name, UTF-8 percent-encoded.
        QVERIFY(got.header("Content-Disposition").contains("filename=\"plan _A_.zip\""));
        QVERIFY(got.header("Content-Disposition").contains("filename*=UTF-8''plan%20%22A%22.zip"));
    }

    // The download limit counts per file; the refusal never carries the file.
    void downloadLimit() {
        ApiClient client(service_);
        QVERIFY(client.loginDemo());
        const auto reply = sendUploaded(client,
                                        {{"subject", "s"},
                                         {"message", "m"},
                                         {"recipients", "x@example.com"},
                                         {"downloads_limit", "2"}},
                                        {{"a.bin", "AAAA-payload"}});
        QVERIFY(reply.ok());
        const QString token = tokenOf(reply);
        ApiClient recipient(service_);
        const auto page = recipient.getUrl("/download/" + token);
        const auto href = fileLinkOf(page.body);
        QVERIFY(href.hasMatch());
        // The page shows the count used against the limit, starting at 0 of 2.
        QVERIFY(page.body.contains("0 of 2"));
        QCOMPARE(recipient.getUrl(href.captured(1)).body, QByteArray("AAAA-payload"));
        QCOMPARE(recipient.getUrl(href.captured(1)).body, QByteArray("AAAA-payload"));
        // The third download is past the limit of 2.
        const auto refused = recipient.getUrl(href.captured(1));
        QCOMPARE(refused.http_status, 403);
        QVERIFY(!refused.body.contains("AAAA-payload"));
        // The page then shows 2 of 2, not 3, so the refused request did not count.
        QVERIFY(recipient.getUrl("/download/" + token).body.contains("2 of 2"));
    }

    // After the expiry the page and the files answer with a refusal page.
    void expiry() {
        ApiClient client(service_);
        QVERIFY(client.loginDemo());
        const auto reply = sendUploaded(client,
                                        {{"subject", "s"},
                                         {"message", "m"},
                                         {"recipients", "x@example.com"},
                                         {"expiration_limit", "3"}},
                                        {{"a.bin", "BBBB-payload"}});
        QVERIFY(reply.ok());
        const QString token = tokenOf(reply);
        ApiClient recipient(service_);
        const auto page = recipient.getUrl("/download/" + token);
        QCOMPARE(page.http_status, 200);
        const auto href = fileLinkOf(page.body);
        QVERIFY(href.hasMatch());
        QByteArray expires;
        QVERIFY(runSql(service_, "SELECT expires - created FROM mails WHERE token='" + token + "'",
                       &expires));
        // An expiration_limit of 3 is stored as three days in seconds: 3 × 86400 = 259200.
        QCOMPARE(expires.trimmed().toLongLong(), 3LL * 86400);
        // Setting expires to 1 puts the expiry in the past without waiting; both the page and the
        // file then answer 410.
        QVERIFY(runSql(service_, "UPDATE mails SET expires=1 WHERE token='" + token + "'"));
        QCOMPARE(recipient.getUrl("/download/" + token).http_status, 410);
        const auto file = recipient.getUrl(href.captured(1));
        QCOMPARE(file.http_status, 410);
        QVERIFY(!file.body.contains("BBBB-payload"));
    }

    // A plan without these rights cannot set limits or a password.
    void planRights() {
        const QString email = "free-sender@tarnvale.test";
        ApiClient client(service_);
        // The value createUser returns is used as the login's second argument; "Free" names the
        // plan.
        QVERIFY(client.login(email, createUser(service_, email, "Free")));
        const auto account = client.get("/client/call_api/common/get_account.xml");
        // The account reports that this plan cannot limit downloads; each option below is refused
        // with -12.
        QCOMPARE(account.text("data/is_download_limitable"), QString("0"));
        QCOMPARE(sendUploaded(client,
                              {{"subject", "s"},
                               {"message", "m"},
                               {"recipients", "x@example.com"},
                               {"expiration_limit", "3"}},
                              {{"a", "1"}})
                     .errorCodes(),
                 QList<int>{-12});
        QCOMPARE(sendUploaded(client,
                              {{"subject", "s"},
                               {"message", "m"},
                               {"recipients", "x@example.com"},
                               {"password", "p"}},
                              {{"a", "1"}})
                     .errorCodes(),
                 QList<int>{-12});
        // A send without those options succeeds, so the -12 came from the options and not from
        // sending itself.
        QVERIFY(sendUploaded(client,
                             {{"subject", "s"}, {"message", "m"}, {"recipients", "x@example.com"}},
                             {{"a", "1"}})
                    .ok());
    }

    // Without an upload id the files come as multipart parts under their aliases; their names
    // are the last section of the client's path, never used as paths.
    void multipartSendWithoutUpload() {
        ApiClient client(service_);
        QVERIFY(client.loginDemo());
        // Each file triple is alias, path on the client and contents. Descriptions are keyed by
        // alias and sent percent-encoded, as the client sends them.
        const auto reply =
            client.postMultipart(SEND,
                                 {{"subject", "parts"},
                                  {"message", "m"},
                                  {"recipients", "x@example.com"},
                                  {"description[report.txt]", pct("first one")},
                                  {"description[evil]", pct("second")}},
                                 {{"report.txt", "C:/Users/dana/report.txt", "report body"},
                                  {"evil", "../../../../tmp/evil.sh", "#!/bin/sh"},
                                  {"quoted", "/home/u/say %22hi%22.txt", "q"}});
        QVERIFY2(reply.ok(), reply.body.constData());
        ApiClient recipient(service_);
        const auto page = recipient.getUrl("/download/" + tokenOf(reply));
        // Names are the last path segment: "C:/Users/dana/report.txt" gives "report.txt",
        // "../../../../tmp/evil.sh" gives "evil.sh".
        QVERIFY(page.body.contains(">report.txt</a>"));
        QVERIFY(page.body.contains(">evil.sh</a>"));
        // The %22 in the client path is decoded to a double quote, which the page then shows
        // HTML-escaped.
        QVERIFY(page.body.contains(">say &quot;hi&quot;.txt</a>"));
        QVERIFY(page.body.contains("first one"));
        QVERIFY(page.body.contains("second"));
        // The relative path must not have been followed when the file was stored.
        QVERIFY(!QFile::exists("/tmp/evil.sh"));
        // The helper must report no file in the data directory.
        QCOMPARE(strayDataFiles(service_.dataDir()), QStringList());
    }

    // Mails survive a restart of the service.
    void mailSurvivesRestart() {
        ApiClient client(service_);
        QVERIFY(client.loginDemo());
        const auto reply = sendUploaded(
            client, {{"subject", "s"}, {"message", "m"}, {"recipients", "x@example.com"}},
            {{"keep.txt", "kept"}});
        QVERIFY(reply.ok());
        // Kill and start reuse the same data directory, so the token issued before the restart
        // must still resolve.
        service_.kill();
        QVERIFY(service_.start());
        ApiClient recipient(service_);
        const auto page = recipient.getUrl("/download/" + tokenOf(reply));
        QCOMPARE(page.http_status, 200);
        QVERIFY(page.body.contains("keep.txt"));
    }
};

QTEST_GUILESS_MAIN(TestServiceMail)
#include "tst_service_mail.moc"
