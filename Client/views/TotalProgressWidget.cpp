/*
 * Draws one progress bar for all transfers, with a status line and start/pause buttons at its
 * right end, and turns clicks on those buttons into startAll() and stopAll(). Both handlers store
 * the figures they receive, then composeText() picks the line and schedules a repaint. Mouse
 * tracking keeps the pointer position in mouse_ so that paintEvent() can draw the hover images.
 */
#include "views/TotalProgressWidget.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>

namespace tarnvale::ui::views {

const QString TotalProgressWidget::NO_TRANSFERS_TEXT = QStringLiteral("No transfers");
const QString TotalProgressWidget::ALL_COMPLETED_TEXT =
    QStringLiteral("All transfers were successfully completed.");

namespace {
const int BUTTON_SIZE = 17;
const int BUTTON_GAP = 3;
const QColor BAR_COLOR(31, 173, 96);
}  // namespace

TotalProgressWidget::TotalProgressWidget(QWidget* parent)
    : QWidget(parent), text_(NO_TRANSFERS_TEXT) {
    setMouseTracking(true);
}

QRect TotalProgressWidget::getStartButtonRect() const {
    // Example with width 200 and height 25: the start button is at x 155, y (25 - 17) / 2 + 1 = 5,
    // size 17 x 17. The pause button is at x 175 and ends at 192, leaving 8 px before the right
    // edge.
    return QRect(width() - 45, (height() - BUTTON_SIZE) / 2 + 1, BUTTON_SIZE, BUTTON_SIZE);
}

QRect TotalProgressWidget::getPauseButtonRect() const {
    return getStartButtonRect().translated(BUTTON_SIZE + BUTTON_GAP, 0);
}

void TotalProgressWidget::handleTotalProgressChanged(int progress, int count, qint64 speed) {
    // Progress outside 0..100 is clamped before it is shown or drawn.
    progress_ = qBound(0, progress, 100);
    count_ = count;
    speed_ = speed;
    composeText();
}

void TotalProgressWidget::handleTransferCountsChanged(int count, int active, int finished,
                                                      int failed) {
    count_ = count;
    active_ = active;
    finished_ = finished;
    failed_ = failed;
    composeText();
}

void TotalProgressWidget::composeText() {
    const QString running =
        QStringLiteral("%1% of %2 transfers (%3 Kb/sec)")
            .arg(QString::number(progress_), QString::number(count_), QString::number(speed_));
    // Order matters: no transfers comes first, and any failure outranks completion. Example: count
    // 4, failed 1, active 2 shows "40% of 4 transfers (120 Kb/sec); 1 of 4 transfers failed".
    if (count_ == 0) {
        text_ = NO_TRANSFERS_TEXT;
    } else if (failed_ > 0) {
        const QString failures = QStringLiteral("%1 of %2 transfers failed")
                                     .arg(QString::number(failed_), QString::number(count_));
        text_ = active_ > 0 ? QStringLiteral("%1; %2").arg(running, failures) : failures;
    } else if (finished_ >= 0 ? finished_ == count_ : progress_ == 100) {
        text_ = ALL_COMPLETED_TEXT;
    } else {
        text_ = running;
    }
    update();
}

void TotalProgressWidget::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    const int w = width();
    const int h = height();

    painter.setBrush(Qt::white);
    painter.setPen(Qt::black);
    painter.drawRect(0, 0, w - 1, h - 1);

    const int percent = qBound(0, progress_, 100);
    // Example: width 204 at 50% fills 200 * 0.5 = 100 px inside the 2 px border.
    const int filled = qRound((w - 4) * 0.01 * percent);
    const QRect filled_rect(2, 2, filled, h - 4);
    painter.setPen(Qt::NoPen);
    painter.setBrush(BAR_COLOR);
    painter.drawRect(filled_rect);

    // The text is drawn twice with different clips, white over the filled part and black over the
    // rest, so letters change color at the bar's edge.
    const QRect text_rect(7, 2, w - 10, h - 4);
    painter.save();
    painter.setClipRect(filled_rect);
    painter.setPen(Qt::white);
    painter.drawText(text_rect, Qt::AlignLeft | Qt::AlignVCenter, text_);
    painter.restore();
    painter.save();
    painter.setClipRect(QRect(filled + 2, 2, 400, h - 4));
    painter.setPen(Qt::black);
    painter.drawText(text_rect, Qt::AlignLeft | Qt::AlignVCenter, text_);
    painter.restore();

    const QRect start = getStartButtonRect();
    const QRect pause = getPauseButtonRect();
    // Each button shows its hover image while mouse_ lies inside its rect.
    painter.drawPixmap(
        start, QPixmap(start.contains(mouse_) ? QStringLiteral(":/actions/images/play_over.png")
                                              : QStringLiteral(":/actions/images/play.png")));
    painter.drawPixmap(
        pause, QPixmap(pause.contains(mouse_) ? QStringLiteral(":/actions/images/pause_over.png")
                                              : QStringLiteral(":/actions/images/pause.png")));
}

void TotalProgressWidget::mouseMoveEvent(QMouseEvent* event) {
    mouse_ = event->position().toPoint();
    update();
}

void TotalProgressWidget::mousePressEvent(QMouseEvent* event) {
    const QPoint point = event->position().toPoint();
    // A press outside both buttons emits nothing.
    if (getStartButtonRect().contains(point)) {
        emit startAll();
    } else if (getPauseButtonRect().contains(point)) {
        emit stopAll();
    }
}

void TotalProgressWidget::leaveEvent(QEvent* event) {
    // Moves the stored point off the buttons so that neither stays drawn as hovered after the
    // pointer leaves.
    mouse_ = QPoint(-1, -1);
    update();
    QWidget::leaveEvent(event);
}

}  // namespace tarnvale::ui::views
