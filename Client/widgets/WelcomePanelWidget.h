#pragma once

#include <QPixmap>
#include <QWidget>

namespace tarnvale::ui::widgets {

// The banner at the top of the main window: a background strip tiled across the width and
// the logo at the left.
class WelcomePanelWidget : public QWidget {
    Q_OBJECT

public:
    explicit WelcomePanelWidget(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap background_;
    QPixmap logo_;
};

}  // namespace tarnvale::ui::widgets
