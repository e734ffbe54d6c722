/*
 * Exercises the signed-in main window, its mail and storage forms, the tray icon, the file manager
 * pipe and saved transfers, driven offscreen against a real service process. initTestCase writes a
 * signed-in configuration for that service. Most tests then open a window through
 * openSignedInWindow with a cache file of their own, so saved transfers never pass from one test
 * to another. Results are checked in the widgets, in the signals MainWindow emits, and on the
 * service side through its outbox, access log and database. cleanup fails any test that left
 * message box texts untaken, and tests that point the configuration at another service point it
 * back at the end.
 */
#include <QAction>
#include <QClipboard>
#include <QCompleter>
#include <QDirIterator>
#include <QGuiApplication>
#include <QMenu>
#include <QMimeData>
#include <QSignalSpy>
#include <QStringListModel>
#include <QtTest>

#include "ApplicationTrayIcon.h"
#include "CtxMenuNamedPipe.h"
#include "GuiTestSupport.h"
#include "ServiceProcess.h"
#include "StorageContext.h"
#include "TarnvaleService.h"
#include "api/entities/Folder.h"
#include "api/uploading/File.h"
#include "models/AbstractSelectedEntryModel.h"
#include "models/CheckBoxTableModel.h"
#include "transfers/AbstractTransferItem.h"
#include "transfers/StorageTransferItem.h"
#include "transfers/TransfersCacheLock.h"
#include "transfers/TransfersListModel.h"
#include "ui_AddressBookDialog.h"
#include "ui_MainWindow.h"
#include "ui_SelectFolderDialog.h"
#include "utils/Utils.h"
#include "views/AddressBookDialog.h"
#include "views/CertificateTrustDialog.h"
#include "views/LayoutAnimationManager.h"
#include "views/MainWindow.h"
#include "views/SelectFolderDialog.h"
#include "views/UploadingsTableWidget.h"

using tarnvale::core::utils::Configuration;
using tarnvale::core::utils::Singleton;
using tarnvale::testing::ClientSandbox;
using tarnvale::testing::ModalAnswerer;
using tarnvale::testing::ServiceProcess;
using tarnvale::ui::ApplicationTrayIcon;
using tarnvale::ui::models::AbstractTransferItem;
using tarnvale::ui::models::StorageTransferItem;
using tarnvale::ui::views::AddressBookDialog;
using tarnvale::ui::views::SelectFolderDialog;

namespace {

// The request line the service logs for each uploaded chunk. Counting it in the access log tells
// how many chunks arrived.
const char* const kChunkUpload = "POST /client/call_api/uploader/upload.xml";

// Returns the transfers held by the window's transfers table, in the order its model keeps them.
QList<AbstractTransferItem*> transfersOf(MainWindow* window) {
    return window->getUI()->uploadingTable->getModel()->getTransfers();
}

}  // namespace

// The main window, its forms and the tray icon, driven offscreen against the real service.
class TestMainWindow : public QObject {
    Q_OBJECT

private slots:
    // Starts the shared service and stores signed-in credentials with its certificate pin, so the
    // windows opened later sign in to it under that pin.
    void initTestCase();
    // Takes every collected message box text. A test that expects a box must take the text itself,
    // or it fails here with the texts joined by " | ".
    void cleanup();

    void signInFillsHeaderAndCompleter();
    void trayMenuAndClicks();
    void dragEnterOnlyOnForms();
    void addressBookAppendsAddresses();
    void mailWithTwoFilesAndAFolder();
    void uploadIntoChosenFolder();
    void contextMenuMessageFillsTheForm();
    void copyToStorageRootUploadsAtOnce();
    void interruptedTransferResumesWithMissingChunks();
    void changedCertificateIsPromptedAsWarning();
    void savedTransfersHeldByAnotherProgram();

private:
    // Opens a window signed in to the shared service, with its transfers cache at the given name
    // inside the sandbox.
    std::unique_ptr<MainWindow> openSignedInWindow(const QString& cache_name);

