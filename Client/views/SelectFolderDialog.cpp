/*
 * Loads the folder list from the shared TarnvaleService when it is built and turns it into a tree
 * of QTreeWidgetItems using the folders' parent ids. It then lets the user create and delete
 * folders under the selected item. Each request stores the id the service returns, and
 * processApiResult() drops answers with any other id. A matching answer hides the loading
 * animation and is applied to the tree. folders_ maps each item to its Folder, owned_folders_
 * keeps those Folder objects alive for the dialog's life, and attachToTree() accepts folders in
 * any order.
 */
#include "views/SelectFolderDialog.h"

#include <QIcon>
#include <QMessageBox>
#include <QMovie>
#include <QTreeWidgetItem>
#include <algorithm>

#include "TarnvaleService.h"
#include "api/commands/AbstractApiCommandResult.h"
#include "api/entities/EntityWithId.h"
#include "api/entities/Folder.h"
#include "ui_SelectFolderDialog.h"
#include "utils/Singleton.h"
#include "views/TextDialog.h"

namespace tarnvale::ui::views {

using core::TarnvaleService;
using core::api::EntityWithId;
using core::api::commands::AbstractApiCommandResult;
using core::api::entities::Folder;
using core::utils::Singleton;

SelectFolderDialog::SelectFolderDialog(QWidget* parent)
    : QDialog(parent),
      ui(new Ui::SelectFolderDialog),
      service_(Singleton<TarnvaleService>::getInstance()),
      movie_(nullptr) {
    ui->setupUi(this);
    connect(service_, &TarnvaleService::apiResultAvailable, this,
            &SelectFolderDialog::processApiResult);
    // The animation keeps running for the dialog's life; handleRequestStarted() and
    // handleRequestFinished() only show and hide its label.
    movie_ = new QMovie(QStringLiteral(":/common/images/loading.gif"), {}, this);
    ui->loadingLabel->setMovie(movie_);
    movie_->start();
    get_childs_api_call_id_ = service_->callGetFolders(nullptr);
    handleRequestStarted();
}

SelectFolderDialog::~SelectFolderDialog() {
    // Items whose parent folder never arrived are outside the tree; the tree deletes the rest.
    QList<QTreeWidgetItem*> orphans;
    for (auto it = folders_.cbegin(); it != folders_.cend(); ++it) {
        if (it.key()->parent() == nullptr && it.key()->treeWidget() == nullptr) {
            orphans.append(it.key());
        }
    }
    qDeleteAll(orphans);
    delete ui;
}

Folder* SelectFolderDialog::getFolder() const {
    QTreeWidgetItem* item = selectedItem();
    // An item no longer in folders_ yields null rather than a stale folder.
    return item != nullptr ? folders_.value(item, nullptr) : nullptr;
}

QTreeWidgetItem* SelectFolderDialog::selectedItem() const {
    const QList<QTreeWidgetItem*> selected = ui->folderTreeWidget->selectedItems();
    // With several items selected, only the first counts.
    return selected.isEmpty() ? nullptr : selected.first();
}

void SelectFolderDialog::handleRequestStarted() {
    ui->loadingLabel->setVisible(true);
}

void SelectFolderDialog::handleRequestFinished() {
    ui->loadingLabel->setVisible(false);
}

void SelectFolderDialog::processApiResult(int id, AbstractApiCommandResult* result) {
    // The ids stay 0 until a request is sent, so the id <= 0 test keeps an answer from matching a
    // request that never went out. Answers to other users of the shared service signal fail the id
    // test and are dropped too.
    if (result == nullptr || id <= 0 ||
        (id != get_childs_api_call_id_ && id != create_folder_api_call_id_ &&
         id != delete_folder_api_call_id_)) {
        return;
    }
    handleRequestFinished();
    if (result->hasError() || result->isEmpty()) {
        if (id == delete_folder_api_call_id_) {
            // The folder is still there, so it can be deleted again.
            folder_to_delete_ = nullptr;
            ui->deleteFolderButton->setEnabled(true);
        }
        QMessageBox::critical(this, windowTitle(),
                              QStringLiteral("Operation is failed!") + result->getErrorMessages(),
                              QMessageBox::Ok);
        return;
    }
    if (id == get_childs_api_call_id_) {
        // takeData hands over the list and its entities: each one is either attached (and so owned
        // by owned_folders_) or deleted, and the list itself is deleted after the loop.
        auto* list = result->takeData<QList<EntityWithId*>>();
        // clear() deletes every item, so folders_ is emptied at the same time to leave no keys
        // pointing at deleted items.
        ui->folderTreeWidget->clear();
        folders_.clear();
        if (list != nullptr) {
            for (EntityWithId* entity : *list) {
                auto* folder = dynamic_cast<Folder*>(entity);
                if (folder == nullptr) {
                    delete entity;
                    continue;
                }
                attachToTree(folder);
            }
            delete list;
        }
        // The first top-level item is selected so that creating a folder works without a click
        // first.
        if (ui->folderTreeWidget->topLevelItemCount() > 0) {
            QTreeWidgetItem* first = ui->folderTreeWidget->topLevelItem(0);
            first->setExpanded(true);
            ui->folderTreeWidget->setCurrentItem(first);
            first->setSelected(true);
        }
    } else if (id == create_folder_api_call_id_) {
        // The created folder finds its place under its parent through its parent id.
        if (Folder* folder = result->takeData<Folder>()) {
            attachToTree(folder);
        }
    } else if (id == delete_folder_api_call_id_) {
        // The delete answer is not read; the folder recorded at click time is the one taken out of
        // the tree.
        if (folder_to_delete_ != nullptr) {
            deleteFromTree(folder_to_delete_);
            folder_to_delete_ = nullptr;
        }
    }
}

void SelectFolderDialog::attachToTree(Folder* folder) {
    if (folder == nullptr) {
        return;
    }
    // A folder already in owned_folders_ is not added again, so no Folder gets two owners.
    const bool owned = std::any_of(owned_folders_.cbegin(), owned_folders_.cend(),
                                   [folder](const auto& kept) { return kept.get() == folder; });
    if (!owned) {
        owned_folders_.emplace_back(folder);
    }
    auto* item = new QTreeWidgetItem();
    item->setText(0, folder->getName());
    item->setIcon(0, QIcon(QStringLiteral(":/common/images/folder.png")));
    bool placed = false;
    // Example: B (id 5, parent 2) arrives before A (id 2, parent 0). B finds no folder with id 2
    // and its parent id is not 0, so its item stays outside the tree. When A arrives, the loop
    // finds that B's parent id equals A's id and that B's item is unplaced, so B goes under A. A's
    // parent id is 0, so A becomes a top-level item.
    for (auto it = folders_.cbegin(); it != folders_.cend(); ++it) {
        QTreeWidgetItem* other_item = it.key();
        const Folder* other = it.value();
        if (other->getParentFolderId() == folder->getId() && other->getId() != folder->getId()) {
            // A child that arrived before its parent: it joins the new item unless it
            // already has a place.
            if (other_item->parent() == nullptr &&
                ui->folderTreeWidget->indexOfTopLevelItem(other_item) < 0) {
                item->addChild(other_item);
            }
        } else if (!placed && other->getId() == folder->getParentFolderId() &&
                   folder->getParentFolderId() != 0) {
            it.key()->addChild(item);
            it.key()->setExpanded(true);
            placed = true;
        }
    }
    // Roots go in at index 0, so the last root attached is listed first. An item whose parent id
    // is neither 0 nor known stays outside the tree, and the destructor frees it.
    if (folder->getParentFolderId() == 0) {
        ui->folderTreeWidget->insertTopLevelItem(0, item);
    }
    folders_.insert(item, folder);
}

QTreeWidgetItem* SelectFolderDialog::findItemByFolder(Folder* folder) const {
    if (folder == nullptr) {
        return nullptr;
    }
    for (auto it = folders_.cbegin(); it != folders_.cend(); ++it) {
        // Matching is by id, not by pointer, so another Folder object with the same id still finds
        // the item.
        if (it.value()->getId() == folder->getId()) {
            return it.key();
        }
    }
    return nullptr;
}

void SelectFolderDialog::deleteFromTree(Folder* folder) {
    QTreeWidgetItem* item = findItemByFolder(folder);
    if (item != nullptr) {
        // Forget the item and every item below it before they go.
        QList<QTreeWidgetItem*> doomed{item};
        // The list grows while it is walked, and the index loop reaches each newly added child. At
        // the end the list holds every descendant.
        for (int i = 0; i < doomed.size(); ++i) {
            for (int c = 0; c < doomed[i]->childCount(); ++c) {
                doomed.append(doomed[i]->child(c));
            }
        }
        // Only the map entries go; the Folder objects stay in owned_folders_ until the dialog is
        // destroyed.
        for (QTreeWidgetItem* gone : doomed) {
            folders_.remove(gone);
        }
        if (QTreeWidgetItem* parent = item->parent()) {
            parent->removeChild(item);
        } else {
            ui->folderTreeWidget->takeTopLevelItem(ui->folderTreeWidget->indexOfTopLevelItem(item));
        }
        // Deleting the item also deletes every item below it.
        delete item;
    }
    // Re-enables the button that on_deleteFolderButton_clicked() disabled.
    ui->deleteFolderButton->setEnabled(true);
}

void SelectFolderDialog::on_createFolderButton_clicked() {
    QTreeWidgetItem* selected = selectedItem();
    if (selected == nullptr) {
        QMessageBox::information(this, windowTitle(), QStringLiteral("Please, select item!"),
                                 QMessageBox::Ok);
        return;
    }
    TextDialog dialog(this, QString());
    dialog.setInformation(QStringLiteral("Enter folder name:"));
    if (dialog.exec() != QDialog::Accepted) {
        return;
    }
    const Folder* parent = folders_.value(selected, nullptr);
    if (parent == nullptr) {
        return;
    }
    // The entered text becomes the name exactly as typed. The new folder is kept in owned_folders_
    // so the pointer passed to the service stays valid for the dialog's life.
    auto folder = std::make_unique<Folder>(dialog.getResult(), QString());
    folder->setParenId(parent->getId());
    Folder* request_folder = folder.get();
    owned_folders_.push_back(std::move(folder));
    create_folder_api_call_id_ = service_->callCreateFolder(request_folder);
    handleRequestStarted();
}

void SelectFolderDialog::on_deleteFolderButton_clicked() {
    QTreeWidgetItem* selected = selectedItem();
    if (selected == nullptr) {
        QMessageBox::information(this, windowTitle(), QStringLiteral("Please, select item!"),
                                 QMessageBox::Ok);
        return;
    }
    Folder* folder = folders_.value(selected, nullptr);
    if (folder == nullptr) {
        return;
    }
    // A parent id of 0 marks a root folder, which is never sent for deletion.
    if (folder->getParentFolderId() == 0) {
        QMessageBox::information(this, windowTitle(), QStringLiteral("Can't delete root folder!"),
                                 QMessageBox::Ok);
        return;
    }
    // Disabled so no second delete goes out while the answer is pending. It is enabled again by
    // deleteFromTree(), by a failed answer, or below when no request was made.
    ui->deleteFolderButton->setEnabled(false);
    folder_to_delete_ = folder;
    delete_folder_api_call_id_ = service_->callDeleteFolder(folder);
    if (delete_folder_api_call_id_ == TarnvaleService::UNDEFINED) {
        // No request went out, so no answer will re-enable the button.
        folder_to_delete_ = nullptr;
        ui->deleteFolderButton->setEnabled(true);
        return;
    }
    handleRequestStarted();
}

void SelectFolderDialog::on_okButton_clicked() {
    accept();
}

void SelectFolderDialog::on_cancelButton_clicked() {
    reject();
}

}  // namespace tarnvale::ui::views
