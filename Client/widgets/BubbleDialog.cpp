/*
 * A frameless orange bubble that shows an upper-case message and closes on a single-shot timer or
 * on any click. setTextToDisplay measures the text, builds a rounded box with a downward arrow
 * under it and stores that shape as the window mask. showBubble places and shows the bubble, gives
 * activation back to the caller's window and starts the countdown.
 */
#include "widgets/BubbleDialog.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QTimer>

namespace {

QFont bubbleFont() {
    // One font serves both measuring and painting, so the box matches the drawn text.
    QFont font(QStringLiteral("Arial"), 10);
    font.setBold(true);
    return font;
}

}  // namespace

BubbleDialog::BubbleDialog(QWidget* parent)
    : QDialog(parent, Qt::FramelessWindowHint | Qt::WindowSystemMenuHint),
      timer_(new QTimer(this)) {
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, &QWidget::close);
    // Showing the bubble does not take activation away from the window it points at.
    setAttribute(Qt::WA_ShowWithoutActivating);
}

BubbleDialog::~BubbleDialog() = default;

void BubbleDialog::setTextToDisplay(const QString& message) {
    message_to_show_ = message;
    const QFontMetrics metrics(bubbleFont());
    // Measured in upper case because paintEvent draws it in upper case.
    tSize_ = metrics.boundingRect(message.toUpper()).size();
    // 5 px padding on each side: text measuring 80×14 gives a 90×24 box.
    bSize_ = tSize_ + QSize(10, 10);

    const int w = bSize_.width();
    const int h = bSize_.height();
    QPainterPath path;
    path.setFillRule(Qt::WindingFill);
    QPolygonF arrow;
    // The arrow hangs below the box, spanning x 15 to 35 with its tip 10 px down; with h = 24 the
    // tip is at (25, 34).
    arrow << QPointF(15, h) << QPointF(35, h) << QPointF(25, h + 10);
    path.addPolygon(arrow);
    path.closeSubpath();
    path.addRoundedRect(QRectF(0, 0, w, h), 5, 5, Qt::AbsoluteSize);

    // The winding fill rule joins the arrow and the box into one region.
    maskedRegion_ = std::make_unique<QRegion>(path.toFillPolygon().toPolygon(), Qt::WindingFill);
    // The region's bounds become the geometry, so the window is w wide and h + 10 tall; showBubble
    // then moves it.
    setGeometry(maskedRegion_->boundingRect());
}

void BubbleDialog::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    if (maskedRegion_) {
        // Before any text is set there is no region and the window stays unmasked.
        setMask(*maskedRegion_);
    }
}

void BubbleDialog::paintEvent(QPaintEvent* /*event*/) {
    if (!maskedRegion_) {
        return;
    }
    QPainter painter(this);
    // Fills the whole bounding rectangle; the mask clips the result to the bubble shape.
    painter.fillRect(maskedRegion_->boundingRect(), QColor(244, 119, 33));
    painter.setPen(Qt::white);
    painter.setFont(bubbleFont());
    // The baseline is 7 px above the box's bottom edge, y = 17 for a 24 px box.
    painter.drawText(5, bSize_.height() - 7, message_to_show_.toUpper());
}

void BubbleDialog::mousePressEvent(QMouseEvent* /*event*/) {
    stopTimerAndClose();
}

void BubbleDialog::showBubble(QWidget* parent, int left, int top, const QString& message) {
    setTextToDisplay(message);
    move(left, top);
    show();
    if (parent != nullptr && parent->window() != nullptr) {
        parent->window()->activateWindow();
    }
    // Calling showBubble again restarts the 1.5 s countdown.
    timer_->start(SHOW_TIME_MS);
}

void BubbleDialog::stopTimerAndClose() {
    timer_->stop();
    close();
}
