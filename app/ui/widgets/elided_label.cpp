/*
 * One line of text, painted in its theme colour and cut to the widget's current width at each
 * paint. The size hint asks for the whole text, while the minimum width is zero, so a layout can
 * squeeze the label to nothing while its height stays one line.
 */
#include "app/ui/widgets/elided_label.h"

#include <QPainter>
#include <cmath>

namespace orvane {

ElidedLabel::ElidedLabel(const QString& text, const QFont& font, ThemeColour colour,
                         QWidget* parent)
    : QWidget(parent), text_(text), colour_(std::move(colour)) {
  setFont(font);
  // Takes any spare width but keeps one line's height.
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

ElidedLabel::ElidedLabel(const QString& text, TextLook look, ThemeColour colour, QWidget* parent)
    : ElidedLabel(text, brandFont(look), std::move(colour), parent) {}

ElidedLabel::ElidedLabel(const QString& text, int size, QFont::Weight weight, ThemeColour colour,
                         QWidget* parent)
    : ElidedLabel(text, brandFont(size, weight), std::move(colour), parent) {}

void ElidedLabel::setText(const QString& text) {
  // Setting the same text again skips both the relayout and the repaint.
  if (text == text_) return;
  text_ = text;
  // The width hint depends on the text, so the layout must be asked again.
  updateGeometry();
  update();
}

// The mode does not change the size hints, so a repaint is enough.
void ElidedLabel::setElideMode(Qt::TextElideMode mode) {
  elideMode_ = mode;
  update();
}

QSize ElidedLabel::sizeHint() const {
  // The whole-pixel advance can be a fraction short of the text, which is then elided.
  const QFontMetricsF fm(font());
  // Rounds the fractional advance up and adds a pixel; for example, an advance of 100.3 gives a
  // width of 102.
  return QSize(int(std::ceil(fm.horizontalAdvance(text_))) + 1, QFontMetrics(font()).height());
}

QSize ElidedLabel::minimumSizeHint() const { return QSize(0, QFontMetrics(font()).height()); }

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(colour_());
  // Cut against the width at paint time, so a resize re-cuts the text without a setText call.
  const QString shown = fontMetrics().elidedText(text_, elideMode_, width());
  painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shown);
}

} // namespace orvane
