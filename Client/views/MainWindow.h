#pragma once

#include <QHash>
#include <QList>
#include <QMainWindow>
#include <QModelIndex>
#include <QPoint>
#include <QPointer>
#include <QSet>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

namespace Ui {
class MainWindow;
}
class CtxMenuNamedPipe;
class QLabel;
class QProcess;
class QPushButton;
class QTimer;

namespace tarnvale::core {
class SignInSequence;
class TarnvaleService;
class UserAuthenticationData;
namespace api {
class FilesCollectionInfo;
namespace commands {
class AbstractApiCommandResult;
}
namespace entities {
class Account;
class Folder;
}  // namespace entities
}  // namespace api
}  // namespace tarnvale::core

namespace tarnvale::ui {
namespace models {
class AbstractSelectedEntryModel;
class AbstractTransferItem;
}  // namespace models
namespace views {
class LayoutAnimationManager;
class SelectedFileTableWidget;
}  // namespace views
}  // namespace tarnvale::ui

// The client's hub: makes sure the client is configured, signs in with the stored
// credentials and fetches account, plan, root folder, user and contacts; hosts the mail and
// storage forms, the transfers list and the current-transfer bar; turns context-menu
// commands into form entries.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    static const QString NOT_CONFIGURED_ERROR;
    // The configurator program, looked for beside the client's executable.
    static const QString CONFIGURATOR_NAME;

    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    Ui::MainWindow* getUI() const { return ui; }
    bool isConfigured();

    tarnvale::ui::views::LayoutAnimationManager* getLayoutManager() const {
        return layout_manager_;
    }
    CtxMenuNamedPipe* getPipeListener() const { return pipe_listener_; }
    // The window's sign-in (its retry policy can be changed before authenticateAndShow()).
    tarnvale::core::SignInSequence* getSignInSequence() const { return sign_in_; }
    // What the window shows about a sign-in that waits for the service ("Service unreachable,
    // retrying in 20 s"), and the button that tries at once.
    QLabel* getSignInStatusLabel() const { return sign_in_status_label_; }
    QPushButton* getRetrySignInButton() const { return retry_sign_in_button_; }
    tarnvale::core::api::entities::Folder* getUploadFolder() const { return upload_folder_; }
    tarnvale::core::api::entities::Folder* getRootFolder() const { return root_folder_.get(); }
    tarnvale::core::api::entities::Account* getAccount() const { return account_.get(); }
    // Absolute path of the configurator program this window starts.
    static QString configuratorPath();
    // Another configurator program (configuratorPath() unless set).
    void setConfiguratorProgram(const QString& path) { configurator_program_ = path; }
    // Adds entries to a form's table as the file dialogs do (directories become folder
    // entries), then runs the quota check. For drops, dialogs and scripted use alike.
    void addEntriesToSendForm(const QStringList& paths);
    void addEntriesToUploadForm(const QStringList& paths);
    void addAddresses(const QList<QString>& addresses);

signals:
    void tryToExit();
    // A transfer finished or failed; the tray icon tells the user.
    void transferFinished(const QString& title);
    void transferFailed(const QString& title, const QString& error);
    // The window went to the notification area on close.
    void hiddenToTray();
    // The sign-in chain received its last answer (contacts).
    void signInCompleted();

public slots:
    void saveStateAndExit();
    void authenticateAndShow();
    void handleConfiguringinished();
    void handleCurrentTransferChanged(QModelIndex index, QPoint point);
    void handleNoTransfers();
    void showInterruptedTransfers();
    void showCurrentTransferInfo();
    void hideCurrentTransferInfo();
    void handleCtxMenuCommands(int command, QStringList files);

