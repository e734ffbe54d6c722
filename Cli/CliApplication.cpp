/*
 * Runs one command of a command-line client against the service and reports its result as an exit
 * code through the finished signal. start parses the arguments and points the configuration, the
 * log and the transfers cache at one folder. It then either lists the saved transfers at once, or
 * signs in and runs the command from runSignedInCommand once sign-in succeeds. Each service call
 * and each transfer run is awaited in a nested QEventLoop, so every command method reads as
 * straight-line code that returns an exit code. Transfer commands first take the cache lock, then
 * drive a TransfersListModel, watch termination signals and save snapshots that a later resume
 * continues.
 */
#include "CliApplication.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <csignal>
#include <cstdio>

#include "MailContext.h"
#include "PendingCall.h"
#include "ProgressLine.h"
#include "RecipientList.h"
#include "SignInSequence.h"
#include "StorageContext.h"
#include "TarnvaleService.h"
#include "UserAuthenticationData.h"
#include "api/FilesCollectionInfo.h"
#include "api/commands/AbstractApiCommandResult.h"
#include "api/entities/Account.h"
#include "api/entities/Folder.h"
#include "api/entities/Plan.h"
#include "api/entities/User.h"
#include "api/uploading/File.h"
#include "network/CertificateTrust.h"
#include "transfers/AbstractTransferItem.h"
#include "transfers/MailTransferItem.h"
#include "transfers/StorageTransferItem.h"
#include "transfers/TransfersCacheLock.h"
#include "transfers/TransfersListModel.h"
#include "transfers/UnixSignalWatcher.h"
#include "utils/ApplicationDirectory.h"
#include "utils/Configuration.h"
#include "utils/Logger.h"
#include "utils/Singleton.h"
#include "utils/Utils.h"
#ifdef TARNVALE_CLI_HAS_ZIP
#include "ZipCompressionHelper.h"
#endif

using tarnvale::core::PendingCall;
using tarnvale::core::SignInSequence;
using tarnvale::core::TarnvaleService;
using tarnvale::core::api::commands::AbstractApiCommandResult;
using tarnvale::core::api::entities::File;
using tarnvale::core::api::entities::Folder;
using tarnvale::core::network::CertificateTrust;
using tarnvale::core::utils::Configuration;
using tarnvale::core::utils::Singleton;
using tarnvale::core::utils::Utils;
using tarnvale::ui::models::AbstractTransferItem;
using tarnvale::ui::models::MailTransferItem;
using tarnvale::ui::models::StorageTransferItem;
using tarnvale::ui::models::TransfersCacheLock;
using tarnvale::ui::models::TransfersListModel;
using tarnvale::ui::models::UnixSignalWatcher;

namespace {

// How long a finished run waits for the answers to its dispose calls.
constexpr qint64 DISPOSE_WAIT_MS = 10000;

// Printed to standard output for --help. For a parse failure, a missing command or an unknown one,
// it goes to standard error after the error text.
const char* const USAGE =
    "Usage: tarnvale-cli [--config FILE] [--trust FINGERPRINT] COMMAND [ARGS]\n"
    "\n"
    "Commands:\n"
    "  whoami                       the user, plan, storage and account permissions\n"
    "  folders                      the storage folder tree\n"
    "  mkdir PARENT NAME            new storage folder (PARENT: folder id or /path)\n"
    "  send --to ADDRS [--subject S] [--message M] [--password P] [--days N]\n"
    "       [--downloads N] PATH... send files and folders by mail\n"
    "  upload --folder ID|/path PATH...  upload files and folders into storage\n"
    "  transfers                    the saved transfers with state and progress\n"
    "  resume [N|--all]             continue interrupted transfers, transfer N, or all\n"
    "\n"
    "With --config FILE the configuration is FILE's folder's tarnvale.config, and the log\n"
    "and the saved transfers live beside it. With --json, send, upload, resume and transfers\n"
    "print one JSON document (the transfers with state, sizes, link and error) on stdout.\n"
    "The log goes to tarnvale.log only; --verbose also echoes it to standard error.\n"
    "--parallel-chunks N sends up to N chunks of a transfer at once (1 to 4; this run only).\n";

// Maps an item's flags to one word for the transfers table and the JSON "state" field. The checks
// run in a fixed order and the first true one wins. An item that is finished and also has an error
// reports "finished", and one both started and interrupted reports "interrupted"; "paused" is
// reached only by a started item that is neither running nor interrupted.
QString stateOf(const AbstractTransferItem* item) {
    if (item->isFinished()) {
        return QStringLiteral("finished");
    }
    if (item->hasError()) {
        return QStringLiteral("failed");
    }
    if (item->isRunning()) {
        return QStringLiteral("running");
    }
    if (item->isInterrupted()) {
        return QStringLiteral("interrupted");
    }
    if (item->isStarted()) {
        return QStringLiteral("paused");
    }
    return QStringLiteral("new");
}

}  // namespace

// Command output is written through a QFile over the given descriptor. DontCloseHandle leaves the
// descriptor open when the QFile goes away, and Unbuffered sends each flushed write straight
// through. Whether the descriptor is a terminal decides between an in-place progress line and one
// line per ten percent.
CliApplication::CliApplication(int out_fd, QObject* parent) : QObject(parent), err_(stderr) {
    out_file_.open(out_fd, QIODevice::WriteOnly | QIODevice::Unbuffered,
                   QFileDevice::DontCloseHandle);
    out_.setDevice(&out_file_);
    is_terminal_ = ::isatty(out_fd) == 1;
}

// Deleting the model also deletes the transfer items parented to it, including the one send
// creates.
CliApplication::~CliApplication() {
    // Items belong to the model; they stop their uploaders' threads as they go.
    delete model_;
    model_ = nullptr;
}

