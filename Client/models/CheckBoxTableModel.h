#pragma once

#include <QCheckBox>
#include <QPointer>
#include <QString>
class QWidget;

namespace tarnvale::ui::models {

// One row of the address book: the cell that shows the check box and the contact's address.
class CheckBoxTableModel {
public:
    // The check box is created with parent (the dialog) and deleted with the model.
    CheckBoxTableModel(int row, int col, const QString& email, QWidget* parent);
    ~CheckBoxTableModel();

    CheckBoxTableModel(const CheckBoxTableModel&) = delete;
    CheckBoxTableModel& operator=(const CheckBoxTableModel&) = delete;

    bool isChecked() const;
    QString getEmail() const { return email_; }
    QCheckBox* getCheckBoxWidget() const { return checkbox_; }
    int getRow() const { return cell_row_; }
    int getColumn() const { return cell_col_; }

private:
    int cell_row_;
    int cell_col_;
    // Guarded: a table that takes the box as a cell widget may delete it first.
    QPointer<QCheckBox> checkbox_;
    QString email_;
};

}  // namespace tarnvale::ui::models
