// Mail delivery over SMTP: with --smtp the outbox is a spool whose messages go to a real SMTP
// server (aiosmtpd, run by smtp_server.py) and then move to outbox/sent/. Temporary refusals
// and network errors are tried again later, permanent refusals are recorded once, the claim on
// a message lives in the database, and no header ever carries a CR or LF from user data.
#include <QtTest>

#include "ApiClient.h"
#include "ServiceProcess.h"
#include "ServiceTestUtils.h"

using namespace tarnvale::testing;

namespace {
const QString SEND = QStringLiteral("/client/call_api/exchange/send.xml");
constexpr int WAIT_MS = 60000;

// The header lines of a message, unfolded (continuation lines joined to their field).
QList<QByteArray> headerFields(const QByteArray& message) {
    QList<QByteArray> fields;
    const int end = message.indexOf("\r\n\r\n");
    for (const QByteArray& line : message.left(end < 0 ? message.size() : end).split('\n')) {
        const QByteArray clean = line.endsWith('\r') ? line.chopped(1) : line;
        if (!fields.isEmpty() && (clean.startsWith(' ') || clean.startsWith('\t'))) {
            fields.last() += clean;
        } else {
            fields << clean;
        }
    }
    return fields;
}

QString outboxName(int mail_id, int position) {
    return QStringLiteral("%1-%2.eml")
        .arg(mail_id, 8, 10, QChar('0'))
        .arg(position, 3, 10, QChar('0'));
}

QStringList filesIn(const QString& dir) {
    return QDir(dir).entryList({"*.eml"}, QDir::Files, QDir::Name);
}

// SQL on the service's database (the sqlite3 command waits for the service's transactions).
QString sql(const ServiceProcess& service, const QString& statement) {
    QProcess p;
    p.start(QStringLiteral("sqlite3"),
            {"-cmd", ".timeout 20000", service.dataDir() + "/service.db", statement});
    if (!p.waitForFinished(30000) || p.exitCode() != 0) {
        return QStringLiteral("sqlite3 failed: ") +
               QString::fromLocal8Bit(p.readAllStandardError());
    }
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// "state|attempts|last_reply" of an outbox message.
QString spoolRow(const ServiceProcess& service, const QString& name) {
    return sql(service,
               "SELECT state, attempts, last_reply FROM outbox_messages WHERE name='" + name + "'");
}

// A real SMTP server (smtp_server.py on aiosmtpd) with a folder of its own.
class SmtpServer {
public:
    ~SmtpServer() { stop(); }

    bool start(const QStringList& options, quint16 port = 0) {
        stop();
        const QString script = QFINDTESTDATA("smtp_server.py");
        const QString python = QFile::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
        process_ = std::make_unique<QProcess>();
        process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList args{script, "--dir", dir_.path()};
        if (port != 0) args << "--port" << QString::number(port);
        process_->start(python, args + options);
        QDeadlineTimer deadline(30000);
        QByteArray out;
        while (!deadline.hasExpired() && process_->state() != QProcess::NotRunning) {
            process_->waitForReadyRead(200);
            out += process_->readAllStandardOutput();
            const auto match = QRegularExpression("port (\\d+)\\n").match(QString::fromLatin1(out));
            if (match.hasMatch()) {
                port_ = static_cast<quint16>(match.captured(1).toUInt());
                return true;
            }
        }
        return false;
    }

    void stop() {
        if (!process_ || process_->state() == QProcess::NotRunning) return;
        process_->terminate();
        if (!process_->waitForFinished(10000)) {
            process_->kill();
            process_->waitForFinished(5000);
        }
    }

    quint16 port() const { return port_; }
    QString url(const QString& scheme = "smtp") const {
        return QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(port_);
    }

    // The messages received so far, in order.
    QList<QByteArray> messages() const {
        QList<QByteArray> out;
        for (const QString& name : filesIn(dir_.path())) {
            QFile f(dir_.filePath(name));
            if (f.open(QIODevice::ReadOnly)) out << f.readAll();
        }
        return out;
    }
    // The envelope of message i: sender, then recipients.
    QStringList envelope(int i) const {
        QFile f(dir_.filePath(QStringLiteral("%1.env").arg(i + 1, 4, 10, QChar('0'))));
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }
    // The text body of message i, decoded (by Python's own mail parser).
    QString body(int i) const {
        QFile f(dir_.filePath(QStringLiteral("%1.txt").arg(i + 1, 4, 10, QChar('0'))));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    // One line per RCPT command: "ADDRESS CODE tls=0|1 auth=0|1 ms=UNIX_MS".
    QStringList rcptLog() const {
        QFile f(dir_.filePath("rcpt.log"));
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }
    QStringList rcptLogFor(const QString& address) const {
        QStringList out;
        for (const QString& line : rcptLog()) {
            if (line.startsWith(address + " ")) out << line;
        }
        return out;
    }

private:
    QTemporaryDir dir_;
    std::unique_ptr<QProcess> process_;
    quint16 port_ = 0;
};
}  // namespace

class TestServiceSmtp : public QObject {
    Q_OBJECT

private:
    QTemporaryDir files_;

    // A credentials file with `content` and `mode`.
    QString credentialsFile(const QByteArray& content, QFile::Permissions mode) {
        static int count = 0;
        const QString path = files_.filePath(QStringLiteral("credentials-%1").arg(++count));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size()) return {};
        f.close();
        f.setPermissions(mode);
        return path;
    }

    // Sends a mail with one small file; returns the mail id (0 on failure).
    static int sendMail(const ServiceProcess& service, const QString& recipients,
                        const QString& subject = "Files for you", QString* link = nullptr) {
        ApiClient client(service);
        if (!client.loginDemo()) return 0;
        const auto reply = client.postMultipart(
            SEND, {{"subject", subject}, {"message", "See attached."}, {"recipients", recipients}},
            {{"report.txt", "report.txt", "report body"}});
        if (!reply.ok()) {
            qWarning() << reply.body;
            return 0;
        }
        if (link) *link = reply.text("data/link");
        return reply.text("data/mail_id").toInt();
    }

    static QStringList smtpArgs(const SmtpServer& smtp, const ServiceProcess& service,
                                const QString& scheme = "smtp") {
        return {"--smtp",           smtp.url(scheme),  "--smtp-ca",
                service.certPath(), "--smtp-retry-ms", "300"};
    }

    // Starts an SMTP server with `smtp_options` and the service delivering to it.
    static bool startDelivering(ServiceProcess& service, SmtpServer& smtp,
                                const QStringList& smtp_options) {
        if (!service.start()) return false;  // makes the data directory and the certificate
        service.stop();
        return smtp.start(smtp_options) && service.start(smtpArgs(smtp, service));
    }

private slots:
    void initTestCase() { QVERIFY(files_.isValid()); }

    void deliversOneMessagePerRecipient_data() {
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<bool>("tls");
        QTest::addColumn<bool>("login");
        QTest::newRow("STARTTLS and login") << "smtp" << true << true;
        QTest::newRow("STARTTLS offered") << "smtp" << true << false;
        QTest::newRow("no TLS offered") << "smtp" << false << false;
        QTest::newRow("smtps") << "smtps" << true << true;
    }

    // Each recipient gets a message of its own with the download link; the outbox keeps every
    // message until the server took it, then moves it to sent/.
    void deliversOneMessagePerRecipient() {
        QFETCH(QString, scheme);
        QFETCH(bool, tls);
        QFETCH(bool, login);
        ServiceProcess service;
        QVERIFY2(service.start(), qPrintable(service.errorString()));  // makes the certificate
        service.stop();
        QStringList smtp_options;
        if (tls) {
            smtp_options << (scheme == "smtps" ? "--implicit-tls" : "--tls") << service.certPath()
                         << service.keyPath();
        }
        if (login)
            smtp_options << "--auth"
                         << "mailer:pa:ss word";
        SmtpServer smtp;
        QVERIFY(smtp.start(smtp_options));
        QStringList args = smtpArgs(smtp, service, scheme);
        if (login) {
            args << "--smtp-credentials"
                 << credentialsFile("mailer:pa:ss word\n", QFile::ReadOwner | QFile::WriteOwner);
        }
        QVERIFY2(service.start(args), qPrintable(service.errorString()));

        QString link;
        const int mail_id = sendMail(service, "alice@example.com, bob@example.com", "Files", &link);
        QVERIFY(mail_id > 0);
        QTRY_COMPARE_WITH_TIMEOUT(smtp.messages().size(), 2, WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(filesIn(service.dataDir() + "/outbox/sent"),
                                  (QStringList{outboxName(mail_id, 1), outboxName(mail_id, 2)}),
                                  WAIT_MS);
        QCOMPARE(filesIn(service.dataDir() + "/outbox"), QStringList());

        const QStringList to{"alice@example.com", "bob@example.com"};
        QSet<QString> seen;
        const auto messages = smtp.messages();
        for (int i = 0; i < messages.size(); ++i) {
            const QStringList envelope = smtp.envelope(i);
            QCOMPARE(envelope.size(), 2);
            QCOMPARE(envelope[0], QStringLiteral("noreply@[127.0.0.1]"));
            seen << envelope[1];
            const auto fields = headerFields(messages[i]);
            QVERIFY(fields.contains("To: <" + envelope[1].toLatin1() + ">"));
            QVERIFY(fields.contains("From: Tarnvale Direct <noreply@[127.0.0.1]>"));
            QVERIFY2(smtp.body(i).contains(link), qPrintable(smtp.body(i)));
            QVERIFY(smtp.body(i).contains("report.txt (11 bytes)"));
            // the copy in sent/ is what went out
            QFile sent(service.dataDir() + "/outbox/sent/" +
                       outboxName(mail_id, to.indexOf(envelope[1]) + 1));
            QVERIFY(sent.open(QIODevice::ReadOnly));
            QCOMPARE(sent.readAll(), messages[i]);
        }
        QCOMPARE(seen, QSet<QString>(to.begin(), to.end()));
        for (const QString& line : smtp.rcptLog()) {
            QVERIFY2(line.contains(QStringLiteral(" 250 tls=%1 auth=%2").arg(tls).arg(login)),
                     qPrintable(line));
        }
        QCOMPARE(sql(service, "SELECT name, state, attempts FROM outbox_messages ORDER BY name"),
                 outboxName(mail_id, 1) + "|sent|1\n" + outboxName(mail_id, 2) + "|sent|1");
    }

    // A 451 is a refusal for now: the message is tried again and moves to sent/ once taken.
    void temporaryRefusalTriedAgain() {
        ServiceProcess service;
        SmtpServer smtp;
        QVERIFY2(startDelivering(service, smtp, {"--temp-fail", "2"}),
                 qPrintable(service.errorString()));

        const int mail_id = sendMail(service, "later@example.com");
        QVERIFY(mail_id > 0);
        const QString name = outboxName(mail_id, 1);
        QTRY_COMPARE_WITH_TIMEOUT(smtp.messages().size(), 1, WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(service.dataDir() + "/outbox/sent/" + name),
                                 WAIT_MS);
        QVERIFY(!QFile::exists(service.dataDir() + "/outbox/" + name));
        const QStringList log = smtp.rcptLogFor("later@example.com");
        QCOMPARE(log.size(), 3);
        QVERIFY(log[0].contains(" 451 "));
        QVERIFY(log[1].contains(" 451 "));
        QVERIFY(log[2].contains(" 250 "));
        // the delay grows: the second wait is longer than the first
        auto at = [&](int i) { return log[i].section("ms=", 1).toLongLong(); };
        QVERIFY2(at(1) - at(0) >= 300, qPrintable(log.join('\n')));
        QVERIFY2(at(2) - at(1) >= 600, qPrintable(log.join('\n')));
        QTRY_VERIFY_WITH_TIMEOUT(spoolRow(service, name).startsWith("sent|3|250"), WAIT_MS);
    }

    // A server that cannot be reached is tried again until it can.
    void unreachableServerTriedAgain() {
        ServiceProcess service;
        QVERIFY2(service.start(), qPrintable(service.errorString()));
        service.stop();
        SmtpServer smtp;
        QVERIFY(smtp.start({}));
        const quint16 port = smtp.port();
        smtp.stop();
        QVERIFY2(service.start(smtpArgs(smtp, service)), qPrintable(service.errorString()));

        const int mail_id = sendMail(service, "patient@example.com");
        QVERIFY(mail_id > 0);
        const QString name = outboxName(mail_id, 1);
        QTRY_VERIFY_WITH_TIMEOUT(spoolRow(service, name).startsWith("queued|2|"), WAIT_MS);
        QVERIFY(QFile::exists(service.dataDir() + "/outbox/" + name));

        QVERIFY(smtp.start({}, port));
        QTRY_COMPARE_WITH_TIMEOUT(smtp.messages().size(), 1, WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(service.dataDir() + "/outbox/sent/" + name),
                                 WAIT_MS);
        QCOMPARE(smtp.envelope(0).value(1), QStringLiteral("patient@example.com"));
    }

    // A stop cuts a session short without counting it, lets the claim go and keeps the
    // message for the next start.
    void stopCutsSessionShort() {
        ServiceProcess service;
        SmtpServer stalling;
        QVERIFY2(startDelivering(service, stalling, {"--stall"}),
                 qPrintable(service.errorString()));
        const int mail_id = sendMail(service, "waiting@example.com");
        QVERIFY(mail_id > 0);
        const QString name = outboxName(mail_id, 1);
        const QString claim =
            "SELECT claimed_by IS NOT NULL FROM outbox_messages WHERE name='" + name + "'";
        QTRY_COMPARE_WITH_TIMEOUT(sql(service, claim), QStringLiteral("1"), WAIT_MS);
        service.stop();  // SIGTERM; a process still running after 10 s would be killed
        QCOMPARE(sql(service, claim), QStringLiteral("0"));
        QCOMPARE(spoolRow(service, name), QStringLiteral("queued|0|"));
        QVERIFY(QFile::exists(service.dataDir() + "/outbox/" + name));

        SmtpServer smtp;
        QVERIFY(smtp.start({}));
        QVERIFY2(service.start(smtpArgs(smtp, service)), qPrintable(service.errorString()));
        QTRY_COMPARE_WITH_TIMEOUT(smtp.messages().size(), 1, WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(spoolRow(service, name).startsWith("sent|1|"), WAIT_MS);
    }

    // A 550 is final: recorded with the server's reply, moved to failed/, never tried again,
    // while the mail's other recipient gets its message.
    void permanentRefusalRecorded() {
        ServiceProcess service;
        SmtpServer smtp;
        QVERIFY2(startDelivering(service, smtp, {"--reject", "nobody@"}),
                 qPrintable(service.errorString()));

        const int mail_id = sendMail(service, "nobody@example.com, somebody@example.com");
        QVERIFY(mail_id > 0);
        const QString refused = outboxName(mail_id, 1);
        const QString taken = outboxName(mail_id, 2);
        QTRY_VERIFY_WITH_TIMEOUT(spoolRow(service, refused).startsWith("failed|1|550"), WAIT_MS);
        QVERIFY(QFile::exists(service.dataDir() + "/outbox/failed/" + refused));
        QVERIFY(!QFile::exists(service.dataDir() + "/outbox/" + refused));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(service.dataDir() + "/outbox/sent/" + taken),
                                 WAIT_MS);

        // later messages go out while the refused one stays where it is
        const int next_id = sendMail(service, "third@example.com");
        QVERIFY(next_id > 0);
        QTRY_VERIFY_WITH_TIMEOUT(
            QFile::exists(service.dataDir() + "/outbox/sent/" + outboxName(next_id, 1)), WAIT_MS);
        QCOMPARE(smtp.rcptLogFor("nobody@example.com").size(), 1);
        QVERIFY(spoolRow(service, refused).startsWith("failed|1|550"));
        QCOMPARE(smtp.messages().size(), 2);
    }

    // Temporary refusals are tried until the mail expires, then the message is given up.
    void triedUntilTheMailExpires() {
        ServiceProcess service;
        SmtpServer smtp;
        QVERIFY2(startDelivering(service, smtp, {"--temp-fail", "1000000"}),
                 qPrintable(service.errorString()));

        const int mail_id = sendMail(service, "busy@example.com");
        QVERIFY(mail_id > 0);
        const QString name = outboxName(mail_id, 1);
        QTRY_VERIFY_WITH_TIMEOUT(spoolRow(service, name).startsWith("queued|1|451"), WAIT_MS);
        // the mail's lifetime ends in a moment
        QCOMPARE(sql(service,
                     "UPDATE mails SET expires=CAST(strftime('%s','now') AS INTEGER)+1 "
                     "WHERE id=" +
                         QString::number(mail_id) +
                         "; UPDATE outbox_messages "
                         "SET expires_at=(SELECT expires FROM mails WHERE id=" +
                         QString::number(mail_id) + ")*1000 WHERE name='" + name + "'"),
                 QString());
        QTRY_VERIFY_WITH_TIMEOUT(spoolRow(service, name).startsWith("failed|"), WAIT_MS);
        QVERIFY(QFile::exists(service.dataDir() + "/outbox/failed/" + name));
        QVERIFY2(spoolRow(service, name).section('|', 2).contains("expire"),
                 qPrintable(spoolRow(service, name)));
        const int attempts = spoolRow(service, name).section('|', 1, 1).toInt();
        QCOMPARE(smtp.rcptLogFor("busy@example.com").size(), attempts);
        QCOMPARE(smtp.messages().size(), 0);
    }

    // The claim on a message lives in the database: a message another instance claimed is
    // left alone until that claim runs out.
    void claimedMessageLeftAlone() {
        ServiceProcess service;
        QVERIFY2(service.start(), qPrintable(service.errorString()));
        const int mail_id = sendMail(service, "claimed@example.com");  // outbox only
        QVERIFY(mail_id > 0);
        service.stop();
        const QString name = outboxName(mail_id, 1);
        QVERIFY(QFile::exists(service.dataDir() + "/outbox/" + name));
        // as a running instance over the same database would have claimed it
        const qint64 claimed_until = QDateTime::currentMSecsSinceEpoch() + 4000;
        QCOMPARE(sql(service, QStringLiteral(
                                  "INSERT INTO outbox_messages(name, mail_id, recipient, state, "
                                  "attempts, next_attempt_at, claimed_by, claimed_until, "
                                  "expires_at, updated_at) VALUES('%1', %2, 'claimed@example.com', "
                                  "'queued', 0, 0, 'elsewhere', %3, %4, 0)")
                                  .arg(name)
                                  .arg(mail_id)
                                  .arg(claimed_until)
                                  .arg(claimed_until + 86400000)),
                 QString());
        SmtpServer smtp;
        QVERIFY(smtp.start({}));
        QVERIFY2(service.start(smtpArgs(smtp, service)), qPrintable(service.errorString()));
        QTRY_COMPARE_WITH_TIMEOUT(smtp.messages().size(), 1, WAIT_MS);
        const QStringList log = smtp.rcptLogFor("claimed@example.com");
        QCOMPARE(log.size(), 1);
        QVERIFY2(log[0].section("ms=", 1).toLongLong() >= claimed_until, qPrintable(log[0]));
        QTRY_VERIFY_WITH_TIMEOUT(spoolRow(service, name).startsWith("sent|1|"), WAIT_MS);
    }

    // No CR or LF from a subject, a sender's name or address or a stored recipient ever
    // reaches a header or an SMTP command; an unusable recipient is recorded and skipped.
    void lineBreaksNeverReachHeaders() {
        ServiceProcess service;
        SmtpServer smtp;
        QVERIFY2(startDelivering(service, smtp, {}), qPrintable(service.errorString()));

        const int subject_id =
            sendMail(service, "first@example.com", "Hello\r\nBcc: victim@example.com\r\n\r\nbody");
        QVERIFY(subject_id > 0);
        QTRY_COMPARE_WITH_TIMEOUT(smtp.messages().size(), 1, WAIT_MS);
        service.stop();

        // records as an older version or another tool could have left them
        const QString crlf = "'||char(13)||char(10)||'";
        QCOMPARE(
            sql(service, "UPDATE users SET last_name='Demo" + crlf +
                             "Bcc: victim@example.com', "
                             "email='demo@tarnvale.test" +
                             crlf +
                             "Bcc: victim@example.com' WHERE id=1; "
                             "INSERT INTO mails(id, user_id, token, subject, message, recipients, "
                             "expires, delivered, created) VALUES(900, 1, "
                             "'00112233445566778899aabbccddeeff00112233', '', 'm', '', "
                             "CAST(strftime('%s','now') AS INTEGER)+86400, 0, 0); "
                             "INSERT INTO mail_recipients(mail_id, position, email) VALUES"
                             "(900, 1, 'evil@example.com" +
                             crlf +
                             "Bcc: victim@example.com'), "
                             "(900, 2, 'second@example.com')"),
            QString());
        QVERIFY2(service.start(smtpArgs(smtp, service)), qPrintable(service.errorString()));
        QTRY_COMPARE_WITH_TIMEOUT(smtp.messages().size(), 2, WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(spoolRow(service, outboxName(900, 2)).startsWith("sent|1|"),
                                 WAIT_MS);
        QCOMPARE(spoolRow(service, outboxName(900, 1)),
                 QStringLiteral("failed|0|invalid recipient address"));
        QVERIFY(!QFile::exists(service.dataDir() + "/outbox/" + outboxName(900, 1)));
        QVERIFY(!QFile::exists(service.dataDir() + "/outbox/failed/" + outboxName(900, 1)));

        for (const QString& line : smtp.rcptLog())
            QVERIFY2(!line.contains("victim"), qPrintable(line));
        const auto messages = smtp.messages();
        for (const QByteArray& message : messages) {
            const int end = message.indexOf("\r\n\r\n");
            QVERIFY(end > 0);
            // every header line is a field or a folded continuation; none is a Bcc
            const QByteArray header = message.left(end);
            QCOMPARE(header.count('\n'), header.count("\r\n"));
            QCOMPARE(header.count('\r'), header.count("\r\n"));
            for (const QByteArray& line : header.split('\n')) {
                QVERIFY2(line.contains(':') || line.startsWith(' '), line.constData());
                QVERIFY2(!line.trimmed().toLower().startsWith("bcc"), line.constData());
            }
            QVERIFY(!message.left(end).contains("\r\n\r\n"));
        }
        QCOMPARE(smtp.envelope(1).value(1), QStringLiteral("second@example.com"));
        QVERIFY(!headerFields(messages[1]).join('\n').contains("Reply-To"));
        QVERIFY(headerFields(messages[0]).contains("Reply-To: <demo@tarnvale.test>"));
    }

    void credentialsRefused_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("message");
        const int owner = int(QFile::ReadOwner | QFile::WriteOwner);
        QTest::newRow("group may read")
            << QByteArray("u:p\n") << (owner | int(QFile::ReadGroup)) << "chmod 600";
        QTest::newRow("others may read")
            << QByteArray("u:p\n") << (owner | int(QFile::ReadOther)) << "chmod 600";
        QTest::newRow("group may write")
            << QByteArray("u:p\n") << (owner | int(QFile::WriteGroup)) << "chmod 600";
        QTest::newRow("no user") << QByteArray(":p\n") << owner << "names no user";
        QTest::newRow("no password") << QByteArray("just-a-name\n") << owner << "user:password";
    }

    // Credentials come from a file that only its owner may read; anything else stops the start.
    void credentialsRefused() {
        QFETCH(QByteArray, content);
        QFETCH(int, mode);
        QFETCH(QString, message);
        ServiceProcess service;
        QVERIFY2(service.start(), qPrintable(service.errorString()));
        service.stop();
        const QString file = credentialsFile(content, QFile::Permissions(mode));
        QVERIFY(!file.isEmpty());
        QVERIFY(!service.start({"--smtp", "smtp://127.0.0.1:25", "--smtp-credentials", file}));
        QVERIFY2(service.errorString().contains(message), qPrintable(service.errorString()));
        QVERIFY2(service.errorString().contains(file), qPrintable(service.errorString()));
        QVERIFY(!service.errorString().contains("listening"));
    }

    // Without --smtp the outbox is as it always was: messages stay there, nothing is spooled.
    void withoutSmtpMessagesStay() {
        ServiceProcess service;
        QVERIFY2(service.start(), qPrintable(service.errorString()));
        const int mail_id = sendMail(service, "a@example.com, b@example.com");
        QVERIFY(mail_id > 0);
        QCOMPARE(filesIn(service.dataDir() + "/outbox"),
                 (QStringList{outboxName(mail_id, 1), outboxName(mail_id, 2)}));
        QCOMPARE(sql(service, "SELECT COUNT(*) FROM outbox_messages"), QStringLiteral("0"));
        QCOMPARE(strayDataFiles(service.dataDir()), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestServiceSmtp)
#include "tst_service_smtp.moc"
