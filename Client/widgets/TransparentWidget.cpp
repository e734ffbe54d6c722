/*
 * Only sets WA_NoSystemBackground; everything else is plain QWidget.
 */
#include "widgets/TransparentWidget.h"

namespace tarnvale::ui::widgets {

TransparentWidget::TransparentWidget(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_NoSystemBackground);
}

}  // namespace tarnvale::ui::widgets
