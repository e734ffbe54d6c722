// Every command registered with the command manager, each one sent to a real HTTPS server
// on 127.0.0.1 under its identifier: path and method on the wire, and the answer read back.

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <memory>

#include "CaptureServer.h"
#include "MailContext.h"
#include "StorageContext.h"
#include "TarnvaleService.h"
#include "UserAuthenticationData.h"
#include "api/ApiCommandManager.h"
#include "api/CommandRegistry.h"
#include "api/FilesCollectionInfo.h"
#include "api/MailSendingContext.h"
#include "api/StorageSendingContext.h"
#include "api/commands/AbstractApiCommandResult.h"
#include "api/commands/ApiCommandArguments.h"
#include "api/entities/EmailAddress.h"
#include "api/entities/Folder.h"
#include "api/uploading/ChunkInfo.h"
#include "api/uploading/ChunksFileUploader.h"
#include "api/uploading/File.h"
#include "network/CertificateTrust.h"
#include "utils/Configuration.h"
#include "utils/Logger.h"
#include "utils/Singleton.h"

using namespace tarnvale::core;
using namespace tarnvale::core::api;
using namespace tarnvale::core::api::commands;
using tarnvale::core::api::entities::EmailAddress;
using tarnvale::core::api::entities::Folder;
using tarnvale::core::api::uploading::ChunkInfo;
using tarnvale::core::api::uploading::ChunksFileUploader;
using tarnvale::core::network::CertificateTrust;
using tarnvale::test::CannedResponse;
using tarnvale::test::CaptureServer;

using MakeArguments = std::function<ApiCommandArguments*()>;
// Drives ApiCommandManager end to end against a local CaptureServer over HTTPS. initTestCase
// points configuration and logs at a temporary directory, starts the server, trusts its
// certificate fingerprint, registers the commands and sets the server's domain. init clears
// recorded requests and restores a success answer before each test. Each test sends one command
// through executeAndCheck, which waits up to ten seconds for the result, and then inspects what
// the server recorded: method, path, headers and body. This macro lets table rows carry functions
// that build a fresh ApiCommandArguments on each run.
Q_DECLARE_METATYPE(MakeArguments)

class TestCommandRegistry : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void everyCommandIsRegistered();
    void commandOnTheWire_data();
    void commandOnTheWire();
    void chunkTravelsAsOneFilePart();
    void descriptionEncodedOnceOnTheWire_data();
    void descriptionEncodedOnceOnTheWire();
    void contactsComeBackThroughTheManager();

private:
    // Executes and waits for the one result of that request; the manager deletes the result
    // after the signal, so the check runs inside the slot.
    void executeAndCheck(int command_id, ApiCommandArguments* arguments,
                         const std::function<void(AbstractApiCommandResult*)>& check);

    QTemporaryDir dir_;
    CaptureServer server_;
    std::unique_ptr<ApiCommandManager> manager_;

    // Argument objects the rows point at.
    UserAuthenticationData auth_{QStringLiteral("a@example.org"), QStringLiteral("pw"), QString()};
    Folder folder_{QStringLiteral("F"), QStringLiteral("d")};
    MailContext mail_{QStringLiteral("r@example.org"), QStringLiteral("s"), QStringLiteral("m")};
    // Members initialise in declaration order. mail_, folder_ and storage_ are therefore built
    // before the contexts that take their addresses, and they are destroyed after them.
    MailSendingContext mail_sending_{&mail_};
    StorageContext storage_{&folder_};
    StorageSendingContext storage_sending_{&storage_};
    FilesCollectionInfo info_{10, 1};
    // File 0, chunk 3, size 5, matching the five bytes of hello set in initTestCase; the multipart
    // test expects chunk_0_3 from these ids.
    ChunkInfo chunk_{0, 3, 5, QStringLiteral("x")};
    std::unique_ptr<ChunksFileUploader> uploader_;
};

