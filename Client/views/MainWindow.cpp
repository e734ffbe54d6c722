/*
 * Runs the main window. It first makes sure the application is configured, starting an external
 * configurator program when it is not. It then starts a SignInSequence with the saved credentials
 * and fills the labels, upload folder and address completer from each step's answer. The mail and
 * storage forms collect file and folder entries in SelectedFileTableWidgets, and each change asks
 * the service whether that set may be sent or uploaded, putting the question off until sign-in has
 * ended. Sending or uploading turns the entries into a transfer listed in the uploading table, and
 * folder entries live on in transfer_entries_ until that transfer finishes or is removed.
 * Context-menu commands come from a listener thread through a queued connection, and closing hides
 * the window unless saveStateAndExit() ran first.
 */
#include "views/MainWindow.h"

#include <QCloseEvent>
#include <QCompleter>
#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <utility>

#include "CtxMenuNamedPipe.h"
#include "MailContext.h"
#include "RecipientList.h"
#include "SignInSequence.h"
#include "StorageContext.h"
#include "TarnvaleService.h"
#include "UserAuthenticationData.h"
#include "api/FilesCollectionInfo.h"
#include "api/commands/AbstractApiCommandResult.h"
#include "api/entities/Account.h"
#include "api/entities/EmailAddress.h"
#include "api/entities/EntityWithId.h"
#include "api/entities/File.h"
#include "api/entities/Folder.h"
#include "api/entities/Plan.h"
#include "api/entities/User.h"
#include "models/AbstractSelectedEntryModel.h"
#include "models/SelectedFileModel.h"
#include "models/SelectedFolderModel.h"
#include "transfers/AbstractTransferItem.h"
#include "transfers/MailTransferItem.h"
#include "transfers/StorageTransferItem.h"
#include "transfers/TransfersListModel.h"
#include "ui_MainWindow.h"
#include "utils/Configuration.h"
#include "utils/Singleton.h"
#include "utils/Utils.h"
#include "views/AddressBookDialog.h"
#include "views/CertificateTrustDialog.h"
#include "views/LayoutAnimationManager.h"
#include "views/PreferencesDialog.h"
#include "views/SelectFolderDialog.h"
#include "views/UpdatesDialog.h"

using tarnvale::core::MailContext;
using tarnvale::core::RecipientList;
using tarnvale::core::SignInSequence;
using tarnvale::core::StorageContext;
using tarnvale::core::TarnvaleService;
using tarnvale::core::UserAuthenticationData;
using tarnvale::core::api::EntityWithId;
using tarnvale::core::api::FilesCollectionInfo;
using tarnvale::core::api::commands::AbstractApiCommandResult;
using tarnvale::core::api::entities::Account;
using tarnvale::core::api::entities::EmailAddress;
using tarnvale::core::api::entities::File;
using tarnvale::core::api::entities::Folder;
using tarnvale::core::api::entities::Plan;
using tarnvale::core::api::entities::User;
using tarnvale::core::utils::Configuration;
using tarnvale::core::utils::Singleton;
using tarnvale::core::utils::Utils;
using tarnvale::ui::models::AbstractSelectedEntryModel;
using tarnvale::ui::models::AbstractTransferItem;
using tarnvale::ui::models::MailTransferItem;
using tarnvale::ui::models::SelectedFileModel;
using tarnvale::ui::models::SelectedFolderModel;
using tarnvale::ui::models::StorageTransferItem;
using tarnvale::ui::views::AddressBookDialog;
using tarnvale::ui::views::CertificateTrustDialog;
using tarnvale::ui::views::LayoutAnimationManager;
using tarnvale::ui::views::PreferencesDialog;
using tarnvale::ui::views::SelectedFileTableWidget;
using tarnvale::ui::views::SelectFolderDialog;
using tarnvale::ui::views::UpdatesDialog;

const QString MainWindow::NOT_CONFIGURED_ERROR =
    QStringLiteral("Application is not configured. Application will be closed.");
// A bare file name; configuratorPath() resolves it against the application's own directory.
const QString MainWindow::CONFIGURATOR_NAME = QStringLiteral("configurator");

