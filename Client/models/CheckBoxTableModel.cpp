/*
 * Ties one address-book row's check box to its contact address and owns the box, which it creates
 * with the given parent.
 */
#include "models/CheckBoxTableModel.h"

#include <QCheckBox>

namespace tarnvale::ui::models {

CheckBoxTableModel::CheckBoxTableModel(int row, int col, const QString& email, QWidget* parent)
    : cell_row_(row), cell_col_(col), checkbox_(new QCheckBox(parent)), email_(email) {}

CheckBoxTableModel::~CheckBoxTableModel() {
    // If another owner has already deleted the box, the guarded pointer is null, and deleting null
    // does nothing.
    delete checkbox_.data();
}

bool CheckBoxTableModel::isChecked() const {
    // A box that has already been deleted counts as unchecked.
    return checkbox_ != nullptr && checkbox_->isChecked();
}

}  // namespace tarnvale::ui::models
