#pragma once

#include <QPixmap>
#include <QPushButton>

namespace tarnvale::ui::widgets {

// The login dialog's button, painted from images: background (plain, hovered or pressed),
// then the lock and the "Login" label centred together.
class LoginButtonWidget : public QPushButton {
    Q_OBJECT
public:
    explicit LoginButtonWidget(QWidget* parent = nullptr);
    ~LoginButtonWidget() override;

    bool isHover() const { return is_hover_; }
    bool isPressed() const { return is_pressed_; }

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap lock_image_;
    QPixmap login_label_;
    QPixmap background_;
    QPixmap background_hover_;
    QPixmap background_pressed_;
    bool is_hover_ = false;
    bool is_pressed_ = false;
};

}  // namespace tarnvale::ui::widgets
