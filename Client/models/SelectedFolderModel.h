#pragma once

#include <QPointer>
#include <memory>

#include "models/AbstractSelectedEntryModel.h"

class QLabel;
class QProgressBar;
class QTableWidgetItem;

namespace tarnvale::zip {
class ZipCompressionHelper;
}

namespace tarnvale::ui::models {

// A folder entry: packed into a zip archive as soon as it is put into a table, with the
// packing progress in its row; ready, and pointing at the archive, when packing ends.
// Deleting the entry stops the packing and removes the archive.
class SelectedFolderModel : public AbstractSelectedEntryModel {
    Q_OBJECT

public:
    explicit SelectedFolderModel(const QString& name, QObject* parent = nullptr);
    ~SelectedFolderModel() override;

    void createWidgets(QTableWidget* table) override;
    QString getCompressedFileName() const;
    // Packing ended without an archive; the entry never becomes ready.
    bool hasFailed() const { return has_failed_; }

public slots:
    void handleCompressionStarted();
    void handleCompressionProgress(int progress);
    void handleCompressionFinished();

private:
    std::unique_ptr<zip::ZipCompressionHelper> zip_helper_;
    QPointer<QLabel> name_label_;
    QPointer<QLabel> file_size_label_;
    QPointer<QProgressBar> packing_progress_bar_;
    QTableWidgetItem* description_item_ = nullptr;  // owned by the table
    QPointer<QTableWidget> table_;
    bool has_failed_ = false;
};

}  // namespace tarnvale::ui::models
