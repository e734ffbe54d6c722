// The client core against the real reference service: the facade, its commands and the
// transport talk HTTPS on 127.0.0.1 to a tarnvale-service process started for this
// executable, with the service's self-signed certificate accepted only through the pinned
// fingerprint. What the service stored is read back from its data directory and its
// download pages.

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "ApiAnswerWaiter.h"
#include "ApiClient.h"
#include "MailContext.h"
#include "PendingCall.h"
#include "RecipientList.h"
#include "ServiceDatabase.h"
#include "ServiceProcess.h"
#include "StorageContext.h"
#include "TarnvaleService.h"
#include "UserAuthenticationData.h"
#include "api/FilesCollectionInfo.h"
#include "api/MailSendingContext.h"
#include "api/StorageSendingContext.h"
#include "api/entities/Account.h"
#include "api/entities/EmailAddress.h"
#include "api/entities/Folder.h"
#include "api/entities/Plan.h"
#include "api/entities/User.h"
#include "api/uploading/ChunkInfo.h"
#include "api/uploading/ChunksFileUploader.h"
#include "api/uploading/ChunksState.h"
#include "api/uploading/File.h"
#include "network/CertificateTrust.h"
#include "qtmd5.h"
#include "utils/Configuration.h"
#include "utils/Logger.h"
#include "utils/Singleton.h"

using tarnvale::core::MailContext;
using tarnvale::core::StorageContext;
using tarnvale::core::TarnvaleService;
using tarnvale::core::UserAuthenticationData;
using tarnvale::core::api::EntityWithId;
using tarnvale::core::api::FilesCollectionInfo;
using tarnvale::core::api::MailSendingContext;
using tarnvale::core::api::StorageSendingContext;
using tarnvale::core::api::commands::AbstractApiCommandResult;
using tarnvale::core::api::entities::Account;
using tarnvale::core::api::entities::EmailAddress;
using tarnvale::core::api::entities::File;
using tarnvale::core::api::entities::Folder;
using tarnvale::core::api::entities::Plan;
using tarnvale::core::api::entities::User;
using tarnvale::core::api::uploading::ChunkInfo;
using tarnvale::core::api::uploading::ChunksFileUploader;
using tarnvale::core::api::uploading::ChunksState;
using tarnvale::core::network::CertificateTrust;
using tarnvale::core::utils::Configuration;
using tarnvale::core::utils::Logger;
using tarnvale::core::utils::Singleton;
using tarnvale::testing::ApiAnswer;
using tarnvale::testing::ApiAnswerWaiter;
using tarnvale::testing::ServiceDatabase;
using tarnvale::testing::ServiceProcess;
using tarnvale::testing::takeInto;

namespace {

// One gibibyte, 1073741824 bytes; the sizes built from it are qint64 throughout.
constexpr qint64 GiB = qint64(1) << 30;
// The chunk size set on every uploader here, and the stride chunkContent uses, so chunk n of a
// file starts at byte n * 4096.
constexpr qint64 CHUNK = 4096;
// A second account with the Free plan, created by the admin command in initTestCase together with
// one non-ASCII contact.
const QString FREE_EMAIL = QStringLiteral("fay.free@tarnvale.test");
const QString FREE_PASSWORD = QStringLiteral("free-password-1");

// Bytes that differ from chunk to chunk, so a chunk stored in the wrong place shows.
QByteArray patternBytes(qint64 size, int seed) {
    // Uninitialized is enough because the loop writes every byte.
    QByteArray bytes(size, Qt::Uninitialized);
    // The starting state depends on the seed, so each file the tests write gets its own byte
    // sequence.
    quint32 x = 2463534242u + quint32(seed) * 7919u;
    for (qint64 i = 0; i < size; ++i) {
        // Three shift-and-xor steps advance the 32-bit state; only its low byte is stored.
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = char(x & 0xff);
    }
    return bytes;
}

// True only when the file opened and every byte was written, so a short write also counts as
// failure.
bool writeFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// A file that cannot be opened reads as an empty array, which the caller's comparison then
// rejects.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A folder list taken over from a result, entries included.
struct EntityList {
    // Owns both the list and the entities in it, since takeInto hands over only the list pointer;
    // the destructor deletes the entries before the unique_ptr deletes the list.
    std::unique_ptr<QList<EntityWithId*>> list;
    ~EntityList() {
        if (list) {
            qDeleteAll(*list);
        }
    }
    // The cast assumes the list came from the folders call. The pointers remain owned by this
    // holder, so the returned list must not outlive it.
    QList<Folder*> folders() const {
        QList<Folder*> out;
        if (list) {
            for (EntityWithId* entity : *list) {
                out.append(static_cast<Folder*>(entity));
            }
        }
        return out;
    }
};

// Returns the first folder with exactly that name, or null; later folders with the same name are
// not seen.
const Folder* folderNamed(const QList<Folder*>& folders, const QString& name) {
    for (const Folder* folder : folders) {
        if (folder->getName() == name) {
            return folder;
        }
    }
    return nullptr;
}

// Linear search by identifier over a list still owned by its EntityList.
bool containsFolderId(const QList<Folder*>& folders, int id) {
    for (const Folder* folder : folders) {
        if (folder->getId() == id) {
            return true;
        }
    }
    return false;
}

// The local files of one transfer with their descriptions.
struct LocalFile {
    // The file name on disk, also set as the alias sent to the service.
    QString name;
    // Size in bytes of the generated content; zero makes an empty file.
    qint64 size = 0;
    // The description sent with the file and expected back in the stored row and on the download
    // page.
    QString description;
};

}  // namespace

// Lets QList<LocalFile> serve as a QTest data column; initTestCase also registers it at run time.
Q_DECLARE_METATYPE(QList<LocalFile>)

class TestE2eApi : public QObject {
    Q_OBJECT

private slots:
    // QtTest runs initTestCase once, then each test function in this order with init before and
    // cleanup after it, once per row its _data function adds.
    void initTestCase();
    void init();
    void cleanup();

    void signIn_data();
    void signIn();
    void secondSignIn();
    void accountAnswers_data();
    void accountAnswers();
    void rootAndFolders();
    void createAndDeleteFolder_data();
    void createAndDeleteFolder();
    void isAbleToSend_data();
    void isAbleToSend();
    void isAbleToUpload_data();
    void isAbleToUpload();
    void chunkCalls();
    void finalCall_data();
    void finalCall();
    void resumeAfterStop_data();
    void resumeAfterStop();
    void certificateTrust_data();
    void certificateTrust();
    void announcedVersion();
    void pendingCalls();
    void recipientRulesAgree_data();
    void recipientRulesAgree();

private:
    // Signs the facade in and returns the login's answer.
    ApiAnswer signInAs(TarnvaleService* facade, ApiAnswerWaiter* waiter, const QString& email,
                       const QString& password);
    // The chunked uploader only talks to the shared facade; these tests sign that one in.
    TarnvaleService* signedInSharedFacade(ApiAnswerWaiter** waiter);
    // Null when the root folder cannot be read.
    std::unique_ptr<Folder> rootFolder(TarnvaleService* facade, ApiAnswerWaiter* waiter);
    // The returned pointers belong to holder and live only as long as it does.
    QList<Folder*> allFolders(TarnvaleService* facade, ApiAnswerWaiter* waiter, EntityList* holder);
    // The demo user's database id, or -1.
    qint64 demoUserId();
    // GET over verified TLS (the service's certificate as the only authority), as a
    // recipient's browser would fetch a download page.
    QByteArray fetchFromService(const QString& path, int* status);
    // How often a byte sequence appears in the service's access log.
    int accessLogCount(const QByteArray& needle) const;

    // One service process for the whole executable, started in initTestCase and checked after each
    // test.
    ServiceProcess service_;
    std::unique_ptr<ServiceDatabase> database_;
    // SHA-256 fingerprint of a certificate made in initTestCase that the service never presents.
    QString other_fingerprint_;
    // Holds that certificate and its key for the whole run.
    QTemporaryDir scratch_;

    // Replaced in init, so each test gets its own configuration and log files.
    std::unique_ptr<QTemporaryDir> config_dir_;
    std::unique_ptr<TarnvaleService> facade_;
    // Listens to facade_ and is destroyed before it in cleanup.
    std::unique_ptr<ApiAnswerWaiter> waiter_;
    // Listens to the singleton facade. It is set only by signedInSharedFacade and reset in
    // cleanup, so no waiter is left on the singleton between tests.
    std::unique_ptr<ApiAnswerWaiter> shared_waiter_;
};