// Everything that can be checked offline is validated before any network work: the options, the
// configuration folder, the fingerprint, the chunk count and the command's own arguments. Any of
// these failing ends with EXIT_USAGE. Only "transfers" finishes within this call; the signed-in
// commands return here after signIn and finish later from the event loop. finish can therefore
// emit finished before start returns.
void CliApplication::start(const QStringList& arguments) {
    // Kept as a member because the signed-in commands read their options after start has returned.
    parser_ = std::make_unique<QCommandLineParser>();
    QCommandLineParser& parser = *parser_;
    // ParseAsOptions lets options follow the command and its paths, as in "send a.txt --to ADDRS".
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
    parser.addOptions({
        {"config", "Configuration file.", "FILE"},
        {"trust", "Trust the service certificate with this SHA-256 fingerprint.", "FINGERPRINT"},
        {"to", "Recipients.", "ADDRS"},
        {"subject", "Subject.", "S"},
        {"message", "Message.", "M"},
        {"password", "Password of the mail.", "P"},
        {"days", "Days the mail stays available.", "N"},
        {"downloads", "Download limit.", "N"},
        {"folder", "Storage folder: id or /path.", "FOLDER"},
        {"all", "All unfinished transfers."},
        {"verbose", "Echo the log to standard error."},
        {"json", "Print the result as JSON (send, upload, resume, transfers)."},
        {"parallel-chunks", "Chunks of a transfer sent at once (this run only).", "N"},
        {{"h", "help"}, "This help."},
    });
    if (!parser.parse(arguments)) {
        // Even on a parse error the log echo is silenced, so only the error text and the usage
        // reach the terminal.
        routeLogEcho(false);
        err_ << parser.errorText() << "\n" << USAGE;
        finish(EXIT_USAGE);
        return;
    }
    routeLogEcho(parser.isSet("verbose"));
    args_ = parser.positionalArguments();
    json_ = parser.isSet("json");
    // An explicit --help is an answer, so it goes to standard output with EXIT_OK; no command at
    // all is a usage error on standard error.
    if (parser.isSet("help") || args_.isEmpty()) {
        (parser.isSet("help") ? out_ : err_) << USAGE;
        finish(parser.isSet("help") ? EXIT_OK : EXIT_USAGE);
        return;
    }
    if (!setUpDirectories(parser.value("config"))) {
        finish(EXIT_USAGE);
        return;
    }
    if (parser.isSet("trust")) {
        const QString fingerprint = CertificateTrust::normalizeFingerprint(parser.value("trust"));
        // A SHA-256 fingerprint is 32 bytes, which is 64 hex digits; a normalized value of any
        // other length is refused before it is stored.
        if (fingerprint.size() != 64) {
            err_ << "--trust needs the certificate's SHA-256 fingerprint (64 hex digits).\n";
            finish(EXIT_USAGE);
            return;
        }
        CertificateTrust::setTrustedFingerprint(fingerprint);
        note() << "Trusting the certificate " << fingerprint << "\n";
    }
    if (parser.isSet("parallel-chunks")) {
        bool ok = false;
        const int count = parser.value("parallel-chunks").toInt(&ok);
        // The count must parse as an integer from 1 to MAX_PARALLEL_CHUNKS. For example "0", "abc"
        // or one above the maximum all end with EXIT_USAGE.
        if (!ok || count < 1 || count > Configuration::MAX_PARALLEL_CHUNKS) {
            err_ << "--parallel-chunks needs a number from 1 to "
                 << Configuration::MAX_PARALLEL_CHUNKS << ".\n";
            finish(EXIT_USAGE);
            return;
        }
        Singleton<Configuration>::getInstance()->overrideParallelChunks(count);
    }
    service_ = Singleton<TarnvaleService>::getInstance();

    // The command word is removed here, so from now on args_ holds only the command's own
    // arguments, for example PARENT and NAME for mkdir.
    command_ = args_.takeFirst();
    const QString& command = command_;
    // Listing the saved transfers needs neither sign-in nor the cache lock, so it runs and
    // finishes right away.
    if (command == "transfers") {
        finish(listTransfers());
        return;
    }
    if (command == "whoami" || command == "folders" || command == "mkdir" || command == "send" ||
        command == "upload" || command == "resume") {
        // The recipients are parsed for every signed-in command but checked only for send, so a
        // bad --to given to any other command is ignored.
        const tarnvale::core::RecipientList recipients =
            tarnvale::core::RecipientList::parse(parser.value("to"));
        if (command == "send" && !parser.isSet("to")) {
            err_ << "send needs --to ADDRS.\n";
        } else if (command == "send" && !recipients.isValid()) {
            // Found before anything is packed or sent.
            err_ << recipients.getError() << "\n";
        } else if (command == "upload" && !parser.isSet("folder")) {
            err_ << "upload needs --folder ID|/path.\n";
        } else if ((command == "send" || command == "upload") && args_.isEmpty()) {
            err_ << command << " needs at least one PATH.\n";
        } else if (command == "mkdir" && args_.size() != 2) {
            err_ << "mkdir needs PARENT and NAME.\n";
        } else {
            // Every argument check has passed. The command itself runs only after sign-in
            // succeeds, through the signedIn connection made in signIn.
            signIn();
            return;
        }
        finish(EXIT_USAGE);
        return;
    }
    err_ << "Unknown command: " << command << "\n" << USAGE;
    finish(EXIT_USAGE);
}

// Both streams are flushed before the signal, so everything written is out before the receiver
// acts on the exit code.
void CliApplication::finish(int code) {
    out_.flush();
    err_.flush();
    emit finished(code);
}

