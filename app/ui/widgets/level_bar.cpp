/*
 * Draws a level meter. setLevel stores the raw float and repaints only on a change. paintEvent
 * clamps the level to a fraction, paints a faint full-width track, then paints a fill from the
 * left in the tint.
 */
#include "app/ui/widgets/level_bar.h"

#include <QPainter>

namespace orvane {

LevelBar::LevelBar(ThemeColour tint, QWidget* parent) : QWidget(parent), tint_(std::move(tint)) {
  setFixedHeight(6);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void LevelBar::setLevel(float level) {
  if (level == level_) return;
  level_ = level;
  update();
}

void LevelBar::setTint(ThemeColour tint) {
  tint_ = std::move(tint);
  update();
}

qreal LevelBar::clamped(float level) {
  if (!(level > 0)) return 0; // also NaN
  return level >= 1 ? 1.0 : qreal(level);
}

void LevelBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  const QRectF track(rect());
  const qreal r = track.height() / 2;
  painter.setBrush(Palette::withOpacity(Palette::secondaryInk(), 0.08));
  painter.drawRoundedRect(track, r, r);
  const qreal w = track.width() * clamped(level_);
  if (w <= 0) return;
  painter.setBrush(tint_());
  // The x radius shrinks to half the fill width, so a fill narrower than the bar is high still
  // rounds. For example, 4 px wide gives radius 2.
  painter.drawRoundedRect(QRectF(0, 0, w, track.height()), std::min(r, w / 2), r);
}

} // namespace orvane
