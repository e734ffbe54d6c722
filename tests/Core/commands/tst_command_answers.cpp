// How each command reads a successful answer of the service, on XML fixtures.

#include <QDomDocument>
#include <QTest>
#include <memory>

#include "api/commands/AbstractApiCommandResult.h"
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
#include "api/entities/Account.h"
#include "api/entities/EmailAddress.h"
#include "api/entities/Folder.h"
#include "api/entities/Plan.h"
#include "api/entities/User.h"
#include "api/uploading/ChunkInfo.h"
#include "api/uploading/ChunksState.h"

using namespace tarnvale::core::api;
using namespace tarnvale::core::api::commands;
using namespace tarnvale::core::api::entities;
using tarnvale::core::api::uploading::ChunkInfo;
using tarnvale::core::api::uploading::ChunksState;

namespace {

// Feeds fixed XML answers to each command's execute and checks what the returned result carries:
// entities, lists, strings and error flags. The helper answer wraps a fragment in a response
// element with a status of 1 ahead of it, so every fixture is a success answer and only data and
// its siblings vary. A fixture that does not parse aborts the run. Results sit in a unique_ptr, so
// each result and any data it still holds are freed when the slot ends. Commands are built with
// the same numbers the registry test lists, and execute works on a QDomDocument alone, without any
// network.
QDomDocument answer(const QString& data_and_siblings) {
    QDomDocument document;
    const QString xml = QStringLiteral(
                            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><response>"
                            "<status>1</status>") +
                        data_and_siblings + QStringLiteral("</response>");
    if (!document.setContent(xml)) {
        qFatal("bad fixture: %s", qPrintable(xml));
    }
    return document;
}

using Result = std::unique_ptr<AbstractApiCommandResult>;

}  // namespace

class TestCommandAnswers : public QObject {
    Q_OBJECT

private slots:
    void user_data();
    void user();
    void plan_data();
    void plan();
    void account_data();
    void account();
    void contacts_data();
    void contacts();
    void rootFolder_data();
    void rootFolder();
    void folders_data();
    void folders();
    void createdFolder();
    void isAble_data();
    void isAble();
    void uploadIdentifier_data();
    void uploadIdentifier();
    void chunkState_data();
    void chunkState();
    void plainAnswers_data();
    void plainAnswers();
    void listResultOwnership();
};

// Missing elements read as 0 and empty strings. A non-numeric user_id reads as 0 while the rest of
// that row still parses. An empty fragment means the answer has no data element at all, yet a User
// is still expected.
void TestCommandAnswers::user_data() {
    QTest::addColumn<QString>("xml");
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("last");
    QTest::newRow("all") << "<data><user_id>815</user_id><firstname>Ann</firstname>"
                            "<lastname>Lee</lastname></data>"
                         << 815 << "Ann"
                         << "Lee";
    QTest::newRow("missing elements") << "<data><other>1</other></data>" << 0 << ""
                                      << "";
    QTest::newRow("no data") << "" << 0 << ""
                             << "";
    QTest::newRow("not numeric id")
        << "<data><user_id>x1</user_id><firstname>Bo</firstname></data>" << 0 << "Bo"
        << "";
}

void TestCommandAnswers::user() {
    QFETCH(QString, xml);
    QFETCH(int, id);
    QFETCH(QString, first);
    QFETCH(QString, last);
    // The command object is a temporary, while the result outlives it inside the unique_ptr.
    Result result(GetUserApiCommand(2).execute(answer(xml)));
    QVERIFY(!result->hasError());
    const User* user = result->getData<User>();
    QVERIFY(user);
    QCOMPARE(user->getId(), id);
    QCOMPARE(user->getFirstName(), first);
    QCOMPARE(user->getLastName(), last);
    // Account id and the owner and internal flags are not in any fixture, so they must keep their
    // defaults.
    QCOMPARE(user->getAccountId(), 0);
    QVERIFY(!user->isOwner());
    QVERIFY(!user->isInternal());
}

// storage is read as a 64-bit integer: 5368709120000 exceeds 32 bits, so any truncation fails the
// first row. Element order inside data does not matter, and an empty data element gives an empty
// name and 0.
void TestCommandAnswers::plan_data() {
    QTest::addColumn<QString>("xml");
    QTest::addColumn<QString>("name");
    QTest::addColumn<qint64>("storage");
    QTest::newRow("above 32 bits")
        << "<data><name>Pro</name><storage>5368709120000</storage></data>"
        << "Pro" << Q_INT64_C(5368709120000);
    QTest::newRow("small") << "<data><storage>1024</storage><name>Free</name></data>"
                           << "Free" << Q_INT64_C(1024);
    QTest::newRow("missing") << "<data/>"
                             << "" << Q_INT64_C(0);
}

