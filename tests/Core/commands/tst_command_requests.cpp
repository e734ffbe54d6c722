// The requests every command builds, field by field, without any network.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <memory>

#include "MailContext.h"
#include "StorageContext.h"
#include "UserAuthenticationData.h"
#include "api/FilesCollectionInfo.h"
#include "api/MailSendingContext.h"
#include "api/StorageSendingContext.h"
#include "api/commands/ApiCommandArguments.h"
#include "api/commands/CheckChunkStateApiCommand.h"
#include "api/commands/CreateStorageApiCommand.h"
#include "api/commands/DeleteStorageCommand.h"
#include "api/commands/DisposeChunksApiCommand.h"
#include "api/commands/FinalizeChunksApiCommand.h"
#include "api/commands/GetAccountApiCommand.h"
#include "api/commands/GetContactsApiCommand.h"
#include "api/commands/GetFoldersApiCommand.h"
#include "api/commands/GetPlanApiCommand.h"
#include "api/commands/GetRootFolderApiCommand.h"
#include "api/commands/GetUserApiCommand.h"
#include "api/commands/GetVersionApiCommand.h"
#include "api/commands/InitUploadApiCommand.h"
#include "api/commands/IsAbleToSendApiCommand.h"
#include "api/commands/IsAbleToUploadApiCommand.h"
#include "api/commands/LoginApiCommand.h"
#include "api/commands/SendFileApiCommand.h"
#include "api/commands/UploadChunkApiCommand.h"
#include "api/commands/UploadFilesApiCommand.h"
#include "api/entities/Folder.h"
#include "api/uploading/ChunkInfo.h"
#include "api/uploading/ChunksFileUploader.h"
#include "api/uploading/File.h"
#include "network/HttpRequest.h"
#include "utils/Logger.h"
#include "utils/Singleton.h"

using namespace tarnvale::core;
using namespace tarnvale::core::api;
using namespace tarnvale::core::api::commands;
using tarnvale::core::api::entities::File;
using tarnvale::core::api::entities::Folder;
using tarnvale::core::api::uploading::ChunkInfo;
using tarnvale::core::api::uploading::ChunksFileUploader;
using tarnvale::core::network::HttpRequest;

namespace {

// Every expected URL is built from this host through url(), and every command is handed the same
// value as its domain, so the rows check the path and scheme the command adds.
const QString DOMAIN_NAME = QStringLiteral("api.example.org");
// Compared as plain ints against getAccessMethod(); the table states each row's method through
// these two names.
constexpr int GET = 0;
constexpr int POST = 1;

// What a request carries, flattened so that a table row can state it exactly.
struct Shape {
    QString url;
    // Starts at -1, outside both method constants, so a Shape that was never filled from a request
    // cannot pass as GET or POST.
    int method = -1;
    QStringList fields;       // "key=value" in key order
    QStringList file_fields;  // parameter names registered as files
    QStringList pure_files;   // "name=hex of contents"
};

// Flattens a request into a Shape by walking its parameters once in the container's own iteration
// order. Each parameter becomes one "key=value" entry, and the same key is also checked against
// the request's file and pure-file registries. The lists therefore come out in the same order as
// the expected lists in the table.
Shape shapeOf(const HttpRequest& request) {
    Shape shape;
    shape.url = request.getUrl();
    shape.method = request.getAccessMethod();
    // The parameters are copied once, so the iterators below all belong to that one copy.
    const auto parameters = request.getParameters();
    for (auto it = parameters.cbegin(); it != parameters.cend(); ++it) {
        shape.fields << it.key() + QLatin1Char('=') + it.value();
        // A file field is recorded by its parameter key. For "chunk=chunk_0_3" the key "chunk"
        // goes into file_fields while the value stays in fields.
        if (request.isFile(it.key())) {
            shape.file_fields << it.key();
        }
        // The pure file's bytes are hex-encoded, so binary content such as a NUL byte compares as
        // readable text; the bytes 00 01 FE FF become "0001feff".
        if (request.isPureFile(it.key())) {
            shape.pure_files << it.key() + QLatin1Char('=') +
                                    QString::fromLatin1(request.getPureFile(it.key()).toHex());
        }
    }
    // The loop above only finds files whose name is also a parameter key. If the request reports
    // file fields but none matched, a placeholder is added so the row fails instead of silently
    // comparing equal to an empty list.
    if (request.hasFileFields() && shape.file_fields.isEmpty()) {
        shape.file_fields << QStringLiteral("<file field without parameter>");
    }
    // Same guard for pure files, so they cannot go unnoticed when they are registered under a name
    // that is not a parameter.
    if (request.hasPureFiles() && shape.pure_files.isEmpty()) {
        shape.pure_files << QStringLiteral("<pure file without parameter>");
    }
    return shape;
}

QString url(const QString& path) {
    return QStringLiteral("https://") + DOMAIN_NAME + path;
}

// Returns the final non-empty line of the logger's current file, or an empty string when the file
// cannot be opened or holds only blank lines. The missing-argument rows use it to see what the
// command logged just before it returned no request.
QString lastLogLine() {
    QFile log(utils::Singleton<utils::Logger>::getInstance()->getFileName());
    // A log that cannot be opened gives an empty string, and the endsWith check in
    // missingArgumentsGiveNoRequest then fails with that empty line as its message.
    if (!log.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return QString();
    }
    // SkipEmptyParts drops the empty piece after a trailing newline, so last() is the final real
    // log line.
    const QStringList lines =
        QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return lines.isEmpty() ? QString() : lines.last();
}

// Creates a File owned by the given vector and returns a raw pointer to it, so table lambdas can
// capture the pointer while the vector keeps the object alive. The id becomes the index in
// "description[n]" when the send or upload carries an upload id. The alias is set only when one is
// passed.
File* makeFile(std::vector<std::unique_ptr<File>>* keep, const QString& path,
               const QString& description, int id, const QString& alias = QString()) {
    // Each File gets its own heap allocation, so pointers handed out earlier stay valid when the
    // vector grows.
    keep->push_back(std::make_unique<File>(path, description));
    File* file = keep->back().get();
    file->setId(id);
    // A null alias means none was given; only then does the File keep whatever it uses by default,
    // which the rows expect to be the plain file name, as with "photo 2.jpg".
    if (!alias.isNull()) {
        file->setAlias(alias);
    }
    return file;
}

}  // namespace

