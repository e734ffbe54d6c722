#pragma once

#include <QObject>
#include <QString>

class QTableWidget;

namespace tarnvale::ui::models {

// One file or folder chosen for a transfer, shown as one row of a SelectedFileTableWidget.
class AbstractSelectedEntryModel : public QObject {
    Q_OBJECT

public:
    explicit AbstractSelectedEntryModel(const QString& name, QObject* parent = nullptr);
    ~AbstractSelectedEntryModel() override;

    // Puts the entry's cell widgets and items into row getTableIndex() of the table.
    virtual void createWidgets(QTableWidget* table) = 0;

    void setTableIndex(int index) { table_index = index; }
    int getTableIndex() const { return table_index; }
    // The name given at construction (the full path of the file or folder).
    QString getName() const { return entry_name; }
    // What will be sent: the file itself, or a folder's archive once it is packed.
    QString getPath() const { return entry_path; }
    QString getDescription() const { return description; }
    void setDescription(const QString& text) { description = text; }
    qint64 getFileSize() const { return file_size; }
    bool isReady() const { return is_ready; }
    // The last "/"-separated part of the name without its last "." and what follows.
    QString getAlias() const;

protected:
    int table_index = 0;
    QString entry_name;
    QString entry_path;
    QString description;
    qint64 file_size = 0;
    bool is_ready = true;
};

}  // namespace tarnvale::ui::models