void TestCommandRegistry::initTestCase() {
    QVERIFY(dir_.isValid());
    // Configuration and log files go to the temporary directory before the manager is created.
    utils::Singleton<utils::Configuration>::getInstance()->setConfigurationFileDir(dir_.path());
    utils::Singleton<utils::Logger>::getInstance()->setLogFileDir(dir_.path());
    QVERIFY2(server_.start(), qPrintable(server_.errorString()));
    // Trusting the server's fingerprint lets the manager's HTTPS requests accept the certificate
    // of the local server.
    CertificateTrust::setTrustedFingerprint(server_.fingerprint());

    manager_ = std::make_unique<ApiCommandManager>();
    CommandRegistry::registerAll(*manager_);
    manager_->setDomain(server_.domain());

    // Every upload-related argument carries the same upload id u1, which the chunk test expects in
    // the body.
    mail_sending_.setUploadingId(QStringLiteral("u1"));
    storage_sending_.setUploadingId(QStringLiteral("u1"));
    chunk_.setUploadingId(QStringLiteral("u1"));
    chunk_.setContent(QByteArray("hello"));
    // uploader_ exists before any _data table runs, so the init row's factory finds it set.
    uploader_ = std::make_unique<ChunksFileUploader>();
}

// Each test starts with no recorded requests and a success answer, so requestCount counts only its
// own request. A test that needs other answer data sets it after this.
void TestCommandRegistry::init() {
    server_.clearRequests();
    server_.setResponse(CannedResponse::success());
}

void TestCommandRegistry::executeAndCheck(
    int command_id, ApiCommandArguments* arguments,
    const std::function<void(AbstractApiCommandResult*)>& check) {
    // request_id is captured by reference and only filled in once executeCommand returns, so the
    // slot compares against the real id for results that arrive later.
    int request_id = TarnvaleService::UNDEFINED;
    bool seen = false;
    QMetaObject::Connection connection = connect(
        manager_.get(), &ApiCommandManager::apiResultAvailable, this,
        [&](int id, AbstractApiCommandResult* result) {
            // seen keeps check from running twice if another result with the same id arrives.
            if (id == request_id && !seen) {
                seen = true;
                check(result);
            }
        },
        Qt::DirectConnection);
    request_id = manager_->executeCommand(command_id, arguments);
    QVERIFY(request_id != TarnvaleService::UNDEFINED);
    // Spins the event loop until the result is seen or 10000 ms pass.
    QTRY_VERIFY_WITH_TIMEOUT(seen, 10000);
    disconnect(connection);
}

// Every id in the first list must be registered. The second list holds neighbouring numbers such
// as 0, 5 and 11, none of which may be.
void TestCommandRegistry::everyCommandIsRegistered() {
    const QList<int> ids{1, 2, 3, 4, 10, 20, 21, 22, 23, 30, 31, 32, 33, 40, 41, 42, 43, 44, 50};
    for (int id : ids) {
        QVERIFY2(manager_->hasCommand(id), qPrintable(QString::number(id)));
    }
    for (int id : {0, 5, 11, 24, 34, 45, 51}) {
        QVERIFY(!manager_->hasCommand(id));
    }
}

