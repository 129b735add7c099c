#include "app/ui/widgets/plain_text_field.h"

#include <QEvent>

namespace orvane {

PlainTextField::PlainTextField(int size, QFont::Weight weight, ThemeColour colour, QWidget* parent)
    : QLineEdit(parent), colour_(std::move(colour)) {
  setFont(brandFont(size, weight));
  setFrame(false);
  applyColour();
}

void PlainTextField::changeEvent(QEvent* event) {
  QLineEdit::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
    applyColour();
}

void PlainTextField::applyColour() {
  if (applying_) return;
  applying_ = true;
  QPalette p = palette();
  p.setColor(QPalette::Base, Qt::transparent);
  p.setColor(QPalette::Text, colour_());
  p.setColor(QPalette::PlaceholderText, Palette::withOpacity(colour_(), 0.6));
  setPalette(p);
  applying_ = false;
}

}  // namespace orvane