namespace {

// Shown when a form still has folder entries that are not ready, whether sending or uploading.
const char* const kFilesNotReady = "Files are not compressed yet. Please wait.";

// Shorthand for the shared Configuration instance used throughout this file.
Configuration* configuration() {
    return Singleton<Configuration>::getInstance();
}

}  // namespace

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent),
      ui(new Ui::MainWindow),
      configurator_process_(new QProcess(this)),
      service_(Singleton<TarnvaleService>::getInstance()) {
    ui->setupUi(this);

    // A title bar without minimise and maximise buttons. The close button stays: closing
    // sends the window to the notification area.
    Qt::WindowFlags flags = windowFlags();
    flags &= ~Qt::WindowMinimizeButtonHint;
    // The mask keeps only these three flags, so maximise and any other hint set by the form are
    // dropped; CustomizeWindowHint makes Qt use this reduced set instead of the default title-bar
    // buttons.
    flags &= (Qt::Window | Qt::WindowTitleHint | Qt::CustomizeWindowHint);
    flags |= Qt::WindowCloseButtonHint;
    setWindowFlags(flags);

    // Every configurator run that started ends here, successful or not; handleConfiguringinished()
    // re-reads the configuration and decides whether to go on or quit.
    connect(configurator_process_, &QProcess::finished, this,
            &MainWindow::handleConfiguringinished);
    connect(configurator_process_, &QProcess::errorOccurred, this,
            [this](QProcess::ProcessError error) {
                // A crash also ends in finished(); only a program that never ran ends here.
                if (error == QProcess::FailedToStart) {
                    handleConfiguringinished();
                }
            });
    // Every API answer passes through processApiResult(), which acts only on the ids of this
    // window's own upload and send checks.
    connect(service_, &TarnvaleService::apiResultAvailable, this, &MainWindow::processApiResult);

    // The sequence is parented to the window; its step answers, failures and state changes drive
    // the handlers below.
    sign_in_ = new SignInSequence(service_, this);
    connect(sign_in_, &SignInSequence::stepAnswered, this,
            [this](SignInSequence::Step step, AbstractApiCommandResult* result) {
                handleSignInStep(step, result);
            });
    connect(sign_in_, &SignInSequence::failed, this, &MainWindow::handleSignInFailed);
    connect(sign_in_, &SignInSequence::stateChanged, this, &MainWindow::updateSignInStatus);
    // The state of a sign-in that waits for the service, in the status bar (hidden otherwise).
    sign_in_status_label_ = new QLabel(this);
    sign_in_status_label_->setObjectName(QStringLiteral("signInStatusLabel"));
    retry_sign_in_button_ = new QPushButton(QStringLiteral("Retry now"), this);
    retry_sign_in_button_->setObjectName(QStringLiteral("retrySignInButton"));
    connect(retry_sign_in_button_, &QPushButton::clicked, sign_in_, &SignInSequence::retryNow);
    statusBar()->addWidget(sign_in_status_label_, 1);
    statusBar()->addPermanentWidget(retry_sign_in_button_);
    statusBar()->setSizeGripEnabled(false);
    statusBar()->hide();
    // Refreshes the "retrying in N s" countdown once a second; updateSignInStatus() starts it only
    // while a retry is pending.
    sign_in_status_timer_ = new QTimer(this);
    sign_in_status_timer_->setInterval(1000);
    connect(sign_in_status_timer_, &QTimer::timeout, this, &MainWindow::updateSignInStatus);

    for (QWidget* label :
         {static_cast<QWidget*>(ui->welcomeLabel), static_cast<QWidget*>(ui->userNameLabel),
          static_cast<QWidget*>(ui->planLabel), static_cast<QWidget*>(ui->planNameLabel),
          static_cast<QWidget*>(ui->storageLabel), static_cast<QWidget*>(ui->storageSpaceLabel)}) {
        // With this attribute no system background is painted behind these labels.
        label->setAttribute(Qt::WA_NoSystemBackground);
    }
    setAcceptDrops(true);

    // The manager looks up the panels by object name in this window's form, so it must be created
    // after setupUi().
    layout_manager_ = new LayoutAnimationManager(this);
    ui->totalProgressLabel->setLayoutManager(layout_manager_);
    layout_manager_->start();

    connect(ui->uploadingTable, &tarnvale::ui::views::UploadingsTableWidget::itemClicked, this,
            &MainWindow::handleCurrentTransferChanged);
    connect(ui->uploadingTable, &tarnvale::ui::views::UploadingsTableWidget::itemRemoved,
            ui->currentTransferBar, &tarnvale::ui::views::TransferInfoWidget::transferRemoved);
    connect(ui->uploadingTable, &tarnvale::ui::views::UploadingsTableWidget::itemRemoved, this,
            &MainWindow::handleTransferRemoved);
    connect(ui->currentTransferBar, &tarnvale::ui::views::TransferInfoWidget::clicked, this,
            &MainWindow::on_actionTransfers_log_triggered);
    connect(ui->currentTransferBar, &tarnvale::ui::views::TransferInfoWidget::showMe, this,
            &MainWindow::showCurrentTransferInfo);
    connect(ui->currentTransferBar, &tarnvale::ui::views::TransferInfoWidget::hideMe, this,
            &MainWindow::hideCurrentTransferInfo);
    connect(ui->uploadingTable, &tarnvale::ui::views::UploadingsTableWidget::totalProgressChanged,
            ui->totalProgressLabel,
            &tarnvale::ui::views::TotalProgressWidget::handleTotalProgressChanged);
    connect(ui->uploadingTable, &tarnvale::ui::views::UploadingsTableWidget::transferCountsChanged,
            ui->totalProgressLabel,
            &tarnvale::ui::views::TotalProgressWidget::handleTransferCountsChanged);
    connect(ui->uploadingTable, &tarnvale::ui::views::UploadingsTableWidget::noTransfers, this,
            &MainWindow::handleNoTransfers);
    connect(ui->totalProgressLabel, &tarnvale::ui::views::TotalProgressWidget::startAll,
            ui->uploadingTable, &tarnvale::ui::views::UploadingsTableWidget::startAll);
    connect(ui->totalProgressLabel, &tarnvale::ui::views::TotalProgressWidget::stopAll,
            ui->uploadingTable, &tarnvale::ui::views::UploadingsTableWidget::stopAll);
    connect(ui->totalProgressLabel, &tarnvale::ui::views::TotalProgressWidget::removeAll,
            ui->uploadingTable, &tarnvale::ui::views::UploadingsTableWidget::removeAll);

    // The listener has no Qt parent; the destructor deletes it first. The queued connection makes
    // handleCtxMenuCommands run in this window's thread, whatever thread emits sendCommand.
    pipe_listener_ = new CtxMenuNamedPipe();
    connect(pipe_listener_, &CtxMenuNamedPipe::sendCommand, this,
            &MainWindow::handleCtxMenuCommands, Qt::QueuedConnection);
    pipe_listener_->start(QThread::InheritPriority);

    // modelReady is how a form learns that its folder entries are ready; the deferred permission
    // check runs from it.
    connect(ui->storageFilesTable, &SelectedFileTableWidget::modelReady, this,
            &MainWindow::checkUserCanUploadFiles);
    connect(ui->sendFilesTable, &SelectedFileTableWidget::modelReady, this,
            &MainWindow::checkUserCanSendFiles);

    // "Connection" and "Change account" react to the action being chosen.
    connect(ui->actionPreferences, &QAction::triggered, this,
            &MainWindow::on_actionPreferences_activated);
    connect(ui->actionLogout, &QAction::triggered, this, &MainWindow::on_actionLogout_activated);
}

MainWindow::~MainWindow() {
    // The listener's destructor stops its thread and waits for it.
    delete pipe_listener_;
    pipe_listener_ = nullptr;
    // The widgets and the transfers outlive this body (they go with the QWidget part); what
    // they signal while going must not reach a window whose members are gone.
    service_->disconnect(this);
    // Covers the form's widgets and every other QObject child, so nothing they emit while being
    // destroyed reaches a slot of this window.
    for (QObject* child : findChildren<QObject*>()) {
        child->disconnect(this);
    }
    // Transfers are not necessarily children of the window, so each watched one is disconnected
    // separately.
    for (AbstractTransferItem* item : std::as_const(watched_transfers_)) {
        item->disconnect(this);
    }
    if (configurator_process_->state() != QProcess::NotRunning) {
        // Disconnected before the kill so that the process's finished() cannot call
        // handleConfiguringinished() on a window being destroyed; the wait is capped at 3000 ms.
        configurator_process_->disconnect(this);
        configurator_process_->kill();
        configurator_process_->waitForFinished(3000);
    }
    // Entries of finished or removed transfers were freed already; the others keep their
    // archives for the next run, so they are released without being deleted.
    transfer_entries_.clear();
    // The form goes last, after every connection that could still reach it has been cut.
    delete ui;
}

QString MainWindow::configuratorPath() {
    // Resolved against the executable's directory, not the working directory.
    return QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(CONFIGURATOR_NAME);
}

bool MainWindow::isConfigured() {
    // Refreshed first so that anything the configurator has just written is seen.
    configuration()->refresh();
    return configuration()->isConfigured();
}

