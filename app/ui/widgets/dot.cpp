#include "app/ui/widgets/dot.h"

#include <QPainter>

namespace orvane {

Dot::Dot(int diameter, ThemeColour colour, QWidget* parent)
    : QWidget(parent), colour_(std::move(colour)) {
  setFixedSize(diameter, diameter);
}

void Dot::setColour(ThemeColour colour) {
  colour_ = std::move(colour);
  update();
}

void Dot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(colour_());
  painter.drawEllipse(QRectF(rect()));
}

}  // namespace orvane
