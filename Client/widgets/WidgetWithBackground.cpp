/*
 * Paints one of two centred background pictures and, while an error is set, a marker pixmap at a
 * fixed height chosen by the error type. addError also shows a BubbleDialog at screen coordinates
 * worked out from the top-level window's position, and removeErrors hides it early.
 */
#include "widgets/WidgetWithBackground.h"

#include <QPainter>

#include "widgets/BubbleDialog.h"

namespace tarnvale::ui::widgets {

WidgetWithBackground::WidgetWithBackground(QWidget* parent)
    : QWidget(parent),
      background_first_(QStringLiteral(":/loginform/images/login_back.png")),
      background_second_(QStringLiteral(":/loginform/images/back_bg_with_logo_only.png")),
      background_error_(QStringLiteral(":/loginform/images/error_bg.png")),
      // The bubble is a window of its own, owned by this widget; its transient parent is
      // the top-level window the widget sits in.
      dialog_(new BubbleDialog(this)) {}

WidgetWithBackground::~WidgetWithBackground() = default;

void WidgetWithBackground::setBackground(bool is_default) {
    // is_default gives index 1, which paintEvent maps to background_first_.
    background_index_ = is_default ? 1 : 0;
    update();
}

void WidgetWithBackground::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    // Both backgrounds are centred using the first picture's size.
    const int left = (width() - background_first_.width()) / 2;
    const int top = (height() - background_first_.height()) / 2;
    painter.drawPixmap(left, top, background_index_ != 0 ? background_first_ : background_second_);
    if (has_errors_) {
        // 224 is also the marker height for values outside the enum.
        int y = 224;
        switch (error_type_) {
            case core::EMAIL:
                y = 133;
                break;
            case core::PASSWORD:
                y = 170;
                break;
            case core::DOMAIN:
                y = 224;
                break;
        }
        painter.drawPixmap(25, y, background_error_);
    }
}

void WidgetWithBackground::addError(core::AuthenticationErrors type, const QString& message) {
    error_type_ = type;
    error_message_ = message;
    // The bubble is a top-level window, so it is placed in screen coordinates from the window's
    // own position.
    const QPoint origin = window()->pos();
    // Values outside the enum put the bubble 50 px above the window.
    int y = origin.y() - 50;
    switch (type) {
        case core::EMAIL:
            y = origin.y() + 154;
            break;
        case core::PASSWORD:
            y = origin.y() + 190;
            break;
        case core::DOMAIN:
            y = origin.y() + 245;
            break;
    }
    // Passing this makes the bubble hand activation back to this widget's window.
    dialog_->showBubble(this, origin.x() + 150, y, message);
    has_errors_ = true;
    update();
}

void WidgetWithBackground::removeErrors() {
    has_errors_ = false;
    dialog_->stopTimerAndClose();
    update();
}

}  // namespace tarnvale::ui::widgets