    std::unique_ptr<ClientSandbox> sandbox_;
    ServiceProcess service_;
    std::unique_ptr<ModalAnswerer> answerer_;
    // Temporary directory for the files the tests drag, mail and upload. QTemporaryDir removes it
    // when the test object goes.
    QTemporaryDir files_;
};

void TestMainWindow::initTestCase() {
    sandbox_ = std::make_unique<ClientSandbox>();
    QVERIFY2(service_.start(), qPrintable(service_.errorString()));
    tarnvale::testing::configureSignedIn(service_.domain(), ServiceProcess::demoEmail(),
                                         ServiceProcess::demoPassword(),
                                         service_.certFingerprint());
    answerer_ = std::make_unique<ModalAnswerer>();
}

void TestMainWindow::cleanup() {
    answerer_->clearHandlers();
    const QStringList unexpected = answerer_->takeTexts();
    QVERIFY2(unexpected.isEmpty(), qPrintable(unexpected.join(" | ")));
}

std::unique_ptr<MainWindow> TestMainWindow::openSignedInWindow(const QString& cache_name) {
    return tarnvale::testing::openSignedInWindow(sandbox_->filePath(cache_name));
}

// The cached plan, user and storage texts are set first, so the test can tell what the window
// shows before the service answers from what it shows after.
void TestMainWindow::signInFillsHeaderAndCompleter() {
    Configuration* config = tarnvale::testing::configuration();
    config->setPlanName(QStringLiteral("Cached plan"));
    config->setUserName(QStringLiteral("Cached user!"));
    config->setStorageInfo(QStringLiteral("1.0 KB"));

    MainWindow window;
    // A fresh cache file means there are no saved transfers, so the transfers log action starts
    // disabled.
    window.getUI()->uploadingTable->getModel()->setCacheFilePath(
        sandbox_->filePath("header.cache"));
    QSignalSpy signed_in(&window, &MainWindow::signInCompleted);
    window.authenticateAndShow();
    // The previous session's values are there before any answer.
    QVERIFY(window.isVisible());
    QCOMPARE(window.getUI()->planNameLabel->text(), QStringLiteral("Cached plan"));
    QCOMPARE(window.getUI()->userNameLabel->text(), QStringLiteral("Cached user!"));
    QVERIFY(!window.getUI()->actionTransfers_log->isEnabled());

    // signInCompleted ends the wait. The header then holds the service's values, and the
    // configuration caches them for the next start.
    QVERIFY(signed_in.wait(20000));
    QCOMPARE(window.getUI()->userNameLabel->text(), QStringLiteral("Dana Demo!"));
    QCOMPARE(window.getUI()->planNameLabel->text(), QStringLiteral("Business"));
    // The storage text is replaced by the service's figure, which is some size ending in B.
    QVERIFY(window.getUI()->storageSpaceLabel->text() != QStringLiteral("1.0 KB"));
    QVERIFY(window.getUI()->storageSpaceLabel->text().endsWith(QStringLiteral("B")));
    QCOMPARE(config->getUserName(), QStringLiteral("Dana Demo!"));
    QCOMPARE(config->getPlanName(), QStringLiteral("Business"));
    QVERIFY(window.getRootFolder() != nullptr);
    QCOMPARE(window.getUI()->folderNameLabel->text(), window.getRootFolder()->getName());
    QVERIFY(window.getAccount() != nullptr);

    // The receiver field completes from the account's contacts, ignoring case.
    QCompleter* completer = window.getUI()->mailReceiverEdit->completer();
    QVERIFY(completer != nullptr);
    QCOMPARE(completer->caseSensitivity(), Qt::CaseInsensitive);
    auto* model = qobject_cast<QStringListModel*>(completer->model());
    QVERIFY(model != nullptr);
    QCOMPARE(model->stringList(),
             (QStringList{"alice@example.com", "bob@example.com", "carol@example.com"}));
}

