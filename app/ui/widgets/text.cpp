#include "app/ui/widgets/text.h"

#include <QEvent>

namespace orvane {

Text::Text(const QString& text, int size, QFont::Weight weight, ThemeColour colour, QWidget* parent)
    : QLabel(parent), colour_(std::move(colour)) {
  setTextFormat(Qt::PlainText);
  setFont(brandFont(size, weight));
  setText(text);
  applyColour();
}

void Text::setColour(ThemeColour colour) {
  colour_ = std::move(colour);
  applyColour();
}

void Text::setSelectable(bool on) {
  setTextInteractionFlags(on ? Qt::TextSelectableByMouse : Qt::NoTextInteraction);
  if (on) setCursor(Qt::IBeamCursor);
}

void Text::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
    applyColour();
}

void Text::applyColour() {
  if (applying_) return;
  applying_ = true;
  QPalette p = palette();
  p.setColor(QPalette::WindowText, colour_());
  p.setColor(QPalette::Text, colour_());
  setPalette(p);
  applying_ = false;
}

}  // namespace orvane
