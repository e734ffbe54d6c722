/*
 * Checks that mail and storage contexts save to and load from QDataStream records that match
 * golden files byte for byte, whatever byte order and version the caller's stream uses. It also
 * checks that records can be read back in sequence, that truncated input leaves the stream in
 * ReadPastEnd, and how the password and limit flags behave. It checks the sending-context wrappers
 * and FilesCollectionInfo as well. `makeMail` rebuilds the context each golden mail file was made
 * from. `golden` reads the expected bytes, and `compareMail` and `saveMail` do the shared
 * comparing and saving.
 */
#include <QBuffer>
#include <QDataStream>
#include <QFile>
#include <QTest>
#include <limits>
#include <memory>

#include "MailContext.h"
#include "StorageContext.h"
#include "api/FilesCollectionInfo.h"
#include "api/MailSendingContext.h"
#include "api/StorageSendingContext.h"
#include "api/entities/Folder.h"
#include "api/uploading/File.h"

using tarnvale::core::MailContext;
using tarnvale::core::StorageContext;
using tarnvale::core::api::FilesCollectionInfo;
using tarnvale::core::api::MailSendingContext;
using tarnvale::core::api::StorageSendingContext;
using tarnvale::core::api::entities::File;
using tarnvale::core::api::entities::Folder;

namespace {

// Reads a whole golden file from the directory given by the TARNVALE_GOLDEN_DIR macro. A missing
// file stops the entire test run through qFatal rather than failing a single row.
QByteArray golden(const QString& name) {
    QFile file(QStringLiteral(TARNVALE_GOLDEN_DIR "/") + name);
    if (!file.open(QIODevice::ReadOnly)) {
        qFatal("golden file %s missing", qPrintable(name));
    }
    return file.readAll();
}

// The contexts the golden records were made from (see golden/make_golden.py).
std::unique_ptr<MailContext> makeMail(const QString& name) {
    // Any name other than the two handled below, such as "mail_default.bin", gets a
    // default-constructed context.
    auto context = std::make_unique<MailContext>();
    if (name == QLatin1String("mail_full.bin")) {
        context = std::make_unique<MailContext>(
            QStringLiteral("anna@example.org, bob@example.org"), QStringLiteral("Quarterly report"),
            QString::fromUtf8("Hi,\nsee attached \u2014 Gr\u00fc\u00dfe, "
                              "\u0418\u0432\u0430\u043d \U0001F600"));
        context->setCopyToStorage(true);
        context->setPassword(QStringLiteral("s3cret"));
        context->setMaxDownloads(3);
        context->setExpiredDays(14);
    } else if (name == QLatin1String("mail_empty_password.bin")) {
        context->setRecipients(QStringLiteral("c@example.org"));
        context->setSubject(QStringLiteral(""));
        context->setMessage(QStringLiteral(""));
        context->setPassword(QStringLiteral(""));
        context->setMaxDownloads(-2);
    }
    return context;
}

// QString equality treats a null string and an empty one as equal, so the isNull checks are needed
// to catch a load that turns "" into a null string or the reverse.
void compareMail(const MailContext& actual, const MailContext& expected) {
    QCOMPARE(actual.getRecipients(), expected.getRecipients());
    QCOMPARE(actual.getRecipients().isNull(), expected.getRecipients().isNull());
    QCOMPARE(actual.getSubject(), expected.getSubject());
    QCOMPARE(actual.getMessage(), expected.getMessage());
    QCOMPARE(actual.isCopyToStorage(), expected.isCopyToStorage());
    QCOMPARE(actual.hasPassword(), expected.hasPassword());
    QCOMPARE(actual.getPassword(), expected.getPassword());
    QCOMPARE(actual.getPassword().isNull(), expected.getPassword().isNull());
    QCOMPARE(actual.getMaxDownloads(), expected.getMaxDownloads());
    QCOMPARE(actual.getExpiredDays(), expected.getExpiredDays());
}

// Saves through a stream set to the given byte order and version. It aborts if saveToStream left
// those settings changed.
QByteArray saveMail(const MailContext& context, QDataStream::ByteOrder order, int version) {
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.setByteOrder(order);
    stream.setVersion(version);
    context.saveToStream(&stream);
    // The caller's settings are left as they were.
    if (stream.byteOrder() != order || stream.version() != version) {
        qFatal("stream settings changed");
    }
    return bytes;
}

}  // namespace

