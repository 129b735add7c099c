#include "app/ui/widgets/text.h"

#include "app/ui/widgets/palette_follower.h"

namespace orvane {

Text::Text(const QString& text, int size, QFont::Weight weight, ThemeColour colour, QWidget* parent)
    : QLabel(parent), colour_(std::move(colour)) {
  setTextFormat(Qt::PlainText);
  setFont(brandFont(size, weight));
  setText(text);
  follower_ = new PaletteFollower(this, [this](QPalette& p) {
    p.setColor(QPalette::WindowText, colour_());
    p.setColor(QPalette::Text, colour_());
  });
}

void Text::setColour(ThemeColour colour) {
  colour_ = std::move(colour);
  follower_->apply();
}

void Text::setSelectable(bool on) {
  setTextInteractionFlags(on ? Qt::TextSelectableByMouse : Qt::NoTextInteraction);
  if (on) setCursor(Qt::IBeamCursor);
}

} // namespace orvane
