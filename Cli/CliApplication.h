#pragma once

#include <QFile>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTextStream>
#include <functional>
#include <memory>

class QCommandLineParser;
class QEventLoop;

namespace tarnvale::core {
class SignInSequence;
class TarnvaleService;
}
namespace tarnvale::core::api::commands {
class AbstractApiCommandResult;
}
namespace tarnvale::core::api::entities {
class Account;
class File;
class Folder;
class Plan;
class User;
}  // namespace tarnvale::core::api::entities
namespace tarnvale::ui::models {
class AbstractTransferItem;
class TransfersCacheLock;
class TransfersListModel;
class UnixSignalWatcher;
}  // namespace tarnvale::ui::models

// The command-line client: signs in with the values of "tarnvale.config" (through the
// sign-in sequence, driven by the application's event loop), runs one command and reports
// its exit code with finished(). The log goes to "tarnvale.log" only, unless --verbose
// echoes it to standard error. Transfers go through the same transfers list and cache file as
// the desktop client, under a lock that keeps the two from driving one cache at once.
class CliApplication : public QObject {
    Q_OBJECT

public:
    enum ExitCode {
        EXIT_OK = 0,
        EXIT_FAILED = 1,     // a transfer or a call failed
        EXIT_USAGE = 2,      // wrong command line or unreadable path
        EXIT_UNTRUSTED = 3,  // the service's certificate does not verify
        EXIT_LOCKED = 4,     // another client drives the transfers cache
        EXIT_INTERRUPTED = 130,
    };

    // out_fd: where the command's own output goes (standard output of the process).
    explicit CliApplication(int out_fd, QObject* parent = nullptr);
    ~CliApplication() override;

    // arguments: the whole command line, program name first. Returns at once; finished()
    // follows (straight away for commands that need no service).
    void start(const QStringList& arguments);

signals:
    void finished(int code);

private:
    int whoami();
    int folders();
    int mkdir(const QStringList& args);
    int send(QCommandLineParser& parser, const QStringList& paths, bool to_storage);
    int listTransfers();
    int resume(QCommandLineParser& parser, const QStringList& args);

    bool setUpDirectories(const QString& config_option);
    // Where the log's echo goes: standard error with --verbose, nowhere otherwise.
    static void routeLogEcho(bool verbose);
    void finish(int code);
    // Starts the sign-in; the command runs once it succeeded.
    void signIn();
    void handleSignInFailed(const QString& error);
    void runSignedInCommand();
    // Sends a call and waits for its answer; `handle` reads the result while it is valid.
    // False (with last_error_ set) when the call was refused or failed.
    bool callAndWait(
        const std::function<int(tarnvale::core::TarnvaleService*)>& send,
        const std::function<void(tarnvale::core::api::commands::AbstractApiCommandResult*)>&
            handle = {});
    bool rootFolderId(int* id);
    bool childFolders(int parent_id, QList<tarnvale::core::api::entities::Folder>* children);
    bool resolveFolder(const QString& folder_text, int* id);
    void printTree(int parent_id, int depth);
    bool collectFiles(const QStringList& paths, QList<tarnvale::core::api::entities::File*>* files);
    QString packFolder(const QString& path);

    int openTransfers();
    int runTransfers(const QList<tarnvale::ui::models::AbstractTransferItem*>& watched);
    void printProgress(bool final_line);
    // The figures of the watched transfers: bytes done (a finished transfer counts whole,
    // none counts past its size), total bytes and the speed of the running ones.
    void sumProgress(qint64* uploaded, qint64* total, qint64* speed) const;
    // stdout, or stderr while --json keeps stdout for the result document.
    QTextStream& note() { return json_ ? err_ : out_; }
    // The result of a transfers run (--json).
    void printJsonResult(int code, const QList<tarnvale::ui::models::AbstractTransferItem*>& items);

    void handleUnixSignal(int signal_number);

    QFile out_file_;
    QTextStream out_;
    QTextStream err_;
    bool is_terminal_ = false;
    QString config_dir_;
    QString cache_path_;
    QString last_error_;
    tarnvale::core::TarnvaleService* service_ = nullptr;
    tarnvale::core::SignInSequence* sign_in_ = nullptr;
    std::unique_ptr<QCommandLineParser> parser_;
    QString command_;
    QStringList args_;
    // What the sign-in fetched (whoami shows it).
    std::unique_ptr<tarnvale::core::api::entities::User> user_;
    std::unique_ptr<tarnvale::core::api::entities::Plan> plan_;
    std::unique_ptr<tarnvale::core::api::entities::Account> account_;
    std::unique_ptr<tarnvale::ui::models::TransfersCacheLock> lock_;
    tarnvale::ui::models::TransfersListModel* model_ = nullptr;
    tarnvale::ui::models::UnixSignalWatcher* signals_ = nullptr;
    QList<tarnvale::ui::models::AbstractTransferItem*> watched_;
    QEventLoop* transfer_loop_ = nullptr;
    int interrupted_by_ = 0;
    int last_printed_step_ = -1;
    QStringList packed_archives_;
    bool json_ = false;
    // Bytes done when the run started, and the run's clock, for the average speed.
    qint64 run_start_bytes_ = 0;
    qint64 run_elapsed_ms_ = 0;
};
