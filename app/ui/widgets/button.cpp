#include "app/ui/widgets/button.h"

#include <QFocusEvent>
#include <QPainter>
#include <algorithm>

namespace orvane {

namespace {
// Room round a filled face for its focus ring.
constexpr int kRingMargin = 3;
} // namespace

Button::Button(const QString& text, Style style, QWidget* parent)
    : QPushButton(text, parent), style_(style) {
  setFont(brandFont(13, QFont::Medium));
  setAutoDefault(false);
  if (style_ == Style::prominent) {
    setCursor(Qt::PointingHandCursor);
    // Its ring lies in its own margin: one drawn round it from outside is cut off by a row
    // that holds it edge to edge.
    setProperty("drawsFocusRing", true);
  }
}

QSize Button::sizeHint() const {
  const QFontMetrics fm(font());
  if (style_ != Style::prominent) {
    // The style pads the text by a few pixels only; beside the prominent button that reads
    // as cramped.
    QSize hint = QPushButton::sizeHint();
    hint.setWidth(std::max(hint.width(), fm.horizontalAdvance(text()) + 24));
    return hint;
  }
  return QSize(fm.horizontalAdvance(text()) + 28 + 2 * kRingMargin,
               fm.height() + 12 + 2 * kRingMargin);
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
  const QRectF face = QRectF(rect()).adjusted(kRingMargin, kRingMargin, -kRingMargin, -kRingMargin);
  painter.drawRoundedRect(face, 6, 6);
  if (hasFocus()) {
    // The accent ring round the face, like every other control's, and a light line inside it.
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(Palette::purple(), 2));
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8, 8);
    painter.setPen(QPen(Palette::withOpacity(Palette::onAccent(), 0.6), 1.5));
    painter.drawRoundedRect(face.adjusted(2, 2, -2, -2), 4, 4);
  }
  painter.setPen(Palette::withOpacity(Palette::onAccent(), dim));
  painter.drawText(face, Qt::AlignCenter, text());
}

SymbolButton::SymbolButton(Symbol symbol, const QString& help, QWidget* parent)
    : QAbstractButton(parent), symbol_(symbol) {
  setToolTip(help);
  setAccessibleName(help);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // Reached by Tab, not left focused by a click, so the ring means the keyboard.
  setFocusPolicy(Qt::TabFocus);
  setProperty("drawsFocusRing", true);
}

QSize SymbolButton::sizeHint() const { return QSize(24, 24); }

void SymbolButton::enterEvent(QEnterEvent*) {
  hovered_ = true;
  update();
}

void SymbolButton::leaveEvent(QEvent*) {
  hovered_ = false;
  update();
}

void SymbolButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Whenever it holds the focus, however it got it: a Space would press it.
  const bool ring = hasFocus();
  const QColor colour = isDown() || hovered_ || ring ? Palette::ink() : Palette::secondaryInk();
  drawSymbol(painter, symbol_, QRectF(rect()).adjusted(3, 3, -3, -3), colour);
  if (ring) {
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(Palette::purple(), 2));
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
  }
}

} // namespace orvane