private slots:
    void on_actionCheck_for_updates_triggered();
    void checkUserCanUploadFiles();
    void onCheckUserCanUploadFinished(bool aResult);
    void checkUserCanSendFiles();
    void onCheckUserCanSendFinished(bool aResult);
    void processApiResult(int id, tarnvale::core::api::commands::AbstractApiCommandResult* result);
    void on_backButtonFromTransfers_clicked();
    void on_backButtonFromUpload_clicked();
    void on_backButtonFromSend_clicked();
    void on_showUploadFrameButton_clicked();
    void on_showSendFrameButton_clicked();
    void on_pushButton_clicked();
    void on_sendFilesButton_clicked();
    void on_removeSendButton_clicked();
    void on_addSendFolderButton_clicked();
    void on_addSendFileButton_clicked();
    void on_startUploadButton_clicked();
    void on_removeStorageFileButton_clicked();
    void on_addStorageFolderButtom_clicked();
    void on_addStorageFileButton_clicked();
    void on_openAddressBookButton_clicked();
    void on_actionNew_send_triggered();
    void on_actionNew_upload_triggered();
    void on_actionTransfers_log_triggered();
    void on_actionQuit_triggered();

    void askTrustAndSignInAgain();
    void handleTransferStateChanged(tarnvale::ui::models::AbstractTransferItem* item);
    void handleTransferFinished(tarnvale::ui::models::AbstractTransferItem* item);
    void handleTransferRemoved(tarnvale::ui::models::AbstractTransferItem* item);
    void handleSignInStep(int step,
                          tarnvale::core::api::commands::AbstractApiCommandResult* result);
    void handleSignInFailed(const QString& error,
                            tarnvale::core::api::commands::AbstractApiCommandResult* result);
    void updateSignInStatus();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // Wired to QAction::triggered by hand; not slots, so that the automatic connection by name
    // does not look for an "activated" signal actions no longer have.
    void on_actionLogout_activated();
    void on_actionPreferences_activated();
    void showSavedTransfersNotice();
    void populateFormWithUserInfo();
    void updateTransferOptionsPanel();
    void sendFiles();
    void uploadFiles();
    bool validateForm();
    void clearSendForm();
    void clearUploadForm();
    // Marks the recipient field at the bad address; the mark goes when the text changes.
    void markRecipientError(int start, int length, const QString& error);
    bool isOwnRequest(int id) const;
    void showError(const QString& text);
    void watchTransfer(tarnvale::ui::models::AbstractTransferItem* item);
    void startTransfer(tarnvale::ui::models::AbstractTransferItem* item,
                       tarnvale::ui::views::SelectedFileTableWidget* table);
    void addEntry(tarnvale::ui::views::SelectedFileTableWidget* table, const QString& path);
    void releaseEntries(tarnvale::ui::models::AbstractTransferItem* item);
    void dropEntries(tarnvale::ui::views::SelectedFileTableWidget* table);

    Ui::MainWindow* ui;
    QProcess* configurator_process_;
    tarnvale::core::TarnvaleService* service_;
    tarnvale::ui::views::LayoutAnimationManager* layout_manager_ = nullptr;
    tarnvale::core::api::entities::Folder* upload_folder_ = nullptr;
    std::unique_ptr<tarnvale::core::api::entities::Folder> root_folder_;
    std::unique_ptr<tarnvale::core::api::entities::Account> account_;
    CtxMenuNamedPipe* pipe_listener_ = nullptr;
    // Login, account, plan, root folder, user and contacts, with retries while the service
    // can't be reached.
    tarnvale::core::SignInSequence* sign_in_ = nullptr;
    QLabel* sign_in_status_label_ = nullptr;
    QPushButton* retry_sign_in_button_ = nullptr;
    QTimer* sign_in_status_timer_ = nullptr;
    // Quota checks asked for before the sign-in ended; they run when it does.
    bool send_check_waits_for_sign_in_ = false;
    bool upload_check_waits_for_sign_in_ = false;
    bool root_upload_waits_for_sign_in_ = false;
    // Set on the way out: closing is then a real close, so that the application can quit.
    bool is_exiting_ = false;
    QString configurator_program_;
    int check_user_can_upload_ = 0;
    int check_user_can_send_ = 0;

    // The folder chosen in the chooser (a copy: the chooser's folders go with it).
    std::unique_ptr<tarnvale::core::api::entities::Folder> chosen_folder_;
    // Target folders of the storage transfers of this run; each transfer's context points at
    // one of them.
    std::vector<std::unique_ptr<tarnvale::core::api::entities::Folder>> transfer_folders_;
    // The size questions in flight.
    std::unique_ptr<tarnvale::core::api::FilesCollectionInfo> send_check_info_;
    std::unique_ptr<tarnvale::core::api::FilesCollectionInfo> upload_check_info_;
    // Folder entries handed to a transfer: their archives are what the transfer uploads, so
    // they live until the transfer is finished or removed.
    QHash<tarnvale::ui::models::AbstractTransferItem*,
          QList<tarnvale::ui::models::AbstractSelectedEntryModel*>>
        transfer_entries_;
    QSet<tarnvale::ui::models::AbstractTransferItem*> watched_transfers_;
    QSet<tarnvale::ui::models::AbstractTransferItem*> failed_transfers_;
    QSslCertificate rejected_certificate_;
    QString rejected_failure_text_;
};