void TestCommandAnswers::plan() {
    QFETCH(QString, xml);
    QFETCH(QString, name);
    QFETCH(qint64, storage);
    Result result(GetPlanApiCommand(3).execute(answer(xml)));
    const Plan* plan = result->getData<Plan>();
    QVERIFY(plan);
    QCOMPARE(plan->getName(), name);
    QCOMPARE(plan->getStorageSpace(), storage);
    // Cost and the group flag are absent from the fixtures and must stay 0 and false.
    QCOMPARE(plan->getCost(), 0.0);
    QVERIFY(!plan->isGroup());
}

// The lambda assembles each row's data from two element snippets. The expected flags show that
// only the exact text 1 counts as true: 0, 2, true, yes and an absent element are all false. days
// follows is_download_limitable and password follows is_group.
void TestCommandAnswers::account_data() {
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("days");
    QTest::addColumn<bool>("password");
    const auto row = [](const char* name, const QString& limitable, const QString& group, bool days,
                        bool password) {
        QTest::newRow(name) << QStringLiteral("<data>") + limitable + group +
                                   QStringLiteral("</data>")
                            << days << password;
    };
    row("both 1", "<is_download_limitable>1</is_download_limitable>", "<is_group>1</is_group>",
        true, true);
    row("0", "<is_download_limitable>0</is_download_limitable>", "<is_group>0</is_group>", false,
        false);
    row("2", "<is_download_limitable>2</is_download_limitable>", "<is_group>1</is_group>", false,
        true);
    row("word", "<is_download_limitable>true</is_download_limitable>", "<is_group>yes</is_group>",
        false, false);
    row("absent", "", "<is_group>1</is_group>", false, true);
}

void TestCommandAnswers::account() {
    QFETCH(QString, xml);
    QFETCH(bool, days);
    QFETCH(bool, password);
    Result result(GetAccountApiCommand(4).execute(answer(xml)));
    const Account* account = result->getData<Account>();
    QVERIFY(account);
    QCOMPARE(account->canSetTransferDayCount(), days);
    QCOMPARE(account->canSetTransferPassword(), password);
}

// Each contact is written as id|name|email, where name is the first and last name joined by one
// space even when either is missing. So a contact with only lastname Bo gives " Bo", and one with
// no names gives " ". Only Tarnvale_Contact children of data are read, so count and note between
// them are skipped. A missing contact_id reads as 0.
void TestCommandAnswers::contacts_data() {
    QTest::addColumn<QString>("xml");
    QTest::addColumn<QStringList>("expected");  // "id|name|email"
    QTest::newRow("two with other elements between")
        << "<data><Tarnvale_Contact><contact_id>4</contact_id><email>a@x.org</email>"
           "<firstname>Ann</firstname><lastname>Lee</lastname></Tarnvale_Contact>"
           "<count>2</count><note/>"
           "<Tarnvale_Contact><email>b@x.org</email><contact_id>9</contact_id>"
           "<lastname>Bo</lastname></Tarnvale_Contact></data>"
        << QStringList{"4|Ann Lee|a@x.org", "9| Bo|b@x.org"};
    QTest::newRow("without names")
        << "<data><Tarnvale_Contact><email>c@x.org</email></Tarnvale_Contact></data>"
        << QStringList{"0| |c@x.org"};
    QTest::newRow("no contact") << "<data><count>0</count></data>" << QStringList{};
    QTest::newRow("no data") << "" << QStringList{};
}

void TestCommandAnswers::contacts() {
    QFETCH(QString, xml);
    QFETCH(QStringList, expected);
    Result result(GetContactsApiCommand(10).execute(answer(xml)));
    const auto* list = result->getData<QList<EntityWithId*>>();
    QVERIFY(list);  // an empty list, never a null one
    QStringList actual;
    for (const EntityWithId* entity : *list) {
        // The list holds base pointers, and the cast fails the test for any entry that is not an
        // EmailAddress.
        const auto* address = dynamic_cast<const EmailAddress*>(entity);
        QVERIFY(address);
        actual << QStringLiteral("%1|%2|%3")
                      .arg(address->getId())
                      .arg(address->getName(), address->getEmail());
    }
    QCOMPARE(actual, expected);
}

// The root folder answer's parent_id is not read: the parent stays 0 even when the answer says 9.
// A missing folder_id reads as 0.
void TestCommandAnswers::rootFolder_data() {
    QTest::addColumn<QString>("xml");
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("description");
    QTest::newRow("parent id ignored")
        << "<data><folder_id>3</folder_id><name>Root</name><description>top</description>"
           "<parent_id>9</parent_id></data>"
        << 3 << "Root"
        << "top";
    QTest::newRow("missing folder id") << "<data><name>Root</name></data>" << 0 << "Root"
                                       << "";
}