// Each row gives the command id, a factory for its arguments, and the method and path expected at
// the server. none sends no argument object, data wraps a pointer to a member, and text wraps the
// upload id u1. The folders row wraps a null pointer rather than using none. The factories run in
// the test slot, so each run gets a new ApiCommandArguments.
void TestCommandRegistry::commandOnTheWire_data() {
    QTest::addColumn<int>("id");
    QTest::addColumn<MakeArguments>("arguments");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");

    const auto none = MakeArguments([] { return nullptr; });
    const auto data = [](void* object) {
        return MakeArguments([object] { return new ApiCommandArguments(object); });
    };
    const auto text = MakeArguments([] { return new ApiCommandArguments(QStringLiteral("u1")); });

    QTest::newRow("login") << 1 << data(&auth_) << QByteArray("POST")
                           << QByteArray("/client/login");
    QTest::newRow("user") << 2 << none << QByteArray("GET")
                          << QByteArray("/client/call_api/common/get_user.xml");
    QTest::newRow("plan") << 3 << none << QByteArray("GET")
                          << QByteArray("/client/call_api/common/get_plan.xml");
    QTest::newRow("account") << 4 << none << QByteArray("GET")
                             << QByteArray("/client/call_api/common/get_account.xml");
    QTest::newRow("contacts") << 10 << none << QByteArray("GET")
                              << QByteArray("/client/call_api/addressbook/get_contacts.xml");
    QTest::newRow("root folder") << 20 << none << QByteArray("GET")
                                 << QByteArray("/client/call_api/storage/get_root_folder.xml");
    QTest::newRow("folders") << 21 << data(nullptr) << QByteArray("GET")
                             << QByteArray("/client/call_api/storage/get_folders.xml");
    QTest::newRow("create folder") << 22 << data(&folder_) << QByteArray("POST")
                                   << QByteArray("/client/call_api/storage/create_folder.xml");
    QTest::newRow("delete folder") << 23 << data(&folder_) << QByteArray("POST")
                                   << QByteArray("/client/call_api/storage/delete_folders.xml");
    QTest::newRow("send") << 30 << data(&mail_sending_) << QByteArray("POST")
                          << QByteArray("/client/call_api/exchange/send.xml");
    QTest::newRow("upload files") << 31 << data(&storage_sending_) << QByteArray("POST")
                                  << QByteArray("/client/call_api/storage/upload.xml");
    QTest::newRow("is able to send") << 32 << data(&info_) << QByteArray("GET")
                                     << QByteArray("/client/call_api/exchange/is_able_to_send.xml");
    QTest::newRow("is able to upload")
        << 33 << data(&info_) << QByteArray("GET")
        << QByteArray("/client/call_api/storage/is_able_to_upload.xml");
    // Captures this so that uploader_ is read when the factory runs, not when the row is built.
    QTest::newRow("init") << 40 << MakeArguments([this] {
        return new ApiCommandArguments(uploader_.get());
    }) << QByteArray("POST")
                          << QByteArray("/client/call_api/uploader/init.xml");
    QTest::newRow("upload chunk") << 41 << data(&chunk_) << QByteArray("POST")
                                  << QByteArray("/client/call_api/uploader/upload.xml");
    QTest::newRow("get state") << 42 << text << QByteArray("GET")
                               << QByteArray("/client/call_api/uploader/get_state.xml");
    QTest::newRow("finalize") << 43 << text << QByteArray("POST")
                              << QByteArray("/client/call_api/uploader/finalize.xml");
    QTest::newRow("dispose") << 44 << text << QByteArray("POST")
                             << QByteArray("/client/call_api/uploader/dispose.xml");
    QTest::newRow("version") << 50 << none << QByteArray("GET")
                             << QByteArray("/client/call_api/common/get_version.xml");
}

void TestCommandRegistry::commandOnTheWire() {
    QFETCH(int, id);
    QFETCH(MakeArguments, arguments);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);

    // Starts as true so that a check that never ran cannot pass as success.
    bool error = true;
    executeAndCheck(id, arguments(),
                    [&](AbstractApiCommandResult* result) { error = result->hasError(); });
    QVERIFY(!error || id == 32 || id == 33);  // the is-able answers need "data" 1
    QCOMPARE(server_.requestCount(), 1);
    QCOMPARE(server_.requests().at(0).method, method);
    // Exactly one request must reach the server, and only its method and path are compared here.
    QCOMPARE(server_.requests().at(0).path(), path);
}

void TestCommandRegistry::chunkTravelsAsOneFilePart() {
    executeAndCheck(TarnvaleService::COMMAND_UPLOAD_CHUNK, new ApiCommandArguments(&chunk_),
                    [](AbstractApiCommandResult*) {});
    QCOMPARE(server_.requestCount(), 1);
    const QByteArray body = server_.requests().at(0).body;
    QVERIFY(server_.requests().at(0).header("Content-Type").startsWith("multipart/form-data"));
    const QByteArray part =
        "Content-Disposition: form-data;name=\"chunk\";filename=\"chunk_0_3\"\r\n"
        "Content-Type: text/plain\r\n\r\nhello\r\n";
    QVERIFY2(body.contains(part), body.constData());
    // Counting filename= makes sure no other field is sent as a file part.
    QCOMPARE(body.count("filename="), 1);
    QVERIFY(body.contains("name=\"chunk_id\"\r\n\r\n3\r\n"));
    QVERIFY(body.contains("name=\"file_id\"\r\n\r\n0\r\n"));
    QVERIFY(body.contains("name=\"upload_id\"\r\n\r\nu1\r\n"));
}

