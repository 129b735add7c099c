#include "app/ui/widgets/button.h"

#include <QPainter>

namespace orvane {

Button::Button(const QString& text, Style style, QWidget* parent)
    : QPushButton(text, parent), style_(style) {
  setFont(brandFont(13, QFont::Medium));
  setAutoDefault(false);
  if (style_ == Style::prominent) setCursor(Qt::PointingHandCursor);
}

QSize Button::sizeHint() const {
  if (style_ != Style::prominent) return QPushButton::sizeHint();
  const QFontMetrics fm(font());
  return QSize(fm.horizontalAdvance(text()) + 28, fm.height() + 12);
}

// The prominent button is the accent filled, with the text on it; the standard one is the
// platform's own.
void Button::paintEvent(QPaintEvent* event) {
  if (style_ != Style::prominent) {
    QPushButton::paintEvent(event);
    return;
  }
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor fill = Palette::purple();
  if (isDown()) fill = fill.darker(120);
  const qreal dim = isEnabled() ? 1.0 : 0.4;
  painter.setPen(Qt::NoPen);
  painter.setBrush(Palette::withOpacity(fill, dim));
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  painter.drawRoundedRect(r, 6, 6);
  if (hasFocus()) {
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(Palette::withOpacity(Palette::onAccent(), 0.6), 1.5));
    painter.drawRoundedRect(r.adjusted(2, 2, -2, -2), 4, 4);
  }
  painter.setPen(Palette::withOpacity(Palette::onAccent(), dim));
  painter.drawText(rect(), Qt::AlignCenter, text());
}

SymbolButton::SymbolButton(Symbol symbol, const QString& help, QWidget* parent)
    : QAbstractButton(parent), symbol_(symbol) {
  setToolTip(help);
  setAccessibleName(help);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize SymbolButton::sizeHint() const { return QSize(24, 24); }

void SymbolButton::enterEvent(QEnterEvent*) { hovered_ = true; update(); }
void SymbolButton::leaveEvent(QEvent*) { hovered_ = false; update(); }

void SymbolButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QColor colour = isDown() || hovered_ ? Palette::ink() : Palette::secondaryInk();
  drawSymbol(painter, symbol_, QRectF(rect()).adjusted(3, 3, -3, -3), colour);
}

}  // namespace orvane
