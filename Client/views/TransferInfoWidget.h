#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include "transfers/AbstractTransferItem.h"

namespace tarnvale::ui::views {

// The current-transfer bar: one transfer with its status icon, a line of text with
// progress, speed and remaining time, and a progress bar. It follows the item's state
// changes until the item is removed from the transfers list.
class TransferInfoWidget : public QWidget {
    Q_OBJECT

public:
    explicit TransferInfoWidget(QWidget* parent = nullptr);

    // A null item is ignored.
    void setTransfer(models::AbstractTransferItem* item);
    models::AbstractTransferItem* getTransfer() const { return transfer_; }

    // "-" at speed 0; else "07 sec", "17:28" or " 1:02:05" (speed in bytes per millisecond).
    static QString getRemainingTime(qint64 total, qint64 uploaded, qint64 speed);
    // The bar's line of text for an item.
    static QString getTransferText(models::AbstractTransferItem* item);
    static QString getStatusIconName(models::AbstractTransferItem* item);
    static QString getActionIconName(models::AbstractTransferItem* item, bool is_mouse_over);

signals:
    void clicked(tarnvale::ui::models::AbstractTransferItem* item);
    void showMe();
    void hideMe();

public slots:
    void transferRemoved(tarnvale::ui::models::AbstractTransferItem* item);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    // Guarded: an item deleted without passing through transferRemoved leaves no dangling
    // pointer behind.
    QPointer<models::AbstractTransferItem> transfer_;
};

}  // namespace tarnvale::ui::views