// to_mail chooses the send command over the storage upload, and via_uploader chooses whether the
// contexts carry upload id u1. With an id, the description is expected in a url-encoded form under
// the key description[0], itself encoded as description%5B0%5D. Without an id, it is expected in a
// multipart part keyed by the alias r.txt.
void TestCommandRegistry::descriptionEncodedOnceOnTheWire_data() {
    QTest::addColumn<bool>("to_mail");
    QTest::addColumn<bool>("via_uploader");
    QTest::addColumn<QByteArray>("expected");

    // "a b/ü%" percent-encoded once: the form body carries it as it is, a multipart part
    // carries the same text.
    const QByteArray form = "description%5B0%5D=a%20b%2F%C3%BC%25&";
    const QByteArray part = "name=\"description[r.txt]\"\r\n\r\na%20b%2F%C3%BC%25\r\n";
    QTest::newRow("mail, form body") << true << true << form;
    QTest::newRow("storage, form body") << false << true << form;
    QTest::newRow("mail, multipart") << true << false << part;
    QTest::newRow("storage, multipart") << false << false << part;
}

void TestCommandRegistry::descriptionEncodedOnceOnTheWire() {
    QFETCH(bool, to_mail);
    QFETCH(bool, via_uploader);
    QFETCH(QByteArray, expected);

    const QString path = dir_.filePath(QStringLiteral("r.txt"));
    QFile content(path);
    QVERIFY(content.open(QIODevice::WriteOnly));
    content.write("report");
    content.close();
    // The description mixes a space, a slash, a non-ASCII letter and a percent sign, each of which
    // encodes differently.
    entities::File file(path, QString::fromUtf8("a b/ü%"));
    // Id 0 and alias r.txt match the keys in the expected text.
    file.setId(0);
    file.setAlias(QStringLiteral("r.txt"));

    // Local contexts keep this File, which dies with the slot, out of the member contexts used by
    // the other tests. The file is added to both contexts, but only one of them is sent.
    MailContext mail(QStringLiteral("r@example.org"), QStringLiteral("s"), QStringLiteral("m"));
    MailSendingContext mail_sending(&mail);
    StorageContext storage(&folder_);
    StorageSendingContext storage_sending(&storage);
    const QString upload_id = via_uploader ? QStringLiteral("u1") : QString();
    mail_sending.setUploadingId(upload_id);
    storage_sending.setUploadingId(upload_id);
    mail_sending.addFile(&file);
    storage_sending.addFile(&file);

    executeAndCheck(
        to_mail ? TarnvaleService::COMMAND_SEND_FILE : TarnvaleService::COMMAND_UPLOAD_FILE,
        to_mail ? new ApiCommandArguments(&mail_sending)
                : new ApiCommandArguments(&storage_sending),
        [](AbstractApiCommandResult*) {});
    QCOMPARE(server_.requestCount(), 1);
    const QByteArray body = server_.requests().at(0).body;
    QVERIFY2(body.contains(expected), body.constData());
    // A second encoding would show as %25 followed by C3 or 20, for example %2520 for the space.
    QVERIFY2(!body.contains("%25C3") && !body.contains("%2520"), body.constData());
}

// Contacts also arrive through the manager as a list of EmailAddress. With only a first name, the
// expected name is Zoe followed by a space, the same joining rule the direct command test shows.
void TestCommandRegistry::contactsComeBackThroughTheManager() {
    server_.setResponse(
        CannedResponse::success("<Tarnvale_Contact><contact_id>3</contact_id><email>z@x.org</email>"
                                "<firstname>Zoe</firstname></Tarnvale_Contact>"));
    QString seen;
    executeAndCheck(TarnvaleService::COMMAND_GET_CONTACTS, nullptr,
                    [&](AbstractApiCommandResult* result) {
                        const auto* list = result->getData<QList<EntityWithId*>>();
                        // seen stays empty when the list is missing or does not hold exactly one
                        // entry, which makes the final compare fail.
                        if (list && list->size() == 1) {
                            const auto* address = dynamic_cast<EmailAddress*>(list->first());
                            seen = QStringLiteral("%1|%2|%3")
                                       .arg(address->getId())
                                       .arg(address->getName(), address->getEmail());
                        }
                    });
    QCOMPARE(seen, QStringLiteral("3|Zoe |z@x.org"));
}

QTEST_GUILESS_MAIN(TestCommandRegistry)
#include "tst_command_registry.moc"
