// The main window's session as a user meets it, offscreen against the real service: Exit
// quits at the first click; a service that is down at start is signed in to once it is
// back, and what waited for the sign-in goes on by itself; a wrong password is said once and
// not tried again; a bad recipient is refused before any request, keeping the form; the
// password goes with the mail it protected; a change of account keeps saving the transfers
// and starts from the new account's root folder; after a restart the header counts a failed
// transfer and a sent folder keeps its size; a paused upload says so and shows what the
// service holds, before and after a restart, and then completes.

#include <QAction>
#include <QMenu>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QStatusBar>
#include <QtTest>
#include <cmath>

#include "ApplicationTrayIcon.h"
#include "CtxMenuNamedPipe.h"
#include "GuiTestSupport.h"
#include "ServiceProcess.h"
#include "SignInSequence.h"
#include "api/commands/AbstractApiCommandResult.h"
#include "api/entities/Account.h"
#include "api/entities/Folder.h"
#include "transfers/AbstractTransferItem.h"
#include "transfers/TransfersListModel.h"
#include "ui_MainWindow.h"
#include "ui_SelectFolderDialog.h"
#include "views/LayoutAnimationManager.h"
#include "views/MainWindow.h"
#include "views/SelectFolderDialog.h"
#include "views/TransferDelegate.h"
#include "views/UploadingsTableWidget.h"

using tarnvale::core::SignInSequence;
using tarnvale::testing::ClientSandbox;
using tarnvale::testing::ModalAnswerer;
using tarnvale::testing::ServiceProcess;
using tarnvale::ui::ApplicationTrayIcon;
using tarnvale::ui::models::AbstractTransferItem;
using tarnvale::ui::models::TransfersListModel;

namespace {

// Returns the transfer items of the window's upload table model. The tests read this list by
// position, so its order matters: restartKeepsHonestTotals takes at(0) as the sent folder and
// at(1) as the refused upload, in the order they were started.
QList<AbstractTransferItem*> transfersOf(MainWindow* window) {
    return window->getUI()->uploadingTable->getModel()->getTransfers();
}

// Counts every occurrence of "/client/login" in the service's whole access log, so the figure only
// grows while that service runs. Tests therefore take a value before acting and compare against
// that value plus one, never against an absolute count.
int logins(const ServiceProcess& service) {
    return service.accessLog().count("/client/login");
}

}  // namespace

// QtTest runs the private slots in declaration order, with cleanup after each one. All of them
// share one sandbox, one running service, one modal answerer and one temporary directory. The last
// two tests restart service_ with special options and then restart it plainly, so nothing later
// inherits a refused chunk or slow answers.
class TestMainWindowSession : public QObject {
    Q_OBJECT

private slots:
    // Runs once before the first test: it sets up the sandbox, starts the shared service, writes
    // the signed-in configuration and creates the answerer.
    void initTestCase();
    // Runs after each test. It drops dialog handlers and message texts, restores the demo account,
    // and fails if any message box came up that the test did not take.
    void cleanup();

    void exitQuitsAtTheFirstClick_data();
    void exitQuitsAtTheFirstClick();
    void serviceDownAtStartThenUp();
    void retryNowWhileWaiting();
    void wrongPasswordIsSaidOnceAndNotRetried();
    void invalidRecipientIsRefusedBeforeAnyRequest();
    void passwordGoesWithTheMailItProtected();
    void changeOfAccountKeepsSavingAndStartsAtTheRoot();
    void restartKeepsHonestTotals();
    void pausedRowShowsWhatTheServiceHas();

private:
    // Puts every cache file inside the sandbox, so tests never write the real user's transfer
    // list.
    std::unique_ptr<MainWindow> openSignedInWindow(const QString& cache_name);
    void configureDemo(const ServiceProcess& service);

    std::unique_ptr<ClientSandbox> sandbox_;
    ServiceProcess service_;
    std::unique_ptr<ModalAnswerer> answerer_;
    QTemporaryDir files_;
};

void TestMainWindowSession::initTestCase() {
    // Registers the result pointer type so it can travel through queued connections and be
    // recorded by QSignalSpy.
    qRegisterMetaType<tarnvale::core::api::commands::AbstractApiCommandResult*>();
    sandbox_ = std::make_unique<ClientSandbox>();
    // configureDemo below needs the domain and certificate fingerprint of a running service, so
    // the service must start first.
    QVERIFY2(service_.start(), qPrintable(service_.errorString()));
    configureDemo(service_);
    answerer_ = std::make_unique<ModalAnswerer>();
}