// ---- Session ---------------------------------------------------------------------------

void MainWindow::showSavedTransfersNotice() {
    // When another program has the saved transfers, this window works without them and says
    // so at its foot for as long as that lasts.
    auto* notice = findChild<QLabel*>(QStringLiteral("savedTransfersNotice"));
    // The notice label is found by object name each time. Its presence is also what keeps
    // updateSignInStatus() from hiding the status bar.
    const tarnvale::ui::models::TransfersListModel* transfers = ui->uploadingTable->getModel();
    if (!transfers->isCacheUnavailable()) {
        if (notice != nullptr) {
            delete notice;
            // After the notice is removed, the status bar is re-evaluated so it hides unless a
            // sign-in retry still needs it.
            updateSignInStatus();
        }
        return;
    }
    if (notice == nullptr) {
        notice = new QLabel(this);
        notice->setObjectName(QStringLiteral("savedTransfersNotice"));
        notice->setWordWrap(true);
        // Created once and added with stretch 1; later calls only update its text.
        statusBar()->addWidget(notice, 1);
    }
    notice->setText(transfers->getCacheUnavailableText() +
                    QStringLiteral(" Transfers started in this window are not saved."));
    statusBar()->show();
}

void MainWindow::authenticateAndShow() {
    if (configuration()->isConfigured()) {
        handleConfiguringinished();
        return;
    }
    // By its absolute path: the working directory may be anywhere.
    const QString program =
        configurator_program_.isEmpty() ? configuratorPath() : configurator_program_;
    // Runs asynchronously. Both a normal finish and a failure to start lead to
    // handleConfiguringinished().
    configurator_process_->start(program, QStringList(), QIODevice::ReadWrite);
}

void MainWindow::handleConfiguringinished() {
    configuration()->refresh();
    if (!configuration()->isConfigured()) {
        // Without a configuration the window cannot sign in, so the user is told and the
        // application quits.
        QMessageBox::warning(this, windowTitle(), NOT_CONFIGURED_ERROR, QMessageBox::Ok);
        QCoreApplication::quit();
        return;
    }
    // The forms are emptied before a new sign-in, so entries picked under an earlier account are
    // dropped and their folder archives go with them.
    clearSendForm();
    clearUploadForm();
    // Starts the sign-in, which continues asynchronously through handleSignInStep().
    populateFormWithUserInfo();
    layout_manager_->setMenuState();

    // loadState() returns how many saved transfers were restored; with none, the transfers log and
    // list stay disabled.
    const int n = ui->uploadingTable->loadState();
    showSavedTransfersNotice();
    ui->actionTransfers_log->setEnabled(n > 0);
    ui->tranfersListWrapper->setEnabled(n > 0);
    for (AbstractTransferItem* item : ui->uploadingTable->getModel()->getTransfers()) {
        // Restored transfers are watched like new ones, so their failures, finishes and removals
        // reach this window.
        watchTransfer(item);
    }

    // A one-shot 500 ms timer that deletes itself once it has fired. It fires from the event loop,
    // after show() below, and only then opens the list when interrupted transfers exist.
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setInterval(500);
    connect(timer, &QTimer::timeout, this, &MainWindow::showInterruptedTransfers);
    connect(timer, &QTimer::timeout, timer, &QObject::deleteLater);
    timer->start();

    ui->checkingUserCanUploaLabel->hide();
    ui->checkingUserCanSendFilesLabel->hide();

    // Until the sign-in steps answer, the labels show the values cached in the configuration by an
    // earlier sign-in.
    ui->planNameLabel->setText(configuration()->getPlanName());
    ui->storageSpaceLabel->setText(configuration()->getStorageInfo());
    ui->userNameLabel->setText(configuration()->getUserName());
    show();
}

void MainWindow::showInterruptedTransfers() {
    if (ui->uploadingTable->hasInterruptedTransfers()) {
        show();
        // Opens the transfers list so that interrupted transfers are seen.
        layout_manager_->toggleExpander();
    }
}

void MainWindow::populateFormWithUserInfo() {
    // The sequence keeps its own copy of the credentials for as long as it needs them.
    const UserAuthenticationData credentials(
        configuration()->getValueByKey(Configuration::EMAIL_KEY),
        configuration()->getValueByKey(Configuration::PASSWORD_KEY),
        configuration()->getValueByKey(Configuration::DOMAIN_KEY));
    sign_in_->start(credentials);
}

bool MainWindow::isOwnRequest(int id) const {
    // Requiring id > 0 keeps a cleared check id of 0 from matching. For example, after
    // checkUserCanSendFiles() sets check_user_can_send_ to 0, an answer with id 0 is ignored.
    return id > 0 && (id == check_user_can_upload_ || id == check_user_can_send_);
}

void MainWindow::showError(const QString& text) {
    QMessageBox::warning(this, windowTitle(), QStringLiteral("Error : ") + text, QMessageBox::Ok);
}

void MainWindow::processApiResult(int id, AbstractApiCommandResult* result) {
    if (result == nullptr || !isOwnRequest(id)) {
        return;
    }
    if (result->hasError() || result->isEmpty()) {
        // The service's own text when it sent one, otherwise the error messages.
        QString text = result->getString();
        if (text.isEmpty()) {
            text = result->getErrorMessages();
        }
        showError(text);
        return;
    }
    // A successful answer ends the matching check and re-enables its button if the form still has
    // rows.
    if (id == check_user_can_upload_) {
        onCheckUserCanUploadFinished(true);
    } else if (id == check_user_can_send_) {
        onCheckUserCanSendFinished(true);
    }
}

