#pragma once

#include <QPointer>

#include "models/AbstractSelectedEntryModel.h"

class QLabel;
class QTableWidgetItem;

namespace tarnvale::ui::models {

// A file entry: ready at once, sized from the file on disk (0 when it cannot be read).
class SelectedFileModel : public AbstractSelectedEntryModel {
    Q_OBJECT

public:
    explicit SelectedFileModel(const QString& name, QObject* parent = nullptr);
    ~SelectedFileModel() override;

    void createWidgets(QTableWidget* table) override;
    void updateFileSize();

private:
    QPointer<QLabel> name_label_;
    QPointer<QLabel> file_size_label_;
    QTableWidgetItem* description_item_ = nullptr;  // owned by the table
};

}  // namespace tarnvale::ui::models