void CliApplication::routeLogEcho(bool verbose) {
    // The log echoes every line to standard output, which main() pointed at standard error
    // (the command's own output has a descriptor of its own). Without --verbose the echo
    // goes nowhere: the lines are in tarnvale.log.
    if (verbose) {
        return;
    }
    // Buffered standard-output data is written out before the descriptor is swapped; otherwise it
    // would end up in /dev/null.
    std::fflush(stdout);
    // dup2 makes descriptor 1 refer to /dev/null, and the temporary descriptor is closed once
    // copied. If /dev/null can't be opened, standard output stays where it was and the echo keeps
    // going there.
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        ::dup2(null_fd, STDOUT_FILENO);
        ::close(null_fd);
    }
}

// Runs from the event loop after signedIn. start has already rejected unknown commands and handled
// "transfers", so the last branch can only be "resume".
void CliApplication::runSignedInCommand() {
    QCommandLineParser& parser = *parser_;
    int code = EXIT_USAGE;
    if (command_ == "whoami") {
        code = whoami();
    } else if (command_ == "folders") {
        code = folders();
    } else if (command_ == "mkdir") {
        code = mkdir(args_);
    } else if (command_ == "send" || command_ == "upload") {
        code = send(parser, args_, command_ == "upload");
    } else {
        code = resume(parser, args_);
    }
    finish(code);
}

// Picks the folder that holds the configuration, the log and the transfers cache. Without --config
// this is the data directory derived from the executable's folder. --config may name that folder,
// or a file in it whose name equals CONFIG_FILE_NAME, in which case the file's folder is used.
// Returns false, with the message already on standard error, when the file name differs or the
// folder doesn't exist.
bool CliApplication::setUpDirectories(const QString& config_option) {
    if (config_option.isEmpty()) {
        config_dir_ = tarnvale::core::utils::ApplicationDirectory::dataDirectoryFor(
            QCoreApplication::applicationDirPath());
    } else {
        const QFileInfo info(config_option);
        if (info.isDir()) {
            config_dir_ = info.absoluteFilePath();
        } else {
            if (info.fileName() != Configuration::CONFIG_FILE_NAME) {
                err_ << "The configuration file must be named " << Configuration::CONFIG_FILE_NAME
                     << ": " << config_option << "\n";
                return false;
            }
            config_dir_ = info.absolutePath();
        }
        if (!QDir(config_dir_).exists()) {
            err_ << "No such folder: " << config_dir_ << "\n";
            return false;
        }
    }
    Singleton<Configuration>::getInstance()->setConfigurationFileDir(config_dir_);
    Singleton<tarnvale::core::utils::Logger>::getInstance()->setLogFileDir(config_dir_);
    // The cache file always sits in the chosen folder, so each configuration has its own saved
    // transfers and its own lock.
    cache_path_ = config_dir_ + QLatin1Char('/') + TransfersListModel::CACHE_FILE_NAME;
    return true;
}

// Sends one service request and blocks in a local event loop until it is answered. Returns true
// only for a non-empty answer without an error; on failure last_error_ holds the text to show. On
// success handle, when given, reads the result inside the answer handler. Callers chain these
// calls one after another, as resolveFolder does for each part of a path.
bool CliApplication::callAndWait(const std::function<int(TarnvaleService*)>& send,
                                 const std::function<void(AbstractApiCommandResult*)>& handle) {
    PendingCall call(service_, send);
    QEventLoop loop;
    bool ok = false;
    // A null or empty result counts as no connection. A result with an error gives that error's
    // text, falling back to UNDEFINED_SERVER_ERROR.
    connect(&call, &PendingCall::finished, &loop, [&](AbstractApiCommandResult* result) {
        if (result == nullptr || result->isEmpty()) {
            last_error_ = QStringLiteral(
                "Server is unavailable, check the internet connection and try again.");
        } else if (result->hasError()) {
            last_error_ =
                PendingCall::errorTextOf(result, AbstractTransferItem::UNDEFINED_SERVER_ERROR);
        } else {
            ok = true;
            if (handle) {
                handle(result);
            }
        }
        loop.quit();
    });
    // A call that can't even be sent fails at once, without entering the loop.
    if (!call.start()) {
        last_error_ = call.getErrorText();
        return false;
    }
    // An answer that arrived during start has already run the handler and called quit. A quit
    // issued before exec doesn't stop the exec that follows, so entering the loop then would wait
    // forever.
    if (!call.isAnswered()) {
        loop.exec();
    }
    return ok;
}

// Reads the credentials from the configuration and starts the sign-in sequence; its outcome
// arrives later as signedIn or failed. Only the service address and the e-mail are required here;
// an empty password is not rejected at this point.
void CliApplication::signIn() {
    Configuration* config = Singleton<Configuration>::getInstance();
    const tarnvale::core::UserAuthenticationData auth(
        config->getValueByKey(Configuration::EMAIL_KEY),
        config->getValueByKey(Configuration::PASSWORD_KEY),
        config->getValueByKey(Configuration::DOMAIN_KEY));
    if (auth.getDomain().isEmpty() || auth.getEmail().isEmpty()) {
        err_ << "The configuration in " << config_dir_
             << " has no service address or e-mail; run the configurator first.\n";
        finish(EXIT_FAILED);
        return;
    }
    sign_in_ = new SignInSequence(service_, this);
    // A script wants an answer now, not a wait for the service to come back.
    sign_in_->setRetryPolicy(SignInSequence::RetryPolicy::noRetries());
    // whoami shows what the longer sign-in fetches anyway.
    sign_in_->setLastStep(command_ == "whoami" ? SignInSequence::USER : SignInSequence::LOGIN);
    // Each answered step can hand over its data. The account, plan and user are taken out of the
    // result into the owning members that whoami reads later; other steps are ignored.
    connect(sign_in_, &SignInSequence::stepAnswered, this,
            [this](SignInSequence::Step step, AbstractApiCommandResult* result) {
                using namespace tarnvale::core::api::entities;
                if (step == SignInSequence::ACCOUNT) {
                    account_.reset(result->takeData<Account>());
                } else if (step == SignInSequence::PLAN) {
                    plan_.reset(result->takeData<Plan>());
                } else if (step == SignInSequence::USER) {
                    user_.reset(result->takeData<User>());
                }
            });
    // The connection is queued so the command, with its own nested event loops, runs from the
    // event loop after the sign-in sequence has finished emitting, not inside its signal.
    connect(sign_in_, &SignInSequence::signedIn, this, &CliApplication::runSignedInCommand,
            Qt::QueuedConnection);
    connect(sign_in_, &SignInSequence::failed, this,
            [this](const QString& error, AbstractApiCommandResult*) { handleSignInFailed(error); });
    sign_in_->start(auth);
}

