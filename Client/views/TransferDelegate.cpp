/*
 * Paints each transfer row of the list and turns clicks on its buttons into actions on the item. A
 * row's display value carries the item's address, which itemFromIndex turns back into a pointer.
 * paint then draws the background, status icon, an elided line of text, the progress bar and up to
 * three buttons. Button places come only from getButtonRect, so paint and buttonAt agree for the
 * same row width, and rowWidth supplies that width at click time. The hover point arrives through
 * handleMouseOn in viewport coordinates and is shifted into row coordinates before testing. The
 * static text and icon helpers are reused by the single-transfer bar.
 */
#include "views/TransferDelegate.h"

#include <QPainter>
#include <QPixmap>

#include "api/uploading/ChunksFileUploader.h"
#include "transfers/AbstractTransferItem.h"
#include "utils/Singleton.h"
#include "utils/Utils.h"
#include "views/TransferDetailsDialog.h"
#include "views/UploadingsTableWidget.h"

using tarnvale::core::api::uploading::ChunksFileUploader;
using tarnvale::core::utils::Singleton;
using tarnvale::core::utils::Utils;
using tarnvale::ui::models::AbstractTransferItem;

namespace tarnvale::ui::views {

namespace {
const QColor ROW_COLOR(240, 240, 240);
const QColor SELECTED_ROW_COLOR(200, 200, 255);
const QColor BAR_COLOR(31, 173, 96);
const QColor ERROR_BAR_COLOR(232, 0, 25);
const QColor BAR_FRAME_COLOR(115, 115, 115);
}  // namespace

TransferDelegate::TransferDelegate(UploadingsTableWidget* parent)
    : QItemDelegate(parent), parent_(parent) {}

AbstractTransferItem* TransferDelegate::itemFromIndex(const QModelIndex& index) {
    if (!index.isValid()) {
        return nullptr;
    }
    // The model stores the pointer as an integer in the display role; a value that yields 0 gives
    // null here, which paint and handleClicked treat as no item.
    return reinterpret_cast<AbstractTransferItem*>(index.data(Qt::DisplayRole).toULongLong());
}

QString TransferDelegate::getActionIconName(AbstractTransferItem* item, bool is_mouse_over) {
    QString name;
    // The order matters: an error wins over finished or running, so a failed transfer always
    // offers reload. For example, a running item under the mouse gives
    // ":/actions/images/pause_over.png".
    if (item->hasError()) {
        name = QStringLiteral("reload");
    } else if (item->isFinished()) {
        name = QStringLiteral("play");
    } else if (item->isRunning()) {
        name = QStringLiteral("pause");
    } else {
        name = QStringLiteral("play");
    }
    return QStringLiteral(":/actions/images/") + name +
           (is_mouse_over ? QStringLiteral("_over") : QString()) + QStringLiteral(".png");
}

QString TransferDelegate::getStatusIconName(AbstractTransferItem* item) {
    // Only the two transfer kinds have icons; the empty name returned for any other kind makes
    // paint skip the icon.
    switch (item->getType()) {
        case AbstractTransferItem::TRANSFER_TO_MAIL:
            if (item->hasError()) {
                return QStringLiteral(":/labels/images/message_error.png");
            }
            return item->isFinished() ? QStringLiteral(":/labels/images/message_done.png")
                                      : QStringLiteral(":/labels/images/message_in-progress.png");
        case AbstractTransferItem::TRANSFER_TO_STORAGE:
            if (item->hasError()) {
                return QStringLiteral(":/labels/images/storage_error.png");
            }
            return item->isFinished() ? QStringLiteral(":/labels/images/storage_done.png")
                                      : QStringLiteral(":/labels/images/storage_in-progress.png");
        default:
            return QString();
    }
}

int TransferDelegate::getPercent(AbstractTransferItem* item) {
    // A finished item reads 100 even when its byte counts lag behind.
    if (item->isFinished()) {
        return 100;
    }
    const qint64 total = item->getTotalSize();
    if (total <= 0) {
        return 0;
    }
    // For example, 512 of 2048 bytes gives 25; the bound keeps an uploaded count past the total at
    // 100.
    return qBound(0, qRound(item->getUploadedBytes() * 100.0 / total), 100);
}

QString TransferDelegate::composeText(AbstractTransferItem* item, const QString& progress_line) {
    // A failed item shows only its error, which replaces both the progress line and the preparing
    // prefix.
    if (item->hasError()) {
        return item->getError();
    }
    QString text;
    if (item->isFinished()) {
        text = QStringLiteral("%1. File successfully %2")
                   .arg(item->getDisplayTitle(),
                        item->getType() == AbstractTransferItem::TRANSFER_TO_MAIL
                            ? QStringLiteral("sent.")
                            : QStringLiteral("uploaded."));
    } else {
        text = progress_line;
    }
    // While the uploader is in its initial state the line gets a prefix such as "[Preparing 40%] "
    // in front of the progress or finished text.
    if (item->getStatus() == ChunksFileUploader::INIT_STATE) {
        text = QStringLiteral("[Preparing %1%] ").arg(item->getPreparingProgress()) + text;
    }
    return text;
}

QString TransferDelegate::getPausedText(AbstractTransferItem* item) {
    const Utils* utils = Singleton<Utils>::getInstance();
    // Arguments fill %1 to %4 in order, so the title, passed last, lands at the front of the text.
    return QStringLiteral("%4. Paused: %1 of %2 uploaded (%3%)")
        .arg(utils->fileSizeToString(item->getUploadedBytes()),
             utils->fileSizeToString(item->getTotalSize()), QString::number(getPercent(item)),
             item->getDisplayTitle());
}

QString TransferDelegate::getItemText(AbstractTransferItem* item) {
    const Utils* utils = Singleton<Utils>::getInstance();
    // The title is the fifth argument and fills %5, the first placeholder in the text, giving
    // "<title>. <uploaded> of <total> uploaded (25%), 120 KB/sec".
    const QString line =
        item->isPaused()
            ? getPausedText(item)
            : QStringLiteral("%5. %1 of %2 uploaded (%3%), %4 KB/sec")
                  .arg(utils->fileSizeToString(item->getUploadedBytes()),
                       utils->fileSizeToString(item->getTotalSize()),
                       QString::number(getPercent(item)),
                       QString::number(item->getUploadingSpeed()), item->getDisplayTitle());
    return composeText(item, line);
}

QRect TransferDelegate::getButtonRect(int row_width, int position) {
    // Buttons sit 10 pixels from the top and 23 apart; for a 500-pixel row they start at x 426,
    // 449 and 472, and the last ends at 490, ten pixels short of the right edge.
    return QRect(row_width - 74 + position * BUTTON_STEP, 10, BUTTON_SIZE, BUTTON_SIZE);
}

TransferDelegate::Button TransferDelegate::buttonAt(AbstractTransferItem* item, int row_width,
                                                    const QPoint& point) {
    // A finished item has no action button, matching paint, which leaves that spot empty.
    if (!item->isFinished() && getButtonRect(row_width, 0).contains(point)) {
        return ACTION_BUTTON;
    }
    if (getButtonRect(row_width, 1).contains(point)) {
        return DETAILS_BUTTON;
    }
    if (getButtonRect(row_width, 2).contains(point)) {
        return REMOVE_BUTTON;
    }
    return NO_BUTTON;
}

void TransferDelegate::paintProgressBar(QPainter* painter, const QRect& frame, int percent,
                                        bool has_error) {
    painter->setPen(Qt::NoPen);
    painter->fillRect(frame, Qt::white);
    // The inner area is the frame shrunk by 2 on each side, then widened by 1 to the right and
    // bottom; a 100-pixel frame gives a 97-pixel inner width, of which 50 percent fills 48 pixels
    // after truncation.
    const QRect inner = frame.adjusted(2, 2, -2, -2).adjusted(0, 0, 1, 1);
    const int filled = int(inner.width() * 0.01 * qBound(0, percent, 100));
    painter->fillRect(QRect(inner.left(), inner.top(), filled, inner.height()),
                      has_error ? ERROR_BAR_COLOR : BAR_COLOR);
    // The frame is drawn after the fill so the fill never covers it.
    painter->setPen(BAR_FRAME_COLOR);
    painter->setBrush(Qt::NoBrush);
    painter->drawRect(frame);
}

void TransferDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
    AbstractTransferItem* item = itemFromIndex(index);
    if (item == nullptr) {
        return;
    }
    const QRect row = option.rect;
    const int w = row.width();
    const QPoint origin = row.topLeft();

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::white);
    painter->setBrush((option.state & QStyle::State_Selected) ? SELECTED_ROW_COLOR : ROW_COLOR);
    painter->drawRoundedRect(row, 5, 5, Qt::AbsoluteSize);
    painter->setRenderHint(QPainter::Antialiasing, false);

    const QString status_icon = getStatusIconName(item);
    if (!status_icon.isEmpty()) {
        painter->drawPixmap(QRect(10, 10, 42, 42).translated(origin), QPixmap(status_icon));
    }

    painter->setPen(Qt::black);
    // The text ends at w - 84, ten pixels before the action button at w - 74.
    const QRect text_rect = QRect(62, 10, w - 146, 18).translated(origin);
    const QString text =
        painter->fontMetrics().elidedText(getItemText(item), Qt::ElideRight, text_rect.width());
    painter->drawText(text_rect, Qt::AlignLeft | Qt::AlignVCenter, text);

    paintProgressBar(painter, QRect(62, 34, w - 72, 18).translated(origin), getPercent(item),
                     item->hasError());

    // mouse_ is in viewport coordinates; subtracting the row's origin puts it in the row
    // coordinates that getButtonRect uses.
    const QPoint mouse = mouse_ - origin;
    // The action button is skipped for finished items, as in buttonAt.
    if (!item->isFinished()) {
        const QRect action = getButtonRect(w, 0);
        painter->drawPixmap(action.translated(origin),
                            QPixmap(getActionIconName(item, action.contains(mouse))));
    }
    const QRect details = getButtonRect(w, 1);
    painter->drawPixmap(
        details.translated(origin),
        QPixmap(details.contains(mouse) ? QStringLiteral(":/actions/images/info_over.png")
                                        : QStringLiteral(":/actions/images/info.png")));
    const QRect remove = getButtonRect(w, 2);
    painter->drawPixmap(
        remove.translated(origin),
        QPixmap(remove.contains(mouse) ? QStringLiteral(":/actions/images/cancel_over.png")
                                       : QStringLiteral(":/actions/images/cancel.png")));
    painter->restore();
}

