#pragma once

#include <QPixmap>
#include <QWidget>

namespace tarnvale::ui::widgets {

// The sign-up picture of the login dialog; a click opens the sign-up page in the browser.
class SignupWidget : public QWidget {
    Q_OBJECT
public:
    explicit SignupWidget(QWidget* parent = nullptr);
    ~SignupWidget() override;

signals:
    // Emitted with the page a click opens (for callers that watch it).
    void signupRequested(const QUrl& url);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    QPixmap image_to_click;
};

}  // namespace tarnvale::ui::widgets