void TestE2eApi::initTestCase() {
    qRegisterMetaType<QList<LocalFile>>();
    // The scratch directory holds the second certificate and must exist before the script writes
    // to it.
    QVERIFY(scratch_.isValid());
    // On failure the service's own error text becomes the test message.
    QVERIFY2(service_.start(), qPrintable(service_.errorString()));
    database_ = std::make_unique<ServiceDatabase>(service_.dataDir());

    QByteArray out;
    // The admin command's exit code must be 0; its output lands in out and is not read here.
    QCOMPARE(service_.runAdmin({"user", "add", FREE_EMAIL, FREE_PASSWORD, "--first", "Fay",
                                "--last", "Free", "--plan", "Free"},
                               &out),
             0);
    // The contact's name holds accents, tilde letters and an ampersand, which accountAnswers
    // expects back unchanged.
    QCOMPARE(service_.runAdmin({"contact", "add", FREE_EMAIL, "zoe@example.com",
                                QString::fromUtf8("Zoë"), QString::fromUtf8("Ñúñez & Søn")},
                               &out),
             0);

    // A certificate the service does not use, for the wrong pin.
    QProcess cert;
    // The script comes from the build. It writes a certificate and key to the two paths and prints
    // the certificate's fingerprint on stdout.
    cert.start(QStringLiteral("bash"),
               {QStringLiteral(TARNVALE_MAKE_CERT_SCRIPT), scratch_.filePath("other-cert.pem"),
                scratch_.filePath("other-key.pem")});
    QVERIFY(cert.waitForFinished(60000));
    QCOMPARE(cert.exitCode(), 0);
    other_fingerprint_ = QString::fromLatin1(cert.readAllStandardOutput().trimmed());
    // 64 characters is a SHA-256 digest written in hex.
    QCOMPARE(other_fingerprint_.size(), 64);
    // Without this, the wrong-pin row of certificateTrust would be testing the right pin.
    QVERIFY(other_fingerprint_ != service_.certFingerprint());
}

void TestE2eApi::init() {
    // A fresh configuration, log, cookie store (no session left from an earlier test) and
    // facade for every test; the shared network access manager stays.
    config_dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(config_dir_->isValid());
    Singleton<Configuration>::getInstance()->setConfigurationFileDir(config_dir_->path());
    Singleton<Logger>::getInstance()->setLogFileDir(config_dir_->path());
    // certificateTrust and announcedVersion change the pin during a test; this line restores trust
    // in the shared service for the next one.
    CertificateTrust::setTrustedFingerprint(service_.certFingerprint());
    // The manager takes ownership of the new jar, so the previous test's session cookie goes with
    // the old one.
    Singleton<QNetworkAccessManager>::getInstance()->setCookieJar(new QNetworkCookieJar());

    facade_ = std::make_unique<TarnvaleService>();
    // The waiter connects to the facade's signal here, before any request is made.
    waiter_ = std::make_unique<ApiAnswerWaiter>(facade_.get());
}

void TestE2eApi::cleanup() {
    shared_waiter_.reset();
    waiter_.reset();
    facade_.reset();
    // A service that died during the test fails it here, with the process output as the message.
    QVERIFY2(service_.isRunning(), service_.output().constData());
}

ApiAnswer TestE2eApi::signInAs(TarnvaleService* facade, ApiAnswerWaiter* waiter,
                               const QString& email, const QString& password) {
    // Uses the service's domain, so the facade talks to this process.
    UserAuthenticationData data(email, password, service_.domain());
    // data is a local, so this waits for the answer, or the timeout, before returning.
    return waiter->wait(facade->callLogin(&data));
}

TarnvaleService* TestE2eApi::signedInSharedFacade(ApiAnswerWaiter** waiter) {
    // The singleton is never replaced between tests, so its session from an earlier test may still
    // be there; a fresh login is made each time.
    TarnvaleService* facade = Singleton<TarnvaleService>::getInstance();
    // Replacing the waiter deletes the previous one, so only one waiter listens to the singleton
    // at a time.
    shared_waiter_ = std::make_unique<ApiAnswerWaiter>(facade);
    *waiter = shared_waiter_.get();
    const ApiAnswer login =
        signInAs(facade, *waiter, ServiceProcess::demoEmail(), ServiceProcess::demoPassword());
    // Null unless the login arrived without error and the facade reports itself signed in.
    return login.arrived && !login.error && facade->isLoggedIn() ? facade : nullptr;
}

std::unique_ptr<Folder> TestE2eApi::rootFolder(TarnvaleService* facade, ApiAnswerWaiter* waiter) {
    // root can stay null even after a good answer if no data was handed over, so callers check the
    // pointer as well.
    std::unique_ptr<Folder> root;
    const ApiAnswer answer = waiter->wait(facade->callGetRootFolder(), takeInto<Folder>(&root));
    if (!answer.arrived || answer.error) {
        return nullptr;
    }
    return root;
}

QList<Folder*> TestE2eApi::allFolders(TarnvaleService* facade, ApiAnswerWaiter* waiter,
                                      EntityList* holder) {
    // Resetting first lets a reused holder free its old entities before new ones arrive.
    holder->list.reset();
    // The answer's status is ignored; a failed or timed-out call leaves the list empty.
    waiter->wait(facade->callGetFolders(nullptr), takeInto<QList<EntityWithId*>>(&holder->list));
    return holder->folders();
}

qint64 TestE2eApi::demoUserId() {
    const auto rows = database_->query(QStringLiteral("SELECT id FROM users WHERE email=") +
                                       ServiceDatabase::quoted(ServiceProcess::demoEmail()));
    // -1 unless exactly one row matches, so a failed query also gives -1.
    return rows.size() == 1 ? rows.first().value("id").toLongLong() : -1;
}

QByteArray TestE2eApi::fetchFromService(const QString& path, int* status) {
    // A local manager rather than the shared singleton, so the client's session cookies are not
    // sent with this request.
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(service_.baseUrl() + path));
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setCaCertificates({service_.certificate()});
    request.setSslConfiguration(ssl);
    std::unique_ptr<QNetworkReply> reply(manager.get(request));
    // A -1 status marks a timeout. A reply that finished with a network error but no HTTP response
    // reads as status 0.
    if (!QTest::qWaitFor([&reply]() { return reply->isFinished(); }, 30000)) {
        *status = -1;
        return {};
    }
    *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return reply->readAll();
}

int TestE2eApi::accessLogCount(const QByteArray& needle) const {
    // Counts every occurrence anywhere in the log, so the needle must be specific enough; counts
    // grow across tests, so callers compare against a count taken earlier.
    return int(service_.accessLog().count(needle));
}

// ---------------------------------------------------------------------------------------------
// Sign-in

void TestE2eApi::signIn_data() {
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("code");  // 0: signed in

    // Zero means the login succeeds; the negative numbers are the error codes the service is
    // expected to return.
    QTest::newRow("good password")
        << ServiceProcess::demoEmail() << ServiceProcess::demoPassword() << 0;
    // The same address in capitals must sign in too.
    QTest::newRow("e-mail in other case")
        << ServiceProcess::demoEmail().toUpper() << ServiceProcess::demoPassword() << 0;
    QTest::newRow("wrong password") << ServiceProcess::demoEmail() << "demo-password!" << -1;
    // A password holding & and = must reach the service as one value, so it is only wrong and not
    // read as other form fields.
    QTest::newRow("password with form delimiters")
        << ServiceProcess::demoEmail() << "demo-password&email=x" << -1;
    QTest::newRow("unknown e-mail")
        << "nobody@tarnvale.test" << ServiceProcess::demoPassword() << -3;
}

void TestE2eApi::signIn() {
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(int, code);

    // Before any sign-in the facade makes no request at all.
    QCOMPARE(facade_->callGetUser(), TarnvaleService::UNDEFINED);

    const ApiAnswer login = signInAs(facade_.get(), waiter_.get(), email, password);
    QVERIFY(login.arrived);
    // Exactly one result per request, whether or not it failed.
    QCOMPARE(login.times, 1);
    if (code == 0) {
        QVERIFY2(!login.error, qPrintable(login.messages));
        QVERIFY(!login.empty);
        QVERIFY(facade_->isLoggedIn());
        // The session travels in the cookie the answer set.
        const ApiAnswer user = waiter_->wait(facade_->callGetUser());
        QVERIFY2(user.arrived && !user.error, qPrintable(user.messages));
    } else {
        QVERIFY(login.error);
        // The whole list is compared, so exactly one error code is expected.
        QCOMPARE(login.codes, QList<int>{code});
        QVERIFY(!login.messages.isEmpty());
        QVERIFY(!facade_->isLoggedIn());
        // After a failed login the facade still refuses to send calls that need a session.
        QCOMPARE(facade_->callGetUser(), TarnvaleService::UNDEFINED);
    }
}