class TestContexts : public QObject {
    Q_OBJECT

private slots:
    void mailRecordMatchesGolden_data();
    void mailRecordMatchesGolden();
    void mailLoadsGolden_data();
    void mailLoadsGolden();
    void storageRecordMatchesGolden_data();
    void storageRecordMatchesGolden();
    void storageLoadOwnsFreshFolder();
    void recordsFollowEachOther();
    void truncatedRecordStopsTheStream();
    void passwordAndLimits_data();
    void passwordAndLimits();
    void sendingContextsKeepOrderAndFlag();
};

// Crosses each of the three mail files with three stream setups: big-endian at the compiled
// default version, little-endian at Qt 6.0, and big-endian at Qt 4.6. Every row expects the same
// golden bytes, so the record format must not depend on the caller's stream settings.
void TestContexts::mailRecordMatchesGolden_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("byte_order");
    QTest::addColumn<int>("version");
    for (const char* file : {"mail_full.bin", "mail_empty_password.bin", "mail_default.bin"}) {
        QTest::addRow("%s default stream", file)
            << QString::fromLatin1(file) << int(QDataStream::BigEndian)
            << int(QDataStream::Qt_DefaultCompiledVersion);
        QTest::addRow("%s little-endian 6.0 stream", file)
            << QString::fromLatin1(file) << int(QDataStream::LittleEndian)
            << int(QDataStream::Qt_6_0);
        QTest::addRow("%s 4.6 stream", file)
            << QString::fromLatin1(file) << int(QDataStream::BigEndian) << int(QDataStream::Qt_4_6);
    }
}

void TestContexts::mailRecordMatchesGolden() {
    QFETCH(QString, file);
    QFETCH(int, byte_order);
    QFETCH(int, version);
    const auto context = makeMail(file);
    // Comparing the hex forms makes a failure message show readable bytes.
    QCOMPARE(saveMail(*context, QDataStream::ByteOrder(byte_order), version).toHex(),
             golden(file).toHex());
}

void TestContexts::mailLoadsGolden_data() {
    QTest::addColumn<QString>("file");
    QTest::newRow("full") << QStringLiteral("mail_full.bin");
    QTest::newRow("empty password") << QStringLiteral("mail_empty_password.bin");
    QTest::newRow("default") << QStringLiteral("mail_default.bin");
}

// Loading must consume the whole golden record and leave the stream Ok. The loaded fields must
// match the context the file was made from, and saving the loaded context again must reproduce the
// file exactly.
void TestContexts::mailLoadsGolden() {
    QFETCH(QString, file);
    const QByteArray bytes = golden(file);
    QDataStream in(bytes);
    in.setByteOrder(QDataStream::LittleEndian);  // the record ignores the caller's order
    MailContext loaded;
    loaded.loadFromStream(&in);
    QCOMPARE(in.status(), QDataStream::Ok);
    QVERIFY(in.atEnd());
    QCOMPARE(in.byteOrder(), QDataStream::LittleEndian);
    compareMail(loaded, *makeMail(file));
    QCOMPARE(saveMail(loaded, QDataStream::BigEndian, QDataStream::Qt_DefaultCompiledVersion),
             bytes);
}

void TestContexts::storageRecordMatchesGolden_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("id");
    QTest::addColumn<int>("parent_id");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("description");
    // Row "root" uses zero ids and empty strings, so the record is also checked for a folder with
    // nothing set.
    QTest::newRow("folder") << QStringLiteral("storage_folder.bin") << 16909060 << 57
                            << QStringLiteral("Reports 2026")
                            << QString::fromUtf8("Quartals-\u00dcbersicht / \u6587\u4ef6");
    QTest::newRow("root") << QStringLiteral("storage_root.bin") << 0 << 0 << QStringLiteral("")
                          << QStringLiteral("");
}