// Lets QTest data columns hold a builder callable, so each row can carry the code that creates its
// request.
Q_DECLARE_METATYPE(std::function<HttpRequest*()>)

class TestCommandRequests : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void requestShape_data();
    void requestShape();
    void missingArgumentsGiveNoRequest_data();
    void missingArgumentsGiveNoRequest();
    void descriptionEncoding_data();
    void descriptionEncoding();
    void initDeclaresFilesAndChunks_data();
    void initDeclaresFilesAndChunks();

private:
    // Adds one requestShape row, spreading the expected Shape into its separate columns in the
    // order requestShape_data declares them.
    void addRow(const char* name, std::function<HttpRequest*()> build, const Shape& expected);

    // Receives the logger's files for the whole run, so lastLogLine only ever reads what these
    // tests wrote.
    QTemporaryDir dir_;
    // Argument objects the table rows point at; they outlive the rows.
    std::vector<std::unique_ptr<File>> files_;
    // A member rather than a local, because the login row's lambda captures this and reads auth_
    // when the row runs, after requestShape_data has returned. The password holds '&' and a blank,
    // and the login row expects both to pass through unescaped.
    UserAuthenticationData auth_{QStringLiteral("ann@example.org"), QStringLiteral("p&ss w"),
                                 DOMAIN_NAME};
};

// Runs before any test function, so every command's log output from here on lands in the temporary
// directory.
void TestCommandRequests::initTestCase() {
    QVERIFY(dir_.isValid());
    // If this were skipped, lastLogLine would read the logger's default file, which other runs may
    // also write to.
    utils::Singleton<utils::Logger>::getInstance()->setLogFileDir(dir_.path());
}

// The builder is stored as a copy in the row; whatever the lambda captured by value travels with
// it.
void TestCommandRequests::addRow(const char* name, std::function<HttpRequest*()> build,
                                 const Shape& expected) {
    QTest::newRow(name) << build << expected.url << expected.method << expected.fields
                        << expected.file_fields << expected.pure_files;
}