void CliApplication::handleSignInFailed(const QString& error) {
    // A certificate that failed verification is reported with its fingerprint and a ready --trust
    // hint, and ends with EXIT_UNTRUSTED. Every other sign-in failure ends with EXIT_FAILED.
    const QSslCertificate certificate = sign_in_->getRejectedCertificate();
    if (!certificate.isNull()) {
        const QString fingerprint = CertificateTrust::fingerprintOf(certificate);
        err_ << "The certificate of " << sign_in_->getCredentials()->getDomain()
             << " could not be verified.\n"
             << "Its SHA-256 fingerprint is " << fingerprint << "\n"
             << "If that is the service's certificate, run again with --trust " << fingerprint
             << "\n";
        finish(EXIT_UNTRUSTED);
        return;
    }
    err_ << "Sign-in failed: " << error << "\n";
    finish(EXIT_FAILED);
}

// ---------------------------------------------------------------------------------------------

int CliApplication::whoami() {
    // Prints from what sign-in stored. A part it didn't fetch shows as an empty name or plan, "-"
    // for storage, and "not allowed" for both permissions.
    Configuration* config = Singleton<Configuration>::getInstance();
    // trimmed drops the joining space when the first or last name is empty.
    const QString name =
        user_ ? (user_->getFirstName() + " " + user_->getLastName()).trimmed() : QString();
    const QString plan = plan_ ? plan_->getName() : QString();
    // -1 marks an unknown storage size, which is printed as "-".
    const qint64 storage = plan_ ? plan_->getStorageSpace() : -1;
    const bool set_days = account_ && account_->canSetTransferDayCount();
    const bool set_password = account_ && account_->canSetTransferPassword();
    const Utils* utils = Singleton<Utils>::getInstance();
    out_ << "User:      " << name << " <" << config->getValueByKey(Configuration::EMAIL_KEY)
         << ">\n"
         << "Service:   " << config->getValueByKey(Configuration::DOMAIN_KEY) << "\n"
         << "Plan:      " << plan << "\n"
         << "Storage:   " << (storage >= 0 ? utils->fileSizeToString(storage) : QString("-"))
         << "\n"
         << "Mail password:    " << (set_password ? "allowed" : "not allowed") << "\n"
         << "Mail expiry days: " << (set_days ? "allowed" : "not allowed") << "\n";
    return EXIT_OK;
}

// Asks for the root folder and writes its id to *id. The id is written only when the answer
// carries a Folder, so a successful answer without one leaves *id as the caller set it.
bool CliApplication::rootFolderId(int* id) {
    return callAndWait([](TarnvaleService* s) { return s->callGetRootFolder(); },
                       [&](AbstractApiCommandResult* r) {
                           if (const Folder* folder = r->getData<Folder>()) {
                               *id = folder->getId();
                           }
                       });
}

// Fills children with the Folder entries of one folder's listing and skips entries of other entity
// types. The list is appended to, not cleared. Returns false, with last_error_ set, when the call
// fails.
bool CliApplication::childFolders(int parent_id, QList<Folder>* children) {
    // The folder call lists the children of the given folder's parent id.
    Folder query{QString(), QString()};
    query.setParenId(parent_id);
    return callAndWait([&](TarnvaleService* s) { return s->callGetFolders(&query); },
                       [&](AbstractApiCommandResult* r) {
                           using List = QList<tarnvale::core::api::EntityWithId*>;
                           if (const List* list = r->getData<List>()) {
                               for (tarnvale::core::api::EntityWithId* entity : *list) {
                                   if (const auto* folder = dynamic_cast<const Folder*>(entity)) {
                                       children->append(*folder);
                                   }
                               }
                           }
                       });
}

// Prints the subtree under parent_id depth-first, indenting two spaces per level and making one
// service call per folder visited. A failed listing silently ends that branch, and recursion stops
// beyond depth 32.
void CliApplication::printTree(int parent_id, int depth) {
    QList<Folder> children;
    if (depth > 32 || !childFolders(parent_id, &children)) {
        return;
    }
    for (const Folder& folder : std::as_const(children)) {
        // The listing can include the parent itself; descending into it would print the same
        // folders again at each level until the depth limit.
        if (folder.getId() == parent_id) {
            continue;
        }
        out_ << QString(depth * 2, QLatin1Char(' ')) << folder.getName() << "  [" << folder.getId()
             << "]\n";
        printTree(folder.getId(), depth + 1);
    }
}

// The root is printed as "/" with its id, and its children start at depth 1, for example "  Docs
// [12]".
int CliApplication::folders() {
    int root = 0;
    if (!rootFolderId(&root)) {
        err_ << last_error_ << "\n";
        return EXIT_FAILED;
    }
    out_ << "/  [" << root << "]\n";
    printTree(root, 1);
    return EXIT_OK;
}