void TestContexts::storageRecordMatchesGolden() {
    QFETCH(QString, file);
    QFETCH(int, id);
    QFETCH(int, parent_id);
    QFETCH(QString, name);
    QFETCH(QString, description);

    // Builds the folder from the row's data and saves it through a little-endian stream. The
    // output must still equal the golden bytes, and the stream's byte order must come back
    // unchanged.
    Folder folder(name, description);
    folder.setId(id);
    folder.setParenId(parent_id);
    StorageContext context(&folder);
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out.setByteOrder(QDataStream::LittleEndian);
        context.saveToStream(&out);
        QCOMPARE(out.byteOrder(), QDataStream::LittleEndian);
    }
    QCOMPARE(bytes.toHex(), golden(file).toHex());

    QDataStream in(golden(file));
    // Starting from a context with no folder, loading must create one that carries all four
    // fields.
    StorageContext loaded(nullptr);
    loaded.loadFromStream(&in);
    QCOMPARE(in.status(), QDataStream::Ok);
    QVERIFY(in.atEnd());
    QVERIFY(loaded.getFolder());
    QCOMPARE(loaded.getFolder()->getId(), id);
    QCOMPARE(loaded.getFolder()->getParentFolderId(), parent_id);
    QCOMPARE(loaded.getFolder()->getName(), name);
    QCOMPARE(loaded.getFolder()->getDescription(), description);
}

// Writes two records of the same folder, then loads both into a context that points at a
// caller-owned folder. Each load must swap in a separate folder and leave the caller's object
// unchanged.
void TestContexts::storageLoadOwnsFreshFolder() {
    Folder original(QStringLiteral("Photos"), QStringLiteral("holiday"));
    original.setId(7);
    original.setParenId(3);
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        StorageContext(&original).saveToStream(&out);
        StorageContext(&original).saveToStream(&out);
    }
    // A context loaded over one that pointed at a caller's folder leaves that folder alone
    // and gets a fresh one each time.
    QDataStream in(bytes);
    StorageContext context(&original);
    context.loadFromStream(&in);
    Folder* first = context.getFolder();
    QVERIFY(first != &original);
    context.loadFromStream(&in);
    QVERIFY(context.getFolder() != &original);
    QCOMPARE(context.getFolder()->getId(), 7);
    QCOMPARE(context.getFolder()->getParentFolderId(), 3);
    QCOMPARE(context.getFolder()->getName(), QStringLiteral("Photos"));
    QCOMPARE(original.getName(), QStringLiteral("Photos"));

    // A context without folder saves an empty one and never crashes.
    QByteArray empty;
    QDataStream out(&empty, QIODevice::WriteOnly);
    // Saving with a null folder must still write a fixed record, checked against the expected hex.
    StorageContext(nullptr).saveToStream(&out);
    QCOMPARE(empty.toHex(), QByteArray("0000000000000000ffffffffffffffff"));
}

// Sandwiches a mail record and a storage record between a leading qint32 and a trailing string,
// all on a Qt 4.6 stream.
void TestContexts::recordsFollowEachOther() {
    // The transfers file writes item fields, then the context, then the next item.
    const auto mail = makeMail(QStringLiteral("mail_full.bin"));
    Folder folder(QStringLiteral("A"), QStringLiteral("B"));
    folder.setId(5);
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_4_6);
        out << qint32(11);
        mail->saveToStream(&out);
        StorageContext(&folder).saveToStream(&out);
        out << QStringLiteral("tail");
    }
    // The mail record starts after the 4-byte qint32, so bytes 4 onward must equal the golden mail
    // file.
    QCOMPARE(bytes.mid(4, golden(QStringLiteral("mail_full.bin")).size()),
             golden(QStringLiteral("mail_full.bin")));

    QDataStream in(bytes);
    in.setVersion(QDataStream::Qt_4_6);
    qint32 head = 0;
    in >> head;
    MailContext loaded_mail;
    loaded_mail.loadFromStream(&in);
    StorageContext loaded_storage(nullptr);
    loaded_storage.loadFromStream(&in);
    QString tail;
    in >> tail;
    // Reading the tail string correctly with status Ok shows that each loadFromStream consumed
    // exactly its own record and nothing more.
    QCOMPARE(in.status(), QDataStream::Ok);
    QCOMPARE(head, 11);
    compareMail(loaded_mail, *mail);
    QCOMPARE(loaded_storage.getFolder()->getId(), 5);
    QCOMPARE(tail, QStringLiteral("tail"));
}