// Each row pairs a lambda that builds one request with the exact URL, method, sorted fields, file
// fields and pure-file hex that requestShape expects from it.
void TestCommandRequests::requestShape_data() {
    QTest::addColumn<std::function<HttpRequest*()>>("build");
    QTest::addColumn<QString>("url");
    QTest::addColumn<int>("method");
    QTest::addColumn<QStringList>("fields");
    QTest::addColumn<QStringList>("file_fields");
    QTest::addColumn<QStringList>("pure_files");

    // Each row builds its own arguments inside the lambda so the row is self-contained.
    addRow("login",
           [this] {
               // The bag points at auth_, so the command reads the email and password from there.
               ApiCommandArguments arguments(&auth_);
               return LoginApiCommand(1).createHttpRequest(DOMAIN_NAME, &arguments);
           },
           {url("/client/login"), POST, {"email=ann@example.org", "password=p&ss w"}, {}, {}});

    // These commands take no arguments: each row passes nullptr and expects a GET with no fields
    // at all.
    const struct {
        const char* name;
        std::function<AbstractApiCommand*()> make;
        const char* path;
    } plain_gets[] = {
        {"get user", [] { return new GetUserApiCommand(2); },
         "/client/call_api/common/get_user.xml"},
        {"get plan", [] { return new GetPlanApiCommand(3); },
         "/client/call_api/common/get_plan.xml"},
        {"get account", [] { return new GetAccountApiCommand(4); },
         "/client/call_api/common/get_account.xml"},
        {"get contacts", [] { return new GetContactsApiCommand(10); },
         "/client/call_api/addressbook/get_contacts.xml"},
        {"get root folder", [] { return new GetRootFolderApiCommand(20); },
         "/client/call_api/storage/get_root_folder.xml"},
        {"get version", [] { return new GetVersionApiCommand(50); },
         "/client/call_api/common/get_version.xml"},
    };
    // One row per command, all sharing the same builder pattern and differing only in the factory
    // and path.
    for (const auto& row : plain_gets) {
        // The factory is copied out first because plain_gets is a local array that is gone by the
        // time requestShape runs the lambda; capturing row by reference would leave it dangling.
        auto make = row.make;
        addRow(row.name,
               [make] {
                   // The command is created fresh each time the row runs and deleted after
                   // building, so only the returned request outlives the lambda.
                   std::unique_ptr<AbstractApiCommand> command(make());
                   return command->createHttpRequest(DOMAIN_NAME, nullptr);
               },
               {url(QString::fromLatin1(row.path)), GET, {}, {}, {}});
    }

    // The folder's id is 5 and its parent id is 12, and the request is expected to carry only
    // parent_folder_id=12, the parent id rather than the folder's own id.
    addRow("get folders of a folder",
           [] {
               Folder folder(QStringLiteral("x"), QString());
               folder.setId(5);
               // The parent is set through setParenId, the name under which Folder declares it.
               folder.setParenId(12);
               ApiCommandArguments arguments(&folder);
               return GetFoldersApiCommand(21).createHttpRequest(DOMAIN_NAME, &arguments);
           },
           {url("/client/call_api/storage/get_folders.xml"), GET, {"parent_folder_id=12"}, {}, {}});
    // An empty bag is accepted here and gives a request with no parent filter, unlike the other
    // commands in missingArgumentsGiveNoRequest_data.
    addRow("get folders without folder",
           [] {
               ApiCommandArguments arguments;
               return GetFoldersApiCommand(21).createHttpRequest(DOMAIN_NAME, &arguments);
           },
           {url("/client/call_api/storage/get_folders.xml"), GET, {}, {}, {}});

    // Name, description and parent id each become a field, and the table lists them in key order:
    // description, name, parent_folder_id.
    addRow("create folder under the chosen parent",
           [] {
               Folder folder(QStringLiteral("New folder"), QStringLiteral("for reports"));
               folder.setParenId(31);
               ApiCommandArguments arguments(&folder);
               return CreateStorageApiCommand(22).createHttpRequest(DOMAIN_NAME, &arguments);
           },
           {url("/client/call_api/storage/create_folder.xml"),
            POST,
            {"description=for reports", "name=New folder", "parent_folder_id=31"},
            {},
            {}});
    // Only folder_id=77 is expected; the parent id 3 is set but must not show up in the request.
    addRow("delete folder",
           [] {
               Folder folder(QStringLiteral("old"), QString());
               folder.setId(77);
               folder.setParenId(3);
               ApiCommandArguments arguments(&folder);
               return DeleteStorageCommand(23).createHttpRequest(DOMAIN_NAME, &arguments);
           },
           {url("/client/call_api/storage/delete_folders.xml"), POST, {"folder_id=77"}, {}, {}});

    // These Files are owned by files_, so the later lambdas that capture them by pointer stay
    // valid for the whole test run.
    File* first =
        makeFile(&files_, QStringLiteral("/data/one.txt"), QStringLiteral("first one"), 0);
    File* second = makeFile(&files_, QStringLiteral("/data/two.bin"), QStringLiteral("second"), 1);
    // The alias holds blanks. The no-uploader rows expect it as the key "MyReport1.pdf" with the
    // blanks gone, while the path keeps them.
    File* aliased = makeFile(&files_, QStringLiteral("/data/My Report.pdf"), QStringLiteral("r"), 0,
                             QStringLiteral("My Report 1.pdf"));
    // No alias and an empty description. The rows expect the key "photo 2.jpg", blank kept, and an
    // empty "description[photo 2.jpg]=" field.
    File* plain = makeFile(&files_, QStringLiteral("/data/photo 2.jpg"), QString(), 1);

    // With an upload id set, the files are expected only as description[id] fields and no file
    // parts. The description "first one" is expected as "first%20one", while message and
    // recipients pass through raw.
    addRow("send via uploader with password and limits",
           [first, second] {
               MailContext mail(QStringLiteral("a@example.org, b@example.org"),
                                QStringLiteral("Hello"), QStringLiteral("See the files"));
               // A non-empty password and positive limits are expected as password,
               // downloads_limit and expiration_limit.
               mail.setPassword(QStringLiteral("pw"));
               mail.setMaxDownloads(3);
               mail.setExpiredDays(7);
               MailSendingContext sending(&mail);
               sending.setUploadingId(QStringLiteral("upload-42"));
               sending.addFile(first);
               sending.addFile(second);
               ApiCommandArguments arguments(&sending);
               return SendFileApiCommand(30).createHttpRequest(DOMAIN_NAME, &arguments);
           },
           {url("/client/call_api/exchange/send.xml"),
            POST,
            {"description[0]=first%20one", "description[1]=second", "downloads_limit=3",
             "expiration_limit=7", "message=See the files", "password=pw",
             "recipients=a@example.org, b@example.org", "subject=Hello", "upload_id=upload-42"},
            {},
            {}});
    // Expects password, downloads_limit and expiration_limit to be left out, while the empty
    // subject and message are still sent as "subject=" and "message=".
    addRow("send: empty password and zero limits are left out",
           [first] {
               MailContext mail(QStringLiteral("a@example.org"), QString(), QString());
               // An explicitly empty string rather than a null one, so the row covers the empty
               // case and not just the unset one.
               mail.setPassword(QStringLiteral(""));
               mail.setMaxDownloads(0);
               mail.setExpiredDays(0);
               MailSendingContext sending(&mail);
               sending.setUploadingId(QStringLiteral("u"));
               sending.addFile(first);
               ApiCommandArguments arguments(&sending);
               return SendFileApiCommand(30).createHttpRequest(DOMAIN_NAME, &arguments);
           },
           {url("/client/call_api/exchange/send.xml"),
            POST,
            {"description[0]=first%20one", "message=", "recipients=a@example.org",
             "subject=", "upload_id=u"},
            {},
            {}});
    // No upload id and no files: the request is expected to have neither upload_id nor any
    // description field.
    addRow("send: negative limit is sent",
           [] {
               MailContext mail(QStringLiteral("a@example.org"), QStringLiteral("s"), QString());
               // -1 is sent as "downloads_limit=-1", so only zero is treated as absent, not every
               // value below one.
               mail.setMaxDownloads(-1);
               MailSendingContext sending(&mail);
               ApiCommandArguments arguments(&sending);
               return SendFileApiCommand(30).createHttpRequest(DOMAIN_NAME, &arguments);
           },
           {url("/client/call_api/exchange/send.xml"),
            POST,
            {"downloads_limit=-1", "message=", "recipients=a@example.org", "subject=s"},
            {},
            {}});
    // Without an upload id, each file is expected as a parameter named by its alias or file name,
    // whose value is the local path. That name is also registered as a file field, and its
    // description is keyed by the same name instead of by id.
    addRow("send without uploader carries the files",
           [aliased, plain] {
               MailContext mail(QStringLiteral("a@example.org"), QStringLiteral("s"),
                                QStringLiteral("m"));
               MailSendingContext sending(&mail);
               // Although aliased has id 0 and plain has id 1, neither id appears in the expected
               // fields.
               sending.addFile(aliased);
               sending.addFile(plain);
               ApiCommandArguments arguments(&sending);
               return SendFileApiCommand(30).createHttpRequest(DOMAIN_NAME, &arguments);
           },
           {url("/client/call_api/exchange/send.xml"),
            POST,
            {"MyReport1.pdf=/data/My Report.pdf", "description[MyReport1.pdf]=r",
             "description[photo 2.jpg]=", "message=m", "photo 2.jpg=/data/photo 2.jpg",
             "recipients=a@example.org", "subject=s"},
            {"MyReport1.pdf", "photo 2.jpg"},
            {}});

    addRow(
        "upload two chunk-uploaded files into folder 57",
        [first, second] {
            Folder folder(QStringLiteral("Target"), QString());
            folder.setId(57);
            StorageContext storage(&folder);
            StorageSendingContext sending(&storage);
            // The upload id makes the files show up as description[0] and description[1] from
            // their ids, with folder_id taken from the folder's id 57.
            sending.setUploadingId(QStringLiteral("up-9"));
            sending.addFile(first);
            sending.addFile(second);
            ApiCommandArguments arguments(&sending);
            return UploadFilesApiCommand(31).createHttpRequest(DOMAIN_NAME, &arguments);
        },
        {url("/client/call_api/storage/upload.xml"),
         POST,
         {"description[0]=first%20one", "description[1]=second", "folder_id=57", "upload_id=up-9"},
         {},
         {}});
    // Same no-uploader shape as the send row: the aliased file becomes the file field
    // "MyReport1.pdf", beside folder_id=8.
    addRow("upload without uploader carries the files",
           [aliased] {
               Folder folder(QStringLiteral("Target"), QString());
               folder.setId(8);
               StorageContext storage(&folder);
               StorageSendingContext sending(&storage);
               sending.addFile(aliased);
               ApiCommandArguments arguments(&sending);
               return UploadFilesApiCommand(31).createHttpRequest(DOMAIN_NAME, &arguments);
           },
           {url("/client/call_api/storage/upload.xml"),
            POST,
            {"MyReport1.pdf=/data/My Report.pdf", "description[MyReport1.pdf]=r", "folder_id=8"},
            {"MyReport1.pdf"},
            {}});

    // 5000000000 is above 4294967296, so the expected "total_size=5000000000" shows the size is
    // not cut to 32 bits on its way into the request.
    addRow("is able to send, size above 32 bits",
           [] {
               // The literal carries LL so the constant itself is 64-bit at the call site.
               FilesCollectionInfo info(5000000000LL, 3);
               ApiCommandArguments arguments(&info);
               return IsAbleToSendApiCommand(32).createHttpRequest(DOMAIN_NAME, &arguments);
           },
           {url("/client/call_api/exchange/is_able_to_send.xml"),
            GET,
            {"number_of_files=3", "total_size=5000000000"},
            {},
            {}});
    // The file count 3 is given but must not appear; only total_size=1234 is expected.
    addRow(
        "is able to upload sends the size only",
        [] {
            FilesCollectionInfo info(1234, 3);
            ApiCommandArguments arguments(&info);
            return IsAbleToUploadApiCommand(33).createHttpRequest(DOMAIN_NAME, &arguments);
        },
        {url("/client/call_api/storage/is_able_to_upload.xml"), GET, {"total_size=1234"}, {}, {}});

    addRow("upload chunk 3 of file 0",
           [] {
               ChunkInfo chunk(0, 3, 4, QStringLiteral("d41d8cd98f00b204e9800998ecf8427e"));
               chunk.setUploadingId(QStringLiteral("up-1"));
               // The explicit length 4 keeps the leading NUL byte; QByteArray built from a char
               // pointer alone stops at the first NUL and would give an empty chunk.
               chunk.setContent(QByteArray("\x00\x01\xfe\xff", 4));
               ApiCommandArguments arguments(&chunk);
               return UploadChunkApiCommand(41).createHttpRequest(DOMAIN_NAME, &arguments);
           },
           {url("/client/call_api/uploader/upload.xml"),
            POST,
            {"chunk=chunk_0_3", "chunk_id=3", "file_id=0", "upload_id=up-1"},
            {"chunk"},
            {"chunk=0001feff"}});
    // Two-digit ids check that the value is "chunk_10_12" with plain decimal numbers and no
    // padding.
    addRow("upload chunk 12 of file 10",
           [] {
               ChunkInfo chunk(10, 12, 1, QString());
               chunk.setUploadingId(QStringLiteral("u"));
               // One byte 'z' is expected as the pure-file hex "7a".
               chunk.setContent(QByteArray("z"));
               ApiCommandArguments arguments(&chunk);
               return UploadChunkApiCommand(41).createHttpRequest(DOMAIN_NAME, &arguments);
           },
           {url("/client/call_api/uploader/upload.xml"),
            POST,
            {"chunk=chunk_10_12", "chunk_id=12", "file_id=10", "upload_id=u"},
            {"chunk"},
            {"chunk=7a"}});

    // These three commands take only an upload id string in the bag; get-state is the GET, while
    // finalize and dispose are POSTs.
    addRow("get chunk state",
           [] {
               ApiCommandArguments arguments(QStringLiteral("up-7"));
               return CheckChunkStateApiCommand(42).createHttpRequest(DOMAIN_NAME, &arguments);
           },
           {url("/client/call_api/uploader/get_state.xml"), GET, {"upload_id=up-7"}, {}, {}});
    addRow("finalize",
           [] {
               ApiCommandArguments arguments(QStringLiteral("up-7"));
               return FinalizeChunksApiCommand(43).createHttpRequest(DOMAIN_NAME, &arguments);
           },
           {url("/client/call_api/uploader/finalize.xml"), POST, {"upload_id=up-7"}, {}, {}});
    addRow("dispose",
           [] {
               ApiCommandArguments arguments(QStringLiteral("up-7"));
               return DisposeChunksApiCommand(44).createHttpRequest(DOMAIN_NAME, &arguments);
           },
           {url("/client/call_api/uploader/dispose.xml"), POST, {"upload_id=up-7"}, {}, {}});
}

