/*
 * A fixed-size picture that paints one pixmap; a press builds the sign-up page URL, emits
 * signupRequested with it and opens it in the system browser.
 */
#include "widgets/SignupWidget.h"

#include <QDesktopServices>
#include <QMouseEvent>
#include <QPainter>
#include <QUrl>

#include "ApplicationTrayIcon.h"

namespace tarnvale::ui::widgets {

SignupWidget::SignupWidget(QWidget* parent)
    : QWidget(parent), image_to_click(QStringLiteral(":/loginform/images/sign_up.png")) {
    // Locked to the picture's size.
    setMinimumSize(image_to_click.size());
    setMaximumSize(image_to_click.size());
    setCursor(Qt::PointingHandCursor);
}

SignupWidget::~SignupWidget() = default;

void SignupWidget::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.drawPixmap(0, 0, image_to_click);
}

void SignupWidget::mousePressEvent(QMouseEvent* event) {
    const QUrl url = ApplicationTrayIcon::webSiteUrl(QStringLiteral("/pricingsignup.php"));
    // Listeners hear of the URL before the browser is asked to open it.
    emit signupRequested(url);
    QDesktopServices::openUrl(url);
    // Accepting keeps the press from reaching the parent widget.
    event->accept();
}

}  // namespace tarnvale::ui::widgets