void TestE2eApi::secondSignIn() {
    // Returns an empty string on any failure, so the comparisons below also catch a failed call.
    auto userName = [this]() {
        std::unique_ptr<User> user;
        const ApiAnswer answer = waiter_->wait(facade_->callGetUser(), takeInto<User>(&user));
        return answer.arrived && !answer.error && user ? user->getFirstName() : QString();
    };
    QVERIFY(!signInAs(facade_.get(), waiter_.get(), ServiceProcess::demoEmail(),
                      ServiceProcess::demoPassword())
                 .error);
    QCOMPARE(userName(), QStringLiteral("Dana"));

    // The new session replaces the old one in the cookie store.
    QVERIFY(!signInAs(facade_.get(), waiter_.get(), FREE_EMAIL, FREE_PASSWORD).error);
    // The name now comes from the second account, so the request went out under the new session.
    QCOMPARE(userName(), QStringLiteral("Fay"));

    // A failed sign-in closes the facade's gate, whatever session the cookies still hold.
    const ApiAnswer failed = signInAs(facade_.get(), waiter_.get(), FREE_EMAIL, "wrong");
    QVERIFY(failed.error);
    QVERIFY(!facade_->isLoggedIn());
    QCOMPARE(facade_->callGetUser(), TarnvaleService::UNDEFINED);
}

// ---------------------------------------------------------------------------------------------
// Account answers

void TestE2eApi::accountAnswers_data() {
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("first_name");
    QTest::addColumn<QString>("last_name");
    QTest::addColumn<QString>("plan");
    QTest::addColumn<qint64>("storage");
    QTest::addColumn<bool>("limitable");
    QTest::addColumn<bool>("group");
    QTest::addColumn<QStringList>("contacts");

    QTest::newRow("business plan (demo)")
        << ServiceProcess::demoEmail() << ServiceProcess::demoPassword() << "Dana"
        << "Demo"
        << "Business" << 100 * GiB << true << true
        << QStringList{"Alice Archer <alice@example.com>", "Bob Baker <bob@example.com>",
                       "Carol Cooper <carol@example.com>"};
    // 2 GiB is one more than the largest 32-bit number.
    QTest::newRow("free plan, non-ASCII contact")
        << FREE_EMAIL << FREE_PASSWORD << "Fay"
        << "Free"
        << "Free" << 2 * GiB << false << false
        << QStringList{QString::fromUtf8("Zoë Ñúñez & Søn <zoe@example.com>")};
}

void TestE2eApi::accountAnswers() {
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(QString, first_name);
    QFETCH(QString, last_name);
    QFETCH(QString, plan);
    QFETCH(qint64, storage);
    QFETCH(bool, limitable);
    QFETCH(bool, group);
    QFETCH(QStringList, contacts);

    const ApiAnswer login = signInAs(facade_.get(), waiter_.get(), email, password);
    QVERIFY2(login.arrived && !login.error, qPrintable(login.messages));

    std::unique_ptr<User> user;
    std::unique_ptr<Plan> plan_entity;
    std::unique_ptr<Account> account;
    QStringList contact_texts;
    QList<int> contact_ids;
    // All five at once: each answer is matched by its own request identifier.
    const int user_id = facade_->callGetUser();
    const int plan_id = facade_->callGetPlan();
    const int account_id = facade_->callGetAccount();
    const int contacts_id = facade_->callGetContacts();
    const int version_id = facade_->callGetVersion();
    // The set drops duplicates, so a size of 5 proves each request got its own identifier.
    QCOMPARE(QSet<int>({user_id, plan_id, account_id, contacts_id, version_id}).size(), 5);

    waiter_->readWith(user_id, takeInto<User>(&user));
    waiter_->readWith(plan_id, takeInto<Plan>(&plan_entity));
    waiter_->readWith(account_id, takeInto<Account>(&account));
    // The contact list stays with its result; it is read during the emission.
    waiter_->readWith(contacts_id, [&](AbstractApiCommandResult* result) {
        for (EntityWithId* entity : *result->getData<QList<EntityWithId*>>()) {
            const auto* contact = static_cast<EmailAddress*>(entity);
            contact_texts << contact->getName() + " <" + contact->getEmail() + ">";
            contact_ids << contact->getId();
        }
    });
    // Waiting in order works: answers arriving while an earlier identifier is awaited are stored,
    // and the later waits then return at once.
    for (int id : {user_id, plan_id, account_id, contacts_id}) {
        const ApiAnswer answer = waiter_->wait(id);
        QVERIFY2(answer.arrived && !answer.error, qPrintable(answer.messages));
        QCOMPARE(answer.times, 1);
    }
    // Waited for separately because its string is checked.
    const ApiAnswer version = waiter_->wait(version_id);
    QVERIFY(version.arrived && !version.error);
    // The one project version, on both sides.
    QCOMPARE(version.string, QStringLiteral(TARNVALE_VERSION_STRING));

    // The readers ran during the emissions, so these pointers are set only if the data was handed
    // over.
    QVERIFY(user && plan_entity && account);
    const auto user_rows = database_->query(QStringLiteral("SELECT id FROM users WHERE email=") +
                                            ServiceDatabase::quoted(email));
    QCOMPARE(user_rows.size(), 1);
    // The user id the client reads must match the service's own row for that address.
    QCOMPARE(user->getId(), user_rows.first().value("id").toInt());
    QCOMPARE(user->getFirstName(), first_name);
    QCOMPARE(user->getLastName(), last_name);

    QCOMPARE(plan_entity->getName(), plan);
    // storage is a qint64, so the 2 GiB row also checks the size was not cut to 32 bits.
    QCOMPARE(plan_entity->getStorageSpace(), storage);
    // The account's two abilities must match what the plan allows in the data table.
    QCOMPARE(account->canSetTransferDayCount(), limitable);
    QCOMPARE(account->canSetTransferPassword(), group);

    // Sorted so the check does not depend on the order the service returns contacts in.
    contact_texts.sort();
    QCOMPARE(contact_texts, contacts);
    for (int id : contact_ids) {
        // Each contact must carry a positive id from the service.
        QVERIFY(id > 0);
    }
}

// ---------------------------------------------------------------------------------------------
// Storage folders

void TestE2eApi::rootAndFolders() {
    QVERIFY(!signInAs(facade_.get(), waiter_.get(), ServiceProcess::demoEmail(),
                      ServiceProcess::demoPassword())
                 .error);
    const std::unique_ptr<Folder> root = rootFolder(facade_.get(), waiter_.get());
    QVERIFY(root);
    // A parent_id of 0 marks the root row in the service's table, matching the client's parent id
    // of 0 checked below.
    const auto root_rows = database_->query(
        QStringLiteral("SELECT id, name FROM folders WHERE parent_id=0 AND user_id=%1")
            .arg(demoUserId()));
    QCOMPARE(root_rows.size(), 1);
    QCOMPARE(root->getId(), root_rows.first().value("id").toInt());
    QCOMPARE(root->getName(), root_rows.first().value("name").toString());
    QCOMPARE(root->getParentFolderId(), 0);

    EntityList holder;
    const QList<Folder*> folders = allFolders(facade_.get(), waiter_.get(), &holder);
    // Folders expected in the seeded demo account: Projects and Photos under the root, Drafts
    // under Projects.
    const Folder* projects = folderNamed(folders, "Projects");
    const Folder* drafts = folderNamed(folders, "Drafts");
    const Folder* photos = folderNamed(folders, "Photos");
    QVERIFY(projects && drafts && photos);
    QCOMPARE(projects->getParentFolderId(), root->getId());
    QCOMPARE(projects->getDescription(), QStringLiteral("Work in progress"));
    QCOMPARE(drafts->getParentFolderId(), projects->getId());
    QCOMPARE(photos->getParentFolderId(), root->getId());
    QCOMPARE(photos->getDescription(), QStringLiteral("Pictures"));

    // Asked with a folder, the call lists the children of that folder's parent id.
    Folder inside_projects{QString(), QString()};
    inside_projects.setParenId(projects->getId());
    EntityList children;
    const ApiAnswer answer = waiter_->wait(facade_->callGetFolders(&inside_projects),
                                           takeInto<QList<EntityWithId*>>(&children.list));
    QVERIFY2(answer.arrived && !answer.error, qPrintable(answer.messages));
    // Only Drafts sits under Projects in the seeded data.
    QCOMPARE(children.folders().size(), 1);
    QCOMPARE(children.folders().first()->getName(), QStringLiteral("Drafts"));
}

void TestE2eApi::createAndDeleteFolder_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("description");

    // Each row is created, checked in the database, then deleted, so rows do not depend on each
    // other.
    QTest::newRow("plain") << "Reports 2026"
                           << "Quarterly figures";
    QTest::newRow("empty description") << "Inbox"
                                       << "";
    QTest::newRow("non-ASCII") << QString::fromUtf8("Grüße – 日本語")
                               << QString::fromUtf8("Ünïcødé ☃ über alles");
    // Characters with meaning in a form body or URL, which must arrive as typed.
    QTest::newRow("form delimiters") << "a&b=c#d+e%f"
                                     << "50% + 1 = #1 & more?";
}