// Turns a folder argument into an id. Text that parses as an integer is taken as the id without
// asking the service, so a folder named "12" can only be reached by its path "/12". Any other text
// must start with "/" and is walked from the root one name at a time. For example, "/Docs/Old"
// lists the root's children to find "Docs", then the children of Docs to find "Old". Empty parts
// are skipped, so "/" alone is the root and "//Docs/" equals "/Docs".
bool CliApplication::resolveFolder(const QString& folder_text, int* id) {
    bool numeric = false;
    const int value = folder_text.toInt(&numeric);
    if (numeric) {
        *id = value;
        return true;
    }
    if (!folder_text.startsWith(QLatin1Char('/'))) {
        last_error_ = QStringLiteral("A folder is its id or its /path: %1").arg(folder_text);
        return false;
    }
    int current = 0;
    if (!rootFolderId(&current)) {
        return false;
    }
    for (const QString& name : folder_text.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        QList<Folder> children;
        if (!childFolders(current, &children)) {
            return false;
        }
        bool found = false;
        for (const Folder& folder : std::as_const(children)) {
            // The first child with exactly that name wins. A child whose id equals the current
            // folder is passed over, for the same reason as in printTree.
            if (folder.getName() == name && folder.getId() != current) {
                current = folder.getId();
                found = true;
                break;
            }
        }
        if (!found) {
            last_error_ = QStringLiteral("No storage folder %1").arg(folder_text);
            return false;
        }
    }
    *id = current;
    return true;
}

// args hold exactly PARENT and NAME, as start checked. The printed id of the new folder is 0 when
// the answer carries no Folder.
int CliApplication::mkdir(const QStringList& args) {
    int parent = 0;
    if (!resolveFolder(args.at(0), &parent)) {
        err_ << last_error_ << "\n";
        return EXIT_FAILED;
    }
    Folder folder(args.at(1), QString());
    folder.setParenId(parent);
    int created = 0;
    if (!callAndWait([&](TarnvaleService* s) { return s->callCreateFolder(&folder); },
                     [&](AbstractApiCommandResult* r) {
                         if (const Folder* made = r->getData<Folder>()) {
                             created = made->getId();
                         }
                     })) {
        err_ << "Can't create the folder: " << last_error_ << "\n";
        return EXIT_FAILED;
    }
    out_ << "Created " << args.at(1) << "  [" << created << "]\n";
    return EXIT_OK;
}

// ---------------------------------------------------------------------------------------------
// Transfers

QString CliApplication::packFolder(const QString& path) {
#ifdef TARNVALE_CLI_HAS_ZIP
    // The helper reports through signals. This method blocks in a local loop until compression
    // finishes or aborts, then calls wait before reading the result. The helper is parented to
    // this object.
    auto* helper = new tarnvale::zip::ZipCompressionHelper(this);
    QEventLoop loop;
    // The connection is queued so a signal emitted before loop.exec starts still quits the loop
    // once it runs, instead of being a quit that exec would ignore.
    connect(helper, &tarnvale::zip::ZipCompressionHelper::compressingFinished, &loop,
            &QEventLoop::quit, Qt::QueuedConnection);
    connect(helper, &tarnvale::zip::ZipCompressionHelper::compressionAborted, &loop,
            &QEventLoop::quit, Qt::QueuedConnection);
    note() << "Packing " << path << "\n";
    note().flush();
    helper->startCompression(path);
    loop.exec();
    helper->wait();
    QString archive;
    if (helper->hasError()) {
        last_error_ = QStringLiteral("Can't pack %1: %2").arg(path, helper->getErrorString());
    } else {
        archive = helper->getCompressedFileName();
        // Each archive is remembered so runTransfers can delete it afterwards, unless an
        // unfinished transfer still needs it.
        packed_archives_ << archive;
    }
    return archive;
#else
    last_error_ =
        QStringLiteral("Folders can't be sent: this build has no zip writer (%1)").arg(path);
    return QString();
#endif
}

// Turns each path into a File: a folder becomes one zip archive, a readable file is used as it is,
// and anything else stops the loop with last_error_ set. On failure, the files already appended
// stay in *files; the caller owns them and deletes them.
bool CliApplication::collectFiles(const QStringList& paths, QList<File*>* files) {
    for (const QString& path : paths) {
        const QFileInfo info(path);
        QString file_path;
        if (info.isDir()) {
            file_path = packFolder(info.absoluteFilePath());
            if (file_path.isEmpty()) {
                return false;
            }
        } else if (info.isFile() && info.isReadable()) {
            file_path = info.absoluteFilePath();
        } else {
            last_error_ = QStringLiteral("Can't read %1").arg(path);
            return false;
        }
        // The path is stored with forward slashes. The alias is the bare file name, which for a
        // folder is the archive's name rather than the folder's.
        auto* file = new File(QDir::fromNativeSeparators(file_path), QString());
        file->setAlias(QFileInfo(file_path).fileName());
        files->append(file);
    }
    return true;
}

// send and resume call this before any use of model_. The lock keeps two runs from driving the
// same cache at once; if another holder has it, the run ends with EXIT_LOCKED before anything is
// loaded. From here on, termination signals are routed to handleUnixSignal.
int CliApplication::openTransfers() {
    lock_ = std::make_unique<TransfersCacheLock>(cache_path_);
    if (!lock_->tryLock()) {
        err_ << lock_->errorText() << "\n";
        return EXIT_LOCKED;
    }
    model_ = new TransfersListModel();
    model_->setCacheFilePath(cache_path_);
    signals_ = new UnixSignalWatcher(this);
    connect(signals_, &UnixSignalWatcher::unixSignal, this, &CliApplication::handleUnixSignal);
    signals_->watchTerminationSignals();
    return EXIT_OK;
}

