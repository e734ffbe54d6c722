/*
 * Paints a white background with a pixmap strip tiled across the full width and the logo 10 px
 * from the left.
 */
#include "widgets/WelcomePanelWidget.h"

#include <QPainter>

namespace tarnvale::ui::widgets {

WelcomePanelWidget::WelcomePanelWidget(QWidget* parent)
    : QWidget(parent),
      background_(QStringLiteral(":/common/images/app_logo_bg.png")),
      logo_(QStringLiteral(":/common/images/tarnvalelogo.png")) {}

void WelcomePanelWidget::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    const int tile = background_.width();
    if (tile > 0) {
        // One extra tile covers the remainder: width 500 with a 120 px tile draws 5 tiles,
        // reaching x 599.
        const int count = width() / tile + 1;
        for (int i = 0; i < count; ++i) {
            // Every tile sits 1 px left of its slot (at -1, 119, 239 …); the tiles still touch
            // edge to edge.
            painter.drawPixmap(tile * i - 1, 0, background_);
        }
    }
    // The logo is centred on the strip's height, not the widget's.
    painter.drawPixmap(10, (background_.height() - logo_.height()) / 2, logo_);
}

}  // namespace tarnvale::ui::widgets
