/*
 * Paints a capsule whose corner radius is half its height, filled with its colour at 15% opacity,
 * with the text centred on it in the full colour.
 */
#include "app/ui/widgets/badge.h"

#include <QPainter>

namespace orvane {

namespace {
// Added on each side of the text; for example, a 40 px text gets a 52 px wide hint and a height 4
// px above the font's line height.
constexpr int kPadX = 6, kPadY = 2;
}

Badge::Badge(const QString& text, ThemeColour colour, QWidget* parent)
    : QWidget(parent), text_(text), colour_(std::move(colour)) {
  setFont(brandFont(10, QFont::Medium));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize Badge::sizeHint() const {
  const QFontMetrics fm(font());
  return QSize(fm.horizontalAdvance(text_) + 2 * kPadX, fm.height() + 2 * kPadY);
}

void Badge::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Asked once per paint, so the fill and the text both come from the same look.
  const QColor colour = colour_();
  painter.setPen(Qt::NoPen);
  painter.setBrush(Palette::withOpacity(colour, 0.15));
  const QRectF r(rect());
  painter.drawRoundedRect(r, r.height() / 2, r.height() / 2);
  painter.setPen(colour);
  painter.drawText(rect(), Qt::AlignCenter, text_);
}

} // namespace orvane