void TestCommandAnswers::rootFolder() {
    QFETCH(QString, xml);
    QFETCH(int, id);
    QFETCH(QString, name);
    QFETCH(QString, description);
    Result result(GetRootFolderApiCommand(20).execute(answer(xml)));
    const Folder* folder = result->getData<Folder>();
    QVERIFY(folder);
    QCOMPARE(folder->getId(), id);
    QCOMPARE(folder->getParentFolderId(), 0);
    QCOMPARE(folder->getName(), name);
    QCOMPARE(folder->getDescription(), description);
}

// Only stdClass children of data become folders, in document order. total and a Tarnvale_Contact
// between them are skipped, even though that contact has a name element. A missing description
// reads as empty.
void TestCommandAnswers::folders_data() {
    QTest::addColumn<QString>("xml");
    QTest::addColumn<QStringList>("expected");  // "id|parent|name|description"
    QTest::newRow("three stdClass with other elements between")
        << "<data><stdClass><folder_id>1</folder_id><parent_id>0</parent_id><name>A</name>"
           "<description>da</description></stdClass><total>3</total>"
           "<stdClass><name>B</name><folder_id>2</folder_id><parent_id>1</parent_id></stdClass>"
           "<Tarnvale_Contact><name>not a folder</name></Tarnvale_Contact>"
           "<stdClass><folder_id>3</folder_id><parent_id>2</parent_id><name>C</name>"
           "</stdClass></data>"
        << QStringList{"1|0|A|da", "2|1|B|", "3|2|C|"};
    QTest::newRow("none") << "<data/>" << QStringList{};
}

void TestCommandAnswers::folders() {
    QFETCH(QString, xml);
    QFETCH(QStringList, expected);
    Result result(GetFoldersApiCommand(21).execute(answer(xml)));
    const auto* list = result->getData<QList<EntityWithId*>>();
    QVERIFY(list);
    QStringList actual;
    for (const EntityWithId* entity : *list) {
        // Every entry must be a Folder; the cast fails the test otherwise.
        const auto* folder = dynamic_cast<const Folder*>(entity);
        QVERIFY(folder);
        actual << QStringLiteral("%1|%2|%3|%4")
                      .arg(folder->getId())
                      .arg(folder->getParentFolderId())
                      .arg(folder->getName(), folder->getDescription());
    }
    QCOMPARE(actual, expected);
}

// Unlike the root folder answer, the create answer keeps parent_id, so 31 comes back as the
// parent.
void TestCommandAnswers::createdFolder() {
    Result result(CreateStorageApiCommand(22).execute(
        answer("<data><name>New</name><description>d</description><folder_id>66</folder_id>"
               "<parent_id>31</parent_id></data>")));
    const Folder* folder = result->getData<Folder>();
    QVERIFY(folder);
    QCOMPARE(folder->getId(), 66);
    QCOMPARE(folder->getParentFolderId(), 31);
    QCOMPARE(folder->getName(), QStringLiteral("New"));
    QCOMPARE(folder->getDescription(), QStringLiteral("d"));
}

// Only a top-level data of exactly 1 allows. A data of 0 or 2, or no data at all, sets the error
// flag. The text of a top-level message element, in either order, becomes the result string
// whether the answer allows or refuses. When data holds 1 together with a nested message child,
// the answer refuses and the nested text is not read.
void TestCommandAnswers::isAble_data() {
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("error");
    QTest::addColumn<QString>("text");
    QTest::newRow("allowed, empty message") << "<data>1</data><message></message>" << false << "";
    QTest::newRow("allowed with message") << "<message>ok</message><data>1</data>" << false << "ok";
    QTest::newRow("refused") << "<data>0</data><message>Too big</message>" << true << "Too big";
    QTest::newRow("2 refuses") << "<data>2</data>" << true << "";
    QTest::newRow("missing data refuses") << "<message>m</message>" << true << "m";
    QTest::newRow("message inside data is not read")
        << "<data>1<message>inner</message></data>" << true << "";
}

