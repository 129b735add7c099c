#include "app/ui/widgets/button.h"

#include <QEvent>
#include <QPainter>

namespace orvane {

Button::Button(const QString& text, Style style, QWidget* parent)
    : QPushButton(text, parent), style_(style) {
  setFont(brandFont(13, QFont::Medium));
  setAutoDefault(false);
  applyStyle();
}

void Button::changeEvent(QEvent* event) {
  QPushButton::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
    applyStyle();
}

void Button::applyStyle() {
  if (applying_ || style_ != Style::prominent) return;
  applying_ = true;
  QPalette p = palette();
  p.setColor(QPalette::Button, Palette::purple());
  p.setColor(QPalette::ButtonText, Palette::onAccent());
  setPalette(p);
  applying_ = false;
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
