// Renders the main window, its forms, the transfers list and the dialogs of the client
// against a live reference service, into PNG files. Used by scripts/screenshots-main.
//
//   tarnvale-screenshots-main OUTPUT_DIR

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPainter>
#include <QSignalSpy>
#include <QTreeWidget>
#include <cstdio>

#include "GuiTestSupport.h"
#include "ServiceProcess.h"
#include "SignInSequence.h"
#include "TarnvaleService.h"
#include "UserAuthenticationData.h"
#include "models/CheckBoxTableModel.h"
#include "transfers/TransfersCacheLock.h"
#include "transfers/TransfersListModel.h"
#include "ui_AddressBookDialog.h"
#include "ui_LoginDialog.h"
#include "ui_MainWindow.h"
#include "ui_SelectFolderDialog.h"
#include "views/AddressBookDialog.h"
#include "views/LayoutAnimationManager.h"
#include "views/LoginDialog.h"
#include "views/MainWindow.h"
#include "views/SelectFolderDialog.h"
#include "widgets/BubbleDialog.h"
#include "widgets/WidgetWithBackground.h"

using tarnvale::testing::ServiceProcess;
using tarnvale::ui::views::AddressBookDialog;
using tarnvale::ui::views::LoginDialog;
using tarnvale::ui::views::SelectFolderDialog;