void TestContexts::truncatedRecordStopsTheStream() {
    const QByteArray whole = golden(QStringLiteral("mail_full.bin"));
    // Cuts the golden mail record at 0, 3, 40 and one byte short of its full length. Each load
    // must end with ReadPastEnd.
    for (int cut : {0, 3, 40, int(whole.size()) - 1}) {
        QDataStream in(whole.left(cut));
        MailContext context;
        context.loadFromStream(&in);
        QCOMPARE(in.status(), QDataStream::ReadPastEnd);
    }
    const QByteArray storage = golden(QStringLiteral("storage_folder.bin"));
    QDataStream in(storage.left(10));
    StorageContext context(nullptr);
    context.loadFromStream(&in);
    QCOMPARE(in.status(), QDataStream::ReadPastEnd);
    // Even after a failed storage load, getFolder must return a folder rather than null.
    QVERIFY(context.getFolder());  // always a folder to read from
}

// Only 0 means "no limit". Positive, negative and maximum int values all count as limited, for
// downloads and for days alike.
void TestContexts::passwordAndLimits_data() {
    QTest::addColumn<int>("limit");
    QTest::addColumn<bool>("limited");
    QTest::newRow("0") << 0 << false;
    QTest::newRow("1") << 1 << true;
    QTest::newRow("-1") << -1 << true;
    QTest::newRow("max") << std::numeric_limits<int>::max() << true;
}

void TestContexts::passwordAndLimits() {
    QFETCH(int, limit);
    QFETCH(bool, limited);
    MailContext context;
    context.setMaxDownloads(limit);
    context.setExpiredDays(limit);
    QCOMPARE(context.hasLimitedDownloads(), limited);
    QCOMPARE(context.hasLimitedDays(), limited);

    // A fresh context has no password. Setting even a null string turns the password flag on,
    // while the value stays empty.
    QVERIFY(!context.hasPassword());
    context.setPassword(QString());
    QVERIFY(context.hasPassword());
    QVERIFY(context.getPassword().isEmpty());
}

// An empty uploading id counts as "not via the uploader", just like an unset one.
void TestContexts::sendingContextsKeepOrderAndFlag() {
    MailContext mail;
    File a(QStringLiteral("/tmp/a"), QString());
    File b(QStringLiteral("/tmp/b"), QString());
    MailSendingContext mail_sending(&mail);
    QVERIFY(!mail_sending.IsUploadViaUploader());
    mail_sending.setUploadingId(QStringLiteral(""));
    QVERIFY(!mail_sending.IsUploadViaUploader());
    mail_sending.setUploadingId(QStringLiteral("u1"));
    QVERIFY(mail_sending.IsUploadViaUploader());
    mail_sending.addFile(&b);
    mail_sending.addFile(&a);
    // Files must stay in the order they were added (b before a), not sorted by path.
    QCOMPARE(mail_sending.getFiles(), (QList<File*>{&b, &a}));
    QCOMPARE(mail_sending.getMailContext(), &mail);

    StorageContext storage(nullptr);
    StorageSendingContext storage_sending(&storage);
    QVERIFY(!storage_sending.IsUploadViaUploader());
    storage_sending.setUploadingId(QStringLiteral("u2"));
    QVERIFY(storage_sending.IsUploadViaUploader());
    QCOMPARE(storage_sending.getStorageContext(), &storage);

    // 5,000,000,000 does not fit in a 32-bit int, so the size must be kept in 64 bits.
    const FilesCollectionInfo info(5000000000LL, 3);
    QCOMPARE(info.getFilesSize(), 5000000000LL);
    QCOMPARE(info.getCount(), 3);
}

QTEST_GUILESS_MAIN(TestContexts)
#include "tst_contexts.moc"
