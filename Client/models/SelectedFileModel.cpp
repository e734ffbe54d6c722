/*
 * A file entry for the selection table. Its size is read from disk when it is built, and
 * createWidgets then fills row getTableIndex() with a name label, a size label and a description
 * item. The labels are guarded pointers that the model deletes; the items belong to the table.
 */
#include "models/SelectedFileModel.h"

#include <QFileInfo>
#include <QLabel>
#include <QTableWidget>

#include "utils/Singleton.h"
#include "utils/Utils.h"
#include "widgets/SelectedFileTableWidget.h"

using tarnvale::core::utils::Singleton;
using tarnvale::core::utils::Utils;
using tarnvale::ui::views::SelectedFileTableWidget;

namespace tarnvale::ui::models {

SelectedFileModel::SelectedFileModel(const QString& name, QObject* parent)
    : AbstractSelectedEntryModel(name, parent) {
    updateFileSize();
}

SelectedFileModel::~SelectedFileModel() {
    // Labels the table has already deleted leave null guarded pointers, so these deletes then do
    // nothing.
    delete name_label_;
    delete file_size_label_;
}

void SelectedFileModel::updateFileSize() {
    const QFileInfo info(entry_name);
    // A directory, a missing path or anything else that is not a regular file gets size 0.
    file_size = info.isFile() ? info.size() : 0;
}

void SelectedFileModel::createWidgets(QTableWidget* table) {
    name_label_ = new QLabel(entry_name);
    file_size_label_ = new QLabel(Singleton<Utils>::getInstance()->fileSizeToString(file_size));
    file_size_label_->setAlignment(Qt::AlignCenter);
    table->setItem(table_index, 0, SelectedFileTableWidget::createStaticItem());
    table->setItem(table_index, 1, SelectedFileTableWidget::createStaticItem());
    table->setCellWidget(table_index, 0, name_label_);
    table->setCellWidget(table_index, 1, file_size_label_);
    // Column 2 holds a plain item with the default text instead of a widget.
    description_item_ = new QTableWidgetItem(SelectedFileTableWidget::DEFAULT_DESCRIPTION);
    table->setItem(table_index, 2, description_item_);
}

}  // namespace tarnvale::ui::models