namespace {

// Output directory, set once from argv[1]; save() joins every picture name to it.
QString g_out;
// Points at main's service so fail() can stop its process before exiting; it stays null until that
// object exists, and fail() checks for null.
ServiceProcess* g_service = nullptr;

// Spins the event loop instead of sleeping, so replies, timers and animations keep running; each
// processEvents pass returns within about 20 ms, which bounds how far the wait can overshoot ms.
void wait(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

// Checks the condition before each event-loop pass and gives up once more than ms milliseconds
// have passed. A condition that already holds returns true at once. A timeout only returns false,
// so each caller decides whether the miss ends the run or the picture is taken anyway.
bool waitFor(const std::function<bool()>& condition, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > ms) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Writes name.png into g_out. A failed write is only reported on stderr and the run goes on; the
// printed size lets the calling script see what was produced.
void save(const QPixmap& pixmap, const QString& name) {
    const QString path = QDir(g_out).filePath(name + QStringLiteral(".png"));
    if (pixmap.save(path)) {
        std::printf("wrote %s (%dx%d)\n", qPrintable(path), pixmap.width(), pixmap.height());
    } else {
        std::fprintf(stderr, "could not write %s\n", qPrintable(path));
    }
}

// grab() renders only this widget and its children; separate top-level windows, such as the error
// bubble, do not appear in the picture.
void shoot(QWidget* widget, const QString& name) {
    wait(400);  // animations and repaints settle
    save(widget->grab(), name);
}

// Used for any step that later pictures depend on; it prints the reason and ends the process with
// status 1.
void fail(const char* what) {
    std::fprintf(stderr, "screenshots: %s\n", what);
    if (g_service != nullptr) {
        g_service->stop();  // exit() runs no destructors of main's objects
    }
    std::exit(1);
}

}  // namespace

// The order matters: the first login dialog signs in for real, the main window then needs that
// session, the transfers are started before the dialogs are shown, and the service is stopped last
// for the offline window.
int main(int argc, char* argv[]) {
    Q_INIT_RESOURCE(tarnvale);
    QApplication application(argc, argv);
    // QApplication has already removed its own options from argc/argv, so only the output
    // directory is left to check.
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    g_out = QString::fromLocal8Bit(argv[1]);
    // mkpath also creates missing parent folders; its result is not checked, and a failure shows
    // up later as "could not write".
    QDir().mkpath(g_out);

    tarnvale::testing::ClientSandbox sandbox;
    ServiceProcess service;
    g_service = &service;
    // Answers a little slowly, so that transfers are still running when they are shown.
    if (!service.start({"--delay-ms", "120"})) {
        // Without a running service no picture can be taken, so the run stops here.
        fail(qPrintable(service.errorString()));
    }
    tarnvale::testing::configureSignedIn(service.domain(), ServiceProcess::demoEmail(),
                                         ServiceProcess::demoPassword(), service.certFingerprint());
    auto* config = tarnvale::testing::configuration();
    config->setSpeedAutodetected(false);
    config->setConnectionType(0);
    // Lives until main returns, so it covers every dialog shown below.
    tarnvale::testing::ModalAnswerer answerer;
    // The sample files below are created in this directory.
    QTemporaryDir files;

    // Login dialog: the form, signing in, and a refused password with its bubble.
    {
        // Set before the dialog is built, so it is already in effect when login() runs.
        config->setValueByKey(tarnvale::core::utils::Configuration::AUTOLOGIN_KEY, "no");
        LoginDialog dialog;
        dialog.login();
        dialog.getUI()->emailEdit->setText(ServiceProcess::demoEmail());
        dialog.getUI()->passwordEdit->setText(ServiceProcess::demoPassword());
        dialog.getUI()->domainEdit->setText(service.domain());
        dialog.getUI()->saveInfoCheckBox->setChecked(true);
        shoot(&dialog, "login-form");
        QSignalSpy success(&dialog, &LoginDialog::loginSuccessfull);
        dialog.getUI()->pushButton->click();
        wait(150);
        // Saved straight away instead of through shoot(): its 400 ms wait could let the sign-in
        // finish and lose the in-progress state.
        save(dialog.grab(), "login-signing-in");
        if (!waitFor([&]() { return success.count() > 0; }, 20000)) fail("sign-in");
    }
    {
        LoginDialog dialog;
        dialog.login();
        // A known screen position for the dialog; the bubble's position is measured against it
        // below.
        dialog.move(100, 100);
        dialog.getUI()->emailEdit->setText(ServiceProcess::demoEmail());
        dialog.getUI()->passwordEdit->setText(QStringLiteral("not-the-password"));
        dialog.getUI()->domainEdit->setText(service.domain());
        QSignalSpy failure(&dialog, &LoginDialog::loginFailed);
        dialog.getUI()->pushButton->click();
        if (!waitFor([&]() { return failure.count() > 0; }, 20000)) fail("refused sign-in");
        wait(100);
        // The bubble is a window of its own: draw it where it stands over the dialog.
        QPixmap picture = dialog.grab();
        BubbleDialog* bubble = dialog.getUI()->backgroundWidget->getBubble();
        {
            QPainter painter(&picture);
            // The offset of the bubble from the dialog's corner; a bubble at (260,180) over a
            // dialog at (100,100) is drawn at (160,80).
            const QPoint at = bubble->pos() - dialog.pos();
            QPixmap bubble_picture = bubble->grab();
            // Clipping to the bubble's mask, shifted by the same offset, keeps the parts outside
            // its shape from covering the dialog.
            painter.setClipRegion(bubble->mask().translated(at));
            painter.drawPixmap(at, bubble_picture);
        }
        save(picture, "login-error");
    }

    // Main window, with the configuration the configurator would have written.
    tarnvale::testing::configureSignedIn(service.domain(), ServiceProcess::demoEmail(),
                                         ServiceProcess::demoPassword(), service.certFingerprint());
    MainWindow window;
    // An own cache file in the sandbox, so the transfers list reads and writes nothing outside it.
    window.getUI()->uploadingTable->getModel()->setCacheFilePath(sandbox.filePath("shots.cache"));
    // The spy exists before authenticateAndShow, so an early signal is not missed.
    QSignalSpy signed_in(&window, &MainWindow::signInCompleted);
    // A fixed size, so every picture of the main window has the same dimensions.
    window.resize(798, 601);
    window.authenticateAndShow();
    if (!waitFor([&]() { return signed_in.count() > 0; }, 30000)) fail("main window sign-in");
    shoot(&window, "main-menu");

    const QString report = files.filePath("Quarterly report.pdf");
    const QString notes = files.filePath("notes.txt");
    const QString photos = files.filePath("Holiday photos");
    // The report is 24 MiB and the archive below 16 MiB, large enough that, with the service's 120
    // ms delay, they are still under way when the list is shot.
    tarnvale::testing::writeFile(report, 24 * 1024 * 1024, 'r');
    tarnvale::testing::writeFile(notes, 18 * 1024, 'n');
    // Six photos, IMG_101.jpg to IMG_106.jpg, 900 KiB each, each filled with its own letter from
    // 'b' to 'g'.
    for (int i = 1; i <= 6; ++i) {
        tarnvale::testing::writeFile(photos + QStringLiteral("/IMG_%1.jpg").arg(100 + i),
                                     900 * 1024, char('a' + i));
    }

    window.getLayoutManager()->setMailState();
    window.addEntriesToSendForm({report, notes, photos});
    window.getUI()->mailReceiverEdit->setText(
        QStringLiteral("alice@example.com, bob@example.com, "));
    window.getUI()->mailSubjectEdit->setText(QStringLiteral("Quarter close"));
    window.getUI()->mailMessageText->setPlainText(
        QStringLiteral("Hi both,\nthe report and the photos from the offsite."));
    // The result is ignored: if the button never comes on, the picture is still taken.
    waitFor([&]() { return window.getUI()->sendFilesButton->isEnabled(); }, 30000);
    shoot(&window, "main-mail-form");

    // A recipient the service would refuse: marked, and nothing cleared.
    {
        window.getUI()->mailReceiverEdit->setText(
            QStringLiteral("alice@example.com, bob at example.com"));
        window.getUI()->sendFilesButton->click();
        wait(200);
        shoot(&window, "main-invalid-recipient");
        // The list is put back so the later send click goes through.
        window.getUI()->mailReceiverEdit->setText(
            QStringLiteral("alice@example.com, bob@example.com, "));
    }

    window.getLayoutManager()->setStorageState();
    const QString archive = files.filePath("Design assets.zip");
    tarnvale::testing::writeFile(archive, 16 * 1024 * 1024, 'z');
    window.addEntriesToUploadForm({archive, notes});
    waitFor([&]() { return window.getUI()->startUploadButton->isEnabled(); }, 30000);
    shoot(&window, "main-storage-form");

    // Live transfers: send both forms and open the list.
    window.getUI()->startUploadButton->click();
    window.getLayoutManager()->setMailState();
    // The mail page is shown before its send button is clicked.
    wait(300);
    window.getUI()->sendFilesButton->click();
    // Gives both transfers time to get under way before the list is opened.
    wait(2500);
    window.getLayoutManager()->setExpanded();
    shoot(&window, "main-transfers");
    window.getLayoutManager()->setCollapsed();
    shoot(&window, "main-menu-with-transfer");

    {
        AddressBookDialog dialog;
        dialog.show();
        // At least three rows are needed, because boxes 0 and 2 are checked below.
        waitFor([&]() { return dialog.getCheckBoxes().size() >= 3; }, 20000);
        dialog.getCheckBoxes().at(0)->getCheckBoxWidget()->setChecked(true);
        dialog.getCheckBoxes().at(2)->getCheckBoxWidget()->setChecked(true);
        shoot(&dialog, "address-book");
    }
    {
        SelectFolderDialog dialog;
        dialog.show();
        QTreeWidget* tree = dialog.getUI()->folderTreeWidget;
        waitFor([&]() { return tree->topLevelItemCount() > 0; }, 20000);
        tree->expandAll();
        const QList<QTreeWidgetItem*> found =
            tree->findItems(QStringLiteral("Projects"), Qt::MatchExactly | Qt::MatchRecursive);
        // Without a "Projects" folder the dialog's own selection is kept.
        if (!found.isEmpty()) {
            tree->setCurrentItem(found.first());
        }
        shoot(&dialog, "folder-chooser");
    }
    // Another window whose saved transfers another running program holds, while the service
    // is down: the notice, and the sign-in that waits with "Retry now".
    {
        tarnvale::ui::models::TransfersCacheLock other(sandbox.filePath("held.cache"));
        // This lock stands in for another running program holding the same cache file that the
        // window below is given.
        if (!other.tryLock()) fail("cache lock");
        // Stopped before the window is built, so its sign-in cannot reach the service and falls
        // back to retrying.
        service.stop();
        MainWindow waiting;
        waiting.getUI()->uploadingTable->getModel()->setCacheFilePath(
            sandbox.filePath("held.cache"));
        // Set before authenticateAndShow, so the very first attempt already follows it.
        waiting.getSignInSequence()->setRetryPolicy({20000, 20000, -1});
        waiting.resize(798, 601);
        waiting.authenticateAndShow();
        // The label's prefix shows that the sign-in has failed and a retry is scheduled.
        if (!waitFor(
                [&]() {
                    return waiting.getSignInStatusLabel()->text().startsWith(
                        QStringLiteral("Service unreachable, retrying in "));
                },
                20000)) {
            fail("retry state");
        }
        wait(200);
        shoot(&waiting, "main-retrying-and-transfers-held");
    }
    // Saves the first window's state; the service is already stopped at this point.
    window.saveStateAndExit();
    return 0;
}
