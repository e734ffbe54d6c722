/*
 * Shows one chosen transfer in a single bar and repaints it whenever that item reports a state
 * change. setTransfer switches the followed item, moves the stateChanged connection to it and
 * emits showMe. transferRemoved drops the item and emits hideMe, but only for the item currently
 * shown. The text, icon and progress bar reuse TransferDelegate's helpers, with the remaining time
 * added to the progress line, and a press on the bar emits clicked with the item.
 */
#include "views/TransferInfoWidget.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>

#include "transfers/AbstractTransferItem.h"
#include "utils/Singleton.h"
#include "utils/Utils.h"
#include "views/TransferDelegate.h"

using tarnvale::core::utils::Singleton;
using tarnvale::core::utils::Utils;
using tarnvale::ui::models::AbstractTransferItem;

namespace tarnvale::ui::views {

TransferInfoWidget::TransferInfoWidget(QWidget* parent) : QWidget(parent) {}

void TransferInfoWidget::setTransfer(AbstractTransferItem* item) {
    if (item == nullptr) {
        return;
    }
    if (transfer_ != nullptr && transfer_ != item) {
        // Only the previous item's connections to this widget are cut; picking the same item again
        // keeps its connection, and UniqueConnection below keeps it from being doubled.
        disconnect(transfer_, nullptr, this, nullptr);
    }
    transfer_ = item;
    connect(item, &AbstractTransferItem::stateChanged, this, qOverload<>(&QWidget::update),
            Qt::UniqueConnection);
    // The hand cursor marks the bar as clickable until a press resets it.
    setCursor(Qt::PointingHandCursor);
    update();
    emit showMe();
}

void TransferInfoWidget::transferRemoved(AbstractTransferItem* item) {
    // Removal of any other item leaves the bar as it is.
    if (item == nullptr || item != transfer_) {
        return;
    }
    disconnect(item, nullptr, this, nullptr);
    transfer_ = nullptr;
    update();
    emit hideMe();
}

QString TransferInfoWidget::getRemainingTime(qint64 total, qint64 uploaded, qint64 speed) {
    if (speed <= 0) {
        return QStringLiteral("-");
    }
    // Speed counts bytes per millisecond, hence the factor 1000, and an uploaded count past the
    // total gives 0. For example, 10,000,000 bytes left at 100 gives 100 seconds, shown as
    // "01:40".
    const qint64 seconds = qMax<qint64>(0, total - uploaded) / (speed * 1000);
    const qint64 minutes = seconds / 60;
    if (minutes == 0) {
        return QStringLiteral("%1 sec").arg(seconds, 2, 10, QLatin1Char('0'));
    }
    const qint64 hours = seconds / 3600;
    if (hours == 0) {
        return QStringLiteral("%1:%2")
            .arg(minutes, 2, 10, QLatin1Char('0'))
            .arg(seconds - 60 * minutes, 2, 10, QLatin1Char('0'));
    }
    // For example, 3725 seconds gives hours 1, minutes 62 - 60 = 2 and seconds 3725 - 3720 = 5, so
    // " 1:02:05"; hours are padded with a space rather than a zero.
    return QStringLiteral("%1:%2:%3")
        .arg(hours, 2, 10, QLatin1Char(' '))
        .arg(minutes - 60 * hours, 2, 10, QLatin1Char('0'))
        .arg(seconds - 60 * minutes, 2, 10, QLatin1Char('0'));
}

QString TransferInfoWidget::getTransferText(AbstractTransferItem* item) {
    const Utils* utils = Singleton<Utils>::getInstance();
    const qint64 total = item->getTotalSize();
    // A paused item reuses the list's paused text; otherwise the list's line gets the remaining
    // time as %6, and composeText then adds the error or preparing handling.
    const QString line =
        item->isPaused()
            ? TransferDelegate::getPausedText(item)
            : QStringLiteral("%5. %1 of %2 uploaded (%3%), %4 KB/sec, %6)")
                  .arg(
                      utils->fileSizeToString(item->getUploadedBytes()),
                      utils->fileSizeToString(total),
                      QString::number(TransferDelegate::getPercent(item)),
                      QString::number(item->getUploadingSpeed()), item->getDisplayTitle(),
                      getRemainingTime(total, item->getUploadedBytes(), item->getUploadingSpeed()));
    return TransferDelegate::composeText(item, line);
}

QString TransferInfoWidget::getStatusIconName(AbstractTransferItem* item) {
    return TransferDelegate::getStatusIconName(item);
}

QString TransferInfoWidget::getActionIconName(AbstractTransferItem* item, bool is_mouse_over) {
    return TransferDelegate::getActionIconName(item, is_mouse_over);
}

void TransferInfoWidget::paintEvent(QPaintEvent* event) {
    // With no item followed, only the default widget painting is done.
    if (transfer_ == nullptr) {
        QWidget::paintEvent(event);
        return;
    }
    AbstractTransferItem* item = transfer_;
    const int w = width();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::white);
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(rect(), 5, 5, Qt::AbsoluteSize);
    painter.setRenderHint(QPainter::Antialiasing, false);

    const QString icon = getStatusIconName(item);
    if (!icon.isEmpty()) {
        painter.drawPixmap(QRect(10, 10, 42, 42), QPixmap(icon));
    }

    painter.setPen(Qt::black);
    // The bar has no buttons, so the text runs to 20 pixels from the right edge.
    const QRect text_rect(62, 10, w - 82, 18);
    painter.drawText(
        text_rect, Qt::AlignLeft | Qt::AlignVCenter,
        painter.fontMetrics().elidedText(getTransferText(item), Qt::ElideRight, text_rect.width()));
    TransferDelegate::paintProgressBar(&painter, QRect(62, 34, w - 72, 18),
                                       TransferDelegate::getPercent(item), item->hasError());
}

void TransferInfoWidget::mousePressEvent(QMouseEvent* event) {
    QWidget::mousePressEvent(event);
    if (transfer_ != nullptr) {
        emit clicked(transfer_);
    }
    // After a press the cursor stays an arrow until setTransfer sets the hand again.
    setCursor(Qt::ArrowCursor);
    update();
}

}  // namespace tarnvale::ui::views