QSize TransferDelegate::sizeHint(const QStyleOptionViewItem& /*option*/,
                                 const QModelIndex& /*index*/) const {
    // A width of 0 leaves the width to the view; only the fixed row height counts.
    return QSize(0, ITEM_HEIGHT);
}

int TransferDelegate::rowWidth(const QModelIndex& index) const {
    // When the view gives no valid rectangle for the row, the size stored by updateParentSize
    // serves as the row width instead.
    const QRect row = parent_->visualRect(index);
    if (row.isValid()) {
        return row.width();
    }
    return parent_size_.width();
}

void TransferDelegate::handleClicked(const QModelIndex& index, const QPoint& mouse) {
    AbstractTransferItem* item = itemFromIndex(index);
    if (item == nullptr) {
        return;
    }
    // The click point is already in row coordinates, so buttonAt tests it directly.
    switch (buttonAt(item, rowWidth(index), mouse)) {
        case ACTION_BUTTON:
            // A failed transfer is restarted by stopping and then starting it; otherwise the
            // button toggles between running and stopped.
            if (item->hasError()) {
                item->stop();
                item->start();
            } else if (item->isRunning()) {
                item->stop();
            } else {
                item->start();
            }
            break;
        case DETAILS_BUTTON: {
            // The dialog runs modally here and shows the item's files as they stand when it opens.
            TransferDetailsDialog dialog(parent_->parentWidget(), item);
            dialog.exec();
            break;
        }
        case REMOVE_BUTTON:
            parent_->removeTransfer(item, true);
            break;
        case NO_BUTTON:
            break;
    }
}

}  // namespace tarnvale::ui::views
