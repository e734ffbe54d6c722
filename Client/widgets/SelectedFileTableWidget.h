#pragma once

#include <QList>
#include <QString>
#include <QTableWidget>

class QTableWidgetItem;

namespace tarnvale::ui::models {
class AbstractSelectedEntryModel;
}

namespace tarnvale::ui::views {

// The table in which a form collects the files and folders to send or upload: one row per
// entry, columns "Name", "Size" and an editable "Description". modelReady() tells the owner
// that the set of entries has changed and every entry is ready (folders packed).
//
// Ownership: the table owns the entries it lists and deletes them when it removes them or
// is destroyed; an entry removed with just_detach = true belongs to the caller from then on.
class SelectedFileTableWidget : public QTableWidget {
    Q_OBJECT

public:
    static const QString DEFAULT_DESCRIPTION;
    static const QString DUPLICATE_TITLE;
    static const QString DUPLICATE_MESSAGE;

    explicit SelectedFileTableWidget(QWidget* parent = nullptr);
    ~SelectedFileTableWidget() override;

    // Appends an entry, or refuses (and deletes) one whose name is already listed.
    void addModel(models::AbstractSelectedEntryModel* model);
    bool isRepeat(const QString& name) const;
    bool removeModelAt(int index, bool just_detach);
    bool removeModelBySelection();
    void removeModelAll(bool just_detach);
    bool isModelsReady() const;
    // The entries in row order, with the descriptions read from the table ("-" for an
    // untouched one).
    QList<models::AbstractSelectedEntryModel*> getModelsAll();

    // A cell item that cannot be edited, put under the cells that show a widget.
    static QTableWidgetItem* createStaticItem();

signals:
    void modelReady();

public slots:
    void modelAreReady(tarnvale::ui::models::AbstractSelectedEntryModel* model);
    // Size and description keep their widths; the name takes the rest of the visible width,
    // so no horizontal scroll bar appears while the name column keeps a usable width.
    void fitColumns();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QList<models::AbstractSelectedEntryModel*> models_collection_;
};

}  // namespace tarnvale::ui::views