// Runs one builder, takes ownership of the request, and compares its flattened Shape with the row
// field by field, so a failure names the part that differs.
void TestCommandRequests::requestShape() {
    QFETCH(std::function<HttpRequest*()>, build);
    QFETCH(QString, url);
    QFETCH(int, method);
    QFETCH(QStringList, fields);
    QFETCH(QStringList, file_fields);
    QFETCH(QStringList, pure_files);

    // build() hands back an owning raw pointer; the unique_ptr deletes it when the row ends, pass
    // or fail.
    std::unique_ptr<HttpRequest> request(build());
    QVERIFY(request);
    // A null request has already failed QVERIFY above, so shapeOf is only reached with a real
    // request.
    const Shape shape = shapeOf(*request);
    QCOMPARE(shape.url, url);
    QCOMPARE(shape.method, method);
    QCOMPARE(shape.fields, fields);
    QCOMPARE(shape.file_fields, file_fields);
    QCOMPARE(shape.pure_files, pure_files);
}

// Each row expects the command to return no request and to log an error whose text ends the latest
// log line. The table covers a nullptr bag, a bag without its object, and sending contexts whose
// inner form or folder is null.
void TestCommandRequests::missingArgumentsGiveNoRequest_data() {
    QTest::addColumn<std::function<HttpRequest*()>>("build");
    QTest::addColumn<QString>("log_message");

    const QString sent_file = QStringLiteral("Can't cast argument to SentFileModel");
    const QString storage_model = QStringLiteral("Can't cast argument to Storage model");
    // Several commands share one expected message, so the rows check the exact wording per
    // command, not a text unique to each one.
    const QString arguments_null = QStringLiteral("Arguments is NULL");

    struct Row {
        const char* name;
        std::function<AbstractApiCommand*()> make;
        QString message;
    };
    // The row order matters: empty_bag_rows below picks entries by index.
    const Row rows[] = {
        {"login", [] { return new LoginApiCommand(1); },
         QStringLiteral("Can't cast argument to UserAuthenticationData")},
        {"get folders", [] { return new GetFoldersApiCommand(21); }, sent_file},
        {"create folder", [] { return new CreateStorageApiCommand(22); }, storage_model},
        {"delete folder", [] { return new DeleteStorageCommand(23); }, storage_model},
        {"send", [] { return new SendFileApiCommand(30); }, sent_file},
        {"upload files", [] { return new UploadFilesApiCommand(31); }, sent_file},
        {"is able to send", [] { return new IsAbleToSendApiCommand(32); }, arguments_null},
        {"is able to upload", [] { return new IsAbleToUploadApiCommand(33); }, arguments_null},
        {"init", [] { return new InitUploadApiCommand(40); }, sent_file},
        {"upload chunk", [] { return new UploadChunkApiCommand(41); }, sent_file},
        {"get state", [] { return new CheckChunkStateApiCommand(42); }, sent_file},
        {"finalize", [] { return new FinalizeChunksApiCommand(43); }, sent_file},
        {"dispose", [] { return new DisposeChunksApiCommand(44); }, sent_file},
    };
    // The factory is copied out of the local array for the same lifetime reason as in
    // requestShape_data.
    for (const Row& row : rows) {
        auto make = row.make;
        // addRow formats the name with %s, giving tags like "login, no argument bag".
        QTest::addRow("%s, no argument bag", row.name) << std::function<HttpRequest*()>([make] {
            std::unique_ptr<AbstractApiCommand> command(make());
            return command->createHttpRequest(DOMAIN_NAME, nullptr);
        }) << row.message;
    }
    // A bag without its object is as unusable as no bag (get-folders takes that as "all").
    const Row empty_bag_rows[] = {rows[0], rows[2], rows[3], rows[4], rows[5],
                                  rows[6], rows[7], rows[8], rows[9]};
    // The selection leaves out rows[1], get folders, because an empty bag is a valid request for
    // it, and also leaves out the last three commands.
    for (const Row& row : empty_bag_rows) {
        auto make = row.make;
        QTest::addRow("%s, empty argument bag", row.name) << std::function<HttpRequest*()>([make] {
            std::unique_ptr<AbstractApiCommand> command(make());
            // The empty bag lives only inside the lambda; nothing in it can outlast the call.
            ApiCommandArguments empty;
            return command->createHttpRequest(DOMAIN_NAME, &empty);
        }) << row.message;
    }
    // The sending context itself is present but holds a null form, and the command is still
    // expected to refuse and log the same message as a missing bag.
    QTest::newRow("send, context without form") << std::function<HttpRequest*()>([] {
        MailSendingContext sending(nullptr);
        ApiCommandArguments arguments(&sending);
        return SendFileApiCommand(30).createHttpRequest(DOMAIN_NAME, &arguments);
    }) << sent_file;
    // The storage context has a null folder, so the sending context and bag exist but hold no
    // target.
    QTest::newRow("upload files, storage context without folder")
        << std::function<HttpRequest*()>([] {
               StorageContext storage(nullptr);
               StorageSendingContext sending(&storage);
               ApiCommandArguments arguments(&sending);
               return UploadFilesApiCommand(31).createHttpRequest(DOMAIN_NAME, &arguments);
           })
        << sent_file;
}

