#pragma once

#include <QWidget>

namespace tarnvale::ui::widgets {

// A plain container that paints no background of its own, so what lies behind it shows.
class TransparentWidget : public QWidget {
    Q_OBJECT

public:
    explicit TransparentWidget(QWidget* parent = nullptr);
};

}  // namespace tarnvale::ui::widgets