void MainWindow::handleSignInStep(int step, AbstractApiCommandResult* result) {
    switch (step) {
        case SignInSequence::ACCOUNT:
            // The account is taken from the result and held in account_, replacing any earlier
            // one; the mail options panel is rebuilt from its permissions.
            if (Account* account = result->takeData<Account>()) {
                account_.reset(account);
                updateTransferOptionsPanel();
            }
            break;
        case SignInSequence::PLAN:
            if (const Plan* plan = result->getData<Plan>()) {
                // The plan is only read, not taken. Its name and storage text are cached in the
                // configuration, which is where handleConfiguringinished() reads them on the next
                // start.
                configuration()->setPlanName(plan->getName());
                ui->planNameLabel->setText(plan->getName());
                const QString storage =
                    Singleton<Utils>::getInstance()->fileSizeToString(plan->getStorageSpace());
                configuration()->setStorageInfo(storage);
                ui->storageSpaceLabel->setText(storage);
            }
            break;
        case SignInSequence::ROOT_FOLDER:
            if (Folder* folder = result->takeData<Folder>()) {
                // Every sign-in starts from the root folder: a folder picked under another
                // account (or before a new sign-in) is not this one's.
                root_folder_.reset(folder);
                chosen_folder_.reset();
                // upload_folder_ borrows the folder owned by root_folder_ and stays valid until
                // the next ROOT_FOLDER step or a folder picked by the user.
                upload_folder_ = root_folder_.get();
                ui->folderNameLabel->setText(folder->getName());
            }
            break;
        case SignInSequence::USER:
            if (const User* user = result->getData<User>()) {
                // For example, first name "Ann" and last name "Lee" give "Ann Lee!".
                const QString name = user->getFirstName() + QLatin1Char(' ') + user->getLastName() +
                                     QLatin1Char('!');
                configuration()->setUserName(name);
                ui->userNameLabel->setText(name);
            }
            break;
        case SignInSequence::CONTACTS: {
            QStringList emails;
            // The contacts come as a list of base entities; only those that are EmailAddress
            // objects add an address to the completer.
            if (const auto* contacts = result->getData<QList<EntityWithId*>>()) {
                for (const EntityWithId* entity : *contacts) {
                    if (const auto* contact = dynamic_cast<const EmailAddress*>(entity)) {
                        emails.append(contact->getEmail());
                    }
                }
            }
            QCompleter* old = ui->mailReceiverEdit->completer();
            auto* completer = new QCompleter(emails, this);
            completer->setCaseSensitivity(Qt::CaseInsensitive);
            ui->mailReceiverEdit->setCompleter(completer);
            // The old completer is deleted only when this window created it, and deleteLater()
            // leaves it alone until control returns to the event loop.
            if (old != nullptr && old->parent() == this) {
                old->deleteLater();
            }
            // Only this step emits signInCompleted, so the signal fires once the contacts have
            // been handled.
            emit signInCompleted();
            break;
        }
        default:
            break;
    }
}

void MainWindow::handleSignInFailed(const QString& error, AbstractApiCommandResult* result) {
    // A rejected certificate turns the failure into a question. The certificate and the text are
    // saved, and the prompt runs from a zero-delay timer, after this handler has returned.
    if (!sign_in_->getRejectedCertificate().isNull()) {
        // Asked after this answer has been delivered: the prompt runs its own loop.
        rejected_certificate_ = sign_in_->getRejectedCertificate();
        rejected_failure_text_ = error;
        QTimer::singleShot(0, this, &MainWindow::askTrustAndSignInAgain);
        return;
    }
    // The service's own text is shown when the result has one; otherwise the sequence's error text
    // is shown.
    QString text = result != nullptr ? result->getString() : QString();
    if (text.isEmpty()) {
        text = error;
    }
    showError(text);
}

void MainWindow::updateSignInStatus() {
    const SignInSequence::State state = sign_in_->getState();
    if (state == SignInSequence::WAITING_TO_RETRY) {
        // Milliseconds are rounded up to whole seconds: 1500 ms gives 2 s, 1 ms gives 1 s and 0
        // gives 0.
        const int seconds = (sign_in_->getRemainingRetryMs() + 999) / 1000;
        sign_in_status_label_->setText(
            QStringLiteral("Service unreachable, retrying in %1 s").arg(seconds));
        sign_in_status_label_->setToolTip(sign_in_->getLastError());
        retry_sign_in_button_->setVisible(true);
        statusBar()->show();
        // Started only once; after that the timer calls this method every second to update the
        // countdown.
        if (!sign_in_status_timer_->isActive()) {
            sign_in_status_timer_->start();
        }
        return;
    }
    sign_in_status_timer_->stop();
    if (state == SignInSequence::SIGNING_IN && sign_in_->getFailureCount() > 0) {
        // A retry under way: the bar stays until it is decided.
        sign_in_status_label_->setText(QStringLiteral("Signing in..."));
        retry_sign_in_button_->setVisible(false);
        return;
    }
    // A first sign-in with no failures so far leaves the status bar as it is.
    if (state != SignInSequence::SIGNING_IN) {
        sign_in_status_label_->clear();
        retry_sign_in_button_->setVisible(false);
        // The bar stays while it says that the saved transfers are held elsewhere.
        if (findChild<QLabel*>(QStringLiteral("savedTransfersNotice")) == nullptr) {
            statusBar()->hide();
        }
    }
}

void MainWindow::askTrustAndSignInAgain() {
    const QSslCertificate certificate = rejected_certificate_;
    // Cleared before the prompt, so a second queued call stops at the null check and does not ask
    // again.
    rejected_certificate_ = QSslCertificate();
    if (certificate.isNull()) {
        return;
    }
    const QString domain = configuration()->getValueByKey(Configuration::DOMAIN_KEY);
    // The configured domain is passed as the host. Trusting the certificate restarts the whole
    // sign-in with the saved credentials.
    if (CertificateTrustDialog::askToTrust(this, certificate, domain)) {
        service_->trustCertificate(certificate);
        populateFormWithUserInfo();
        return;
    }
    showError(rejected_failure_text_);
}

void MainWindow::updateTransferOptionsPanel() {
    if (!account_) {
        return;
    }
    const bool days = account_->canSetTransferDayCount();
    const bool password = account_->canSetTransferPassword();
    // With neither permission the options panel is hidden and shrunk to 1 pixel high.
    if (!days && !password) {
        ui->mailOptionsWrapper->setVisible(false);
        QRect geometry = ui->mailOptionsWrapper->geometry();
        geometry.setHeight(1);
        ui->mailOptionsWrapper->setGeometry(geometry);
        return;
    }
    ui->mailOptionsWrapper->setVisible(true);
    // The page index follows the permissions: both give 0, days only gives 2 and password only
    // gives 1. sendFiles() reads the matching controls: passwordEdit1 and the first spin boxes,
    // passwordEdit2, or the second spin boxes.
    if (days && password) {
        ui->mailOptionsWrapper->setCurrentIndex(0);
    } else if (days) {
        ui->mailOptionsWrapper->setCurrentIndex(2);
    } else {
        ui->mailOptionsWrapper->setCurrentIndex(1);
    }
}

void MainWindow::on_actionLogout_activated() {
    // The old account's sign-in, and what waited for it, end here.
    sign_in_->cancel();
    // Clearing the waiting flags turns any whenSignedIn callback still queued from the old sign-in
    // into a no-op.
    send_check_waits_for_sign_in_ = false;
    upload_check_waits_for_sign_in_ = false;
    root_upload_waits_for_sign_in_ = false;
    configuration()->setValueByKey(Configuration::AUTOLOGIN_KEY, Configuration::NO_KEY);
    // The transfers are saved before they are removed from the list, so the next run can still
    // find them.
    ui->uploadingTable->saveState();
    ui->uploadingTable->removeAll();
    clearSendForm();
    clearUploadForm();
    hide();
    // Marking the application unconfigured makes authenticateAndShow() start the configurator
    // instead of signing in again at once.
    configuration()->setConfigured(false);
    authenticateAndShow();
}

