#pragma once

#include <QItemDelegate>
#include <QModelIndex>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

class QPainter;

namespace tarnvale::ui::models {
class AbstractTransferItem;
}

namespace tarnvale::ui::views {

class UploadingsTableWidget;

// Draws one row of the transfers list (status icon, a line of text, a progress bar and the
// action, details and remove buttons) and acts on clicks on the buttons.
//
// The buttons' places follow the row's own width, in painting and in hit-testing alike.
class TransferDelegate : public QItemDelegate {
    Q_OBJECT

public:
    static constexpr int ITEM_HEIGHT = 62;
    static constexpr int BUTTON_SIZE = 18;
    static constexpr int BUTTON_STEP = 23;  // button width and a 5-pixel gap

    // Which button of a row a point falls on.
    enum Button { NO_BUTTON = 0, ACTION_BUTTON, DETAILS_BUTTON, REMOVE_BUTTON };

    explicit TransferDelegate(UploadingsTableWidget* parent);

    void updateParentSize(const QSize& size) { parent_size_ = size; }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // The item a row's display value points at (null for an index without one).
    static models::AbstractTransferItem* itemFromIndex(const QModelIndex& index);

    // ":/actions/images/" + reload (error), play (finished), pause (running) or play, with
    // "_over" when the mouse is over it, + ".png".
    static QString getActionIconName(models::AbstractTransferItem* item, bool is_mouse_over);
    // The kind and state icon; empty for an item of another type.
    static QString getStatusIconName(models::AbstractTransferItem* item);
    // Uploaded bytes in percent of the total, rounded; 0 when the total is 0.
    static int getPercent(models::AbstractTransferItem* item);
    // The row's line of text.
    static QString getItemText(models::AbstractTransferItem* item);
    // "<title>. Paused: <uploaded> of <total> uploaded (<percent>%)".
    static QString getPausedText(models::AbstractTransferItem* item);
    // The text of a finished transfer, or the given progress line, with the preparation
    // prefix while the uploader prepares chunks, or only the error text after a failure.
    static QString composeText(models::AbstractTransferItem* item, const QString& progress_line);

    // The button rectangle in row coordinates for a row of the given width.
    static QRect getButtonRect(int row_width, int position);
    // The button under a point given in row coordinates, for that item.
    static Button buttonAt(models::AbstractTransferItem* item, int row_width, const QPoint& point);

    // Fills a progress bar frame the way every transfer view draws it.
    static void paintProgressBar(QPainter* painter, const QRect& frame, int percent,
                                 bool has_error);

public slots:
    // mouse: the click position inside the row.
    void handleClicked(const QModelIndex& index, const QPoint& mouse);
    // mouse: the pointer position in the list's viewport.
    void handleMouseOn(const QPoint& mouse) { mouse_ = mouse; }

private:
    int rowWidth(const QModelIndex& index) const;

    UploadingsTableWidget* parent_;
    QSize parent_size_;
    QPoint mouse_{-1, -1};
};

}  // namespace tarnvale::ui::views
