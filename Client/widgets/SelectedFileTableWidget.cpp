/*
 * A three-column table of selected entries, backed by a list of AbstractSelectedEntryModel objects
 * kept in row order. Each entry stores its own row (table index); additions and removals keep
 * every entry's index equal to its position in the list. Entries build their cells themselves
 * through createWidgets, and getModelsAll copies the edited descriptions back into them.
 * modelReady is emitted after removals and when every entry reports ready.
 */
#include "widgets/SelectedFileTableWidget.h"

#include <QHeaderView>
#include <QMessageBox>
#include <QResizeEvent>
#include <QScrollBar>

#include "models/AbstractSelectedEntryModel.h"

using tarnvale::ui::models::AbstractSelectedEntryModel;

namespace tarnvale::ui::views {

const QString SelectedFileTableWidget::DEFAULT_DESCRIPTION =
    QStringLiteral("Click here to edit description");
const QString SelectedFileTableWidget::DUPLICATE_TITLE =
    QStringLiteral("Tarnvale Direct Qt Version");
const QString SelectedFileTableWidget::DUPLICATE_MESSAGE =
    QStringLiteral("This item already added");

namespace {
const int SIZE_COLUMN_WIDTH = 100;
const int DESCRIPTION_COLUMN_WIDTH = 250;
const int NAME_COLUMN_WIDTH = 250;
// Narrower than this, the name column would say nothing; the table then scrolls instead.
const int MIN_NAME_COLUMN_WIDTH = 120;
}  // namespace

SelectedFileTableWidget::SelectedFileTableWidget(QWidget* parent) : QTableWidget(parent) {
    setColumnCount(3);
    setHorizontalHeaderLabels(
        {QStringLiteral("Name"), QStringLiteral("Size"), QStringLiteral("Description")});
    // Column 0 is the name, 1 the size and 2 the description.
    setColumnWidth(1, SIZE_COLUMN_WIDTH);
    setColumnWidth(2, DESCRIPTION_COLUMN_WIDTH);
    setColumnWidth(0, NAME_COLUMN_WIDTH);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
}

SelectedFileTableWidget::~SelectedFileTableWidget() {
    // Deleting a QObject takes it off its parent's child list, so the table's own child cleanup
    // does not delete these entries a second time.
    qDeleteAll(models_collection_);
}

QTableWidgetItem* SelectedFileTableWidget::createStaticItem() {
    auto* item = new QTableWidgetItem();
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    return item;
}

void SelectedFileTableWidget::addModel(AbstractSelectedEntryModel* model) {
    if (model == nullptr) {
        return;
    }
    // A refused entry is deleted here, so the caller must not touch its pointer afterwards.
    if (isRepeat(model->getName())) {
        delete model;
        QMessageBox::information(this, DUPLICATE_TITLE, DUPLICATE_MESSAGE, QMessageBox::Ok);
        return;
    }
    const int row = rowCount();
    // The table index is set before the row and widgets exist, so createWidgets already knows its
    // row.
    model->setTableIndex(row);
    insertRow(row);
    model->setParent(this);
    // insertRow must come first: createWidgets fills cells of a row that has to exist.
    model->createWidgets(this);
    models_collection_.append(model);
}

bool SelectedFileTableWidget::isRepeat(const QString& name) const {
    for (const AbstractSelectedEntryModel* model : models_collection_) {
        if (model->getName() == name) {
            return true;
        }
    }
    return false;
}

bool SelectedFileTableWidget::removeModelAt(int index, bool just_detach) {
    // Refuses when the entry's stored row differs from its list position.
    if (index < 0 || index >= models_collection_.size() ||
        models_collection_.at(index)->getTableIndex() != index) {
        return false;
    }
    AbstractSelectedEntryModel* model = models_collection_.takeAt(index);
    if (just_detach) {
        // Without a parent, the entry is no longer deleted with the table.
        model->setParent(nullptr);
    } else {
        delete model;
    }
    // Renumbers the entries that move up: removing row 1 of 4 turns rows 2 and 3 into 1 and 2.
    for (int i = index; i < models_collection_.size(); ++i) {
        models_collection_.at(i)->setTableIndex(i);
    }
    removeRow(index);
    return true;
}

bool SelectedFileTableWidget::removeModelBySelection() {
    const QList<QTableWidgetSelectionRange> ranges = selectedRanges();
    if (ranges.isEmpty()) {
        return false;
    }
    // Selection is single, so only the first range's top row counts.
    const bool removed = removeModelAt(ranges.first().topRow(), false);
    // Emitted even when nothing was removed.
    emit modelReady();
    return removed;
}

void SelectedFileTableWidget::removeModelAll(bool just_detach) {
    while (!models_collection_.isEmpty()) {
        // Removing from the end means no entries are renumbered.
        removeModelAt(models_collection_.size() - 1, just_detach);
    }
    // Emitted once, after all rows are gone.
    emit modelReady();
}

bool SelectedFileTableWidget::isModelsReady() const {
    for (const AbstractSelectedEntryModel* model : models_collection_) {
        if (!model->isReady()) {
            return false;
        }
    }
    return true;
}

QList<AbstractSelectedEntryModel*> SelectedFileTableWidget::getModelsAll() {
    for (AbstractSelectedEntryModel* model : models_collection_) {
        const int row = model->getTableIndex();
        const QTableWidgetItem* cell = item(row, 2);
        // A folder still being packed shows its progress there and has no description yet.
        if (cell != nullptr && cellWidget(row, 2) == nullptr &&
            cell->text() != DEFAULT_DESCRIPTION) {
            model->setDescription(cell->text());
        } else {
            model->setDescription(QStringLiteral("-"));
        }
    }
    // The entries stay owned by the table; the caller gets a copy of the list.
    return models_collection_;
}

void SelectedFileTableWidget::modelAreReady(AbstractSelectedEntryModel* /*model*/) {
    // The model argument is not used; every entry is checked again.
    if (isModelsReady()) {
        emit modelReady();
    }
}

void SelectedFileTableWidget::fitColumns() {
    setColumnWidth(1, SIZE_COLUMN_WIDTH);
    setColumnWidth(2, DESCRIPTION_COLUMN_WIDTH);
    // The room inside the frame, beside the row numbers and a vertical scroll bar.
    int room = width() - 2 * frameWidth();
    if (verticalHeader()->isVisible()) {
        room -= verticalHeader()->width();
    }
    if (verticalScrollBar()->isVisible()) {
        room -= verticalScrollBar()->width();
    }
    // Example: width 700, frame 1, vertical header 30 and no scroll bar give room 668, so the name
    // gets min(348, 318) = 318; at width 400 that figure is 18, so the minimum of 120 applies and
    // the table scrolls.
    setColumnWidth(0,
                   qMax(MIN_NAME_COLUMN_WIDTH,
                        qMin(width() - 352, room - SIZE_COLUMN_WIDTH - DESCRIPTION_COLUMN_WIDTH)));
}

void SelectedFileTableWidget::resizeEvent(QResizeEvent* event) {
    QTableWidget::resizeEvent(event);
    // Refits after the base class has handled the new size.
    fitColumns();
}

}  // namespace tarnvale::ui::views