// Both checks are needed: a null result alone does not show which branch refused, while the log
// line names the reason.
void TestCommandRequests::missingArgumentsGiveNoRequest() {
    QFETCH(std::function<HttpRequest*()>, build);
    QFETCH(QString, log_message);
    std::unique_ptr<HttpRequest> request(build());
    // Because the request is null here, the unique_ptr has nothing to free.
    QVERIFY(!request);
    // The expected line ends in " ERROR " plus the message and a full stop; the actual last line
    // is printed on failure, so a wrong wording shows directly.
    QVERIFY2(lastLogLine().endsWith(QStringLiteral(" ERROR ") + log_message + QLatin1Char('.')),
             qPrintable(lastLogLine()));
}

// Each description must come out percent-encoded the same way in both the send and the upload
// request. For example "a b/c" becomes "a%20b%2Fc": the blank becomes %20 rather than '+', and '/'
// is escaped.
void TestCommandRequests::descriptionEncoding_data() {
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("encoded");
    // The slash is escaped as %2F, so a description cannot add path separators to the field value.
    QTest::newRow("blank and slash") << QStringLiteral("a b/c") << QStringLiteral("a%20b%2Fc");
    QTest::newRow("unreserved stay") << QStringLiteral("Az09-._~") << QStringLiteral("Az09-._~");
    QTest::newRow("reserved are escaped")
        << QStringLiteral("&=?#%+") << QStringLiteral("%26%3D%3F%23%25%2B");
    QTest::newRow("line feed") << QStringLiteral("a\nb") << QStringLiteral("a%0Ab");
    // A null description must produce an empty value, not a missing key; QMap::value would also
    // give an empty string for a missing key, so this row cannot tell the two apart.
    QTest::newRow("empty") << QString() << QString();
    // Text beyond ASCII travels as UTF-8 bytes, never as "?".
    QTest::newRow("latin-1 letters")
        << QString::fromUtf8("Grüße") << QStringLiteral("Gr%C3%BC%C3%9Fe");
    QTest::newRow("cyrillic") << QString::fromUtf8("Отчёт")
                              << QStringLiteral("%D0%9E%D1%82%D1%87%D1%91%D1%82");
    QTest::newRow("outside the basic plane")
        << QString::fromUtf8("\U0001F600") << QStringLiteral("%F0%9F%98%80");
}

