#pragma once

#include <QDialog>
#include <QMap>
#include <memory>
#include <vector>

namespace Ui {
class SelectFolderDialog;
}
class QMovie;
class QTreeWidgetItem;

namespace tarnvale::core {
class TarnvaleService;
namespace api::commands {
class AbstractApiCommandResult;
}
namespace api::entities {
class Folder;
}
}  // namespace tarnvale::core

namespace tarnvale::ui::views {

// Picks the storage folder a storage transfer uploads into; creates and deletes folders.
// The whole folder list is loaded once and shown as a tree built from the parent ids.
class SelectFolderDialog : public QDialog {
    Q_OBJECT
public:
    explicit SelectFolderDialog(QWidget* parent = nullptr);
    ~SelectFolderDialog() override;

    // The folder of the first selected item, or null. It belongs to the dialog: an opener
    // that keeps it past the dialog's life copies it.
    core::api::entities::Folder* getFolder() const;

    Ui::SelectFolderDialog* getUI() const { return ui; }
    QTreeWidgetItem* findItemByFolder(core::api::entities::Folder* folder) const;
    QMap<QTreeWidgetItem*, core::api::entities::Folder*> getFolders() const { return folders_; }

    // Attaches a folder the dialog takes ownership of.
    void attachToTree(core::api::entities::Folder* folder);

public slots:
    void processApiResult(int id, tarnvale::core::api::commands::AbstractApiCommandResult* result);
    void handleRequestStarted();
    void handleRequestFinished();
    void on_createFolderButton_clicked();
    void on_deleteFolderButton_clicked();
    void on_okButton_clicked();
    void on_cancelButton_clicked();

private:
    void deleteFromTree(core::api::entities::Folder* folder);
    QTreeWidgetItem* selectedItem() const;

    Ui::SelectFolderDialog* ui;
    core::TarnvaleService* service_;
    QMap<QTreeWidgetItem*, core::api::entities::Folder*> folders_;
    core::api::entities::Folder* folder_to_delete_ = nullptr;
    int get_childs_api_call_id_ = 0;
    int create_folder_api_call_id_ = 0;
    int delete_folder_api_call_id_ = 0;
    QMovie* movie_;
    // Every folder the dialog has shown or asked for; freed with the dialog.
    std::vector<std::unique_ptr<core::api::entities::Folder>> owned_folders_;
};

}  // namespace tarnvale::ui::views
