/*
 * A dialog that asks TarnvaleService for the user's contacts as soon as it is built, and fills a
 * three-column table from the matching result: a check box, the name and the address. Results
 * arrive on the service's shared signal and are matched by the call id the service returned, so
 * results of other calls are ignored. Each row's box is held by a CheckBoxTableModel, kept in
 * checkboxes_ in row order. getSelectedAddresses reads the models back, and the Add button accepts
 * only when at least one box is checked.
 */
#include "views/AddressBookDialog.h"

#include <QCheckBox>
#include <QMessageBox>
#include <QTableWidgetItem>

#include "TarnvaleService.h"
#include "api/commands/AbstractApiCommandResult.h"
#include "api/entities/EmailAddress.h"
#include "api/entities/EntityWithId.h"
#include "models/CheckBoxTableModel.h"
#include "ui_AddressBookDialog.h"
#include "utils/Singleton.h"

namespace tarnvale::ui::views {

using core::TarnvaleService;
using core::api::EntityWithId;
using core::api::commands::AbstractApiCommandResult;
using core::api::entities::EmailAddress;
using core::utils::Singleton;
using models::CheckBoxTableModel;

const QString AddressBookDialog::TITLE = QStringLiteral("Tarnvale Direct");

AddressBookDialog::AddressBookDialog(QWidget* parent)
    : QDialog(parent), ui(new Ui::AddressBookDialog) {
    ui->setupUi(this);
    updateColumnsSize();
    TarnvaleService* service = Singleton<TarnvaleService>::getInstance();
    connect(service, &TarnvaleService::apiResultAvailable, this,
            &AddressBookDialog::processApiResult);
    // processApiResult compares each incoming result against this id.
    api_call_id_ = service->callGetContacts();
}

AddressBookDialog::~AddressBookDialog() {
    // The table owns the boxes it shows; it lets go of them first, then the models go.
    ui->AddressBookTable->setRowCount(0);
    // Each model deletes its own box if the box still exists.
    qDeleteAll(checkboxes_);
    checkboxes_.clear();
    delete ui;
}

void AddressBookDialog::updateColumnsSize() {
    // Column 0 is a fixed 15 pixels for the box, and the other two share the rest; a 600-pixel
    // dialog gives 600/2-41 = 259 each.
    ui->AddressBookTable->setColumnWidth(0, 15);
    ui->AddressBookTable->setColumnWidth(1, width() / 2 - 41);
    ui->AddressBookTable->setColumnWidth(2, width() / 2 - 41);
}

void AddressBookDialog::processApiResult(int id, AbstractApiCommandResult* result) {
    // Non-positive ids, results of other calls and null results are all dropped.
    if (id <= 0 || id != api_call_id_ || result == nullptr) {
        return;
    }
    // An error, an empty result or a missing payload all show the same message and leave the table
    // as it was.
    if (result->hasError() || result->isEmpty() || result->getVoid() == nullptr) {
        QMessageBox::critical(
            this, TITLE,
            QStringLiteral("Server is unavailable, check the internet connection and try again."),
            QMessageBox::Ok);
        return;
    }
    // The list stays with the result; only names and addresses are copied into the table.
    setupAddressBook(result->getData<QList<EntityWithId*>>());
}

void AddressBookDialog::setupAddressBook(QList<EntityWithId*>* contacts) {
    if (contacts == nullptr) {
        return;
    }
    for (EntityWithId* entity : *contacts) {
        // Entries that are not EmailAddress objects get no row, so rows follow the list order of
        // the addresses only.
        const auto* contact = dynamic_cast<const EmailAddress*>(entity);
        if (contact == nullptr) {
            continue;
        }
        const int row = ui->AddressBookTable->rowCount();
        ui->AddressBookTable->insertRow(row);
        // The model records its row and always column 0. Its box is parented to the dialog and is
        // then shown in the cell.
        auto* model = new CheckBoxTableModel(row, 0, contact->getEmail(), this);
        ui->AddressBookTable->setCellWidget(row, 0, model->getCheckBoxWidget());
        checkboxes_.append(model);

        auto* name_item = new QTableWidgetItem(contact->getName());
        // Name and address cells are made read-only.
        name_item->setFlags(name_item->flags() & ~Qt::ItemIsEditable);
        ui->AddressBookTable->setItem(row, 1, name_item);
        auto* email_item = new QTableWidgetItem(contact->getEmail());
        email_item->setFlags(email_item->flags() & ~Qt::ItemIsEditable);
        ui->AddressBookTable->setItem(row, 2, email_item);
    }
    // Run again so the widths follow the dialog's current width after the rows go in.
    updateColumnsSize();
}

QList<QString> AddressBookDialog::getSelectedAddresses() const {
    QList<QString> addresses;
    for (const CheckBoxTableModel* model : checkboxes_) {
        if (model->isChecked()) {
            addresses.append(model->getEmail());
        }
    }
    return addresses;
}

void AddressBookDialog::on_selectAllCheckBox_toggled(bool checked) {
    for (CheckBoxTableModel* model : checkboxes_) {
        // Rows whose box has already been deleted are skipped.
        if (QCheckBox* box = model->getCheckBoxWidget()) {
            box->setChecked(checked);
        }
    }
}

void AddressBookDialog::on_addButton_clicked() {
    // At least one checked box is required before the dialog accepts.
    if (getSelectedAddresses().isEmpty()) {
        QMessageBox::critical(this, TITLE, QStringLiteral("Please select email(s)"),
                              QMessageBox::Ok);
        return;
    }
    accept();
}

void AddressBookDialog::on_closeButton_clicked() {
    reject();
}

}  // namespace tarnvale::ui::views
