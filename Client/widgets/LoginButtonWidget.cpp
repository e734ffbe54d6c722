/*
 * A fixed-size push button painted entirely from pixmaps. event() tracks the hover and pressed
 * states and repaints on each change before passing the event to QPushButton, so clicks and
 * signals keep working. paintEvent picks the background from those states and centres the lock and
 * the label as one group.
 */
#include "widgets/LoginButtonWidget.h"

#include <QEvent>
#include <QPainter>

namespace tarnvale::ui::widgets {

LoginButtonWidget::LoginButtonWidget(QWidget* parent)
    : QPushButton(parent),
      lock_image_(QStringLiteral(":/login_btn/images/lock.png")),
      login_label_(QStringLiteral(":/login_btn/images/login_text.png")),
      background_(QStringLiteral(":/login_btn/images/btn_login_bg.png")),
      background_hover_(QStringLiteral(":/login_btn/images/login_btn_hover.png")),
      background_pressed_(QStringLiteral(":/login_btn/images/login_btn_pressed.png")) {
    // Held at exactly 140×40, the size the pixmaps are drawn for.
    setMinimumSize(140, 40);
    setMaximumSize(140, 40);
    setCursor(Qt::PointingHandCursor);
    // Without WA_Hover the widget gets no HoverEnter or HoverLeave events.
    setAttribute(Qt::WA_Hover);
}

LoginButtonWidget::~LoginButtonWidget() = default;

bool LoginButtonWidget::event(QEvent* event) {
    switch (event->type()) {
        case QEvent::HoverEnter:
            is_hover_ = true;
            update();
            break;
        case QEvent::HoverLeave:
            is_hover_ = false;
            update();
            break;
        case QEvent::MouseButtonPress:
            is_pressed_ = true;
            update();
            break;
        case QEvent::MouseButtonRelease:
            is_pressed_ = false;
            update();
            break;
        default:
            break;
    }
    return QPushButton::event(event);
}

void LoginButtonWidget::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    // Pressed wins over hovered.
    const QPixmap& background =
        is_pressed_ ? background_pressed_ : (is_hover_ ? background_hover_ : background_);
    painter.drawPixmap(0, 0, background);
    // Lock and label are centred as one group with a 6 px gap: width 140, lock 16 and label 60 put
    // the lock at x 29 and the label at 29 + 16 + 6 = 51.
    const int lock_x = (width() - lock_image_.width() - login_label_.width() - 6) / 2;
    const int lock_y = (height() - lock_image_.height()) / 2;
    painter.drawPixmap(lock_x, lock_y, lock_image_);
    const int label_x = lock_x + lock_image_.width() + 6;
    const int label_y = (height() - login_label_.height()) / 2;
    painter.drawPixmap(label_x, label_y, login_label_);
}

}  // namespace tarnvale::ui::widgets