void TestE2eApi::createAndDeleteFolder() {
    QFETCH(QString, name);
    QFETCH(QString, description);

    QVERIFY(!signInAs(facade_.get(), waiter_.get(), ServiceProcess::demoEmail(),
                      ServiceProcess::demoPassword())
                 .error);
    const std::unique_ptr<Folder> root = rootFolder(facade_.get(), waiter_.get());
    QVERIFY(root);

    // Only a template; the created folder comes back as a new object carrying the service's id.
    Folder request(name, description);
    request.setParenId(root->getId());
    std::unique_ptr<Folder> created;
    ApiAnswer answer =
        waiter_->wait(facade_->callCreateFolder(&request), takeInto<Folder>(&created));
    QVERIFY2(answer.arrived && !answer.error, qPrintable(answer.messages));
    QVERIFY(created);
    QVERIFY(created->getId() > 0);
    QCOMPARE(created->getName(), name);
    QCOMPARE(created->getDescription(), description);
    QCOMPARE(created->getParentFolderId(), root->getId());
    // The id is an int, so arg inserts it without quoting.
    const auto rows = database_->query(
        QStringLiteral("SELECT name, description, parent_id FROM folders WHERE id=%1")
            .arg(created->getId()));
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.first().value("name").toString(), name);
    // The description must survive the round trip as typed, also when empty.
    QCOMPARE(rows.first().value("description").toString(), description);

    // A child, so the deletion has a subtree to take along.
    Folder child_request(QStringLiteral("child"), QString());
    child_request.setParenId(created->getId());
    std::unique_ptr<Folder> child;
    answer = waiter_->wait(facade_->callCreateFolder(&child_request), takeInto<Folder>(&child));
    QVERIFY2(answer.arrived && !answer.error && child, qPrintable(answer.messages));

    // The holder stays alive while containsFolderId reads its pointers.
    EntityList before;
    QVERIFY(containsFolderId(allFolders(facade_.get(), waiter_.get(), &before), created->getId()));

    answer = waiter_->wait(facade_->callDeleteFolder(created.get()));
    QVERIFY2(answer.arrived && !answer.error, qPrintable(answer.messages));
    EntityList after;
    const QList<Folder*> remaining = allFolders(facade_.get(), waiter_.get(), &after);
    QVERIFY(!remaining.isEmpty());
    QVERIFY(!containsFolderId(remaining, created->getId()));
    // The child is gone with its parent, so deletion takes the whole subtree.
    QVERIFY(!containsFolderId(remaining, child->getId()));

    // Gone means gone: a second deletion is refused, and so is one of the root.
    answer = waiter_->wait(facade_->callDeleteFolder(created.get()));
    // created still holds the deleted id, so this second call names a folder that no longer
    // exists.
    QVERIFY(answer.arrived && answer.error);
    // Only the number of codes is fixed here, not their value.
    QCOMPARE(answer.codes.size(), 1);
    answer = waiter_->wait(facade_->callDeleteFolder(root.get()));
    QVERIFY(answer.arrived && answer.error);
    QVERIFY(!answer.messages.isEmpty());
}

// ---------------------------------------------------------------------------------------------
// Size questions

void TestE2eApi::isAbleToSend_data() {
    QTest::addColumn<int>("count");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("allowed");
    QTest::addColumn<QString>("message");  // a part of the refusal

    QTest::newRow("one small file") << 1 << qint64(1000) << true << "";
    // The exact limits, allowed; each of the next two rows goes one step past one of them.
    QTest::newRow("plan's file count") << 500 << 20 * GiB << true << "";
    QTest::newRow("one file too many") << 501 << qint64(1000) << false << "at most 500 files";
    QTest::newRow("a byte too many") << 1 << 20 * GiB + 1 << false << "bytes in one mail";
    // A request for no file at all is refused too.
    QTest::newRow("no file") << 0 << qint64(0) << false << "at least one file";
}

void TestE2eApi::isAbleToSend() {
    QFETCH(int, count);
    QFETCH(qint64, size);
    QFETCH(bool, allowed);
    QFETCH(QString, message);

    QVERIFY(!signInAs(facade_.get(), waiter_.get(), ServiceProcess::demoEmail(),
                      ServiceProcess::demoPassword())
                 .error);
    FilesCollectionInfo info(size, count);
    const ApiAnswer answer = waiter_->wait(facade_->callIsAbleToSendFiles(&info));
    QVERIFY(answer.arrived);
    // error is true exactly when the service refuses.
    QCOMPARE(answer.error, !allowed);
    // A refusal is the service's own words, not an envelope error.
    QVERIFY(answer.codes.isEmpty());
    QVERIFY(answer.messages.isEmpty());
    if (allowed) {
        // An allowed request carries no text at all.
        QCOMPARE(answer.string, QString());
    } else {
        // Only a part of the refusal is checked, so the rest of the wording may change.
        QVERIFY2(answer.string.contains(message), qPrintable(answer.string));
    }
}

void TestE2eApi::isAbleToUpload_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("allowed");
    QTest::addColumn<QString>("message");

    QTest::newRow("small") << qint64(1000) << true << "";
    // Zero bytes is allowed for an upload, unlike a mail with no file.
    QTest::newRow("nothing") << qint64(0) << true << "";
    QTest::newRow("more than one upload may carry") << 20 * GiB + 1 << false << "at most";
}

void TestE2eApi::isAbleToUpload() {
    QFETCH(qint64, size);
    QFETCH(bool, allowed);
    QFETCH(QString, message);

    QVERIFY(!signInAs(facade_.get(), waiter_.get(), ServiceProcess::demoEmail(),
                      ServiceProcess::demoPassword())
                 .error);
    // The file count stays at 3; the rows vary only the size.
    FilesCollectionInfo info(size, 3);
    const ApiAnswer answer = waiter_->wait(facade_->callIsAbleToUploadFiles(&info));
    QVERIFY(answer.arrived);
    QCOMPARE(answer.error, !allowed);
    QVERIFY(answer.codes.isEmpty());
    if (allowed) {
        QCOMPARE(answer.string, QString());
    } else {
        QVERIFY2(answer.string.contains(message), qPrintable(answer.string));
    }
}

// ---------------------------------------------------------------------------------------------
// The five chunk calls, one by one

