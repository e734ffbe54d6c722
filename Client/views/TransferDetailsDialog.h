#pragma once

#include <QDialog>
#include <memory>

namespace Ui {
class TransferDetailsDialog;
}

namespace tarnvale::ui::models {
class AbstractTransferItem;
}

namespace tarnvale::ui::views {

// Lists the files of one transfer with their size, description and upload progress, as
// they stand when the dialog opens.
class TransferDetailsDialog : public QDialog {
    Q_OBJECT

public:
    TransferDetailsDialog(QWidget* parent, models::AbstractTransferItem* item);
    ~TransferDetailsDialog() override;

    // "42.5%": the progress with one decimal.
    static QString progressText(double percent);
    // Puts the item's download link on the clipboard; false when it has none.
    static bool copyLink(const models::AbstractTransferItem* item);

private:
    void populateTable();

    std::unique_ptr<Ui::TransferDetailsDialog> ui;
    models::AbstractTransferItem* transfer_;
};

}  // namespace tarnvale::ui::views