void TestMainWindowSession::cleanup() {
    // Handlers go first, so that one test's dialog handler, such as the folder picker, cannot
    // answer a dialog in the next test.
    answerer_->clearHandlers();
    const QStringList unexpected = answerer_->takeTexts();
    // Several tests overwrite the configuration with a stopped service, a wrong password or
    // another account. Restoring it before the check means a failing QVERIFY2, which returns at
    // once, still leaves the demo account for the following tests.
    configureDemo(service_);
    QVERIFY2(unexpected.isEmpty(), qPrintable(unexpected.join(" | ")));
}

// Takes the service as a parameter because the "late" services in the down-at-start tests are
// configured the same way as the shared one.
void TestMainWindowSession::configureDemo(const ServiceProcess& service) {
    tarnvale::testing::configureSignedIn(service.domain(), ServiceProcess::demoEmail(),
                                         ServiceProcess::demoPassword(), service.certFingerprint());
}

std::unique_ptr<MainWindow> TestMainWindowSession::openSignedInWindow(const QString& cache_name) {
    return tarnvale::testing::openSignedInWindow(sandbox_->filePath(cache_name));
}

// The three rows cover Exit from the tray menu with the window shown, from the tray menu with the
// window hidden, and from the window's own File menu.
void TestMainWindowSession::exitQuitsAtTheFirstClick_data() {
    QTest::addColumn<bool>("from_tray");
    QTest::addColumn<bool>("window_shown");
    QTest::newRow("tray menu, window shown") << true << true;
    QTest::newRow("tray menu, window hidden") << true << false;
    QTest::newRow("File menu") << false << true;
}

void TestMainWindowSession::exitQuitsAtTheFirstClick() {
    QFETCH(bool, from_tray);
    QFETCH(bool, window_shown);
    // The static counter gives each row its own file (exit1.cache, exit2.cache, exit3.cache). This
    // stops a file written by an earlier row from satisfying the exists check of a later one.
    static int run = 0;
    const QString cache = sandbox_->filePath(QStringLiteral("exit%1.cache").arg(++run));
    auto* window = new MainWindow();
    TransfersListModel* model = window->getUI()->uploadingTable->getModel();
    model->setCacheFilePath(cache);
    ApplicationTrayIcon tray(window, nullptr);
    QSignalSpy signed_in(window, &MainWindow::signInCompleted);
    // Exit is tried only once the session is up, so the quit path also has to save a live
    // transfers list.
    QVERIFY(signed_in.wait(20000));
    QVERIFY(window->isVisible());
    if (!window_shown) {
        // Both close and hide are called to reach the hidden-window state that the tray row tests.
        window->close();
        window->hide();
    }
    // Removing the cache just before quitting means the exists check at the end can only pass if
    // the quit path wrote the file again.
    QFile::remove(cache);
    const int saves = model->getSaveCount();

    // The tray row relies on Exit being the menu's last action, and the text comparison on the
    // next line confirms the right action was taken.
    QAction* exit = from_tray ? tray.getMenu()->actions().last() : window->getUI()->actionQuit;
    QCOMPARE(exit->text(), QStringLiteral("Exit"));
    // A zero-delay timer fires the action inside the event loop that exec starts below. A quit
    // request made while no loop is running has no effect, so the exit code would never arrive.
    QTimer::singleShot(0, exit, &QAction::trigger);
    // Should one click not be enough, this ends the loop with another code.
    QTimer guard;
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, []() { QCoreApplication::exit(99); });
    // If one trigger does not quit, after 15 s the loop returns 99, which fails the comparison
    // with 0 instead of hanging the test.
    guard.start(15000);
    const int code = QCoreApplication::exec();
    // Stopped so that it cannot end a later event loop with code 99.
    guard.stop();
    QCOMPARE(code, 0);
    // The transfers were saved on the way out.
    QVERIFY(model->getSaveCount() > saves);
    QVERIFY(QFile::exists(cache));
}