void TestE2eApi::chunkCalls() {
    ApiAnswerWaiter* waiter = nullptr;
    TarnvaleService* facade = signedInSharedFacade(&waiter);
    // The uploader below talks only to the singleton, so this test uses it rather than facade_.
    QVERIFY(facade);

    // Two files: 2.5 chunks and one short chunk.
    const QByteArray first = patternBytes(2 * CHUNK + CHUNK / 2, 1);
    const QByteArray second = patternBytes(1000, 2);
    const QString first_path = config_dir_->filePath("first.bin");
    const QString second_path = config_dir_->filePath("second.bin");
    QVERIFY(writeFile(first_path, first));
    QVERIFY(writeFile(second_path, second));
    File first_file(first_path, QStringLiteral("first"));
    File second_file(second_path, QStringLiteral("second"));

    // Only the uploader's preparation pass (the chunk list and digests); the calls are made
    // here one by one, so it must not go on with the initialisation by itself.
    ChunksFileUploader uploader({&first_file, &second_file});
    uploader.setMaxChunkSize(CHUNK);
    QObject::disconnect(&uploader, &ChunksFileUploader::metaComputed, &uploader,
                        &ChunksFileUploader::handleMetaComputed);
    // -1 until metaComputed fires, then 1 for success or 0 for failure.
    int prepared = -1;
    connect(&uploader, &ChunksFileUploader::metaComputed, this,
            [&prepared](bool ok) { prepared = ok ? 1 : 0; });
    uploader.startUploading();
    // QTRY runs the event loop while polling, so the preparation pass can progress.
    QTRY_VERIFY_WITH_TIMEOUT(prepared != -1, 30000);
    QCOMPARE(prepared, 1);
    QCOMPARE(uploader.getChunks().size(), 4);

    // init
    ApiAnswer answer = waiter->wait(facade->callInitChunks(&uploader));
    QVERIFY2(answer.arrived && !answer.error, qPrintable(answer.messages));
    const QString upload_id = answer.string;
    QVERIFY(!upload_id.isEmpty());
    auto rows = database_->query(
        QStringLiteral(
            "SELECT total_size, number_of_files, max_chunk_size FROM uploads WHERE id=") +
        ServiceDatabase::quoted(upload_id));
    QCOMPARE(rows.size(), 1);
    // 10240 + 1000 = 11240 bytes over both files.
    QCOMPARE(rows.first().value("total_size").toLongLong(), qint64(first.size() + second.size()));
    QCOMPARE(rows.first().value("number_of_files").toInt(), 2);
    QCOMPARE(rows.first().value("max_chunk_size").toLongLong(), CHUNK);

    // Lists the chunks the service still lacks as file/chunk; when the check itself fails, valid
    // stays false and the list holds a single message.
    auto missingChunks = [&](bool* valid) {
        std::unique_ptr<ChunksState> state;
        const ApiAnswer state_answer =
            waiter->wait(facade->callCheckChunks(upload_id), takeInto<ChunksState>(&state));
        QStringList missing;
        *valid = false;
        if (!state_answer.arrived || state_answer.error || !state) {
            missing << "no state: " + state_answer.messages;
            return missing;
        }
        *valid = state->isValid();
        for (const ChunkInfo* chunk : state->getInvalidChunksView()) {
            missing << QStringLiteral("%1/%2").arg(chunk->getFileId()).arg(chunk->getId());
        }
        return missing;
    };
    // Cuts a chunk's bytes out of the original by offset id * CHUNK and the chunk's size; chunk
    // 0/2 is bytes 8192 to 10239 of first.
    auto chunkContent = [&](const ChunkInfo* chunk) {
        const QByteArray& bytes = chunk->getFileId() == 0 ? first : second;
        return bytes.mid(chunk->getId() * CHUNK, chunk->getSize());
    };

    // get state: everything missing
    bool valid = true;
    // Nothing stored yet, so all four chunks are missing, listed in file then chunk order.
    QCOMPARE(missingChunks(&valid), (QStringList{"0/0", "0/1", "0/2", "1/0"}));
    QVERIFY(!valid);

    // upload chunk: a chunk whose bytes don't match its declared digest is refused
    ChunkInfo* middle = uploader.getChunks().at(1);
    QCOMPARE(middle->getFileId(), 0);
    QCOMPARE(middle->getId(), 1);
    // Same file, id, size and declared digest as the real chunk, with different content.
    ChunkInfo forged(0, 1, middle->getSize(), middle->getMD5());
    forged.setUploadingId(upload_id);
    QByteArray bad = chunkContent(middle);
    // Changing one byte keeps the size but no longer matches the declared digest.
    bad[100] = char(bad[100] ^ 0x5a);
    forged.setContent(bad);
    answer = waiter->wait(facade->callUploadChunk(&forged));
    QVERIFY(answer.arrived && answer.error);
    QCOMPARE(answer.codes, QList<int>{-8});
    // Still four missing: the refused chunk was not stored.
    QCOMPARE(missingChunks(&valid).size(), 4);

    // upload chunk: out of order, with upload progress under its request identifier
    QList<QList<qint64>> progress;
    QObject progress_receiver;  // the facade outlives this test
    // The connection ends with progress_receiver at the end of this function, so the lambda never
    // touches progress after it is gone.
    connect(facade, &TarnvaleService::apiUploadProgress, &progress_receiver,
            [&progress](int id, qint64 sent, qint64 total) {
                progress.append({id, sent, total});
            });
    middle->setUploadingId(upload_id);
    middle->setContent(chunkContent(middle));
    // The request id is kept to compare with the id in every progress entry.
    const int middle_request = facade->callUploadChunk(middle);
    answer = waiter->wait(middle_request);
    QVERIFY2(answer.arrived && !answer.error, qPrintable(answer.messages));
    QVERIFY(!progress.isEmpty());
    for (const auto& entry : std::as_const(progress)) {
        QCOMPARE(entry.at(0), qint64(middle_request));
    }
    // It ends with the whole body sent, never going back.
    QCOMPARE(progress.last().at(1), progress.last().at(2));
    // The final total exceeds the chunk's size, since the request body sent carries more than the
    // chunk's bytes.
    QVERIFY(progress.last().at(2) > middle->getSize());
    // Bytes sent never decrease from one report to the next.
    for (int i = 1; i < progress.size(); ++i) {
        QVERIFY(progress.at(i).at(1) >= progress.at(i - 1).at(1));
    }
    // Only the middle chunk arrived, so the other three are still missing.
    QCOMPARE(missingChunks(&valid), (QStringList{"0/0", "0/2", "1/0"}));

    // finalize is refused while chunks are missing
    answer = waiter->wait(facade->callFinalizeChunks(upload_id));
    QVERIFY(answer.arrived && answer.error);
    QVERIFY(!answer.messages.isEmpty());

    // Uploads the other three chunks in list order, skipping the one already stored.
    for (ChunkInfo* chunk : uploader.getChunks()) {
        if (chunk == middle) {
            continue;
        }
        chunk->setUploadingId(upload_id);
        chunk->setContent(chunkContent(chunk));
        answer = waiter->wait(facade->callUploadChunk(chunk));
        QVERIFY2(answer.arrived && !answer.error, qPrintable(answer.messages));
    }
    QCOMPARE(missingChunks(&valid), QStringList());
    // valid turns true only once no chunk is missing.
    QVERIFY(valid);

    // finalize: the assembled files are byte-identical
    answer = waiter->wait(facade->callFinalizeChunks(upload_id));
    QVERIFY2(answer.arrived && !answer.error, qPrintable(answer.messages));
    // upload_id is a string, so it is quoted before arg places it in the SQL.
    rows = database_->query(
        QStringLiteral("SELECT file_id, name, size, md5, blob_id FROM upload_files WHERE "
                       "upload_id=%1 ORDER BY file_id")
            .arg(ServiceDatabase::quoted(upload_id)));
    QCOMPARE(rows.size(), 2);
    QCOMPARE(rows.at(0).value("name").toString(), QStringLiteral("first.bin"));
    // The stored digest is compared with the hex MD5 of the original bytes.
    QCOMPARE(rows.at(0).value("md5").toString(), tarnvale::md5::qtMD5(first));
    // The blob on disk must be byte-identical to the first file.
    QCOMPARE(database_->blob(rows.at(0).value("blob_id").toString()), first);
    QCOMPARE(rows.at(1).value("name").toString(), QStringLiteral("second.bin"));
    QCOMPARE(database_->blob(rows.at(1).value("blob_id").toString()), second);

    // dispose: the upload is gone
    answer = waiter->wait(facade->callDisposeChunks(upload_id));
    QVERIFY2(answer.arrived && !answer.error, qPrintable(answer.messages));
    QVERIFY(database_
                ->query(QStringLiteral("SELECT id FROM uploads WHERE id=") +
                        ServiceDatabase::quoted(upload_id))
                .isEmpty());
    // Without this check, an empty result could also mean a failed query.
    QVERIFY(database_->lastError().isEmpty());
    answer = waiter->wait(facade->callCheckChunks(upload_id));
    // Once disposed, the upload can no longer be checked.
    QVERIFY(answer.arrived && answer.error);
}

// ---------------------------------------------------------------------------------------------
// Whole transfers: the uploader or the request itself carries the files, then the final call

void TestE2eApi::finalCall_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("via_uploader");
    QTest::addColumn<QList<LocalFile>>("files");

    // The first file is 2 * 4096 + 123 = 8315 bytes, three chunks; the descriptions mix non-ASCII
    // text with URL and form delimiters.
    const QList<LocalFile> files{
        {QString::fromUtf8("Bericht über 2026.bin"), 2 * CHUNK + 123,
         QString::fromUtf8("Grüße, 日本語 ☃ – naïve café")},
        {QStringLiteral("notes.txt"), 777, QStringLiteral("a&b=c#d+e%f 100% /?[x]")},
        {QStringLiteral("typed.txt"), 55, QString::fromUtf8("a b/ü%")},
        {QStringLiteral("empty.dat"), 0, QStringLiteral("nothing in it")},
    };
    QTest::newRow("mail, chunked upload") << "mail" << true << files;
    QTest::newRow("storage, chunked upload") << "storage" << true << files;
    // The rows that put files in the request take only the first three files, leaving out the
    // empty one.
    QTest::newRow("mail, files in the request") << "mail" << false << files.mid(0, 3);
    QTest::newRow("storage, files in the request") << "storage" << false << files.mid(0, 3);
}

