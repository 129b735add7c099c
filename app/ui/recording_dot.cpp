/*
 * Paints a coral dot with a fading halo and drives it from a looping 0-to-1 animation that starts
 * the first time the widget is shown; each animation step only schedules a repaint.
 */
#include "app/ui/recording_dot.h"

#include "app/ui/theme.h"

#include <QPainter>
#include <QVariantAnimation>

namespace orvane {

namespace {
constexpr qreal kDiameter = 8;
constexpr qreal kHaloGrowth = 1.4; // 1x to 2.4x
constexpr qreal kHaloOpacity = 0.8;
} // namespace

RecordingDot::RecordingDot(QWidget* parent) : QWidget(parent) {
  setFixedSize(20, 20);
  animation_ = new QVariantAnimation(this);
  animation_->setStartValue(0.0);
  animation_->setEndValue(1.0);
  animation_->setDuration(1200);
  animation_->setEasingCurve(QEasingCurve::OutQuad);
  animation_->setLoopCount(-1); // forever, always from the start: no reversing
  connect(animation_, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

void RecordingDot::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // pulse_ stays set afterwards, so showing the dot again does not restart the cycle.
  if (!pulse_) startPulse();
}

void RecordingDot::startPulse() {
  pulse_ = true;
  animation_->start();
}

void RecordingDot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  const QPointF centre = QRectF(rect()).center();
  const qreal t = pulse_ ? animation_->currentValue().toReal() : 0;
  // At t = 0 the halo has radius 4 at opacity 0.8; at t = 1 it has radius 9.6 at opacity 0, which
  // still fits the 20-pixel square.
  const qreal halo = kDiameter * (1 + kHaloGrowth * t) / 2;
  painter.setOpacity(kHaloOpacity * (1 - t));
  painter.setBrush(Palette::withOpacity(Palette::coral(), 0.35));
  painter.drawEllipse(centre, halo, halo);
  painter.setOpacity(1);
  painter.setBrush(Palette::coral());
  painter.drawEllipse(centre, kDiameter / 2, kDiameter / 2);
}

} // namespace orvane
