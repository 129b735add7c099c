/*
 * Paints a link-styled button by hand. sizeHint asks for the full text plus 1 px on each side, and
 * minimumSizeHint lets it shrink to three ellipses wide. paintEvent elides the text in the middle
 * to whatever width it gets.
 */
#include "app/ui/widgets/link_button.h"

#include <QPainter>

namespace orvane {

LinkButton::LinkButton(const QString& text, int size, ThemeColour colour, QWidget* parent)
    : QAbstractButton(parent), colour_(std::move(colour)) {
  setText(text);
  QFont font = brandFont(size, QFont::Medium);
  font.setUnderline(true);
  setFont(font);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QSize LinkButton::sizeHint() const {
  return QSize(fontMetrics().horizontalAdvance(text()) + 2, fontMetrics().height() + 2);
}

QSize LinkButton::minimumSizeHint() const {
  return QSize(fontMetrics().horizontalAdvance(QStringLiteral("…")) * 3, sizeHint().height());
}

void LinkButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // While the button is pressed, the text dims to 60% opacity.
  painter.setPen(isDown() ? Palette::withOpacity(colour_(), 0.6) : colour_());
  const QRect area = rect().adjusted(1, 1, -1, -1);
  painter.drawText(area, Qt::AlignCenter,
                   fontMetrics().elidedText(text(), Qt::ElideMiddle, area.width()));
  if (hasFocus()) {
    // The dotted focus rectangle sits in the 1 px margin left around the text.
    painter.setPen(QPen(Palette::withOpacity(colour_(), 0.5), 1, Qt::DotLine));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
  }
}

} // namespace orvane
