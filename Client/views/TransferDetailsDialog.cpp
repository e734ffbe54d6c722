/*
 * Shows one transfer's details in a dialog: its kind, its total size, a download link with a copy
 * button when one exists, and a read-only table with one row per file. The table is filled once in
 * the constructor from the item's files, so it does not follow later progress.
 */
#include "views/TransferDetailsDialog.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHeaderView>

#include "api/uploading/File.h"
#include "transfers/AbstractTransferItem.h"
#include "ui_TransferDetailsDialog.h"
#include "utils/Singleton.h"
#include "utils/Utils.h"

using tarnvale::core::api::entities::File;
using tarnvale::core::utils::Singleton;
using tarnvale::core::utils::Utils;
using tarnvale::ui::models::AbstractTransferItem;

namespace tarnvale::ui::views {

TransferDetailsDialog::TransferDetailsDialog(QWidget* parent, AbstractTransferItem* item)
    : QDialog(parent), ui(std::make_unique<Ui::TransferDetailsDialog>()), transfer_(item) {
    ui->setupUi(this);
    ui->transferTypeLabel->setText(item->getType() == AbstractTransferItem::TRANSFER_TO_MAIL
                                       ? QStringLiteral("Transfer to email")
                                       : QStringLiteral("Transfer to storage"));
    ui->totalSizeLabel->setText(
        Singleton<Utils>::getInstance()->fileSizeToString(item->getTotalSize()));
    // A sent mail's download page; other transfers have none, and the row is left out.
    const QString link = item->getLink();
    ui->linkEdit->setText(link);
    ui->linkEdit->setCursorPosition(0);
    ui->linkTitleLabel->setVisible(!link.isEmpty());
    ui->linkEdit->setVisible(!link.isEmpty());
    ui->copyLinkButton->setVisible(!link.isEmpty());
    // The lambda reads transfer_ at click time, and copyLink checks the link again, so the button
    // does nothing when there is no link.
    connect(ui->copyLinkButton, &QPushButton::clicked, this, [this]() { copyLink(transfer_); });

    QTableWidget* table = ui->detailsTableWidget;
    table->setColumnCount(4);
    table->setHorizontalHeaderLabels({QStringLiteral("Name"), QStringLiteral("Size"),
                                      QStringLiteral("Description"), QStringLiteral("Progress")});
    // The three fixed columns take 270 pixels; the name column gets the dialog's width less 313.
    table->setColumnWidth(0, width() - 313);
    table->setColumnWidth(1, 100);
    table->setColumnWidth(2, 100);
    table->setColumnWidth(3, 70);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    populateTable();
}

TransferDetailsDialog::~TransferDetailsDialog() = default;

bool TransferDetailsDialog::copyLink(const AbstractTransferItem* item) {
    // Returns false without touching anything when the item is null, has no link, or there is no
    // clipboard.
    if (item == nullptr || item->getLink().isEmpty() || QGuiApplication::clipboard() == nullptr) {
        return false;
    }
    QGuiApplication::clipboard()->setText(item->getLink());
    return true;
}

QString TransferDetailsDialog::progressText(double percent) {
    // The value goes through float and is rounded to one decimal, so 42.46 becomes "42.5%".
    return QStringLiteral("%1%").arg(QString::number(float(percent), 'f', 1));
}

void TransferDetailsDialog::populateTable() {
    const Utils* utils = Singleton<Utils>::getInstance();
    const QList<File*> files = transfer_->getFiles();
    QTableWidget* table = ui->detailsTableWidget;
    // Row i of the table is file i of getFiles, and getFileSize is asked by that same index.
    table->setRowCount(files.size());
    for (int row = 0; row < files.size(); ++row) {
        const File* file = files.at(row);
        const QStringList cells = {
            file->getFullName(), utils->fileSizeToString(transfer_->getFileSize(row)),
            file->getDescription(),
            // A finished transfer's files are all there.
            progressText(transfer_->isFinished() ? 100.0 : file->getUploadedProgress())};
        for (int column = 0; column < cells.size(); ++column) {
            auto* cell = new QTableWidgetItem(cells.at(column));
            // Clearing the editable flag makes each cell read-only; the table takes ownership of
            // each item.
            cell->setFlags(cell->flags() & ~Qt::ItemIsEditable);
            table->setItem(row, column, cell);
        }
    }
}

}  // namespace tarnvale::ui::views