// Pushes one File through SendFileApiCommand with an upload id and through UploadFilesApiCommand
// without one. Both ways of keying the description must carry the same encoded text.
void TestCommandRequests::descriptionEncoding() {
    QFETCH(QString, description);
    QFETCH(QString, encoded);
    // Only the description varies per row. The path's file name "a.txt" becomes the key in the
    // upload request.
    File file(QStringLiteral("/x/a.txt"), description);
    // Id 0 makes the send request's key "description[0]".
    file.setId(0);

    MailContext mail(QStringLiteral("r@example.org"), QString(), QString());
    MailSendingContext mail_sending(&mail);
    mail_sending.setUploadingId(QStringLiteral("u"));
    mail_sending.addFile(&file);
    ApiCommandArguments mail_arguments(&mail_sending);
    std::unique_ptr<HttpRequest> send(
        SendFileApiCommand(30).createHttpRequest(DOMAIN_NAME, &mail_arguments));
    // send is used without a null check; a null request would crash instead of failing, which the
    // setup above is meant to prevent.
    QCOMPARE(send->getParameters().value(QStringLiteral("description[0]")), encoded);

    // A folder with an empty name and no id set is enough for the upload request to be built;
    // folder_id is not checked here.
    Folder folder{QString(), QString()};
    StorageContext storage(&folder);
    StorageSendingContext storage_sending(&storage);
    storage_sending.addFile(&file);  // without uploader: keyed by alias
    ApiCommandArguments storage_arguments(&storage_sending);
    std::unique_ptr<HttpRequest> upload(
        UploadFilesApiCommand(31).createHttpRequest(DOMAIN_NAME, &storage_arguments));
    // The same encoded text is expected under the name-based key, so both code paths must encode
    // alike.
    QCOMPARE(upload->getParameters().value(QStringLiteral("description[a.txt]")), encoded);
}

