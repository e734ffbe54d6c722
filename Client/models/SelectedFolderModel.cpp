/*
 * A folder entry that a ZipCompressionHelper packs into an archive. createWidgets fills the row
 * with a name label, a status label and a progress bar. It then connects the helper's started,
 * progress and finished signals with queued connections and starts compression, and the handlers
 * update the row as those signals arrive. On success the model becomes ready, takes the archive's
 * size and path, replaces the bar with a description item and notifies the owning
 * SelectedFileTableWidget. On failure it sets has_failed_ and puts the helper's error text on the
 * bar.
 */
#include "models/SelectedFolderModel.h"

#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QTableWidget>

#include "ZipCompressionHelper.h"
#include "utils/Singleton.h"
#include "utils/Utils.h"
#include "widgets/SelectedFileTableWidget.h"

using tarnvale::core::utils::Singleton;
using tarnvale::core::utils::Utils;
using tarnvale::ui::views::SelectedFileTableWidget;
using tarnvale::zip::ZipCompressionHelper;

namespace tarnvale::ui::models {

SelectedFolderModel::SelectedFolderModel(const QString& name, QObject* parent)
    : AbstractSelectedEntryModel(name, parent),
      zip_helper_(std::make_unique<ZipCompressionHelper>()) {
    // The entry stays not ready until an archive exists, unlike a file entry.
    is_ready = false;
}

SelectedFolderModel::~SelectedFolderModel() {
    // A folder removed while it is packed, or afterwards, leaves no archive behind.
    zip_helper_->disconnect(this);
    zip_helper_->stopAndRollBack();
    delete name_label_;
    delete file_size_label_;
    delete packing_progress_bar_;
}

QString SelectedFolderModel::getCompressedFileName() const {
    return zip_helper_->getCompressedFileName();
}

void SelectedFolderModel::createWidgets(QTableWidget* table) {
    // Kept as a guarded pointer so that the finish handler can tell whether the table still
    // exists.
    table_ = table;
    name_label_ = new QLabel(entry_name + QStringLiteral(" (Directory)"));
    file_size_label_ = new QLabel(QStringLiteral("Analysis..."));
    file_size_label_->setAlignment(Qt::AlignCenter);
    packing_progress_bar_ = new QProgressBar();
    packing_progress_bar_->setRange(0, 100);
    packing_progress_bar_->setValue(0);
    packing_progress_bar_->setTextVisible(false);
    for (int column = 0; column < 3; ++column) {
        table->setItem(table_index, column, SelectedFileTableWidget::createStaticItem());
    }
    table->setCellWidget(table_index, 0, name_label_);
    table->setCellWidget(table_index, 1, file_size_label_);
    table->setCellWidget(table_index, 2, packing_progress_bar_);

    // The queued connections make the handlers run from this object's event loop, whatever thread
    // the helper emits from.
    connect(zip_helper_.get(), &ZipCompressionHelper::compressingStarted, this,
            &SelectedFolderModel::handleCompressionStarted, Qt::QueuedConnection);
    connect(zip_helper_.get(), &ZipCompressionHelper::progressChanged, this,
            &SelectedFolderModel::handleCompressionProgress, Qt::QueuedConnection);
    connect(zip_helper_.get(), &ZipCompressionHelper::compressingFinished, this,
            &SelectedFolderModel::handleCompressionFinished, Qt::QueuedConnection);
    zip_helper_->startCompression(entry_name);
}

void SelectedFolderModel::handleCompressionStarted() {
    if (file_size_label_ != nullptr) {
        file_size_label_->setText(QStringLiteral("Compression..."));
    }
}

void SelectedFolderModel::handleCompressionProgress(int progress) {
    if (packing_progress_bar_ != nullptr) {
        packing_progress_bar_->setValue(progress);
    }
}

void SelectedFolderModel::handleCompressionFinished() {
    // Once the outcome is settled, either ready or failed, any later finish signal is ignored.
    if (is_ready || has_failed_) {
        return;
    }
    const QString archive = getCompressedFileName();
    const QFileInfo info(archive);
    // Any one of three things counts as failure: the helper reports an error, it gives no archive
    // name, or the name is not a regular file on disk.
    if (zip_helper_->hasError() || archive.isEmpty() || !info.isFile()) {
        // No archive to send: say so in the row instead of passing a missing file on.
        has_failed_ = true;
        if (file_size_label_ != nullptr) {
            file_size_label_->setText(QStringLiteral("Compression failed"));
        }
        if (packing_progress_bar_ != nullptr) {
            packing_progress_bar_->setToolTip(zip_helper_->getErrorString());
        }
        return;
    }
    if (packing_progress_bar_ != nullptr) {
        packing_progress_bar_->setValue(100);
    }
    is_ready = true;
    // Size and path now describe the archive, so getPath() returns what will be sent rather than
    // the folder.
    file_size = info.size();
    entry_path = archive;
    if (file_size_label_ != nullptr) {
        file_size_label_->setText(Singleton<Utils>::getInstance()->fileSizeToString(file_size));
    }
    // If the table is gone, only the labels are updated, and nothing is notified.
    if (table_ == nullptr) {
        return;
    }
    // The bar leaves column 2. The guarded pointer makes the following delete do nothing if the
    // view has already destroyed it.
    table_->removeCellWidget(table_index, 2);
    delete packing_progress_bar_;
    description_item_ = new QTableWidgetItem(SelectedFileTableWidget::DEFAULT_DESCRIPTION);
    table_->setItem(table_index, 2, description_item_);
    // Only a SelectedFileTableWidget is notified; a plain QTableWidget just gets the new row
    // contents.
    if (auto* owner = qobject_cast<SelectedFileTableWidget*>(table_)) {
        owner->modelAreReady(this);
    }
}

}  // namespace tarnvale::ui::models