void TestE2eApi::finalCall() {
    QFETCH(QString, kind);
    QFETCH(bool, via_uploader);
    QFETCH(QList<LocalFile>, files);

    ApiAnswerWaiter* waiter = nullptr;
    TarnvaleService* facade = signedInSharedFacade(&waiter);
    QVERIFY(facade);

    std::vector<std::unique_ptr<File>> local;
    QList<File*> file_list;
    QList<QByteArray> contents;
    // Seeds 10, 11 and so on give each file its own bytes; contents keeps them in file order for
    // the comparisons below.
    for (int i = 0; i < files.size(); ++i) {
        const QString path = config_dir_->filePath(files.at(i).name);
        contents << patternBytes(files.at(i).size, 10 + i);
        QVERIFY(writeFile(path, contents.last()));
        local.push_back(std::make_unique<File>(path, files.at(i).description));
        // The alias is the name the service stores and shows.
        local.back()->setAlias(files.at(i).name);
        file_list << local.back().get();
    }

    // Stays empty when the files travel in the request; the sending contexts then carry that empty
    // id.
    QString upload_id;
    std::unique_ptr<ChunksFileUploader> uploader;
    if (via_uploader) {
        uploader = std::make_unique<ChunksFileUploader>(file_list);
        uploader->setMaxChunkSize(CHUNK);
        QString failure;
        connect(uploader.get(), &ChunksFileUploader::error, this,
                [&failure](const QString& message) { failure = message; });
        connect(uploader.get(), &ChunksFileUploader::uploadingFinished, this,
                [&upload_id](const QString& id) { upload_id = id; });
        // What the transfer shows never goes backwards.
        QList<float> percents;
        // Starts at 0 and can only drop, so it stays 0 unless some report carries a negative step.
        qint64 least_step = 0;
        connect(uploader.get(), &ChunksFileUploader::uploadingReport, this,
                [&](qint64 step, qint64, float percent) {
                    least_step = qMin(least_step, step);
                    percents << percent;
                });
        uploader->startUploading();
        // Ends on either outcome, so a failure is reported with its message instead of a timeout.
        QTRY_VERIFY_WITH_TIMEOUT(!upload_id.isEmpty() || !failure.isEmpty(), 60000);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        QCOMPARE(least_step, qint64(0));
        QVERIFY(!percents.isEmpty());
        for (int i = 1; i < percents.size(); ++i) {
            QVERIFY2(
                percents.at(i) >= percents.at(i - 1),
                qPrintable(
                    QStringLiteral("%1 after %2").arg(percents.at(i)).arg(percents.at(i - 1))));
        }
        // Each file counts all its bytes as uploaded once the upload has finished.
        for (const File* file : std::as_const(file_list)) {
            QCOMPARE(file->getUploadedBytes(), file->getSize());
        }
    }

    const qint64 user_id = demoUserId();
    QList<QVariantMap> stored;
    if (kind == QLatin1String("mail")) {
        const QString subject = QString::fromUtf8("Späte Grüße & mehr #1 + 50%");
        const QString message = QString::fromUtf8("Hallo,\nhier die Dateien – 日本語.\n= Ende");
        // Two recipients separated by a semicolon, checked below in the database and the outbox.
        MailContext mail(QStringLiteral("alice@example.com; bob@example.com"), subject, message);
        mail.setMaxDownloads(3);
        mail.setExpiredDays(5);
        MailSendingContext sending(&mail);
        sending.setUploadingId(upload_id);
        for (File* file : std::as_const(file_list)) {
            sending.addFile(file);
        }
        // Counted before sending, so the check below measures only the files this mail adds.
        const int outbox_before =
            QDir(service_.dataDir() + "/outbox").entryList(QDir::Files).size();
        const ApiAnswer answer = waiter->wait(facade->callSendFiles(&sending));
        QVERIFY2(answer.arrived && !answer.error, qPrintable(answer.messages));

        // The demo user's newest mail, taken by the highest id.
        const auto mails = database_->query(
            QStringLiteral("SELECT id, token, subject, message, downloads_limit FROM mails WHERE "
                           "user_id=%1 ORDER BY id DESC LIMIT 1")
                .arg(user_id));
        QCOMPARE(mails.size(), 1);
        QCOMPARE(mails.first().value("subject").toString(), subject);
        QCOMPARE(mails.first().value("message").toString(), message);
        QCOMPARE(mails.first().value("downloads_limit").toInt(), 3);
        const qint64 mail_id = mails.first().value("id").toLongLong();
        const auto recipients = database_->query(
            QStringLiteral("SELECT email FROM mail_recipients WHERE mail_id=%1 ORDER BY position")
                .arg(mail_id));
        QCOMPARE(recipients.size(), 2);
        // Recipients keep the order in which they were typed.
        QCOMPARE(recipients.at(1).value("email").toString(), QStringLiteral("bob@example.com"));
        // Polled for up to 10 s; the outbox must gain one file per recipient, 2 here.
        QTRY_COMPARE_WITH_TIMEOUT(
            QDir(service_.dataDir() + "/outbox").entryList(QDir::Files).size(), outbox_before + 2,
            10000);
        // Ordered by position, so row i lines up with local file i.
        stored = database_->query(
            QStringLiteral("SELECT id, name, description, size, md5, blob_id FROM mail_files "
                           "WHERE mail_id=%1 ORDER BY position")
                .arg(mail_id));

        // What a recipient downloads is what was sent.
        const QString token = mails.first().value("token").toString();
        int status = 0;
        const QByteArray page = fetchFromService("/download/" + token, &status);
        QCOMPARE(status, 200);
        for (const LocalFile& file : std::as_const(files)) {
            // The page shows names HTML-escaped, so the expected text is escaped the same way.
            QVERIFY2(page.contains(file.name.toHtmlEscaped().toUtf8()), page.constData());
            // The recipient reads each description as it was typed.
            QVERIFY2(page.contains(">" + file.description.toHtmlEscaped().toUtf8() + "<"),
                     page.constData());
        }
        for (int i = 0; i < stored.size(); ++i) {
            // Each file is fetched by its stored row id and compared with the bytes written
            // locally at the same index.
            const QByteArray body =
                fetchFromService(QStringLiteral("/download/%1/file/%2")
                                     .arg(token, stored.at(i).value("id").toString()),
                                 &status);
            QCOMPARE(status, 200);
            QCOMPARE(body, contents.at(i));
        }
    } else {
        const std::unique_ptr<Folder> root = rootFolder(facade, waiter);
        QVERIFY(root);
        // The data tag names the folder, so each storage row gets its own target.
        Folder request(QStringLiteral("Target %1").arg(QTest::currentDataTag()), QString());
        request.setParenId(root->getId());
        std::unique_ptr<Folder> target;
        const ApiAnswer created =
            waiter->wait(facade->callCreateFolder(&request), takeInto<Folder>(&target));
        QVERIFY2(created.arrived && !created.error && target, qPrintable(created.messages));

        StorageContext storage(target.get());
        StorageSendingContext sending(&storage);
        sending.setUploadingId(upload_id);
        for (File* file : std::as_const(file_list)) {
            sending.addFile(file);
        }
        const ApiAnswer answer = waiter->wait(facade->callUploadFiles(&sending));
        QVERIFY2(answer.arrived && !answer.error, qPrintable(answer.messages));
        // Ordered by id, which follows the order the files were added in.
        stored = database_->query(
            QStringLiteral("SELECT name, description, size, md5, blob_id FROM storage_files "
                           "WHERE folder_id=%1 ORDER BY id")
                .arg(target->getId()));
    }

    // An empty result from a failed query must not pass as a count mismatch only.
    QVERIFY2(database_->lastError().isEmpty(), qPrintable(database_->lastError()));
    QCOMPARE(stored.size(), files.size());
    for (int i = 0; i < files.size(); ++i) {
        const QVariantMap& row = stored.at(i);
        QCOMPARE(row.value("name").toString(), files.at(i).name);
        QCOMPARE(row.value("description").toString(), files.at(i).description);
        QCOMPARE(row.value("size").toLongLong(), files.at(i).size);
        // The digest the client computed for the file must match the stored one.
        QCOMPARE(row.value("md5").toString(), file_list.at(i)->getMd5());
        QCOMPARE(database_->blob(row.value("blob_id").toString()), contents.at(i));
    }

    if (uploader) {
        // The client lets go of the upload; the service forgets it.
        uploader->disposeUploading();
        // Polled for up to 10 s until the service no longer lists the upload.
        QTRY_VERIFY_WITH_TIMEOUT(database_
                                     ->query(QStringLiteral("SELECT id FROM uploads WHERE id=") +
                                             ServiceDatabase::quoted(upload_id))
                                     .isEmpty(),
                                 10000);
        // The stored files stay: the mail or the folder holds them.
        QCOMPARE(database_->blob(stored.first().value("blob_id").toString()), contents.first());
    }
}

// ---------------------------------------------------------------------------------------------
// A paused upload goes on with exactly the chunks the service lacks

void TestE2eApi::resumeAfterStop_data() {
    QTest::addColumn<bool>("new_uploader");

    QTest::newRow("same uploader started again") << false;
    QTest::newRow("new uploader resuming the upload (client restart)") << true;
}