// The window is created without the signed-in helper and given its own cache. The tray takes it as
// the window it shows and hides.
void TestMainWindow::trayMenuAndClicks() {
    auto* window = new MainWindow();
    window->getUI()->uploadingTable->getModel()->setCacheFilePath(sandbox_->filePath("tray.cache"));
    ApplicationTrayIcon tray(window, nullptr);
    QCOMPARE(tray.getWindow(), window);

    QStringList entries;
    // Separators are listed as "-", so the whole menu layout can be compared as one list.
    for (QAction* action : tray.getMenu()->actions()) {
        entries << (action->isSeparator() ? QStringLiteral("-") : action->text());
    }
    QCOMPARE(entries, (QStringList{"Show Tarnvale Direct beta client", "-",
                                   "Launch Tarnvale website", "Get more space", "-", "Exit"}));
    QVERIFY(tray.getMenu()->actions().first()->font().bold());
    // The web pages are on the host the client signs in to, unless one is configured.
    QCOMPARE(ApplicationTrayIcon::webSiteUrl("/pricingsignup.php").toString(),
             QStringLiteral("http://127.0.0.1/pricingsignup.php"));

    // Closing never ends anything: the window goes to the tray, or is minimised where there
    // is no notification area.
    QVERIFY(window->isVisible());
    QVERIFY(!window->close());
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        QVERIFY(!window->isVisible());
    } else {
        QTRY_VERIFY(window->isMinimized());
        window->hide();
    }

    // Calls the private slot by name with each activation reason: a double click leaves the hidden
    // window hidden, and a single click (Trigger) shows it.
    QMetaObject::invokeMethod(
        &tray, "handleIconActivatedEvent",
        Q_ARG(QSystemTrayIcon::ActivationReason, QSystemTrayIcon::DoubleClick));
    QVERIFY(!window->isVisible());
    QMetaObject::invokeMethod(&tray, "handleIconActivatedEvent",
                              Q_ARG(QSystemTrayIcon::ActivationReason, QSystemTrayIcon::Trigger));
    QVERIFY(window->isVisible());

    // Not configured: the box, and the window stays hidden.
    window->hide();
    // The flag is restored right after the call, and the box's text is already there to take,
    // which keeps cleanup from failing.
    tarnvale::testing::configuration()->setConfigured(false);
    QMetaObject::invokeMethod(&tray, "handleIconActivatedEvent",
                              Q_ARG(QSystemTrayIcon::ActivationReason, QSystemTrayIcon::Trigger));
    tarnvale::testing::configuration()->setConfigured(true);
    QCOMPARE(answerer_->takeTexts(), QStringList{MainWindow::NOT_CONFIGURED_ERROR});
    QVERIFY(!window->isVisible());
    // Let its sign-in end before the window goes.
    QTest::qWait(300);
}

// Drag enter is refused on the menu page and accepted on the mail page, and the drop keeps only
// local files.
void TestMainWindow::dragEnterOnlyOnForms() {
    auto window = openSignedInWindow("drag.cache");
    QVERIFY(window);
    const QString file = files_.filePath("dragged.txt");
    tarnvale::testing::writeFile(file, 10, 'd');
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(file), QUrl(QStringLiteral("https://example.com/x.txt"))});

    // The window starts on the menu page, where the drag is refused.
    QDragEnterEvent on_menu(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window.get(), &on_menu);
    QVERIFY(!on_menu.isAccepted());

    window->getLayoutManager()->setMailState();
    QDragEnterEvent on_mail(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window.get(), &on_mail);
    QVERIFY(on_mail.isAccepted());
    // The drop carries both URLs, but the web URL is left out of the table.
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window.get(), &drop);
    // Only the local file, under its full path.
    QCOMPARE(window->getUI()->sendFilesTable->rowCount(), 1);
    QCOMPARE(window->getUI()->sendFilesTable->getModelsAll().first()->getPath(), file);
    // The send button turns on later, once the entry has been checked, as in
    // mailWithTwoFilesAndAFolder.
    QTRY_VERIFY_WITH_TIMEOUT(window->getUI()->sendFilesButton->isEnabled(), 20000);
}

