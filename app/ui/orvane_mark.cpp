/*
 * Paints the brand mark, either as a fixed-size widget or through the static draw on any painter
 * and rectangle. The widget's paintEvent centres a canvas of its size by two-thirds of it and
 * hands that to draw, which places every point as a fraction of the rectangle's width and height.
 */
#include "app/ui/orvane_mark.h"

#include "app/ui/theme.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace orvane {

OrvaneMark::OrvaneMark(qreal size, QColor tint, QWidget* parent)
    : QWidget(parent), size_(size), tint_(tint) {
  setFixedSize(sizeHint());
}

// The height is two-thirds of the width, rounded: size 60 gives 60 by 40.
QSize OrvaneMark::sizeHint() const { return QSize(qRound(size_), qRound(size_ * 0.66)); }

void OrvaneMark::draw(QPainter& painter, const QRectF& area, const QColor& tint) {
  const qreal w = area.width(), h = area.height();
  auto at = [&](qreal x, qreal y) { return QPointF(area.left() + x * w, area.top() + y * h); };
  // The caller's painter state is restored at the end, since draw may run on a painter the caller
  // goes on using.
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);

  QPainterPath wave(at(0.07, 0.6));
  wave.cubicTo(at(0.2, 0.1), at(0.37, 1.06), at(0.5, 0.6));
  wave.cubicTo(at(0.63, 0.1), at(0.8, 1.06), at(0.93, 0.6));
  QPen wavePen(Palette::withOpacity(tint, 0.55), 0.105 * w, Qt::SolidLine, Qt::RoundCap,
               Qt::MiterJoin);
  wavePen.setMiterLimit(10);
  painter.strokePath(wave, wavePen);

  QPainterPath letter(at(0.27, 0.8));
  letter.lineTo(at(0.27, 0.26));
  letter.lineTo(at(0.5, 0.56));
  letter.lineTo(at(0.73, 0.26));
  letter.lineTo(at(0.73, 0.8));
  QPen letterPen(tint, 0.135 * w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  letterPen.setMiterLimit(10);
  painter.strokePath(letter, letterPen);

  // Each dot's radius is 0.72 of the wave's stroke width, so the dot is about 1.44 strokes across:
  // at W = 60 the stroke is 6.3 and the radius about 4.5.
  const qreal r = 0.105 * w * 0.72;
  painter.setPen(Qt::NoPen);
  painter.setBrush(Palette::coral());
  painter.drawEllipse(at(0.07, 0.6), r, r);
  painter.drawEllipse(at(0.93, 0.6), r, r);
  painter.restore();
}

void OrvaneMark::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QSizeF canvas(size_, size_ * 0.66);
  QRectF area(QPointF(0, 0), canvas);
  area.moveCenter(QRectF(rect()).center());
  draw(painter, area, tint_);
}

} // namespace orvane
