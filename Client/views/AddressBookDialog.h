#pragma once

#include <QDialog>
#include <QList>
#include <QString>

namespace Ui {
class AddressBookDialog;
}

namespace tarnvale::core::api {
class EntityWithId;
namespace commands {
class AbstractApiCommandResult;
}
}  // namespace tarnvale::core::api

namespace tarnvale::ui::models {
class CheckBoxTableModel;
}

namespace tarnvale::ui::views {

// Lists the signed-in user's contacts with a check box each and hands the addresses of the
// checked ones to its opener.
class AddressBookDialog : public QDialog {
    Q_OBJECT
public:
    static const QString TITLE;

    explicit AddressBookDialog(QWidget* parent = nullptr);
    ~AddressBookDialog() override;

    // Addresses of the checked rows in row order (the service's order).
    QList<QString> getSelectedAddresses() const;

    Ui::AddressBookDialog* getUI() const { return ui; }
    QList<models::CheckBoxTableModel*> getCheckBoxes() const { return checkboxes_; }
    int getApiCallId() const { return api_call_id_; }

    void setupAddressBook(QList<core::api::EntityWithId*>* contacts);

public slots:
    void processApiResult(int id, tarnvale::core::api::commands::AbstractApiCommandResult* result);
    void on_addButton_clicked();
    void on_closeButton_clicked();
    void on_selectAllCheckBox_toggled(bool checked);

private:
    void updateColumnsSize();

    Ui::AddressBookDialog* ui;
    QList<models::CheckBoxTableModel*> checkboxes_;
    int api_call_id_ = 0;
};

}  // namespace tarnvale::ui::views