// Sends files by mail or, with to_storage, into a storage folder. Both go through the same steps:
// resolve the folder, check the numeric options, lock the cache and gather the files. Then the
// service is asked whether the total is allowed, and the item is built and run together with any
// interrupted transfers. A failure after collectFiles deletes the File objects made so far.
int CliApplication::send(QCommandLineParser& parser, const QStringList& paths, bool to_storage) {
    int folder_id = 0;
    if (to_storage && !resolveFolder(parser.value("folder"), &folder_id)) {
        err_ << last_error_ << "\n";
        return EXIT_FAILED;
    }
    int days = 0;
    int downloads = 0;
    bool ok_days = true;
    bool ok_downloads = true;
    // An unset --days or --downloads stays 0 and is passed to the mail context as 0; values like
    // "3x" or "-1" end with EXIT_USAGE. Only the mail branch uses these two values.
    if (parser.isSet("days")) {
        days = parser.value("days").toInt(&ok_days);
    }
    if (parser.isSet("downloads")) {
        downloads = parser.value("downloads").toInt(&ok_downloads);
    }
    if (!ok_days || !ok_downloads || days < 0 || downloads < 0) {
        err_ << "--days and --downloads take a whole number.\n";
        return EXIT_USAGE;
    }

    if (const int code = openTransfers(); code != EXIT_OK) {
        return code;
    }
    QList<File*> files;
    if (!collectFiles(paths, &files)) {
        qDeleteAll(files);
        err_ << last_error_ << "\n";
        return EXIT_USAGE;
    }
    // The service is asked about the total size and the count; for example, files of 300 and 700
    // bytes give a size of 1000 and a count of 2.
    qint64 total = 0;
    for (const File* file : std::as_const(files)) {
        total += file->getSize();
    }
    tarnvale::core::api::FilesCollectionInfo info(total, int(files.size()));
    if (!callAndWait([&](TarnvaleService* s) {
            return to_storage ? s->callIsAbleToUploadFiles(&info) : s->callIsAbleToSendFiles(&info);
        })) {
        qDeleteAll(files);
        err_ << "The service refuses the transfer: " << last_error_ << "\n";
        return EXIT_FAILED;
    }

    AbstractTransferItem* item = nullptr;
    if (to_storage) {
        // The folder's name is the --folder text as typed, an id or a path, and the resolved id is
        // set on it.
        Folder folder(parser.value("folder"), QString());
        folder.setId(folder_id);
        item = new StorageTransferItem(new tarnvale::core::StorageContext(&folder));
    } else {
        auto* context = new tarnvale::core::MailContext(parser.value("to"), parser.value("subject"),
                                                        parser.value("message"));
        if (parser.isSet("password")) {
            context->setPassword(parser.value("password"));
        }
        context->setExpiredDays(days);
        context->setMaxDownloads(downloads);
        item = new MailTransferItem(context);
    }
    // Parented to the model, which deletes the item along with itself.
    item->setParent(model_);
    for (File* file : std::as_const(files)) {
        item->addFile(file);
    }

    // Driving the cache also continues what an earlier run left interrupted.
    model_->loadStateFromCache();
    // Transfers that the cache load left running are watched too. This run waits for them as well
    // as for the new one, and the exit code covers all of them.
    QList<AbstractTransferItem*> watched;
    for (AbstractTransferItem* restored : model_->getTransfers()) {
        if (restored->isRunning()) {
            watched << restored;
        }
    }
    if (!watched.isEmpty()) {
        note() << "Continuing " << watched.size() << " interrupted transfer(s) as well.\n";
    }
    // The new item is added after the restored transfers were collected, so it is appended to
    // watched by hand once it has started.
    model_->addTransfer(item);
    item->start();
    watched << item;
    return runTransfers(watched);
}

// Prints the saved transfers from a model that exists only for this call, without signing in or
// taking the lock. The number in the first column is the one that "resume N" takes.
int CliApplication::listTransfers() {
    TransfersListModel model;
    model.setCacheFilePath(cache_path_);
    model.restoreFromCache(false);
    const Utils* utils = Singleton<Utils>::getInstance();
    const QList<AbstractTransferItem*> items = model.getTransfers();
    if (json_) {
        printJsonResult(EXIT_OK, items);
        return EXIT_OK;
    }
    if (items.isEmpty()) {
        out_ << "No saved transfers.\n";
    }
    for (int i = 0; i < items.size(); ++i) {
        AbstractTransferItem* item = items.at(i);
        const qint64 total = item->getTotalSize();
        // The bytes done are clamped into 0..total, and a finished item counts as fully done
        // whatever its counter says.
        const qint64 done =
            item->isFinished() ? total : qBound<qint64>(0, item->getUploadedBytes(), total);
        // For example, 500 of 2000 bytes gives 25. An empty transfer shows 100 once finished and 0
        // before that.
        const int percent = total > 0 ? int(done * 100 / total) : (item->isFinished() ? 100 : 0);
        // Fixed widths keep the columns aligned: the index is right-aligned in 2 characters, the
        // type is padded to the width of "storage", the state is left-aligned in 11 and the
        // percent is right-aligned in 3.
        out_ << QString("%1  %2  %3  %4%  %5 of %6  %7")
                    .arg(i + 1, 2)
                    .arg(item->getType() == AbstractTransferItem::TRANSFER_TO_MAIL ? "mail   "
                                                                                   : "storage")
                    .arg(stateOf(item), -11)
                    .arg(percent, 3)
                    .arg(utils->fileSizeToString(done), utils->fileSizeToString(total),
                         item->getDisplayTitle());
        if (!item->getTitleDetails().isEmpty()) {
            out_ << "  (" << item->getTitleDetails() << ")";
        }
        out_ << "\n";
    }
    return EXIT_OK;
}