void TestE2eApi::resumeAfterStop() {
    QFETCH(bool, new_uploader);

    ApiAnswerWaiter* waiter = nullptr;
    TarnvaleService* facade = signedInSharedFacade(&waiter);
    QVERIFY(facade);

    // 5 * 4096 + 17 = 20497 bytes: five full chunks and one of 17 bytes.
    const QByteArray content = patternBytes(5 * CHUNK + 17, 42);  // 6 chunks
    const QString path = config_dir_->filePath("resumed.bin");
    QVERIFY(writeFile(path, content));
    File file(path, QStringLiteral("resumed"));
    // Each chunk sent shows up as one request to this path in the access log.
    const QByteArray upload_target = "/client/call_api/uploader/upload.xml";
    // The log spans the whole run, so counts are taken relative to this one.
    const int uploads_before = accessLogCount(upload_target);

    QString upload_id;
    QString failure;
    bool stopped = false;
    int chunks_started = 0;
    // Connects the shared handlers to an uploader; with stop_after_second set, the handler stops
    // the upload once the second chunk has started.
    auto watch = [&](ChunksFileUploader* uploader, bool stop_after_second) {
        connect(uploader, &ChunksFileUploader::error, this,
                [&failure](const QString& message) { failure = message; });
        connect(uploader, &ChunksFileUploader::uploadingFinished, this,
                [&upload_id](const QString& id) { upload_id = id; });
        connect(uploader, &ChunksFileUploader::statusChanged, this,
                [&, uploader, stop_after_second](const QString& status) {
                    if (status.startsWith(QLatin1String("Uploading chunk"))) {
                        ++chunks_started;
                        if (stop_after_second && chunks_started == 2) {
                            uploader->stopUploading();
                        }
                    } else if (status == QLatin1String("Stopped")) {
                        stopped = true;
                    }
                });
    };

    auto first = std::make_unique<ChunksFileUploader>(QList<File*>{&file});
    first->setMaxChunkSize(CHUNK);
    QString known_id;
    // The upload's id arrives here after initialisation, before the upload finishes.
    connect(first.get(), &ChunksFileUploader::uploadingIdReceived, this,
            [&known_id](const QString& id) { known_id = id; });
    watch(first.get(), true);
    first->startUploading();
    QTRY_VERIFY_WITH_TIMEOUT(stopped || !failure.isEmpty(), 60000);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY(!known_id.isEmpty());
    // The upload was stopped, so it never finished.
    QVERIFY(upload_id.isEmpty());
    QCOMPARE(chunks_started, 2);
    // Both chunks begun before the stop reached the service; polled because the service logs a
    // request after answering it.
    QTRY_COMPARE_WITH_TIMEOUT(accessLogCount(upload_target), uploads_before + 2, 5000);
    const auto stored = database_->query(
        QStringLiteral("SELECT count(*) AS n FROM upload_chunks WHERE stored=1 AND upload_id=") +
        ServiceDatabase::quoted(known_id));
    // Two chunks are stored for this upload, the ones sent before the stop.
    QCOMPARE(stored.value(0).value("n").toInt(), 2);

    ChunksFileUploader* resumed = first.get();
    std::unique_ptr<ChunksFileUploader> second;
    if (new_uploader) {
        // Destroying the first uploader leaves the service's upload in place.
        first.reset();
        // The new uploader starts with no bytes counted, as after a client restart.
        file.setUploadedBytes(0);
        second = std::make_unique<ChunksFileUploader>(QList<File*>{&file});
        second->setMaxChunkSize(CHUNK);
        // Takes over the known upload instead of starting a new one.
        second->resumeUploading(known_id);
        watch(second.get(), false);
        resumed = second.get();
    }
    resumed->startUploading();
    QTRY_VERIFY_WITH_TIMEOUT(!upload_id.isEmpty() || !failure.isEmpty(), 60000);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    // The same upload finished, not a second one.
    QCOMPARE(upload_id, known_id);
    QCOMPARE(file.getUploadedBytes(), content.size());

    // Every chunk went over the wire exactly once.
    QCOMPARE(chunks_started, 6);
    // Six requests in total, so the two stored chunks were not sent again.
    QTRY_COMPARE_WITH_TIMEOUT(accessLogCount(upload_target), uploads_before + 6, 5000);
    const auto files =
        database_->query(QStringLiteral("SELECT blob_id FROM upload_files WHERE upload_id=") +
                         ServiceDatabase::quoted(upload_id));
    QCOMPARE(files.size(), 1);
    QCOMPARE(database_->blob(files.first().value("blob_id").toString()), content);

    // Disposed here, since the test does not keep the upload.
    const ApiAnswer disposed = waiter->wait(facade->callDisposeChunks(upload_id));
    QVERIFY2(disposed.arrived && !disposed.error, qPrintable(disposed.messages));
}

// ---------------------------------------------------------------------------------------------
// TLS: the service's self-signed certificate is accepted only through the pin

void TestE2eApi::certificateTrust_data() {
    QTest::addColumn<QString>("pin");
    QTest::addColumn<bool>("passes");

    QTest::newRow("service's certificate pinned") << "service" << true;
    QTest::newRow("pin written with colons and capitals") << "service-colons" << true;
    QTest::newRow("no pin") << "" << false;
    QTest::newRow("pin of another certificate") << "other" << false;
}

void TestE2eApi::certificateTrust() {
    QFETCH(QString, pin);
    QFETCH(bool, passes);

    QString fingerprint;
    if (pin == QLatin1String("service")) {
        fingerprint = service_.certFingerprint();
    } else if (pin == QLatin1String("service-colons")) {
        // Rewrites the hex in capitals as pairs joined by colons, so "ab12cd" becomes "AB:12:CD".
        const QString hex = service_.certFingerprint().toUpper();
        for (int i = 0; i < hex.size(); i += 2) {
            fingerprint += (i ? QStringLiteral(":") : QString()) + hex.mid(i, 2);
        }
    } else if (pin == QLatin1String("other")) {
        fingerprint = other_fingerprint_;
    }
    // Signed in first under the right pin, so an open connection would be there to reuse.
    // The service logs a request after answering it: wait for the line.
    const int logins_at_start = accessLogCount("/client/login");
    QVERIFY(!signInAs(facade_.get(), waiter_.get(), ServiceProcess::demoEmail(),
                      ServiceProcess::demoPassword())
                 .error);
    // Polled until the login line appears, so the count taken below is stable.
    QTRY_COMPARE_WITH_TIMEOUT(accessLogCount("/client/login"), logins_at_start + 1, 5000);
    // Changes the pin only after the first login, while its connection could still be open.
    CertificateTrust::setTrustedFingerprint(fingerprint);

    // A new facade makes its own login under the new pin.
    auto fresh = std::make_unique<TarnvaleService>();
    ApiAnswerWaiter waiter(fresh.get());
    const int logins_before = accessLogCount("/client/login");
    const ApiAnswer login =
        signInAs(fresh.get(), &waiter, ServiceProcess::demoEmail(), ServiceProcess::demoPassword());
    QVERIFY(login.arrived);
    QCOMPARE(login.times, 1);
    if (passes) {
        QVERIFY2(!login.error, qPrintable(login.messages));
        QVERIFY(fresh->isLoggedIn());
        // No certificate was rejected on the accepted path.
        QVERIFY(fresh->getLastRejectedCertificate().isNull());
        // The login reached the service under the accepted pin.
        QTRY_COMPARE_WITH_TIMEOUT(accessLogCount("/client/login"), logins_before + 1, 5000);
    } else {
        QVERIFY(login.error);
        // The message names the domain and the fingerprint the service actually presented.
        QCOMPARE(login.messages,
                 QStringLiteral("The certificate of %1 is not the trusted one (SHA-256 %2)")
                     .arg(service_.domain(), service_.certFingerprint()));
        QVERIFY(!fresh->isLoggedIn());
        // The rejected certificate is the service's own, kept by the facade.
        QCOMPARE(fresh->getLastRejectedCertificate(), service_.certificate());
        // The password never reached the service.
        QTest::qWait(200);
        QCOMPARE(accessLogCount("/client/login"), logins_before);
        // The refusal is in the user's log with the certificate's fingerprint.
        const QByteArray log = readFile(Singleton<Logger>::getInstance()->getFileName());
        QVERIFY2(log.contains(service_.certFingerprint().toLatin1()), log.constData());
    }
}

