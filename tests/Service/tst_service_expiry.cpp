// Expired mails free their disk space: their files' blobs go unless something else still uses
// them, while the mail itself stays so that its page can say it has expired. In process, on a
// real SQLite database and data directory.
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "AccountStore.h"
#include "BlobStore.h"
#include "DataDirectory.h"
#include "Database.h"
#include "MailStore.h"

using namespace tarnvale::service;

class TestServiceExpiry : public QObject {
    Q_OBJECT

private slots:
    void expiredMailsFreeTheirBlobs() {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        DataDirectory dir(tmp.path().toStdString());
        dir.prepare(true);
        Database db(dir.databasePath());
        BlobStore blobs(db, dir);
        MailStore mails(db, dir, "Tarnvale Direct <no-reply@tarnvale.test>");
        const int64_t sender =
            AccountStore(db).addUser("sender@tarnvale.test", "pw", "S", "Ender", "Free");

        // Writes content to a file under tmp/ named by its hash, lets adoptFile turn it into a
        // blob id, and records the blob's row with its size and an md5 of "0" in its own
        // transaction. It returns an empty StoredFile when writing fails.
        auto blob = [&](const QByteArray& content) {
            const QString path = tmp.filePath("tmp/" + QString::number(qHash(content)));
            QFile f(path);
            if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
                return StoredFile{};
            f.close();
            const StoredFile stored{"f.bin", "", blobs.adoptFile(path.toStdString()),
                                    content.size(), "0"};
            Transaction tx(db);
            blobs.insertRow(stored.blob_id, stored.size, stored.md5);
            tx.commit();
            return stored;
        };
        const StoredFile own = blob("only the expired mail's");
        const StoredFile shared = blob("both mails'");
        const StoredFile live = blob("only the live mail's");
        // Inserts and commits a mail from sender to one recipient with a three-day expiry that
        // carries the given files.
        auto mail = [&](const std::vector<StoredFile>& files) {
            MailDraft draft;
            draft.recipients = {"x@example.com"};
            draft.expiry_days = 3;
            draft.files = files;
            Transaction tx(db);
            const int64_t id = mails.insertMail(sender, draft);
            tx.commit();
            return id;
        };
        // own belongs only to the expired mail, live only to the second mail, and shared to both.
        const int64_t expired = mail({own, shared});
        mail({live, shared});
        {
            Transaction tx(db);
            // An expires of 0 puts the first mail's expiry in the past, so removeExpiredFiles
            // takes it up.
            db.prepare("UPDATE mails SET expires=0 WHERE id=?").bind(1, expired).run();
            tx.commit();
        }
        auto exists = [&](const StoredFile& f) {
            return QFile::exists(QString::fromStdString(dir.blobPath(f.blob_id)));
        };
        QVERIFY(exists(own));

        // The 2 matches the expired mail's two files, own and shared. Only own's blob leaves the
        // disk, because the live mail still uses shared.
        QCOMPARE(mails.removeExpiredFiles(blobs), 2);
        QVERIFY(!exists(own));
        QVERIFY(exists(shared));
        QVERIFY(exists(live));
        // The expired mail can still be found by its token, with expires still 0 and no files
        // left.
        const auto gone = mails.findByToken(mails.tokenOf(expired));
        QVERIFY(gone.has_value());
        QCOMPARE(gone->expires, int64_t(0));
        QVERIFY(gone->files.empty());
        QCOMPARE(mails.removeExpiredFiles(blobs), 0);  // nothing left to do
    }
};

QTEST_GUILESS_MAIN(TestServiceExpiry)
#include "tst_service_expiry.moc"