// Both commands share one rule set, so each row runs through both. Each command goes into a
// unique_ptr at once so it is freed even when a QCOMPARE returns early. A refusal shows only
// through hasError, with no error messages, no error codes and no void data.
void TestCommandAnswers::isAble() {
    QFETCH(QString, xml);
    QFETCH(bool, error);
    QFETCH(QString, text);
    for (AbstractApiCommand* command : std::initializer_list<AbstractApiCommand*>{
             new IsAbleToSendApiCommand(32), new IsAbleToUploadApiCommand(33)}) {
        std::unique_ptr<AbstractApiCommand> owner(command);
        Result result(command->execute(answer(xml)));
        QCOMPARE(result->hasError(), error);
        QCOMPARE(result->getString(), text);
        QVERIFY(result->getErrorMessageList().isEmpty());
        QVERIFY(result->getErrorCodes().isEmpty());
        QVERIFY(!result->getVoid());
    }
}

// The upload identifier is the text of data exactly as sent, with spaces kept. An empty or missing
// data gives an empty string, not an error.
void TestCommandAnswers::uploadIdentifier_data() {
    QTest::addColumn<QString>("xml");
    QTest::addColumn<QString>("id");
    QTest::newRow("plain") << "<data>5f3a-77</data>"
                           << "5f3a-77";
    QTest::newRow("not trimmed") << "<data> a b </data>"
                                 << " a b ";
    QTest::newRow("empty") << "<data></data>"
                           << "";
    QTest::newRow("missing") << "<other>x</other>"
                             << "";
}

void TestCommandAnswers::uploadIdentifier() {
    QFETCH(QString, xml);
    QFETCH(QString, id);
    Result result(InitUploadApiCommand(40).execute(answer(xml)));
    QVERIFY(!result->hasError());
    QCOMPARE(result->getString(), id);
    QVERIFY(!result->getVoid());
}

// declared holds chunk counts per file index, {3, 1}: file 0 owns chunks 0 to 2, and file 1 owns
// only chunk 0. valid is true only for state 1, and a missing state is not valid. Entries under
// chunks come out in order as file|chunk, skipping other elements such as total.
void TestCommandAnswers::chunkState_data() {
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QStringList>("chunks");   // "file|chunk"
    QTest::addColumn<QList<int>>("declared");  // chunks declared per file
    QTest::addColumn<bool>("outside");

    const QList<int> declared{3, 1};
    QTest::newRow("valid, chunks still listed")
        << "<data><chunks><File_Chunk><file_id>0</file_id><chunk_id>2</chunk_id></File_Chunk>"
           "<File_Chunk><chunk_id>0</chunk_id><file_id>1</file_id></File_Chunk></chunks>"
           "<state>1</state></data>"
        << true << QStringList{"0|2", "1|0"} << declared << false;
    QTest::newRow("no chunks, state 0")
        << "<data><state>0</state></data>" << false << QStringList{} << declared << false;
    QTest::newRow("no state") << "<data><chunks/></data>" << false << QStringList{} << declared
                              << false;
    QTest::newRow("other elements between entries")
        << "<data><state>2</state><chunks><File_Chunk><file_id>0</file_id><chunk_id>1</chunk_id>"
           "</File_Chunk><total>9</total><File_Chunk><file_id>0</file_id><chunk_id>0</chunk_id>"
           "</File_Chunk></chunks></data>"
        << false << QStringList{"0|1", "0|0"} << declared << false;
    // Entries the client never declared stay recognisable instead of turning into chunk 0 of
    // file 0.
    QTest::newRow("file id out of range")
        << "<data><chunks><File_Chunk><file_id>2</file_id><chunk_id>0</chunk_id></File_Chunk>"
           "</chunks><state>0</state></data>"
        << false << QStringList{"2|0"} << declared << true;
    // Chunk 1 of file 1 is outside because file 1 declares one chunk.
    QTest::newRow("chunk index out of range")
        << "<data><chunks><File_Chunk><file_id>1</file_id><chunk_id>1</chunk_id></File_Chunk>"
           "</chunks></data>"
        << false << QStringList{"1|1"} << declared << true;
    QTest::newRow("negative ids")
        << "<data><chunks><File_Chunk><file_id>-3</file_id><chunk_id>0</chunk_id></File_Chunk>"
           "<File_Chunk><file_id>0</file_id><chunk_id>-1</chunk_id></File_Chunk></chunks></data>"
        << false << QStringList{"-3|0", "0|-1"} << declared << true;
    // An id that is absent, not a number, or too large for an int, such as 99999999999, is
    // expected as -1. Negative ids in the answer are kept as given, and any of them puts the entry
    // outside.
    QTest::newRow("missing and malformed ids")
        << "<data><chunks><File_Chunk><chunk_id>0</chunk_id></File_Chunk>"
           "<File_Chunk><file_id>zero</file_id><chunk_id>0</chunk_id></File_Chunk>"
           "<File_Chunk><file_id>0</file_id><chunk_id>99999999999</chunk_id></File_Chunk>"
           "<File_Chunk/></chunks></data>"
        << false << QStringList{"-1|0", "-1|0", "0|-1", "-1|-1"} << declared << true;
    // With no file declared, every entry is outside.
    QTest::newRow("nothing declared") << "<data><chunks><File_Chunk><file_id>0</file_id>"
                                         "<chunk_id>0</chunk_id></File_Chunk></chunks></data>"
                                      << false << QStringList{"0|0"} << QList<int>{} << true;
}

