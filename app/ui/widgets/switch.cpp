/*
 * Draws a toggle button by hand: optional label text on the left, then a pill track that is purple
 * when checked, with the knob at the matching end, and a purple ring around the track while
 * focused. sizeHint and paintEvent use the same constants, so the track lands where the hint made
 * room for it. setCheckedQuietly lets a model push its value without firing signals.
 */
#include "app/ui/widgets/switch.h"

#include "app/ui/theme.h"

#include <QPainter>
#include <QSignalBlocker>

namespace orvane {

namespace {
constexpr int kTrackW = 26, kTrackH = 15, kGap = 6;
constexpr int kRing = 3; // room around the track for the focus ring
} // namespace

Switch::Switch(const QString& label, int fontSize, QWidget* parent) : QAbstractButton(parent) {
  setText(label);
  setCheckable(true);
  setFont(brandFont(fontSize, QFont::Medium));
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setProperty("drawsFocusRing", true);
}

void Switch::setCheckedQuietly(bool on) {
  if (isChecked() == on) return;
  const QSignalBlocker block(this);
  setChecked(on);
}

QSize Switch::sizeHint() const {
  const QFontMetrics fm(font());
  // With no label, kRing stands in for the text, so the track keeps ring room on both sides. An
  // empty switch hints 3 + 26 + 3 = 32 wide and 15 + 2·3 = 21 high, or the font height if that is
  // taller.
  const int textW = text().isEmpty() ? kRing : fm.horizontalAdvance(text()) + kGap;
  return QSize(textW + kTrackW + kRing, std::max(fm.height(), kTrackH + 2 * kRing));
}

void Switch::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal dim = isEnabled() ? 1.0 : 0.4;
  const QFontMetrics fm(font());
  int x = kRing;
  if (!text().isEmpty()) {
    painter.setPen(Palette::withOpacity(Palette::ink(), dim));
    painter.drawText(QRect(0, 0, width() - kTrackW - kRing, height()),
                     Qt::AlignLeft | Qt::AlignVCenter, text());
    // The track then starts kGap after the text, as sizeHint assumed.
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
    // Clear of the track, in the full accent: seen on the card in both looks.
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(Palette::purple(), 2));
    const qreal out = kRing - 1;
    painter.drawRoundedRect(track.adjusted(-out, -out, out, out), kTrackH / 2.0 + out,
                            kTrackH / 2.0 + out);
  }
}

} // namespace orvane