void MainWindow::saveStateAndExit() {
    // Only the way out calls this: from now on a close request closes, so that the
    // application's quit (which closes every window first) is not turned down.
    is_exiting_ = true;
    ui->uploadingTable->saveState();
}

// ---- Transfers list and current-transfer bar ------------------------------------------

void MainWindow::handleCurrentTransferChanged(QModelIndex index, QPoint /*point*/) {
    // The table's display role holds the transfer's address as an integer, which is turned back
    // into a pointer here.
    const qulonglong address = index.data(Qt::DisplayRole).toULongLong();
    auto* item = reinterpret_cast<AbstractTransferItem*>(address);
    // Only an item that is still listed is shown.
    if (item != nullptr && ui->uploadingTable->getModel()->getTransfers().contains(item)) {
        ui->currentTransferBar->setTransfer(item);
    }
}

void MainWindow::showCurrentTransferInfo() {
    // Fixing both the minimum and the maximum height pins the bar at 65 pixels; hiding it sets
    // both to 1 so the layout takes the space back.
    ui->currentTransferInfoWrapper->setMaximumHeight(65);
    ui->currentTransferInfoWrapper->setMinimumHeight(65);
    ui->currentTransferInfoWrapper->setVisible(true);
}

void MainWindow::hideCurrentTransferInfo() {
    ui->currentTransferInfoWrapper->setVisible(false);
    ui->currentTransferInfoWrapper->setMaximumHeight(1);
    ui->currentTransferInfoWrapper->setMinimumHeight(1);
}

void MainWindow::handleNoTransfers() {
    // With no transfers left, the list is collapsed and both ways of opening it are disabled until
    // a transfer is added.
    layout_manager_->setCollapsed();
    ui->actionTransfers_log->setEnabled(false);
    ui->tranfersListWrapper->setEnabled(false);
}

void MainWindow::watchTransfer(AbstractTransferItem* item) {
    // The set prevents connecting the same item twice; a null item is ignored.
    if (item == nullptr || watched_transfers_.contains(item)) {
        return;
    }
    watched_transfers_.insert(item);
    connect(item, &AbstractTransferItem::stateChanged, this,
            &MainWindow::handleTransferStateChanged);
    connect(item, &AbstractTransferItem::uploadingFinished, this,
            &MainWindow::handleTransferFinished);
    // When an item is destroyed it is removed from all three collections, so none of them keeps a
    // pointer to freed memory.
    connect(item, &QObject::destroyed, this, [this, item]() {
        watched_transfers_.remove(item);
        failed_transfers_.remove(item);
        transfer_entries_.remove(item);
    });
}

void MainWindow::handleTransferStateChanged(AbstractTransferItem* item) {
    if (item == nullptr) {
        return;
    }
    if (item->hasError()) {
        // transferFailed is emitted once each time an item enters an error state. Clearing the
        // mark when the error goes away lets a later failure be reported again.
        if (!failed_transfers_.contains(item)) {
            failed_transfers_.insert(item);
            emit transferFailed(item->getDisplayTitle(), item->getError());
        }
    } else {
        failed_transfers_.remove(item);
    }
}

void MainWindow::handleTransferFinished(AbstractTransferItem* item) {
    if (item == nullptr) {
        return;
    }
    // The folder entries are released as soon as the transfer finishes, and their archives go with
    // them.
    releaseEntries(item);
    const QString link = item->getLink();
    // With a link, the message is the title followed by a second line "Download link: " and the
    // link; without one, it is the title alone.
    emit transferFinished(
        link.isEmpty()
            ? item->getDisplayTitle()
            : QStringLiteral("%1\nDownload link: %2").arg(item->getDisplayTitle(), link));
}

void MainWindow::handleTransferRemoved(AbstractTransferItem* item) {
    releaseEntries(item);
}

void MainWindow::releaseEntries(AbstractTransferItem* item) {
    // Deleting a folder entry removes its archive: the transfer no longer needs it.
    const QList<AbstractSelectedEntryModel*> entries = transfer_entries_.take(item);
    qDeleteAll(entries);
}

// ---- Pages and menus --------------------------------------------------------------------

void MainWindow::on_showSendFrameButton_clicked() {
    layout_manager_->setMailState();
}

void MainWindow::on_actionNew_send_triggered() {
    layout_manager_->setMailState();
}

void MainWindow::on_showUploadFrameButton_clicked() {
    layout_manager_->setStorageState();
}

void MainWindow::on_actionNew_upload_triggered() {
    layout_manager_->setStorageState();
}

void MainWindow::on_backButtonFromSend_clicked() {
    layout_manager_->setMenuState();
}

void MainWindow::on_backButtonFromUpload_clicked() {
    layout_manager_->setMenuState();
}

void MainWindow::on_backButtonFromTransfers_clicked() {
    layout_manager_->toggleExpander();
}

void MainWindow::on_actionTransfers_log_triggered() {
    layout_manager_->toggleExpander();
}

void MainWindow::on_actionPreferences_activated() {
    // Run modally with exec(), without this window as its parent.
    PreferencesDialog dialog(nullptr);
    dialog.exec();
}

void MainWindow::on_actionCheck_for_updates_triggered() {
    UpdatesDialog dialog(this);
    dialog.exec();
}

void MainWindow::on_actionQuit_triggered() {
    emit tryToExit();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    // The base class handles the resize first; the layout manager then recomputes the panel
    // rectangles from the new size.
    layout_manager_->resize(event->size());
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (is_exiting_) {
        event->accept();
        return;
    }
    // Ignoring the event keeps the window open; it is only hidden or minimised.
    event->ignore();
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        hide();
        emit hiddenToTray();
    } else {
        // Without a notification area a hidden window could not be reached again.
        showMinimized();
    }
}

// ---- Forms ------------------------------------------------------------------------------

void MainWindow::addEntry(SelectedFileTableWidget* table, const QString& path) {
    if (path.isEmpty()) {
        return;
    }
    // A directory becomes a folder entry and anything else becomes a file entry; empty paths are
    // skipped.
    if (QFileInfo(path).isDir()) {
        table->addModel(new SelectedFolderModel(path));
    } else {
        table->addModel(new SelectedFileModel(path));
    }
}