// Each row gives file sizes and a chunk length. The expected key list holds only the "[chunks]"
// keys in map order, md5 before size for each chunk.
void TestCommandRequests::initDeclaresFilesAndChunks_data() {
    QTest::addColumn<QList<int>>("sizes");
    QTest::addColumn<int>("chunk_size");
    QTest::addColumn<QStringList>("chunk_keys");

    // 25 bytes at chunk length 10 make three chunks of 10, 10 and 5, and 4 bytes make one chunk of
    // 4. That gives 8 chunk keys, and 3 + 6 + 8 = 17 parameters in all.
    QTest::newRow("two files of 3 and 1 chunks")
        << QList<int>{25, 4} << 10
        << QStringList{"files[0][chunks][0][md5]", "files[0][chunks][0][size]",
                       "files[0][chunks][1][md5]", "files[0][chunks][1][size]",
                       "files[0][chunks][2][md5]", "files[0][chunks][2][size]",
                       "files[1][chunks][0][md5]", "files[1][chunks][0][size]"};
    // A zero-byte file gets its name, size and md5 keys but no chunk keys, since 0 bytes yield no
    // chunk.
    QTest::newRow("empty file has no chunk keys") << QList<int>{0} << 10 << QStringList{};
    // 20 bytes at length 10 make exactly two chunks with no empty third one. The second, zero-byte
    // file adds only its three file keys.
    QTest::newRow("exact multiple of the chunk length")
        << QList<int>{20, 0} << 10
        << QStringList{"files[0][chunks][0][md5]", "files[0][chunks][0][size]",
                       "files[0][chunks][1][md5]", "files[0][chunks][1][size]"};
}