// Takes three forms. "resume N" starts only the Nth saved transfer, "resume --all" starts every
// unfinished one, and plain "resume" lets the cache load continue whatever was running when the
// last run stopped. When both N and --all are given, N wins. Having nothing to watch is a success,
// reported as "Nothing to resume." or as an empty JSON list.
int CliApplication::resume(QCommandLineParser& parser, const QStringList& args) {
    if (const int code = openTransfers(); code != EXIT_OK) {
        return code;
    }
    QList<AbstractTransferItem*> watched;
    if (!args.isEmpty() || parser.isSet("all")) {
        model_->restoreFromCache(false);
        model_->setAutoSaveEnabled(true);
        const QList<AbstractTransferItem*> items = model_->getTransfers();
        if (!args.isEmpty()) {
            bool numeric = false;
            const int n = args.first().toInt(&numeric);
            // N is 1-based, as in the transfers table, so "resume 3" looks up index 2. A
            // non-number, or an index with no transfer, is a usage error.
            AbstractTransferItem* item = numeric ? model_->findTransferByIndex(n - 1) : nullptr;
            if (!item) {
                err_ << "No saved transfer " << args.first() << " (see: tarnvale-cli transfers)\n";
                return EXIT_USAGE;
            }
            if (item->isFinished()) {
                out_ << "Transfer " << n << " has already finished.\n";
                return EXIT_OK;
            }
            watched << item;
        } else {
            for (AbstractTransferItem* item : items) {
                if (!item->isFinished()) {
                    watched << item;
                }
            }
        }
        // In the N and --all forms each chosen item is started here; a finished item was either
        // reported above or left out.
        for (AbstractTransferItem* item : std::as_const(watched)) {
            item->start();
        }
    } else {
        // Plain resume watches only what the cache load left running; the other saved transfers
        // stay as they are.
        model_->loadStateFromCache();
        for (AbstractTransferItem* item : model_->getTransfers()) {
            if (item->isRunning()) {
                watched << item;
            }
        }
    }
    if (watched.isEmpty()) {
        if (json_) {
            printJsonResult(EXIT_OK, watched);
        } else {
            out_ << "Nothing to resume.\n";
        }
        return EXIT_OK;
    }
    return runTransfers(watched);
}

// Blocks until every watched item has finished or failed, or until a termination signal quits the
// loop, then reports and returns the exit code. watched_ and transfer_loop_ expose the run's items
// and loop to sumProgress, printJsonResult and handleUnixSignal. transfer_loop_ is reset once the
// loop ends, so a later signal doesn't quit a loop that no longer exists.
int CliApplication::runTransfers(const QList<AbstractTransferItem*>& watched) {
    watched_ = watched;
    QEventLoop loop;
    transfer_loop_ = &loop;
    // check returns at the first item still in progress and quits the loop only when none is left.
    auto check = [this, &loop]() {
        for (AbstractTransferItem* item : std::as_const(watched_)) {
            if (!item->isFinished() && !item->hasError()) {
                return;
            }
        }
        loop.quit();
    };
    // The connections are queued, so the check runs from the loop after each state change rather
    // than inside the item's emission.
    for (AbstractTransferItem* item : watched) {
        connect(item, &AbstractTransferItem::stateChanged, &loop, check, Qt::QueuedConnection);
    }
    qint64 ignored_total = 0;
    qint64 ignored_speed = 0;
    // Bytes uploaded before this run, for example by an earlier run of a resumed transfer, become
    // the baseline. The final summary and the JSON sent_bytes then count only what this run sent.
    sumProgress(&run_start_bytes_, &ignored_total, &ignored_speed);
    QElapsedTimer clock;
    clock.start();
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, this, [this, &clock]() {
        run_elapsed_ms_ = clock.elapsed();
        printProgress(false);
    });
    if (!json_) {
        // The progress line is refreshed twice a second on a terminal, where it is redrawn in
        // place, and once a second otherwise, where printProgress prints only on each new ten
        // percent. In JSON mode there are no ticks, which keeps standard output a single document.
        ticker.start(is_terminal_ ? 500 : 1000);
    }
    // One check as soon as the loop runs covers items that are already finished or failed and will
    // send no further stateChanged.
    QTimer::singleShot(0, &loop, check);
    loop.exec();
    transfer_loop_ = nullptr;
    ticker.stop();
    run_elapsed_ms_ = clock.elapsed();

    // After a signal the snapshot is saved again, and the run ends with EXIT_INTERRUPTED without
    // waiting for disposals or deleting archives. A later resume therefore finds both the saved
    // state and the packed files.
    if (interrupted_by_ != 0) {
        model_->saveSnapshot();
        if (is_terminal_ && !json_) {
            // Ends the in-place progress line so the message starts on a fresh line.
            out_ << "\n";
        }
        note() << "Interrupted; the transfers are saved. \"tarnvale-cli resume\" continues them.\n";
        if (json_) {
            printJsonResult(EXIT_INTERRUPTED, watched_);
        }
        return EXIT_INTERRUPTED;
    }
    if (!json_) {
        printProgress(true);
    }
    // The dispose calls of finished transfers get their answers before the process ends (a
    // slow link may need more than a moment just to send them), for at most DISPOSE_WAIT_MS.
    QElapsedTimer waited;
    waited.start();
    auto disposing = [this]() {
        for (AbstractTransferItem* item : std::as_const(watched_)) {
            if (item->isDisposing()) {
                return true;
            }
        }
        return false;
    };
    // Polls every 20 ms in short local loops, so the answers can be processed, until no watched
    // item is disposing or the time is up. An answer still missing after 10 s is no longer
    // awaited.
    while (disposing() && waited.elapsed() < DISPOSE_WAIT_MS) {
        QEventLoop grace;
        QTimer::singleShot(20, &grace, &QEventLoop::quit);
        grace.exec();
    }
    // Saved after the disposal wait, so the cache records the final states.
    model_->saveSnapshot();

    int code = EXIT_OK;
    // Any failed item makes the exit code EXIT_FAILED. Failures always go to standard error, while
    // the Done lines and links are printed only outside JSON mode.
    for (AbstractTransferItem* item : std::as_const(watched_)) {
        if (item->hasError()) {
            err_ << "Failed: " << item->getTitle() << ": " << item->getError() << "\n";
            code = EXIT_FAILED;
        } else if (!json_) {
            out_ << "Done: " << item->getTitle() << "\n";
            // The download page of a sent mail, alone on its line for scripts.
            if (!item->getLink().isEmpty()) {
                out_ << item->getLink() << "\n";
            }
        }
    }
    if (json_) {
        printJsonResult(code, watched_);
    }
    for (const QString& archive : std::as_const(packed_archives_)) {
        // An archive of a failed transfer stays: a resume needs it.
        bool needed = false;
        // An archive is kept while any watched item that isn't finished lists it among its files;
        // for example, a packed folder whose mail failed stays for a later resume.
        for (AbstractTransferItem* item : std::as_const(watched_)) {
            for (File* file : item->getFiles()) {
                needed = needed || (file->getPath() == archive && !item->isFinished());
            }
        }
        if (!needed) {
            QFile::remove(archive);
        }
    }
    return code;
}