// The address book appends the checked contacts to what the receiver field already holds, each
// followed by ", ".
void TestMainWindow::addressBookAppendsAddresses() {
    auto window = openSignedInWindow("book.cache");
    QVERIFY(window);
    window->getUI()->mailReceiverEdit->setText(QStringLiteral("zed@example.com, "));
    // The handler answers only once three contact boxes exist. It checks the first and the third,
    // which the expected text shows to be alice and carol, and then clicks add.
    answerer_->setHandler("tarnvale::ui::views::AddressBookDialog", [](QWidget* widget) {
        auto* dialog = static_cast<AddressBookDialog*>(widget);
        if (dialog->getCheckBoxes().size() < 3) {
            return false;  // the contacts have not arrived yet
        }
        dialog->getCheckBoxes().at(0)->getCheckBoxWidget()->setChecked(true);
        dialog->getCheckBoxes().at(2)->getCheckBoxWidget()->setChecked(true);
        dialog->getUI()->addButton->click();
        return true;
    });
    // The slot opens the modal dialog and returns after the handler has clicked add, so the field
    // can be compared at once.
    QMetaObject::invokeMethod(window.get(), "on_openAddressBookButton_clicked");
    QCOMPARE(window->getUI()->mailReceiverEdit->text(),
             QStringLiteral("zed@example.com, alice@example.com, carol@example.com, "));
}