void MainWindow::addEntriesToSendForm(const QStringList& paths) {
    bool folder_added = false;
    for (const QString& path : paths) {
        if (path.isEmpty()) {
            continue;
        }
        // Once a folder has been seen, the || stops further isDir() calls for the remaining paths.
        folder_added = folder_added || QFileInfo(path).isDir();
        addEntry(ui->sendFilesTable, path);
    }
    // If a folder needs preparing, the check waits for the table's modelReady signal, which calls
    // checkUserCanSendFiles().
    if (folder_added && !ui->sendFilesTable->isModelsReady()) {
        // The check runs when the table reports that the folders are packed.
        ui->checkingUserCanSendFilesLabel->show();
        ui->sendFilesButton->setEnabled(false);
        return;
    }
    checkUserCanSendFiles();
}

void MainWindow::addEntriesToUploadForm(const QStringList& paths) {
    bool folder_added = false;
    for (const QString& path : paths) {
        if (path.isEmpty()) {
            continue;
        }
        folder_added = folder_added || QFileInfo(path).isDir();
        addEntry(ui->storageFilesTable, path);
    }
    if (folder_added && !ui->storageFilesTable->isModelsReady()) {
        ui->checkingUserCanUploaLabel->show();
        ui->startUploadButton->setEnabled(false);
        return;
    }
    checkUserCanUploadFiles();
}

void MainWindow::on_addSendFileButton_clicked() {
    const QStringList paths =
        QFileDialog::getOpenFileNames(this, QStringLiteral("Select files to send..."),
                                      QDir::homePath(), QStringLiteral("All Files (*.*)"));
    // The dialog returns only files, so the check can run at once. A cancelled dialog gives an
    // empty list, and the check then runs on the table as it is.
    for (const QString& path : paths) {
        addEntry(ui->sendFilesTable, path);
    }
    checkUserCanSendFiles();
}

void MainWindow::on_addStorageFileButton_clicked() {
    const QStringList paths =
        QFileDialog::getOpenFileNames(this, QStringLiteral("Select files to upload..."),
                                      QDir::homePath(), QStringLiteral("All Files (*.*)"));
    for (const QString& path : paths) {
        addEntry(ui->storageFilesTable, path);
    }
    checkUserCanUploadFiles();
}

void MainWindow::on_addSendFolderButton_clicked() {
    const QString directory = QFileDialog::getExistingDirectory(
        this, QStringLiteral("Open directory"), QDir::homePath(), QFileDialog::ShowDirsOnly);
    if (directory.isEmpty()) {
        return;
    }
    // Folder entries are not ready as soon as they are added. The button stays disabled and the
    // label shown until modelReady starts the check.
    ui->sendFilesButton->setEnabled(false);
    ui->checkingUserCanSendFilesLabel->show();
    ui->sendFilesTable->addModel(new SelectedFolderModel(directory));
}

void MainWindow::on_addStorageFolderButtom_clicked() {
    const QString directory = QFileDialog::getExistingDirectory(
        this, QStringLiteral("Open directory"), QDir::homePath(), QFileDialog::ShowDirsOnly);
    if (directory.isEmpty()) {
        return;
    }
    ui->startUploadButton->setEnabled(false);
    ui->checkingUserCanUploaLabel->show();
    ui->storageFilesTable->addModel(new SelectedFolderModel(directory));
}

void MainWindow::on_removeSendButton_clicked() {
    // Returns false when no row is selected; the user is then told how to select one.
    if (!ui->sendFilesTable->removeModelBySelection()) {
        QMessageBox::information(this, windowTitle(),
                                 QStringLiteral("Nothing selected. Please click at row to select."),
                                 QMessageBox::Ok);
    }
}

