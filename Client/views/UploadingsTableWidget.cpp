/*
 * A list view of transfer items over a TransfersListModel that the widget owns; TransferDelegate
 * paints the rows. Mouse moves, the pointer leaving and clicks are turned into itemHover and
 * itemClicked signals, which go to the delegate with positions in viewport or row coordinates.
 * Adding an item gives it to the model and, when it has no parent, makes the model its parent.
 * Removing an item emits itemRemoved first, then takes it out of the model and deletes it later
 * only if the model is its parent. The model's progress and count signals are passed on unchanged.
 */
#include "views/UploadingsTableWidget.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QResizeEvent>

#include "transfers/AbstractTransferItem.h"
#include "transfers/TransfersListModel.h"
#include "views/TransferDelegate.h"
#include "views/TransferDetailsDialog.h"

using tarnvale::ui::models::AbstractTransferItem;
using tarnvale::ui::models::TransfersListModel;

namespace tarnvale::ui::views {

UploadingsTableWidget::UploadingsTableWidget(QWidget* parent)
    : QListView(parent), transfers_(std::make_unique<TransfersListModel>()) {
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    // The model is owned by transfers_, not by the view, which is why the destructor detaches it
    // before the unique_ptr destroys it.
    setModel(transfers_.get());

    // Parented to this view, so Qt deletes the delegate with it.
    delegate_ = new TransferDelegate(this);
    setItemDelegate(delegate_);

    connect(this, &QListView::clicked, this, &UploadingsTableWidget::handleClicked);
    // The delegate never sees raw mouse events; it gets the row index with the in-row click
    // position, and hover points in viewport coordinates.
    connect(this, &UploadingsTableWidget::itemClicked, delegate_, &TransferDelegate::handleClicked);
    connect(this, &UploadingsTableWidget::itemHover, delegate_, &TransferDelegate::handleMouseOn);
    connect(transfers_.get(), &TransfersListModel::totalProgressChanged, this,
            &UploadingsTableWidget::handleTotalProgressChanged);
    connect(transfers_.get(), &TransfersListModel::transferCountsChanged, this,
            &UploadingsTableWidget::transferCountsChanged);

    // Without mouse tracking mouseMoveEvent fires only while a button is held, and hover
    // highlighting would not follow the pointer.
    setMouseTracking(true);
}

QMenu* UploadingsTableWidget::createContextMenu(AbstractTransferItem* item, QWidget* parent) {
    auto* menu = new QMenu(parent);
    QAction* copy = menu->addAction(QStringLiteral("Copy link"));
    copy->setObjectName(QStringLiteral("copyLinkAction"));
    copy->setEnabled(item != nullptr && !item->getLink().isEmpty());
    // The menu can stay open while the item is removed and deleted; the QPointer then turns null
    // instead of dangling.
    QPointer<AbstractTransferItem> guarded(item);
    // With the menu as the context object, the connection ends when the menu is deleted.
    connect(copy, &QAction::triggered, menu,
            [guarded]() { TransferDetailsDialog::copyLink(guarded.data()); });
    QAction* details = menu->addAction(QStringLiteral("Details"));
    details->setObjectName(QStringLiteral("detailsAction"));
    details->setEnabled(item != nullptr);
    connect(details, &QAction::triggered, this, [this, guarded]() {
        if (guarded) {
            TransferDetailsDialog dialog(parentWidget(), guarded.data());
            dialog.exec();
        }
    });
    return menu;
}

void UploadingsTableWidget::contextMenuEvent(QContextMenuEvent* event) {
    // Empty space below the last row gives an invalid index whose row is -1; when no item comes
    // back, the base class handles the event.
    AbstractTransferItem* item = transfers_->findTransferByIndex(indexAt(event->pos()).row());
    if (item == nullptr) {
        QListView::contextMenuEvent(event);
        return;
    }
    QMenu* menu = createContextMenu(item, this);
    // popup() returns at once, so the menu cannot be deleted here; WA_DeleteOnClose frees it once
    // it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
    event->accept();
}

UploadingsTableWidget::~UploadingsTableWidget() {
    // The items are children of the model and go with it; the view lets go of the model first.
    setModel(nullptr);
}

void UploadingsTableWidget::addTransfer(AbstractTransferItem* item) {
    if (item == nullptr) {
        return;
    }
    // An item that already has a parent keeps it; removeTransfer then leaves its deletion to that
    // owner.
    if (item->parent() == nullptr) {
        item->setParent(transfers_.get());
    }
    transfers_->addTransfer(item);
}

void UploadingsTableWidget::removeTransfer(AbstractTransferItem* item, bool discard) {
    // The contains check turns a second removal of the same item into a no-op.
    if (item == nullptr || !transfers_->getTransfers().contains(item)) {
        return;
    }
    // Emitted while the item is still listed and alive, so holders can let go of it first.
    emit itemRemoved(item);
    if (discard) {
        transfers_->discardTransfer(item);
    } else {
        transfers_->removeTransfer(item);
    }
    // Rows after the removed one shift up, so the stored hover index may point at another row or
    // none.
    hovered_ = QModelIndex();
    if (item->parent() == transfers_.get()) {
        // deleteLater rather than delete: the call may come from a slot running on one of the
        // item's own signals.
        item->deleteLater();
    }
    // In removeAll only the last removal leaves zero rows, so noTransfers fires once.
    if (transfers_->rowCount() == 0) {
        emit noTransfers();
    }
}

bool UploadingsTableWidget::hasInterruptedTransfers() const {
    return transfers_->hasInterruptedTransfers();
}

int UploadingsTableWidget::loadState() {
    // Another program holding the saved transfers leaves this list without them.
    transfers_->claimCacheFile();
    transfers_->loadStateFromCache();
    return transfers_->rowCount();
}

void UploadingsTableWidget::saveState() {
    transfers_->saveStateToCache();
}

void UploadingsTableWidget::handleTotalProgressChanged(int progress, int count, qint64 speed) {
    emit totalProgressChanged(progress, count, speed);
}

void UploadingsTableWidget::handleClicked(const QModelIndex& index) {
    // The position of the click that selected the row, relative to that row; the pointer
    // may have moved since, and the list may be scrolled by any number of pixels.
    const QPoint mouse = last_release_ - visualRect(index).topLeft();
    emit itemClicked(index, mouse);
}

void UploadingsTableWidget::removeAll() {
    // Iterates over a copy, because each removeTransfer changes the model's list.
    const QList<AbstractTransferItem*> items = transfers_->getTransfers();
    for (AbstractTransferItem* item : items) {
        removeTransfer(item);
    }
}

void UploadingsTableWidget::startAll() {
    const QList<AbstractTransferItem*> items = transfers_->getTransfers();
    for (AbstractTransferItem* item : items) {
        item->start();
    }
}

void UploadingsTableWidget::stopAll() {
    const QList<AbstractTransferItem*> items = transfers_->getTransfers();
    for (AbstractTransferItem* item : items) {
        item->stop();
    }
}

void UploadingsTableWidget::resizeEvent(QResizeEvent* event) {
    QListView::resizeEvent(event);
    // The delegate learns the view's new size after the base class has done its layout.
    delegate_->updateParentSize(event->size());
}

void UploadingsTableWidget::mouseMoveEvent(QMouseEvent* event) {
    const QPoint point = event->position().toPoint();
    emit itemHover(point);
    const QModelIndex index = indexAt(point);
    // The previous row is repainted only when the pointer has left it; the current row is
    // repainted on every move so the delegate can follow the pointer inside it.
    if (hovered_.isValid() && hovered_ != index) {
        update(hovered_);
    }
    if (index.isValid()) {
        update(index);
    }
    hovered_ = index;
    QListView::mouseMoveEvent(event);
}

void UploadingsTableWidget::mouseReleaseEvent(QMouseEvent* event) {
    last_release_ = event->position().toPoint();
    QListView::mouseReleaseEvent(event);
}

void UploadingsTableWidget::leaveEvent(QEvent* event) {
    // (-1, -1) tells the delegate that the pointer is outside the list.
    emit itemHover(QPoint(-1, -1));
    if (hovered_.isValid()) {
        update(hovered_);
    }
    hovered_ = QModelIndex();
    QListView::leaveEvent(event);
}

}  // namespace tarnvale::ui::views
