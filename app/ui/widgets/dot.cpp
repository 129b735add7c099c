/*
 * A fixed-size circle whose colour is asked for on every paint. A positive stroke width switches
 * it from a filled disc to a ring.
 */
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

void Dot::setStroke(qreal width) {
  stroke_ = width;
  update();
}

void Dot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (stroke_ > 0) {
    painter.setPen(QPen(colour_(), stroke_));
    painter.setBrush(Qt::NoBrush);
    // The pen is centred on the path, so insetting by half the stroke keeps the ring inside the
    // widget. For example, a 1.5 px stroke on an 8 px dot is drawn in a rectangle inset by 0.75.
    const qreal inset = stroke_ / 2;
    painter.drawEllipse(QRectF(rect()).adjusted(inset, inset, -inset, -inset));
    return;
  }
  painter.setPen(Qt::NoPen);
  painter.setBrush(colour_());
  painter.drawEllipse(QRectF(rect()));
}

} // namespace orvane