// Writes real files of the given sizes and lets ChunksFileUploader cut and hash them. It then
// checks the init request: totals, one name, size and md5 per file, and one size and md5 per
// chunk, each recomputed here from the same bytes with QCryptographicHash.
void TestCommandRequests::initDeclaresFilesAndChunks() {
    QFETCH(QList<int>, sizes);
    QFETCH(int, chunk_size);
    QFETCH(QStringList, chunk_keys);

    // A fresh directory per row keeps one row's files out of the next row's run.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    std::vector<std::unique_ptr<File>> files;
    QList<QByteArray> contents;
    for (int i = 0; i < sizes.size(); ++i) {
        QByteArray content;
        for (int b = 0; b < sizes[i]; ++b) {
            // The bytes cycle through letters with step 7, shifted by the file index. File 0
            // starts "ah..." and file 1 starts "bi...", so chunks and files get distinct digests.
            content.append(char('a' + (b * 7 + i) % 26));
        }
        const QString path = dir.filePath(QStringLiteral("file %1.dat").arg(i));
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(content);
        out.close();
        contents << content;
        // The Files are owned by this vector for the whole function, because the uploader holds
        // raw pointers to them.
        files.push_back(std::make_unique<File>(path, QString()));
    }

    ChunksFileUploader uploader;
    // Set before the files are added and the thread is started, so cutting uses this length.
    uploader.setMaxChunkSize(chunk_size);
    for (auto& file : files) {
        uploader.addFile(file.get());
    }
    // Cut and digest the files on the uploader's thread, without starting the upload.
    uploader.start();
    // The bounded wait turns a preparation that never finishes into a failure after 10000 ms
    // instead of a hung test.
    QVERIFY(uploader.wait(10000));
    // The init request is only meaningful once preparation succeeded; a file that could not be
    // read would stop the test here.
    QVERIFY(uploader.isPrepared());

    // The bag holds the uploader itself; InitUploadApiCommand reads files and chunks from it.
    ApiCommandArguments arguments(&uploader);
    std::unique_ptr<HttpRequest> request(
        InitUploadApiCommand(40).createHttpRequest(DOMAIN_NAME, &arguments));
    QVERIFY(request);
    QCOMPARE(request->getUrl(), url(QStringLiteral("/client/call_api/uploader/init.xml")));
    QCOMPARE(request->getAccessMethod(), POST);
    // The init request only declares sizes and digests and is expected to carry no file parts.
    QVERIFY(!request->hasFileFields());
    const auto parameters = request->getParameters();

    // qint64 keeps the sum exact however large the sizes get.
    qint64 total = 0;
    for (int size : sizes) {
        total += size;
    }
    QCOMPARE(parameters.value(QStringLiteral("total_size")), QString::number(total));
    QCOMPARE(parameters.value(QStringLiteral("number_of_files")), QString::number(sizes.size()));
    QCOMPARE(parameters.value(QStringLiteral("max_chunk_size")), QString::number(chunk_size));

    QStringList actual_chunk_keys;
    int file_keys = 0;
    // Every "files[...]" key is sorted into either chunk keys or per-file keys. The counts below
    // then catch any extra or missing key.
    for (auto it = parameters.cbegin(); it != parameters.cend(); ++it) {
        if (it.key().contains(QStringLiteral("[chunks]"))) {
            actual_chunk_keys << it.key();
        } else if (it.key().startsWith(QStringLiteral("files["))) {
            ++file_keys;
        }
    }
    QCOMPARE(actual_chunk_keys, chunk_keys);
    // Three keys per file (name, size and md5), checked one by one in the loop further down.
    QCOMPARE(file_keys, 3 * int(sizes.size()));
    // Three top-level keys (total_size, number_of_files, max_chunk_size) plus the file and chunk
    // keys must make up the whole map, so no unexpected parameter can slip in.
    QCOMPARE(parameters.size(), 3 + file_keys + chunk_keys.size());

    // The name expected for each file is the bare file name "file <i>.dat" written above, without
    // the temporary directory.
    for (int i = 0; i < sizes.size(); ++i) {
        const QString key = QStringLiteral("files[%1]").arg(i);
        QCOMPARE(parameters.value(key + "[name]"), QStringLiteral("file %1.dat").arg(i));
        QCOMPARE(parameters.value(key + "[size]"), QString::number(sizes[i]));
        QCOMPARE(parameters.value(key + "[md5]"),
                 QString::fromLatin1(
                     QCryptographicHash::hash(contents[i], QCryptographicHash::Md5).toHex()));
        // The chunks are rebuilt with mid(), so the last one is short: for 25 bytes, c = 2 gives
        // bytes 20 to 24 with size 5. The condition c * chunk_size < size gives no pass for an
        // empty file.
        for (int c = 0; c * chunk_size < sizes[i]; ++c) {
            const QByteArray chunk = contents[i].mid(c * chunk_size, chunk_size);
            const QString chunk_key = key + QStringLiteral("[chunks][%1]").arg(c);
            QCOMPARE(parameters.value(chunk_key + "[size]"), QString::number(chunk.size()));
            QCOMPARE(parameters.value(chunk_key + "[md5]"),
                     QString::fromLatin1(
                         QCryptographicHash::hash(chunk, QCryptographicHash::Md5).toHex()));
        }
    }
    // For the single empty file, the whole-file digest is also compared with a fixed literal,
    // independently of the QCryptographicHash value checked above.
    if (sizes == QList<int>{0}) {
        QCOMPARE(parameters.value(QStringLiteral("files[0][md5]")),
                 QStringLiteral("d41d8cd98f00b204e9800998ecf8427e"));
    }
}

// No GUI is needed: the tests only build requests, use the logger and run the uploader thread.
QTEST_GUILESS_MAIN(TestCommandRequests)
#include "tst_command_requests.moc"