void TestMainWindow::mailWithTwoFilesAndAFolder() {
    auto window = openSignedInWindow("mail.cache");
    QVERIFY(window);
    const QString one = files_.filePath("report.pdf");
    const QString two = files_.filePath("notes.txt");
    const QString folder = files_.filePath("holiday");
    // 300 KiB is 307200 bytes, the size the mail must list for report.pdf. The folder holds two
    // files, one of them in a subfolder.
    tarnvale::testing::writeFile(one, 300 * 1024, 'a');
    tarnvale::testing::writeFile(two, 1234, 'b');
    tarnvale::testing::writeFile(folder + "/day1.jpg", 5000, 'c');
    tarnvale::testing::writeFile(folder + "/sub/day2.jpg", 7000, 'e');

    window->getLayoutManager()->setMailState();
    // This gives three rows, since the folder counts as one entry.
    window->addEntriesToSendForm({one, two, folder});
    QCOMPARE(window->getUI()->sendFilesTable->rowCount(), 3);
    // The button waits for the packing and then for the service's answer.
    QVERIFY(!window->getUI()->sendFilesButton->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(window->getUI()->sendFilesButton->isEnabled(), 20000);
    QVERIFY(window->getUI()->checkingUserCanSendFilesLabel->isHidden());

    window->getUI()->mailReceiverEdit->setText(QStringLiteral("alice@example.com"));
    window->getUI()->mailSubjectEdit->setText(QStringLiteral("Three things"));
    window->getUI()->mailMessageText->setPlainText(QStringLiteral("See attached."));
    // The spy is set before the click, because sending starts from it.
    QSignalSpy finished(window.get(), &MainWindow::transferFinished);
    window->getUI()->sendFilesButton->click();

    // The form is cleared and the window is back on the menu.
    QCOMPARE(window->getUI()->sendFilesTable->rowCount(), 0);
    QCOMPARE(window->getUI()->mailReceiverEdit->text(), QString());
    QCOMPARE(window->getLayoutManager()->getPageState(), tarnvale::ui::views::MENU_PAGE);
    QVERIFY(window->getUI()->actionTransfers_log->isEnabled());
    // The sent mail is the only transfer in this window's fresh cache.
    QCOMPARE(transfersOf(window.get()).size(), 1);

    QVERIFY(finished.wait(30000));
    // The notice names the mail and gives its download link, which the row keeps.
    AbstractTransferItem* sent = transfersOf(window.get()).first();
    const QString link = sent->getLink();
    QVERIFY2(
        link.startsWith(QStringLiteral("https://")) && link.contains(QStringLiteral("/download/")),
        qPrintable(link));
    QCOMPARE(finished.first().first().toString(),
             QStringLiteral("Subject: \"Three things\"\nDownload link: ") + link);
    // The folder's archive is gone once the mail is sent; the row keeps its size, and the
    // row's menu copies the link.
    const QList<tarnvale::core::api::entities::File*> sent_files = sent->getFiles();
    // Files keep the order in which they were added, so index 2 is the folder's archive.
    QVERIFY(!QFile::exists(sent_files.at(2)->getPath()));
    QVERIFY(sent->getFileSize(2) > 0);
    QCOMPARE(sent->getTotalSize(),
             sent->getFileSize(0) + sent->getFileSize(1) + sent->getFileSize(2));
    // The clipboard is cleared first, so the comparison can only pass through the copy action.
    QGuiApplication::clipboard()->clear();
    std::unique_ptr<QMenu> menu(
        window->getUI()->uploadingTable->createContextMenu(sent, window.get()));
    menu->findChild<QAction*>(QStringLiteral("copyLinkAction"))->trigger();
    QCOMPARE(QGuiApplication::clipboard()->text(), link);

    QStringList messages;
    // The service writes each mail as an .eml file in its outbox. Only files with this subject
    // count, since earlier tests may have sent mail too.
    QDirIterator it(service_.dataDir() + "/outbox", {"*.eml"});
    while (it.hasNext()) {
        QFile file(it.next());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        if (text.contains(QStringLiteral("Three things"))) {
            messages << text;
        }
    }
    QCOMPARE(messages.size(), 1);
    const QString& mail = messages.first();
    QVERIFY(mail.contains(QStringLiteral("To: <alice@example.com>")));
    // One list line for each attached entry: the two files and the folder's archive.
    QCOMPARE(mail.count(QStringLiteral("\n  - ")), 3);
    QVERIFY2(mail.contains(QStringLiteral("report.pdf (307200 bytes)")), qPrintable(mail));
    QVERIFY(mail.contains(QStringLiteral("notes.txt (1234 bytes)")));
    // The folder is sent as an archive named after it, with _directory.zip appended.
    QVERIFY(mail.contains(QStringLiteral("holiday_directory.zip")));
    // The link is the mail's own download page (its token is in the mail).
    QVERIFY2(mail.contains(link.section(QLatin1Char('/'), -1)), qPrintable(mail));
}

// Uploads into a folder picked in the folder dialog, then checks the service's database for the
// file's folder and size.
void TestMainWindow::uploadIntoChosenFolder() {
    auto window = openSignedInWindow("upload.cache");
    QVERIFY(window);
    // Returns false until the tree holds a "Photos" item at any depth, then selects that item and
    // confirms.
    answerer_->setHandler("tarnvale::ui::views::SelectFolderDialog", [](QWidget* widget) {
        auto* dialog = static_cast<SelectFolderDialog*>(widget);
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
    QMetaObject::invokeMethod(window.get(), "on_pushButton_clicked");
    QCOMPARE(window->getUI()->folderNameLabel->text(), QStringLiteral("Photos"));
    QVERIFY(window->getUploadFolder() != nullptr);
    // Kept to compare with the folder id the service stores.
    const int photos_id = window->getUploadFolder()->getId();

    const QString picture = files_.filePath("beach.png");
    tarnvale::testing::writeFile(picture, 1500 * 1024, 'p');
    window->getLayoutManager()->setStorageState();
    window->addEntriesToUploadForm({picture});
    QTRY_VERIFY_WITH_TIMEOUT(window->getUI()->startUploadButton->isEnabled(), 20000);
    QSignalSpy finished(window.get(), &MainWindow::transferFinished);
    window->getUI()->startUploadButton->click();
    QCOMPARE(window->getUI()->storageFilesTable->rowCount(), 0);
    // The chosen folder stays for the next upload.
    QCOMPARE(window->getUI()->folderNameLabel->text(), QStringLiteral("Photos"));
    QVERIFY(finished.wait(30000));

    const QString db = service_.dataDir() + "/service.db";
    // The query joins the folder id and the size with a colon, for example "<id>:1536000", since
    // 1500 KiB is 1536000 bytes.
    QCOMPARE(tarnvale::testing::sqlite(
                 db, QStringLiteral("select folder_id || ':' || size from storage_files "
                                    "where name='beach.png'")),
             QStringLiteral("%1:%2").arg(photos_id).arg(1500 * 1024));
}

void TestMainWindow::contextMenuMessageFillsTheForm() {
    auto window = openSignedInWindow("ctx.cache");
    QVERIFY(window);
    // Messages can only be received once the window's pipe listener is up.
    QTRY_VERIFY_WITH_TIMEOUT(window->getPipeListener()->isListening(), 5000);
    // The window is hidden so the test can see the message bring it back.
    window->hide();
    const QString file = files_.filePath("from the file manager.txt");
    const QString folder = files_.filePath("bundle");
    tarnvale::testing::writeFile(file, 2048, 'm');
    tarnvale::testing::writeFile(folder + "/inside.txt", 100, 'n');

    QString error;
    // Sends the two paths as the file manager's menu does. The window must then show itself on the
    // mail page with both entries.
    QVERIFY2(CtxMenuNamedPipe::sendMessage(CtxMenuNamedPipe::SendViaEmail, {file, folder}, &error),
             qPrintable(error));
    QTRY_COMPARE_WITH_TIMEOUT(window->getUI()->sendFilesTable->rowCount(), 2, 10000);
    QVERIFY(window->isVisible());
    QCOMPARE(window->getLayoutManager()->getPageState(), tarnvale::ui::views::MAIL_PAGE);
    const QList<tarnvale::ui::models::AbstractSelectedEntryModel*> entries =
        window->getUI()->sendFilesTable->getModelsAll();
    QCOMPARE(entries.at(0)->getName(), file);
    // A folder entry is named with a trailing slash.
    QCOMPARE(entries.at(1)->getName(), folder + "/");
    QTRY_VERIFY_WITH_TIMEOUT(window->getUI()->sendFilesButton->isEnabled(), 20000);

    // A new message replaces what the form held.
    QVERIFY(CtxMenuNamedPipe::sendMessage(CtxMenuNamedPipe::SendViaEmail, {file}, &error));
    QTRY_COMPARE_WITH_TIMEOUT(window->getUI()->sendFilesTable->rowCount(), 1, 10000);

    // Any other code only shows the window.
    window->hide();
    QVERIFY(CtxMenuNamedPipe::sendMessage(CtxMenuNamedPipe::SHOW_WINDOW, {}, &error));
    QTRY_VERIFY_WITH_TIMEOUT(window->isVisible(), 10000);
    QCOMPARE(window->getUI()->sendFilesTable->rowCount(), 1);
}

// The CopyToStorageRoot message starts an upload to the root folder without opening the storage
// form.
void TestMainWindow::copyToStorageRootUploadsAtOnce() {
    auto window = openSignedInWindow("root.cache");
    QVERIFY(window);
    QTRY_VERIFY_WITH_TIMEOUT(window->getPipeListener()->isListening(), 5000);
    // Counted before the message, so the new transfer is the one added after it.
    const int before = transfersOf(window.get()).size();
    const QString file = files_.filePath("straight to root.bin");
    tarnvale::testing::writeFile(file, 4096, 'r');

    QSignalSpy finished(window.get(), &MainWindow::transferFinished);
    QString error;
    QVERIFY2(CtxMenuNamedPipe::sendMessage(CtxMenuNamedPipe::CopyToStorageRoot, {file}, &error),
             qPrintable(error));
    QTRY_COMPARE_WITH_TIMEOUT(transfersOf(window.get()).size(), before + 1, 10000);
    QCOMPARE(window->getLayoutManager()->getPageState(), tarnvale::ui::views::MENU_PAGE);
    // The new transfer is the last one, and it must be a storage upload.
    auto* item = qobject_cast<StorageTransferItem*>(transfersOf(window.get()).last());
    QVERIFY(item != nullptr);
    QVERIFY(finished.wait(30000));

    const QString db = service_.dataDir() + "/service.db";
    // The stored folder id must be the root folder's id.
    QCOMPARE(tarnvale::testing::sqlite(db, QStringLiteral("select folder_id from storage_files "
                                                          "where name='straight to root.bin'")),
             QString::number(window->getRootFolder()->getId()));
}

// Cuts an 8 MiB upload after at least two chunks and saves the window's state. A new window on the
// same cache must then finish the upload with no chunk sent twice, so the service sees exactly
// eight chunk requests in total.
void TestMainWindow::interruptedTransferResumesWithMissingChunks() {
    // A slow service, so that the transfer is cut in the middle.
    ServiceProcess slow;
    // Each request is delayed by 150 ms, which leaves time to cut the transfer between chunks.
    QVERIFY2(slow.start({"--delay-ms", "150"}), qPrintable(slow.errorString()));
    Configuration* config = tarnvale::testing::configuration();
    // Points the configuration at this service, with its own pin, for both windows.
    tarnvale::testing::configureSignedIn(slow.domain(), ServiceProcess::demoEmail(),
                                         ServiceProcess::demoPassword(), slow.certFingerprint());
    // Autodetection is switched off so that the connection type set next decides the chunk size.
    config->setSpeedAutodetected(false);
    config->setConnectionType(0);  // 1 MiB chunks
    const int chunks = 8;
    const QString big = files_.filePath("big.iso");
    // Eight chunks of 1 MiB make 8388608 bytes.
    tarnvale::testing::writeFile(big, qint64(chunks) * 1024 * 1024, 'x');

    int uploaded_before = 0;
    {
        // The first window lives only in this scope: it saves its transfers and is destroyed
        // before the second one opens.
        auto window = openSignedInWindow("resume.cache");
        QVERIFY(window);
        window->getLayoutManager()->setStorageState();
        window->addEntriesToUploadForm({big});
        QTRY_VERIFY_WITH_TIMEOUT(window->getUI()->startUploadButton->isEnabled(), 20000);
        window->getUI()->startUploadButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(
            tarnvale::testing::countRequests(slow.accessLog(), kChunkUpload) >= 2, 30000);
        window->saveStateAndExit();
    }
    // A chunk that was on its way when the window went may still arrive: in a real exit the
    // process ends with it, here it completes. Either way the service counts it once.
    QTest::qWait(1500);
    // These are the chunks received before the resume; fewer than eight shows the cut fell inside
    // the upload.
    uploaded_before = tarnvale::testing::countRequests(slow.accessLog(), kChunkUpload);
    QVERIFY2(uploaded_before < chunks, "the transfer ended before it could be cut");

    // The second window reads the saved transfer from the same cache file and signs in by itself.
    auto window = std::make_unique<MainWindow>();
    window->getUI()->uploadingTable->getModel()->setCacheFilePath(
        sandbox_->filePath("resume.cache"));
    QSignalSpy finished(window.get(), &MainWindow::transferFinished);
    window->authenticateAndShow();
    // The interrupted upload is already restored when authenticateAndShow returns.
    QCOMPARE(transfersOf(window.get()).size(), 1);
    QVERIFY(window->getUI()->actionTransfers_log->isEnabled());
    // The window opens its transfers list for the interrupted transfer.
    QTRY_COMPARE_WITH_TIMEOUT(window->getLayoutManager()->getExpanderState(),
                              tarnvale::ui::views::EXPANDED, 5000);
    QVERIFY(finished.wait(60000));
    // If, say, three chunks arrived before the cut, the resume may send only the other five for
    // the total to be eight.
    QCOMPARE(tarnvale::testing::countRequests(slow.accessLog(), kChunkUpload), chunks);
    const QString db = slow.dataDir() + "/service.db";
    QCOMPARE(tarnvale::testing::sqlite(
                 db, QStringLiteral("select size from storage_files where name='big.iso'")),
             QString::number(qint64(chunks) * 1024 * 1024));

    // Points the configuration back at the shared service for the tests that follow.
    tarnvale::testing::configureSignedIn(service_.domain(), ServiceProcess::demoEmail(),
                                         ServiceProcess::demoPassword(),
                                         service_.certFingerprint());
}

void TestMainWindow::changedCertificateIsPromptedAsWarning() {
    // Another service with its own certificate, while the pin names the first one's.
    ServiceProcess other;
    QVERIFY2(other.start(), qPrintable(other.errorString()));
    // Signs in to the other service while keeping the shared service's pin, so the certificate no
    // longer matches it.
    tarnvale::testing::configureSignedIn(other.domain(), ServiceProcess::demoEmail(),
                                         ServiceProcess::demoPassword(),
                                         service_.certFingerprint());
    int prompts = 0;
    bool warning = false;
    // Counts the prompts and trusts each one. A single warning prompt is expected for the
    // mismatch.
    answerer_->setHandler("tarnvale::ui::views::CertificateTrustDialog", [&](QWidget* widget) {
        auto* prompt = static_cast<tarnvale::ui::views::CertificateTrustDialog*>(widget);
        ++prompts;
        warning = prompt->isWarning();
        prompt->getTrustButton()->click();
        return true;
    });
    // The prompt is answered while the window signs in, so the count and flag are set once this
    // call returns.
    auto window = openSignedInWindow("pin.cache");
    QVERIFY(window);
    QCOMPARE(prompts, 1);
    QVERIFY(warning);
    QCOMPARE(window->getUI()->userNameLabel->text(), QStringLiteral("Dana Demo!"));
    // Trusting replaces the pin with the new certificate's fingerprint.
    QCOMPARE(tarnvale::testing::configuration()->getTrustedCertificate(), other.certFingerprint());

    // Restores the shared service and its pin.
    tarnvale::testing::configureSignedIn(service_.domain(), ServiceProcess::demoEmail(),
                                         ServiceProcess::demoPassword(),
                                         service_.certFingerprint());
}

// Another program (the command-line client) has the saved transfers: the window starts all
// the same, leaves the file alone and says so.
void TestMainWindow::savedTransfersHeldByAnotherProgram() {
    // The cache holds bytes that are not saved transfers, so any rewrite of the file, or any
    // setting aside of it, would show.
    const QString cache = sandbox_->filePath("held.cache");
    const QByteArray bytes("not for this window");
    {
        QFile file(cache);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    // Holds the cache's lock for the rest of the test, as another running client would.
    tarnvale::ui::models::TransfersCacheLock other(cache);
    QVERIFY(other.tryLock());

    std::unique_ptr<MainWindow> window = openSignedInWindow("held.cache");
    QVERIFY(window);
    // The window shows a notice saying the file is in use and its transfers are not saved.
    auto* notice = window->findChild<QLabel*>(QStringLiteral("savedTransfersNotice"));
    QVERIFY(notice != nullptr);
    QVERIFY(notice->isVisible());
    QVERIFY2(notice->text().contains(QStringLiteral("in use by another running client")) &&
                 notice->text().contains(QStringLiteral("not saved")),
             qPrintable(notice->text()));
    // No transfers are loaded from the held file.
    QVERIFY(transfersOf(window.get()).isEmpty());
    // Saving while the lock is held must leave the file exactly as it was, byte for byte.
    window->getUI()->uploadingTable->saveState();
    QFile file(cache);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), bytes);
    // No copy named held.cache.bad-* may be made next to the cache.
    QVERIFY(QDir(QFileInfo(cache).absolutePath())
                .entryList({QStringLiteral("held.cache.bad-*")}, QDir::Files)
                .isEmpty());
}

// Same setup as the login test's main: the resources are registered, and a QApplication is created
// for the widgets.
int main(int argc, char* argv[]) {
    Q_INIT_RESOURCE(tarnvale);
    QApplication application(argc, argv);
    TestMainWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_main_window.moc"