void TestMainWindowSession::serviceDownAtStartThenUp() {
    // A service that is not there yet, on a port that is known.
    ServiceProcess late;
    // Starting and stopping fixes a domain and port with nothing listening on it. The same object
    // is started again further down on that address, so connection attempts are refused until
    // then.
    QVERIFY2(late.start(), qPrintable(late.errorString()));
    late.stop();
    configureDemo(late);

    auto window = std::make_unique<MainWindow>();
    window->getUI()->uploadingTable->getModel()->setCacheFilePath(sandbox_->filePath("late.cache"));
    // Short retry delays let the "retrying" label appear and the retries run within the test's
    // timeouts. The first value is the first delay in milliseconds, the field read in
    // retryNowWhileWaiting.
    window->getSignInSequence()->setRetryPolicy({300, 1200, -1});
    QSignalSpy signed_in(window.get(), &MainWindow::signInCompleted);
    QSignalSpy finished(window.get(), &MainWindow::transferFinished);
    window->authenticateAndShow();

    // The window says what is going on, and offers to try at once.
    QTRY_VERIFY_WITH_TIMEOUT(window->getSignInStatusLabel()->text().startsWith(
                                 QStringLiteral("Service unreachable, retrying in ")),
                             15000);
    QVERIFY(!window->statusBar()->isHidden());
    QVERIFY(!window->getRetrySignInButton()->isHidden());
    // The tooltip carries the underlying error, including the late service's domain.
    QCOMPARE(window->getSignInStatusLabel()->toolTip(),
             QStringLiteral("Cannot connect to %1: connection refused").arg(late.domain()));

    // A context-menu command and a form arrive while there is no session.
    QTRY_VERIFY_WITH_TIMEOUT(window->getPipeListener()->isListening(), 5000);
    const QString file = files_.filePath("while it was down.bin");
    tarnvale::testing::writeFile(file, 3000, 'w');
    QString error;
    QVERIFY2(CtxMenuNamedPipe::sendMessage(CtxMenuNamedPipe::CopyToStorageRoot, {file}, &error),
             qPrintable(error));
    // The dropped file shows up as a storage row at once, but no transfer exists while there is no
    // session.
    QTRY_COMPARE_WITH_TIMEOUT(window->getUI()->storageFilesTable->rowCount(), 1, 10000);
    QCOMPARE(transfersOf(window.get()).size(), 0);
    const QString mail_file = files_.filePath("for the mail.txt");
    tarnvale::testing::writeFile(mail_file, 100, 'm');
    window->addEntriesToSendForm({mail_file});
    // The send form waits for the sign-in to check whether the user may send, so the button stays
    // disabled and the checking label stays visible.
    QVERIFY(!window->getUI()->sendFilesButton->isEnabled());
    QVERIFY(!window->getUI()->checkingUserCanSendFilesLabel->isHidden());

    // The service comes up: everything goes on without a click.
    QVERIFY2(late.start(), qPrintable(late.errorString()));
    // Sixty seconds leaves time for the retry timer to notice the service, sign in, and upload the
    // queued file.
    QVERIFY(finished.wait(60000));
    // Exactly one completed sign-in, however many retries failed before it.
    QCOMPARE(signed_in.count(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(window->statusBar()->isHidden(), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(window->getUI()->sendFilesButton->isEnabled(), 20000);
    QVERIFY(window->getUI()->checkingUserCanSendFilesLabel->isHidden());
    const QString db = late.dataDir() + "/service.db";
    // The stored file's folder is the root folder of the account signed in later, so the root is
    // looked up after the sign-in, not when the command arrived.
    QCOMPARE(tarnvale::testing::sqlite(db, QStringLiteral("select folder_id from storage_files "
                                                          "where name='while it was down.bin'")),
             QString::number(window->getRootFolder()->getId()));
}

void TestMainWindowSession::retryNowWhileWaiting() {
    ServiceProcess late;
    QVERIFY2(late.start(), qPrintable(late.errorString()));
    late.stop();
    configureDemo(late);

    auto window = std::make_unique<MainWindow>();
    window->getUI()->uploadingTable->getModel()->setCacheFilePath(sandbox_->filePath("now.cache"));
    // The ordinary policy: 5 s, 10 s, 20 s, ...
    QCOMPARE(window->getSignInSequence()->getRetryPolicy().first_delay_ms, 5000);
    // With a 20 s first delay, only the button can produce a sign-in within the 15 s wait below.
    window->getSignInSequence()->setRetryPolicy({20000, 300000, -1});
    QSignalSpy signed_in(window.get(), &MainWindow::signInCompleted);
    window->authenticateAndShow();
    QTRY_COMPARE_WITH_TIMEOUT(window->getSignInStatusLabel()->text(),
                              QStringLiteral("Service unreachable, retrying in 20 s"), 15000);

    QVERIFY2(late.start(), qPrintable(late.errorString()));
    // The baseline is taken after the service is back, so only attempts that can reach it are
    // counted.
    const int before = logins(late);
    window->getRetrySignInButton()->click();
    // Well before the 20 s are over.
    QVERIFY(signed_in.wait(15000));
    // QTRY waits until the log shows the one login caused by the click.
    QTRY_COMPARE_WITH_TIMEOUT(logins(late), before + 1, 5000);
    QVERIFY(window->statusBar()->isHidden());
}

void TestMainWindowSession::wrongPasswordIsSaidOnceAndNotRetried() {
    // Only the password is wrong; cleanup writes the demo configuration back afterwards.
    tarnvale::testing::configureSignedIn(service_.domain(), ServiceProcess::demoEmail(),
                                         QStringLiteral("not the password"),
                                         service_.certFingerprint());
    const int before = logins(service_);
    auto window = std::make_unique<MainWindow>();
    window->getUI()->uploadingTable->getModel()->setCacheFilePath(sandbox_->filePath("pw.cache"));
    // With 50 ms retries, the 800 ms wait below spans many retry periods. Any retry in the FAILED
    // state would therefore show up as an extra login or message.
    window->getSignInSequence()->setRetryPolicy({50, 100, -1});
    window->authenticateAndShow();
    // texts() reads without removing, so the later takeTexts comparison can prove that no second
    // message arrived.
    QTRY_COMPARE_WITH_TIMEOUT(answerer_->texts(), QStringList{"Error : Wrong password."}, 20000);
    QCOMPARE(window->getSignInSequence()->getState(), SignInSequence::FAILED);
    // Many retry delays later: still the one login and the one message.
    QTRY_COMPARE_WITH_TIMEOUT(logins(service_), before + 1, 5000);
    QTest::qWait(800);
    // takeTexts also empties the list, so cleanup does not report this expected message.
    QCOMPARE(answerer_->takeTexts(), QStringList{"Error : Wrong password."});
    QCOMPARE(logins(service_), before + 1);
    // No "retrying" status bar is shown for a rejected password.
    QVERIFY(window->statusBar()->isHidden());
}

void TestMainWindowSession::invalidRecipientIsRefusedBeforeAnyRequest() {
    auto window = openSignedInWindow("recipients.cache");
    QVERIFY(window);
    Ui::MainWindow* ui = window->getUI();
    const QString file = files_.filePath("for bob.txt");
    tarnvale::testing::writeFile(file, 500, 'b');
    // The mail page is selected before files are added so they go to the send form.
    window->getLayoutManager()->setMailState();
    window->addEntriesToSendForm({file});
    QTRY_VERIFY_WITH_TIMEOUT(ui->sendFilesButton->isEnabled(), 20000);

    // Commas and semicolons both separate addresses here. Only the middle address is malformed,
    // and the message names just that one.
    const QString to = QStringLiteral("alice@example.com, bob@@example; carol@example.com");
    ui->mailReceiverEdit->setText(to);
    ui->mailSubjectEdit->setText(QStringLiteral("For Bob"));
    ui->mailMessageText->setPlainText(QStringLiteral("Here it is."));
    ui->passwordEdit1->setText(QStringLiteral("kept"));
    // What a send would ask the service for first: the upload's declaration, then the mail.
    auto sendRequests = [this]() {
        const QByteArray log = service_.accessLog();
        return log.count("/uploader/") + log.count("/exchange/send.xml");
    };
    const int requests_before = sendRequests();
    ui->sendFilesButton->click();

    // Taking the text also keeps cleanup from reporting it.
    QCOMPARE(answerer_->takeTexts(), QStringList{"Invalid recipient address: bob@@example"});
    // Nothing was cleared, the bad address is marked, and no transfer began.
    QCOMPARE(ui->mailReceiverEdit->text(), to);
    QCOMPARE(ui->mailSubjectEdit->text(), QStringLiteral("For Bob"));
    QCOMPARE(ui->mailMessageText->toPlainText(), QStringLiteral("Here it is."));
    QCOMPARE(ui->passwordEdit1->text(), QStringLiteral("kept"));
    QCOMPARE(ui->sendFilesTable->rowCount(), 1);
    // The bad address is left selected so the user sees which one to correct.
    QCOMPARE(ui->mailReceiverEdit->selectedText(), QStringLiteral("bob@@example"));
    QVERIFY(ui->mailReceiverEdit->property("invalid").toBool());
    QCOMPARE(transfersOf(window.get()).size(), 0);
    QCOMPARE(window->getLayoutManager()->getPageState(), tarnvale::ui::views::MAIL_PAGE);
    // No request reached the service.
    QTest::qWait(500);
    QCOMPARE(sendRequests(), requests_before);

    // Typing takes the mark away; a good list goes out.
    ui->mailReceiverEdit->selectAll();
    QTest::keyClicks(ui->mailReceiverEdit, QStringLiteral("alice@example.com;carol@example.com"));
    QVERIFY(!ui->mailReceiverEdit->property("invalid").toBool());
    QSignalSpy finished(window.get(), &MainWindow::transferFinished);
    ui->sendFilesButton->click();
    // The transfer is created synchronously by the click, before any upload reply.
    QCOMPARE(transfersOf(window.get()).size(), 1);
    QVERIFY(finished.wait(30000));
}

void TestMainWindowSession::passwordGoesWithTheMailItProtected() {
    auto window = openSignedInWindow("password.cache");
    QVERIFY(window);
    Ui::MainWindow* ui = window->getUI();
    // The password and day-count options are only used when the account allows them, so the test
    // checks both first.
    QVERIFY(window->getAccount() != nullptr);
    QVERIFY(window->getAccount()->canSetTransferPassword());
    QVERIFY(window->getAccount()->canSetTransferDayCount());
    QCOMPARE(ui->mailOptionsWrapper->currentIndex(), 0);
    window->getLayoutManager()->setMailState();

    QSignalSpy finished(window.get(), &MainWindow::transferFinished);
    for (const QString& subject : {QStringLiteral("Protected"), QStringLiteral("Open")}) {
        const QString file = files_.filePath(subject + ".txt");
        tarnvale::testing::writeFile(file, 700, 'p');
        window->addEntriesToSendForm({file});
        QTRY_VERIFY_WITH_TIMEOUT(ui->sendFilesButton->isEnabled(), 20000);
        ui->mailReceiverEdit->setText(QStringLiteral("alice@example.com"));
        ui->mailSubjectEdit->setText(subject);
        if (subject == QLatin1String("Protected")) {
            ui->passwordEdit1->setText(QStringLiteral("s3cret"));
            ui->expireInSpinBox->setValue(3);
            ui->maxDownloadsSpinBox->setValue(5);
        }
        ui->sendFilesButton->click();
        // Handed to the transfers list: the password field is empty, the rest stays.
        QCOMPARE(ui->passwordEdit1->text(), QString());
        QCOMPARE(ui->passwordEdit2->text(), QString());
        QCOMPARE(ui->expireInSpinBox->value(), 3);
        QCOMPARE(ui->maxDownloadsSpinBox->value(), 5);
        QVERIFY(finished.wait(30000));
        // Returns to the mail page for the next iteration.
        window->getLayoutManager()->setMailState();
    }
    const QString db = service_.dataDir() + "/service.db";
    // Each row joins subject, whether a hash exists (1 or 0) and the limit. Ordering by id follows
    // send order, and the helper joins rows with a newline.
    QCOMPARE(tarnvale::testing::sqlite(
                 db, QStringLiteral("select subject || ':' || (password_hash is not null) || ':' "
                                    "|| downloads_limit from mails where subject in "
                                    "('Protected','Open') order by id")),
             QStringLiteral("Protected:1:5\nOpen:0:5"));
}

void TestMainWindowSession::changeOfAccountKeepsSavingAndStartsAtTheRoot() {
    // The admin command's exit code of 0 means the second user was created.
    QCOMPARE(service_.runAdmin({"user", "add", "eve@example.com", "evepass", "--first", "Eve",
                                "--last", "Other"}),
             0);
    const QString cache = sandbox_->filePath("account.cache");
    auto window = openSignedInWindow("account.cache");
    QVERIFY(window);
    Ui::MainWindow* ui = window->getUI();
    TransfersListModel* model = ui->uploadingTable->getModel();
    // Kept so the new root can be shown to differ from the demo account's root.
    const int demo_root = window->getRootFolder()->getId();

    // A folder picked under the first account.
    answerer_->setHandler("tarnvale::ui::views::SelectFolderDialog", [](QWidget* widget) {
        auto* dialog = static_cast<tarnvale::ui::views::SelectFolderDialog*>(widget);
        QTreeWidget* tree = dialog->getUI()->folderTreeWidget;
        const QList<QTreeWidgetItem*> found =
            tree->findItems(QStringLiteral("Photos"), Qt::MatchExactly | Qt::MatchRecursive);
        if (found.isEmpty()) {
            return false;
        }
        tree->setCurrentItem(found.first());
        dialog->getUI()->okButton->click();
        return true;
    });
    // The slot is called by name; it opens the folder dialog that the handler above answers.
    QMetaObject::invokeMethod(window.get(), "on_pushButton_clicked");
    QCOMPARE(ui->folderNameLabel->text(), QStringLiteral("Photos"));

    // "Change account": the configurator (here a program that just ends) leaves another
    // account in the configuration.
    window->setConfiguratorProgram(QStandardPaths::findExecutable(QStringLiteral("true")));
    QSignalSpy signed_in(window.get(), &MainWindow::signInCompleted);
    auto* change_account = window->findChild<QAction*>(QStringLiteral("actionLogout"));
    QVERIFY(change_account);
    change_account->trigger();
    tarnvale::testing::configureSignedIn(service_.domain(), QStringLiteral("eve@example.com"),
                                         QStringLiteral("evepass"), service_.certFingerprint());
    QVERIFY(signed_in.wait(20000));
    // The label joins the first and last name with a trailing "!".
    QCOMPARE(ui->userNameLabel->text(), QStringLiteral("Eve Other!"));

    // The new account's root folder is the target.
    QVERIFY(window->getRootFolder() != nullptr);
    QVERIFY(window->getRootFolder()->getId() != demo_root);
    // The "Photos" choice made under the first account is dropped, and uploads target the new
    // root.
    QCOMPARE(window->getUploadFolder(), window->getRootFolder());
    QCOMPARE(ui->folderNameLabel->text(), window->getRootFolder()->getName());

    // The list is saved as it changes again, without any exit.
    QVERIFY(model->isAutoSaveEnabled());
    const int saves = model->getSaveCount();
    const QString file = files_.filePath("eve's.bin");
    tarnvale::testing::writeFile(file, 2000, 'e');
    window->getLayoutManager()->setStorageState();
    window->addEntriesToUploadForm({file});
    QTRY_VERIFY_WITH_TIMEOUT(ui->startUploadButton->isEnabled(), 20000);
    QSignalSpy finished(window.get(), &MainWindow::transferFinished);
    ui->startUploadButton->click();
    // A save happens as soon as the list changes, before the upload ends and without an exit.
    QTRY_VERIFY_WITH_TIMEOUT(model->getSaveCount() > saves, 5000);
    {
        // A separate model reads the cache file, proving the save reached disk with Eve's one
        // transfer.
        TransfersListModel reader;
        reader.setCacheFilePath(cache);
        QVERIFY(reader.restoreFromCache(false));
        QCOMPARE(reader.getTransfers().size(), 1);
    }
    QVERIFY(finished.wait(30000));
    const QString db = service_.dataDir() + "/service.db";
    // The apostrophe is doubled, which is how SQL escapes it inside a string literal.
    QCOMPARE(tarnvale::testing::sqlite(
                 db, QStringLiteral("select folder_id from storage_files where name='eve''s.bin'")),
             QString::number(window->getRootFolder()->getId()));
}

void TestMainWindowSession::restartKeepsHonestTotals() {
    // The second chunk upload since the start is refused: the folder's mail goes first.
    QVERIFY(service_.restart({"--fail-chunk", "2"}));
    const QString cache = sandbox_->filePath("restart.cache");
    const QString folder = files_.filePath("album");
    tarnvale::testing::writeFile(folder + "/a.jpg", 4000, 'a');
    tarnvale::testing::writeFile(folder + "/more/b.jpg", 6000, 'b');
    const QString refused = files_.filePath("refused.bin");
    tarnvale::testing::writeFile(refused, 5000, 'r');
    // The size is captured inside the first scope because that window is destroyed before the
    // restart.
    qint64 folder_size = 0;
    {
        // The window is closed before the restart, so the second window can only rebuild the list
        // from the cache.
        auto window = openSignedInWindow("restart.cache");
        QVERIFY(window);
        Ui::MainWindow* ui = window->getUI();
        QSignalSpy finished(window.get(), &MainWindow::transferFinished);
        QSignalSpy failed(window.get(), &MainWindow::transferFailed);

        window->getLayoutManager()->setMailState();
        window->addEntriesToSendForm({folder});
        QTRY_VERIFY_WITH_TIMEOUT(ui->sendFilesButton->isEnabled(), 20000);
        ui->mailReceiverEdit->setText(QStringLiteral("alice@example.com"));
        ui->mailSubjectEdit->setText(QStringLiteral("Album"));
        ui->sendFilesButton->click();
        QVERIFY(finished.wait(30000));
        folder_size = transfersOf(window.get()).first()->getTotalSize();
        QVERIFY(folder_size > 0);

        window->getLayoutManager()->setStorageState();
        window->addEntriesToUploadForm({refused});
        QTRY_VERIFY_WITH_TIMEOUT(ui->startUploadButton->isEnabled(), 20000);
        ui->startUploadButton->click();
        QVERIFY(failed.wait(30000));
        // The header counts the failure against both transfers in the list.
        QCOMPARE(ui->totalProgressLabel->getText(), QStringLiteral("1 of 2 transfers failed"));
        QCOMPARE(transfersOf(window.get()).at(1)->getUploadedBytes(), qint64(0));
        // Saved explicitly, so the restored state does not depend on when autosave last ran.
        QVERIFY(ui->uploadingTable->getModel()->saveStateToCache());
    }
    // Restarting with no options ends the chunk refusal for this and later tests.
    QVERIFY(service_.restart());

    auto window = openSignedInWindow("restart.cache");
    QVERIFY(window);
    Ui::MainWindow* ui = window->getUI();
    const QList<AbstractTransferItem*> restored = transfersOf(window.get());
    QCOMPARE(restored.size(), 2);
    // The sent folder keeps its size though its archive is gone.
    QCOMPARE(restored.at(0)->getTotalSize(), folder_size);
    QVERIFY(restored.at(0)->isFinished());
    // The refused upload is restored as interrupted; its figure is what the service
    // confirmed (nothing), not the bytes that went out before the refusal.
    AbstractTransferItem* interrupted = restored.at(1);
    QVERIFY(!interrupted->isFinished());
    QCOMPARE(interrupted->getUploadedBytes(), qint64(0));
    // The size text matches 5000 bytes as 4.88 KB at 1024 bytes per KB, shown as 4.9.
    QCOMPARE(tarnvale::ui::views::TransferDelegate::getItemText(interrupted),
             QStringLiteral("Folder: \"My files\", refused.bin. Paused: 0.0 byte(s) of 4.9 KB "
                            "uploaded (0%)"));
    // The header counts the sent folder whole and the interrupted upload at nothing.
    const int expected = int(std::lround(folder_size * 100.0 / double(folder_size + 5000)));
    QTRY_COMPARE_WITH_TIMEOUT(ui->totalProgressLabel->getText(),
                              QStringLiteral("%1% of 2 transfers (0 Kb/sec)").arg(expected), 5000);
}

void TestMainWindowSession::pausedRowShowsWhatTheServiceHas() {
    // Answers come slowly, so that the upload can be paused halfway.
    QVERIFY(service_.restart({"--delay-ms", "250"}));
    const QString db = service_.dataDir() + "/service.db";
    // Joins chunks to their file on both upload id and file id, counting only chunks that
    // paused.bin has stored.
    auto stored_chunks = [&db]() {
        return tarnvale::testing::sqlite(
                   db, QStringLiteral("select count(*) from upload_chunks c join upload_files f "
                                      "on f.upload_id = c.upload_id and f.file_id = c.file_id "
                                      "where f.name = 'paused.bin' and c.stored = 1"))
            .toLongLong();
    };
    const qint64 chunk = tarnvale::testing::configuration()->getMaxChunkSize();
    // Eight whole chunks plus 1000 bytes make nine chunks, the last one partial. For example, with
    // 1048576-byte chunks the size is 8389608.
    const qint64 size = 8 * chunk + 1000;
    const QString path = files_.filePath("paused.bin");
    tarnvale::testing::writeFile(path, size, 'z');
    const QString expected_text_start =
        QStringLiteral("Folder: \"My files\", paused.bin. Paused: ");
    qint64 paused_at = 0;
    {
        auto window = openSignedInWindow("paused.cache");
        QVERIFY(window);
        Ui::MainWindow* ui = window->getUI();
        window->getLayoutManager()->setStorageState();
        window->addEntriesToUploadForm({path});
        QTRY_VERIFY_WITH_TIMEOUT(ui->startUploadButton->isEnabled(), 20000);
        ui->startUploadButton->click();
        AbstractTransferItem* item = transfersOf(window.get()).first();
        // At least two stored chunks must exist before pausing, so the paused figure is above
        // zero.
        QTRY_VERIFY_WITH_TIMEOUT(stored_chunks() >= 2, 30000);

        // The row's first button pauses it.
        window->getLayoutManager()->setExpanded();
        tarnvale::ui::views::UploadingsTableWidget* table = ui->uploadingTable;
        QTRY_VERIFY_WITH_TIMEOUT(table->isVisible() && table->viewport()->width() > 100, 5000);
        const QRect row = table->visualRect(table->model()->index(0, 0));
        // The delegate's rect for button 0 is relative to the row, so it is moved to the row's
        // top-left corner before clicking its centre.
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {},
                          tarnvale::ui::views::TransferDelegate::getButtonRect(row.width(), 0)
                              .translated(row.topLeft())
                              .center());
        QVERIFY(item->isPaused());
        // The chunk under way still ends; then the row shows what the service stored.
        QTRY_VERIFY_WITH_TIMEOUT(item->getUploadedBytes() == stored_chunks() * chunk, 20000);
        paused_at = item->getUploadedBytes();
        QVERIFY(paused_at >= 2 * chunk && paused_at < size);
        // If anything were still uploading, the stored count would pass paused_at during this
        // wait.
        QTest::qWait(600);  // nothing more goes up while paused
        QCOMPARE(stored_chunks() * chunk, paused_at);
        const QString text = tarnvale::ui::views::TransferDelegate::getItemText(item);
        QVERIFY2(text.startsWith(expected_text_start), qPrintable(text));
        QVERIFY(ui->uploadingTable->getModel()->saveStateToCache());
    }
    // A plain restart drops the answer delay before the upload resumes.
    QVERIFY(service_.restart());

    auto window = openSignedInWindow("paused.cache");
    QVERIFY(window);
    AbstractTransferItem* restored = transfersOf(window.get()).first();
    QVERIFY(restored->isPaused());
    QCOMPARE(restored->getUploadedBytes(), paused_at);
    QVERIFY(tarnvale::ui::views::TransferDelegate::getItemText(restored).startsWith(
        expected_text_start));
    QSignalSpy finished(window.get(), &MainWindow::transferFinished);
    // Resumes the restored item directly; the button path was already covered before the restart.
    restored->start();
    QVERIFY(finished.wait(30000));
    // The stored size is the file's full size, so the resumed upload completed all nine chunks.
    QCOMPARE(tarnvale::testing::sqlite(
                 db, QStringLiteral("select size from storage_files where name='paused.bin'")),
             QString::number(size));
}

int main(int argc, char* argv[]) {
    // Loads the resources built into the application code so the window's icons and forms can find
    // them.
    Q_INIT_RESOURCE(tarnvale);
    // A QApplication rather than a QCoreApplication, because the tests create widgets, menus and a
    // tray icon.
    QApplication application(argc, argv);
    TestMainWindowSession test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_main_window_session.moc"