void TestCommandAnswers::chunkState() {
    QFETCH(QString, xml);
    QFETCH(bool, valid);
    QFETCH(QStringList, chunks);
    QFETCH(QList<int>, declared);
    QFETCH(bool, outside);

    // State answers never mark the result as an error, whatever the state value.
    Result result(CheckChunkStateApiCommand(42).execute(answer(xml)));
    QVERIFY(!result->hasError());
    // The state stays owned by the result and is freed with it.
    QVERIFY(result->ownsData());
    const ChunksState* state = result->getData<ChunksState>();
    QVERIFY(state);
    QCOMPARE(state->isValid(), valid);
    QStringList actual;
    for (const ChunkInfo* chunk : state->getInvalidChunksView()) {
        actual << QStringLiteral("%1|%2").arg(chunk->getFileId()).arg(chunk->getId());
        // Sizes and digests are not part of a state answer and stay 0 and empty for every entry.
        QCOMPARE(chunk->getSize(), qint64(0));
        QVERIFY(chunk->getMD5().isEmpty());
    }
    QCOMPARE(actual, chunks);
    QCOMPARE(state->hasChunksOutside(declared), outside);
}

// Each number selects a command in plainAnswers' switch and is also passed as its identifier.
void TestCommandAnswers::plainAnswers_data() {
    QTest::addColumn<int>("which");
    QTest::newRow("login") << 1;
    QTest::newRow("delete folder") << 23;
    QTest::newRow("send") << 30;
    QTest::newRow("upload files") << 31;
    QTest::newRow("upload chunk") << 41;
    QTest::newRow("finalize") << 43;
    QTest::newRow("dispose") << 44;
    QTest::newRow("version") << 50;
}

// Every row's number has a case. A number without one would leave command empty before getId is
// called.
void TestCommandAnswers::plainAnswers() {
    QFETCH(int, which);
    std::unique_ptr<AbstractApiCommand> command;
    switch (which) {
        case 1:
            command.reset(new LoginApiCommand(which));
            break;
        case 23:
            command.reset(new DeleteStorageCommand(which));
            break;
        case 30:
            command.reset(new SendFileApiCommand(which));
            break;
        case 31:
            command.reset(new UploadFilesApiCommand(which));
            break;
        case 41:
            command.reset(new UploadChunkApiCommand(which));
            break;
        case 43:
            command.reset(new FinalizeChunksApiCommand(which));
            break;
        case 44:
            command.reset(new DisposeChunksApiCommand(which));
            break;
        case 50:
            command.reset(new GetVersionApiCommand(which));
            break;
    }
    QCOMPARE(command->getId(), which);
    // Whatever the service puts in the answer.
    Result result(command->execute(answer("<data><version>9.9</version><x>1</x></data>")));
    QVERIFY(!result->hasError());
    QVERIFY(!result->isEmpty());
    QVERIFY(!result->getVoid());
    // The version query reads the version the service announces; the others ignore it.
    QCOMPARE(result->getString(), which == 50 ? QStringLiteral("9.9") : QString());
}

// execute only reads the document, so one document serves both calls.
void TestCommandAnswers::listResultOwnership() {
    const QDomDocument document = answer(
        "<data><stdClass><folder_id>1</folder_id></stdClass>"
        "<stdClass><folder_id>2</folder_id></stdClass></data>");
    // Taken: the list and its folders outlive the result.
    Result result(GetFoldersApiCommand(21).execute(document));
    // After takeData the result no longer deletes the list. The unique_ptr frees the list, and
    // qDeleteAll frees the folders in it, so both must be released here.
    std::unique_ptr<QList<EntityWithId*>> list(result->takeData<QList<EntityWithId*>>());
    result.reset();
    QCOMPARE(list->size(), 2);
    QCOMPARE(list->at(1)->getId(), 2);
    qDeleteAll(*list);

    // Not taken: the result deletes list and folders (checked by leak tools).
    Result untaken(GetFoldersApiCommand(21).execute(document));
    QVERIFY(untaken->ownsData());
}

QTEST_GUILESS_MAIN(TestCommandAnswers)
#include "tst_command_answers.moc"