// The version the client reads is the one the service announces; a service can be told to
// announce another.
void TestE2eApi::announcedVersion() {
    // A second service process, started for this test only, announcing a chosen client version; it
    // stops when this function returns.
    ServiceProcess other;
    QVERIFY2(other.start({"--client-version", "1.4.2"}), qPrintable(other.errorString()));
    // Trusts the second service's certificate; init restores the shared service's pin for the next
    // test.
    CertificateTrust::setTrustedFingerprint(other.certFingerprint());
    UserAuthenticationData data(ServiceProcess::demoEmail(), ServiceProcess::demoPassword(),
                                other.domain());
    const ApiAnswer login = waiter_->wait(facade_->callLogin(&data));
    QVERIFY2(login.arrived && !login.error, qPrintable(login.messages));
    const ApiAnswer version = waiter_->wait(facade_->callGetVersion());
    QVERIFY2(version.arrived && !version.error, qPrintable(version.messages));
    QCOMPARE(version.string, QStringLiteral("1.4.2"));

    // The updates window's "Install" opens /download/client/VERSION on the service: a page for
    // the announced version, and none for another.
    tarnvale::testing::ApiClient web(other);
    const auto page = web.getUrl(QStringLiteral("/download/client/1.4.2"));
    QCOMPARE(page.http_status, 200);
    QVERIFY2(page.body.contains("<title>Tarnvale Direct 1.4.2</title>"), page.body.constData());
    QVERIFY(page.body.contains("tarnvale-direct_1.4.2_amd64.deb"));
    // %3C and %3E are the URL-encoded angle brackets; a page for this version must not exist, and
    // the body must not echo them decoded.
    const auto other_version = web.getUrl(QStringLiteral("/download/client/9.9%3Cb%3E"));
    QCOMPARE(other_version.http_status, 404);
    QVERIFY(!other_version.body.contains("9.9<b>"));
}

// A pending call sends once, picks its own answer among others, keeps its argument alive until
// the handle goes, ignores a late answer once abandoned, and says why when nothing was sent.
void TestE2eApi::pendingCalls() {
    using tarnvale::core::PendingCall;
    using Result = tarnvale::core::api::commands::AbstractApiCommandResult;

    // Before the sign-in nothing goes out.
    PendingCall early(facade_.get(), [](TarnvaleService* s) { return s->callGetVersion(); });
    // Counted at the end to show the refused call never reported an answer.
    QSignalSpy early_finished(&early, &PendingCall::finished);
    // start is refused before any sign-in, and the handle explains why and counts as failed.
    QVERIFY(!early.start());
    QVERIFY(!early.getErrorText().isEmpty());
    QVERIFY(early.hasFailed());

    const ApiAnswer login = signInAs(facade_.get(), waiter_.get(), ServiceProcess::demoEmail(),
                                     ServiceProcess::demoPassword());
    QVERIFY2(login.arrived && !login.error, qPrintable(login.messages));

    // Two calls at once: each takes only its own answer, once.
    const std::unique_ptr<Folder> root = rootFolder(facade_.get(), waiter_.get());
    QVERIFY(root);
    const QString name = QStringLiteral("Made by a pending call");
    auto folder = std::make_unique<Folder>(name, QString());
    folder->setParenId(root->getId());
    // The call takes the folder over, keeping it alive until the handle is destroyed.
    std::unique_ptr<PendingCall> create(PendingCall::create(
        facade_.get(), std::move(folder),
        [](TarnvaleService* s, Folder* folder) { return s->callCreateFolder(folder); }));
    std::unique_ptr<PendingCall> version(
        new PendingCall(facade_.get(), [](TarnvaleService* s) { return s->callGetVersion(); }));
    QStringList create_answers;
    QStringList version_answers;
    connect(create.get(), &PendingCall::finished, this, [&](Result* result) {
        create_answers << (result && !result->hasError() ? QStringLiteral("ok")
                                                         : PendingCall::errorTextOf(result));
    });
    connect(version.get(), &PendingCall::finished, this,
            [&](Result* result) { version_answers << (result ? result->getString() : QString()); });
    QVERIFY(create->start());
    QVERIFY(version->start());
    // Two requests in flight at once, each with its own identifier.
    QVERIFY(create->getRequestId() != version->getRequestId());
    QTRY_VERIFY_WITH_TIMEOUT(create->isAnswered() && version->isAnswered(), 20000);
    // After both answers, a short wait lets any duplicate emission show up in the lists.
    QTest::qWait(200);
    QCOMPARE(create_answers, QStringList{QStringLiteral("ok")});
    QCOMPARE(version_answers, QStringList{QStringLiteral(TARNVALE_VERSION_STRING)});
    QVERIFY(!create->hasFailed());
    // Exactly one folder with that name exists in the service's database, so the create call took
    // effect once.
    QCOMPARE(database_
                 ->query(QStringLiteral("select id from folders where name = %1")
                             .arg(ServiceDatabase::quoted(name)))
                 .size(),
             1);

    // Abandoned: its answer comes and is ignored.
    PendingCall abandoned(facade_.get(), [](TarnvaleService* s) { return s->callGetVersion(); });
    QSignalSpy abandoned_finished(&abandoned, &PendingCall::finished);
    // The request does go out before it is abandoned.
    QVERIFY(abandoned.start());
    const int abandoned_id = abandoned.getRequestId();
    abandoned.abandon();
    QVERIFY(!abandoned.isWaiting());
    // Waiting on another request runs the event loop, so the abandoned call's answer also has a
    // chance to arrive.
    const ApiAnswer after = waiter_->wait(facade_->callGetVersion());
    QVERIFY(after.arrived);
    QTest::qWait(300);
    // A positive id shows a request really was made.
    QVERIFY(abandoned_id > 0);
    QCOMPARE(abandoned_finished.count(), 0);
    // Neither a finished signal nor an answered state follows an abandoned call.
    QVERIFY(!abandoned.isAnswered());

    // A handle that goes before its answer takes its argument along; the late answer harms
    // nothing.
    create.reset(PendingCall::create(
        facade_.get(),
        std::make_unique<Folder>(QStringLiteral("Gone before its answer"), QString()),
        [](TarnvaleService* s, Folder* folder) { return s->callCreateFolder(folder); }));
    QVERIFY(create->start());
    // Destroys the handle, and with it the folder it owns, before the answer comes.
    create.reset();
    // Running the event loop until another answer lets the late answer arrive.
    QVERIFY(waiter_->wait(facade_->callGetVersion()).arrived);
    QCOMPARE(early_finished.count(), 0);
}

void TestE2eApi::recipientRulesAgree_data() {
    QTest::addColumn<QString>("recipients");
    QStringList hundred;
    // user0 to user99, joined with commas in the two rows below.
    for (int i = 0; i < 100; ++i) {
        hundred << QStringLiteral("user%1@example.com").arg(i);
    }
    QTest::newRow("blanks, commas and semicolons")
        << "ann@example.com  bob@example.com;carol@example.com,dave@example.com";
    QTest::newRow("trailing separators") << "ann@example.com, bob@example.com, ";
    QTest::newRow("angle brackets") << "<ann@example.com>";
    QTest::newRow("repeat in other case") << "Ann@Example.com ann@example.com";
    QTest::newRow("hundred") << hundred.join(", ");
    QTest::newRow("hundred and one") << hundred.join(", ") + ", one-more@example.com";
    QTest::newRow("blank") << " ,; ";
    QTest::newRow("two at signs") << "ann@example.com, bob@@example";
    QTest::newRow("no domain") << "carol@";
    QTest::newRow("domain dots") << "a@x..org";
    QTest::newRow("display name") << "Ann <ann@example.com>";
    QTest::newRow("non-ASCII") << QString::fromUtf8("zoë@example.com");
    QTest::newRow("underscore in the domain") << "a@ex_ample.com";
    // A carriage return and line feed in the text, which must not open a new mail header line.
    QTest::newRow("header injection") << "a@example.com\r\nBcc: x@example.com";
    QTest::newRow("quote") << "\"ann\"@example.com";
}

// The client checks recipients before anything is packed or sent; whatever it lets through
// the service takes, and whatever it refuses the service refuses with the same words.
void TestE2eApi::recipientRulesAgree() {
    QFETCH(QString, recipients);
    // The client's own check, done without the service.
    const tarnvale::core::RecipientList client = tarnvale::core::RecipientList::parse(recipients);

    // Talks to the service over raw HTTP, with no facade, so the service's own check is reached
    // even for lists the client would refuse.
    tarnvale::testing::ApiClient api(service_);
    QVERIFY(api.loginDemo());
    // Uploads one three-byte file, giving the mail something to carry.
    const QString upload_id = api.uploadAll({{QStringLiteral("a.txt"), QByteArray("abc")}}, 1000);
    QVERIFY(!upload_id.isEmpty());
    // description[0] is the description of the single uploaded file.
    const auto reply = api.postForm(QStringLiteral("/client/call_api/exchange/send.xml"),
                                    {{"upload_id", upload_id},
                                     {"subject", "rules"},
                                     {"message", "m"},
                                     {"description[0]", ""},
                                     {"recipients", recipients}});
    QVERIFY(reply.parsed());
    // The service accepts exactly the lists the client accepts.
    QCOMPARE(reply.ok(), client.isValid());
    if (!client.isValid()) {
        // The service's messages, joined by line breaks, must equal the client's error text.
        QCOMPARE(reply.errorMessages().join(QLatin1Char('\n')), client.getError());
    }
}

// Creates the application object and runs the slots above in declaration order.
QTEST_MAIN(TestE2eApi)
#include "tst_e2e_api.moc"