// Totals over the watched items: a finished item counts its full size, any other its clamped
// uploaded bytes, and only running items add to the speed.
void CliApplication::sumProgress(qint64* uploaded, qint64* total, qint64* speed) const {
    *uploaded = 0;
    *total = 0;
    *speed = 0;
    for (AbstractTransferItem* item : std::as_const(watched_)) {
        const qint64 size = item->getTotalSize();
        *uploaded += item->isFinished() ? size : qBound<qint64>(0, item->getUploadedBytes(), size);
        *total += size;
        *speed += item->isRunning() ? item->getUploadingSpeed() : 0;
    }
}

// On a terminal the same line is rewritten in place; otherwise a line is printed only when the
// percent reaches a new tens step. For example, without a terminal 37% gives step 3 and prints if
// the last printed step differed; 38% and 39% print nothing, and 40% prints again. The final line
// always prints, as a summary built from run_start_bytes_ and run_elapsed_ms_ instead of the
// current speed.
void CliApplication::printProgress(bool final_line) {
    qint64 uploaded = 0;
    qint64 total = 0;
    qint64 speed = 0;
    sumProgress(&uploaded, &total, &speed);
    // With a total of 0, the percent is 100 on the final line and 0 before it.
    const int percent = total > 0 ? int(uploaded * 100 / total) : (final_line ? 100 : 0);
    const QString line =
        final_line
            ? ProgressLine::summary(uploaded, total, uploaded - run_start_bytes_, run_elapsed_ms_)
            : ProgressLine::format(percent, uploaded, total, speed);
    if (is_terminal_) {
        // "\r" returns to the start of the line, and "\x1b[K" erases whatever a longer previous
        // line left after the new text.
        out_ << "\r" << line << "\x1b[K";
        if (final_line) {
            out_ << "\n";
        }
        out_.flush();
        return;
    }
    const int step = percent / 10;
    if (step != last_printed_step_ || final_line) {
        last_printed_step_ = step;
        out_ << line << "\n";
        out_.flush();
    }
}

// Writes one indented JSON document with ok, exit_code and the given items, with byte counts
// stored as doubles. It serves the transfers listing, an empty resume, an interruption and the end
// of a run.
void CliApplication::printJsonResult(int code, const QList<AbstractTransferItem*>& items) {
    QJsonArray transfers;
    for (AbstractTransferItem* item : items) {
        const qint64 total = item->getTotalSize();
        QJsonObject entry;
        entry.insert("type", item->getType() == AbstractTransferItem::TRANSFER_TO_MAIL
                                 ? QStringLiteral("mail")
                                 : QStringLiteral("storage"));
        entry.insert("title", item->getTitle());
        if (!item->getTitleDetails().isEmpty()) {
            entry.insert("recipients", item->getTitleDetails());
        }
        entry.insert("state", stateOf(item));
        // Uses the same clamped done-bytes rule as the table and sumProgress.
        entry.insert(
            "uploaded_bytes",
            double(item->isFinished() ? total
                                      : qBound<qint64>(0, item->getUploadedBytes(), total)));
        entry.insert("total_bytes", double(total));
        QJsonArray files;
        const QList<File*> item_files = item->getFiles();
        for (int i = 0; i < item_files.size(); ++i) {
            files.append(QJsonObject{{"name", item_files.at(i)->getFullName()},
                                     {"path", item_files.at(i)->getPath()},
                                     {"size", double(item->getFileSize(i))}});
        }
        entry.insert("files", files);
        if (!item->getLink().isEmpty()) {
            entry.insert("link", item->getLink());
        }
        if (item->hasError()) {
            entry.insert("error", item->getError());
        }
        transfers.append(entry);
    }
    QJsonObject result{{"ok", code == EXIT_OK}, {"exit_code", code}, {"transfers", transfers}};
    // The timing fields appear only when run_elapsed_ms_ is positive, which also keeps the average
    // from dividing by zero. For example, 5000000 bytes sent in 2500 ms give 2000000 bytes per
    // second.
    if (run_elapsed_ms_ > 0) {
        qint64 uploaded = 0;
        qint64 total = 0;
        qint64 speed = 0;
        sumProgress(&uploaded, &total, &speed);
        // Floored at 0, so the sent byte count is never negative.
        const qint64 sent = qMax<qint64>(0, uploaded - run_start_bytes_);
        result.insert("elapsed_ms", double(run_elapsed_ms_));
        result.insert("sent_bytes", double(sent));
        result.insert("average_bytes_per_second", double(sent * 1000 / run_elapsed_ms_));
    }
    out_ << QString::fromUtf8(QJsonDocument(result).toJson(QJsonDocument::Indented));
    out_.flush();
}

void CliApplication::handleUnixSignal(int signal_number) {
    // Save first: whatever happens next, the transfers and their upload ids are on disk.
    if (model_) {
        model_->saveSnapshot();
    }
    // runTransfers reads this flag after its loop ends. A signal that arrives outside a transfer
    // run only sets the flag and saves the snapshot, because no loop is there to quit.
    interrupted_by_ = signal_number;
    if (transfer_loop_) {
        transfer_loop_->quit();
    }
}
