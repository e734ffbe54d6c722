#pragma once

#include <QListView>
#include <QModelIndex>
#include <QPoint>
#include <memory>

class QMenu;

namespace tarnvale::ui::models {
class AbstractTransferItem;
class TransfersListModel;
}  // namespace tarnvale::ui::models

namespace tarnvale::ui::views {

class TransferDelegate;

// The transfers list: a list view over the transfers list model whose rows TransferDelegate
// draws. It forwards the model's total figures, re-emits clicks with the position inside the
// row, and offers start-all, stop-all and remove-all.
//
// Ownership: the view takes the items given to addTransfer (and those the model restores);
// a removed item is stopped, dropped from the list and deleted later from the event loop,
// after itemRemoved() has told every holder to let go of it.
class UploadingsTableWidget : public QListView {
    Q_OBJECT

public:
    explicit UploadingsTableWidget(QWidget* parent = nullptr);
    ~UploadingsTableWidget() override;

    void addTransfer(models::AbstractTransferItem* item);
    // discard: the user removes it for good, and the service may drop its unfinished upload;
    // otherwise the upload is kept (the list was saved and comes back later).
    void removeTransfer(models::AbstractTransferItem* item, bool discard = false);
    bool hasInterruptedTransfers() const;

    models::TransfersListModel* getModel() const { return transfers_.get(); }
    TransferDelegate* getDelegate() const { return delegate_; }
    // The row's context menu: "Copy link" (a sent mail only) and "Details". The caller owns
    // the menu.
    QMenu* createContextMenu(models::AbstractTransferItem* item, QWidget* parent);

signals:
    void totalProgressChanged(int progress, int count, qint64 speed);
    void transferCountsChanged(int count, int active, int finished, int failed);
    // mouse: the click position inside the row.
    void itemClicked(QModelIndex index, QPoint mouse);
    void itemHover(QPoint mouse);
    void itemRemoved(tarnvale::ui::models::AbstractTransferItem* item);
    void noTransfers();

public slots:
    int loadState();
    void saveState();
    void handleTotalProgressChanged(int progress, int count, qint64 speed);
    void handleClicked(const QModelIndex& index);
    void removeAll();
    void startAll();
    void stopAll();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    std::unique_ptr<models::TransfersListModel> transfers_;
    TransferDelegate* delegate_;
    QPoint last_release_{-1, -1};  // viewport coordinates of the last click
    QModelIndex hovered_;
};

}  // namespace tarnvale::ui::views
