/*
 * An indeterminate spinner. A 50 ms timer runs only between show and hide. Each tick advances the
 * angle by 30 degrees and repaints a faint full ring with a 100-degree arc on top.
 */
#include "app/ui/widgets/spinner.h"

#include "app/ui/theme.h"

#include <QPainter>
#include <QTimerEvent>

namespace orvane {

Spinner::Spinner(int diameter, QWidget* parent) : QWidget(parent) {
  setFixedSize(diameter, diameter);
}

void Spinner::showEvent(QShowEvent*) { timer_.start(50, this); }
void Spinner::hideEvent(QHideEvent*) { timer_.stop(); }

void Spinner::timerEvent(QTimerEvent* event) {
  if (event->timerId() != timer_.timerId()) return;
  // Twelve ticks make one turn, so a revolution takes 600 ms. The modulo keeps the angle in 0 to
  // 330.
  angle_ = (angle_ + 30) % 360;
  update();
}

void Spinner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal pen = width() / 8.0;
  const QRectF r = QRectF(rect()).adjusted(pen, pen, -pen, -pen);
  painter.setPen(QPen(Palette::withOpacity(Palette::secondaryInk(), 0.25), pen));
  painter.drawEllipse(r);
  painter.setPen(QPen(Palette::secondaryInk(), pen, Qt::SolidLine, Qt::RoundCap));
  painter.drawArc(r, -angle_ * 16, 100 * 16);
}

} // namespace orvane