void MainWindow::on_removeStorageFileButton_clicked() {
    if (!ui->storageFilesTable->removeModelBySelection()) {
        QMessageBox::information(this, windowTitle(),
                                 QStringLiteral("Nothing selected. Please click at row to select."),
                                 QMessageBox::Ok);
    }
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
    const tarnvale::ui::views::PageStates page = layout_manager_->getPageState();
    // Drops are accepted only while the mail or storage page is shown.
    if (page == tarnvale::ui::views::MAIL_PAGE || page == tarnvale::ui::views::STORAGE_PAGE) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

void MainWindow::dropEvent(QDropEvent* event) {
    const tarnvale::ui::views::PageStates page = layout_manager_->getPageState();
    // On any other page the drop does nothing.
    if (page != tarnvale::ui::views::MAIL_PAGE && page != tarnvale::ui::views::STORAGE_PAGE) {
        return;
    }
    QStringList paths;
    for (const QUrl& url : event->mimeData()->urls()) {
        // Only local files; the path keeps its leading "/" and its decoded characters.
        if (!url.isLocalFile()) {
            continue;
        }
        const QString path = url.toLocalFile();
        if (!path.isEmpty()) {
            paths.append(path);
        }
    }
    // Dropped paths go to the form of the page currently shown.
    if (page == tarnvale::ui::views::MAIL_PAGE) {
        addEntriesToSendForm(paths);
    } else {
        addEntriesToUploadForm(paths);
    }
    event->acceptProposedAction();
}

void MainWindow::checkUserCanSendFiles() {
    // The flag is cleared first. Several calls while signed out each register a callback, but the
    // first callback to run clears the flag again, so the others do nothing and only one check is
    // made.
    send_check_waits_for_sign_in_ = false;
    if (ui->sendFilesTable->rowCount() == 0) {
        // Nothing to ask about: the service refuses an empty set with an error, and the
        // button stays disabled anyway.
        check_user_can_send_ = 0;
        ui->checkingUserCanSendFilesLabel->hide();
        ui->sendFilesButton->setEnabled(false);
        return;
    }
    ui->checkingUserCanSendFilesLabel->show();
    ui->sendFilesButton->setEnabled(false);
    if (!sign_in_->isSignedIn()) {
        // Asked once the sign-in has ended.
        send_check_waits_for_sign_in_ = true;
        sign_in_->whenSignedIn(this, [this]() {
            if (send_check_waits_for_sign_in_) {
                checkUserCanSendFiles();
            }
        });
        return;
    }
    // For example, entries of 100 and 250 bytes give a total of 350 and a count of 2.
    qint64 total = 0;
    int count = 0;
    for (AbstractSelectedEntryModel* entry : ui->sendFilesTable->getModelsAll()) {
        total += entry->getFileSize();
        ++count;
    }
    // The info is kept as a member, so the object passed to the service stays alive until the next
    // check replaces it; the returned id is what processApiResult() matches.
    send_check_info_ = std::make_unique<FilesCollectionInfo>(total, count);
    check_user_can_send_ = service_->callIsAbleToSendFiles(send_check_info_.get());
}

void MainWindow::onCheckUserCanSendFinished(bool /*aResult*/) {
    ui->checkingUserCanSendFilesLabel->hide();
    // Success re-enables the button only if rows are still present, since the form may have been
    // emptied while the check ran.
    ui->sendFilesButton->setEnabled(ui->sendFilesTable->rowCount() > 0);
}

void MainWindow::checkUserCanUploadFiles() {
    // Follows the same rules as checkUserCanSendFiles(), for the storage form and its button.
    upload_check_waits_for_sign_in_ = false;
    if (ui->storageFilesTable->rowCount() == 0) {
        check_user_can_upload_ = 0;
        ui->checkingUserCanUploaLabel->hide();
        ui->startUploadButton->setEnabled(false);
        return;
    }
    ui->checkingUserCanUploaLabel->show();
    ui->startUploadButton->setEnabled(false);
    if (!sign_in_->isSignedIn()) {
        upload_check_waits_for_sign_in_ = true;
        sign_in_->whenSignedIn(this, [this]() {
            if (upload_check_waits_for_sign_in_) {
                checkUserCanUploadFiles();
            }
        });
        return;
    }
    qint64 total = 0;
    int count = 0;
    for (AbstractSelectedEntryModel* entry : ui->storageFilesTable->getModelsAll()) {
        total += entry->getFileSize();
        ++count;
    }
    upload_check_info_ = std::make_unique<FilesCollectionInfo>(total, count);
    check_user_can_upload_ = service_->callIsAbleToUploadFiles(upload_check_info_.get());
}

void MainWindow::onCheckUserCanUploadFinished(bool /*aResult*/) {
    ui->checkingUserCanUploaLabel->hide();
    ui->startUploadButton->setEnabled(ui->storageFilesTable->rowCount() > 0);
}

bool MainWindow::validateForm() {
    // Only checks that a recipient was entered; the addresses themselves are checked by
    // RecipientList in on_sendFilesButton_clicked().
    return !ui->mailReceiverEdit->text().isEmpty();
}

void MainWindow::markRecipientError(int start, int length, const QString& error) {
    QLineEdit* edit = ui->mailReceiverEdit;
    edit->setProperty("invalid", true);
    edit->setStyleSheet(QStringLiteral("QLineEdit { border: 2px solid #d32f2f; }"));
    edit->setToolTip(error);
    edit->setFocus();
    // A negative start gives no position, so nothing is selected; the field is still marked and
    // focused.
    if (start >= 0) {
        edit->setSelection(start, length);
    }
    // The mark stays until the user changes the text.
    connect(
        edit, &QLineEdit::textEdited, this,
        [edit]() {
            edit->setProperty("invalid", false);
            edit->setStyleSheet(QString());
            edit->setToolTip(QStringLiteral("Emails to send"));
        },
        Qt::SingleShotConnection);
}

void MainWindow::on_sendFilesButton_clicked() {
    if (ui->sendFilesTable->rowCount() == 0) {
        QMessageBox::information(this, windowTitle(), QStringLiteral("No files to send"),
                                 QMessageBox::Ok);
        return;
    }
    // The checks run in order (rows, recipients entered, recipients valid, entries ready), and the
    // first one that fails stops the send.
    if (!validateForm()) {
        QMessageBox::warning(this, windowTitle(), QStringLiteral("Please, fill all fields"),
                             QMessageBox::Ok);
        return;
    }
    // The service's own rules, before anything is prepared: a bad address is marked and
    // the form keeps everything.
    const RecipientList recipients = RecipientList::parse(ui->mailReceiverEdit->text());
    if (!recipients.isValid()) {
        markRecipientError(recipients.getErrorStart(), recipients.getErrorLength(),
                           recipients.getError());
        QMessageBox::warning(this, windowTitle(), recipients.getError(), QMessageBox::Ok);
        return;
    }
    if (!ui->sendFilesTable->isModelsReady()) {
        QMessageBox::information(this, windowTitle(), QLatin1String(kFilesNotReady),
                                 QMessageBox::Ok);
        return;
    }
    sendFiles();
    // The password protected that mail only; expiry and download limit stay as they are.
    ui->passwordEdit1->clear();
    ui->passwordEdit2->clear();
    // The form is cleared only after sendFiles() has handed its entries to the transfer.
    clearSendForm();
    layout_manager_->setMenuState();
}

void MainWindow::sendFiles() {
    auto* context = new MailContext(ui->mailReceiverEdit->text(), ui->mailSubjectEdit->text(),
                                    ui->mailMessageText->toPlainText());
    // Without an account only recipients, subject and message are sent. With one, the options read
    // match the panel page chosen in updateTransferOptionsPanel().
    if (account_) {
        const bool days = account_->canSetTransferDayCount();
        const bool password = account_->canSetTransferPassword();
        if (days && password) {
            context->setPassword(ui->passwordEdit1->text());
            context->setExpiredDays(ui->expireInSpinBox->value());
            context->setMaxDownloads(ui->maxDownloadsSpinBox->value());
        } else if (password) {
            context->setPassword(ui->passwordEdit2->text());
        } else if (days) {
            context->setExpiredDays(ui->expireInSpinBox2->value());
            context->setMaxDownloads(ui->maxDownloadsSpinBox2->value());
        }
    }
    startTransfer(new MailTransferItem(context), ui->sendFilesTable);
}

void MainWindow::uploadFiles() {
    // Each transfer keeps its own copy of the target folder for as long as the window lives.
    auto folder = std::make_unique<Folder>(*upload_folder_);
    // The context receives a plain pointer, while transfer_folders_ holds the copy. upload_folder_
    // must not be null, which on_startUploadButton_clicked() checks before calling.
    auto* context = new StorageContext(folder.get());
    transfer_folders_.push_back(std::move(folder));
    startTransfer(new StorageTransferItem(context), ui->storageFilesTable);
}

void MainWindow::startTransfer(AbstractTransferItem* item, SelectedFileTableWidget* table) {
    QList<AbstractSelectedEntryModel*> kept;
    QList<AbstractSelectedEntryModel*> done_with;
    for (AbstractSelectedEntryModel* entry : table->getModelsAll()) {
        // Each entry becomes a File with its path, description and alias, whether it is a file or
        // a folder.
        auto* file = new File(entry->getPath(), entry->getDescription());
        file->setAlias(entry->getAlias());
        item->addFile(file);
        if (qobject_cast<SelectedFolderModel*>(entry) != nullptr) {
            kept.append(entry);
        } else {
            done_with.append(entry);
        }
    }
    ui->uploadingTable->addTransfer(item);
    watchTransfer(item);
    // The form lets go of its entries. Folder entries hold the archives being uploaded and
    // stay with the transfer; file entries hold nothing the transfer needs.
    table->removeModelAll(true);
    for (AbstractSelectedEntryModel* entry : done_with) {
        entry->deleteLater();
    }
    // The folder entries kept here are freed by releaseEntries() when the transfer finishes or is
    // removed.
    transfer_entries_.insert(item, kept);
    // The transfer starts only after watchTransfer(), so even its first state change reaches this
    // window.
    item->start();
    ui->currentTransferBar->setTransfer(item);
    ui->actionTransfers_log->setEnabled(true);
    ui->tranfersListWrapper->setEnabled(true);
}

void MainWindow::dropEntries(SelectedFileTableWidget* table) {
    // Entries still in a table are the form's own (those handed to a transfer were taken out
    // already); a folder entry that goes removes its archive.
    const QList<AbstractSelectedEntryModel*> entries = table->getModelsAll();
    table->removeModelAll(true);
    for (AbstractSelectedEntryModel* entry : entries) {
        entry->deleteLater();
    }
}

void MainWindow::clearSendForm() {
    dropEntries(ui->sendFilesTable);
    ui->mailMessageText->clear();
    ui->mailReceiverEdit->clear();
    ui->mailSubjectEdit->clear();
}

void MainWindow::clearUploadForm() {
    dropEntries(ui->storageFilesTable);
}

void MainWindow::on_startUploadButton_clicked() {
    if (ui->storageFilesTable->rowCount() == 0) {
        QMessageBox::information(this, windowTitle(), QStringLiteral("No files to upload"),
                                 QMessageBox::Ok);
        return;
    }
    if (!ui->storageFilesTable->isModelsReady()) {
        QMessageBox::information(this, windowTitle(), QLatin1String(kFilesNotReady),
                                 QMessageBox::Ok);
        return;
    }
    // With no upload folder set the user is asked to pick one, and the form keeps its entries.
    if (upload_folder_ != nullptr) {
        uploadFiles();
        clearUploadForm();
        layout_manager_->setMenuState();
        return;
    }
    QMessageBox::information(this, windowTitle(), QStringLiteral("Please select folder."),
                             QMessageBox::Ok);
}

void MainWindow::on_pushButton_clicked() {
    SelectFolderDialog dialog(nullptr);
    if (dialog.exec() != QDialog::Accepted) {
        return;
    }
    // The dialog's folder is copied, because the dialog is destroyed at the end of this method.
    const Folder* folder = dialog.getFolder();
    if (folder == nullptr) {
        QMessageBox::information(this, windowTitle(), QStringLiteral("Folder not selected"),
                                 QMessageBox::Ok);
        return;
    }
    chosen_folder_ = std::make_unique<Folder>(*folder);
    // chosen_folder_ owns the copy and upload_folder_ points at it; the root folder stays in
    // root_folder_.
    upload_folder_ = chosen_folder_.get();
    ui->folderNameLabel->setText(folder->getName());
}

void MainWindow::on_openAddressBookButton_clicked() {
    AddressBookDialog dialog(nullptr);
    if (dialog.exec() == QDialog::Accepted) {
        addAddresses(dialog.getSelectedAddresses());
    }
}

void MainWindow::addAddresses(const QList<QString>& addresses) {
    QString text;
    for (const QString& address : addresses) {
        // Each address is followed by ", ". For example, an empty field and the list ["x@a",
        // "y@b"] give "x@a, y@b, ".
        text += address + QStringLiteral(", ");
    }
    ui->mailReceiverEdit->setText(ui->mailReceiverEdit->text() + text);
}

void MainWindow::handleCtxMenuCommands(int command, QStringList files) {
    // Without a configuration the command is turned down with a warning and the window is not
    // brought forward.
    if (!configuration()->isConfigured()) {
        QMessageBox::warning(this, windowTitle(), NOT_CONFIGURED_ERROR, QMessageBox::Ok);
        return;
    }
    // The window is brought to the front even for a command that is then ignored.
    showNormal();
    raise();
    activateWindow();
    setFocus();

    const bool to_mail = command == CtxMenuNamedPipe::SendViaEmail;
    const bool to_storage = command == CtxMenuNamedPipe::CopyToStorage ||
                            command == CtxMenuNamedPipe::CopyToStorageRoot;
    if (!to_mail && !to_storage) {
        return;
    }
    SelectedFileTableWidget* table = to_mail ? ui->sendFilesTable : ui->storageFilesTable;
    // The target form's earlier entries are dropped, so it holds only the files from this command.
    dropEntries(table);
    // The transfers list is collapsed so the chosen page is visible.
    layout_manager_->setCollapsed();
    if (to_mail) {
        layout_manager_->setMailState();
    } else {
        layout_manager_->setStorageState();
    }
    for (QString path : files) {
        // Native separators of the sender's system become "/"; on Linux nothing changes.
        path = QDir::fromNativeSeparators(path);
        if (QFileInfo(path).isDir()) {
            // A directory path always gets a trailing "/" before it becomes a folder entry.
            if (!path.endsWith(QLatin1Char('/'))) {
                path += QLatin1Char('/');
            }
            table->addModel(new SelectedFolderModel(path));
        } else {
            table->addModel(new SelectedFileModel(path));
        }
    }
    if (command == CtxMenuNamedPipe::CopyToStorageRoot) {
        // The root folder is known once signed in; until then the command waits.
        if (root_upload_waits_for_sign_in_) {
            return;
        }
        // The flag is set only when not yet signed in; the callback then points the upload at the
        // root folder and goes through the normal upload button path and its checks.
        root_upload_waits_for_sign_in_ = !sign_in_->isSignedIn();
        sign_in_->whenSignedIn(this, [this]() {
            root_upload_waits_for_sign_in_ = false;
            ui->checkingUserCanUploaLabel->hide();
            upload_folder_ = root_folder_.get();
            if (root_folder_) {
                ui->folderNameLabel->setText(root_folder_->getName());
            }
            on_startUploadButton_clicked();
        });
        if (!sign_in_->isSignedIn()) {
            ui->checkingUserCanUploaLabel->show();
            ui->startUploadButton->setEnabled(false);
        }
        return;
    }
    // If the entries are ready the check runs at once; otherwise modelReady starts it later, and
    // until then the button stays disabled.
    if (table->isModelsReady()) {
        if (to_mail) {
            checkUserCanSendFiles();
        } else {
            checkUserCanUploadFiles();
        }
    } else if (to_mail) {
        ui->checkingUserCanSendFilesLabel->show();
        ui->sendFilesButton->setEnabled(false);
    } else {
        ui->checkingUserCanUploaLabel->show();
        ui->startUploadButton->setEnabled(false);
    }
}
