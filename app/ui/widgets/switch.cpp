#include "app/ui/widgets/switch.h"

#include "app/ui/theme.h"

#include <QPainter>
#include <QSignalBlocker>

namespace orvane {

namespace {
constexpr int kTrackW = 26, kTrackH = 15, kGap = 6;
}

Switch::Switch(const QString& label, int fontSize, QWidget* parent) : QAbstractButton(parent) {
  setText(label);
  setCheckable(true);
  setFont(brandFont(fontSize, QFont::Medium));
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void Switch::show(bool on) {
  if (isChecked() == on) return;
  const QSignalBlocker block(this);
  setChecked(on);
}

QSize Switch::sizeHint() const {
  const QFontMetrics fm(font());
  const int textW = text().isEmpty() ? 0 : fm.horizontalAdvance(text()) + kGap;
  return QSize(textW + kTrackW, std::max(fm.height(), kTrackH));
}

void Switch::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal dim = isEnabled() ? 1.0 : 0.4;
  const QFontMetrics fm(font());
  int x = 0;
  if (!text().isEmpty()) {
    painter.setPen(Palette::withOpacity(Palette::ink(), dim));
    painter.drawText(QRect(0, 0, width() - kTrackW, height()), Qt::AlignLeft | Qt::AlignVCenter,
                     text());
    x = fm.horizontalAdvance(text()) + kGap;
  }
  const QRectF track(x, (height() - kTrackH) / 2.0, kTrackW, kTrackH);
  painter.setPen(Qt::NoPen);
  painter.setBrush(Palette::withOpacity(
      isChecked() ? Palette::purple() : Palette::withOpacity(Palette::secondaryInk(), 0.3), dim));
  painter.drawRoundedRect(track, kTrackH / 2.0, kTrackH / 2.0);
  const qreal knob = kTrackH - 4;
  const qreal kx = isChecked() ? track.right() - 2 - knob : track.left() + 2;
  painter.setBrush(Palette::withOpacity(Palette::onAccent(), dim));
  painter.drawEllipse(QRectF(kx, track.top() + 2, knob, knob));
  if (hasFocus()) {
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(Palette::withOpacity(Palette::purple(), 0.5), 2));
    painter.drawRoundedRect(track.adjusted(-1, -1, 1, 1), kTrackH / 2.0 + 1, kTrackH / 2.0 + 1);
  }
}

}  // namespace orvane
