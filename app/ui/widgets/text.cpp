/*
 * Shows plain text in a fixed font and a theme colour. The TextLook and size/weight constructors
 * only pick a brand font and delegate to the first one, which sets plain text and builds a
 * PaletteFollower whose callback writes colour_ into both the WindowText and Text palette roles.
 */
#include "app/ui/widgets/text.h"

#include "app/ui/widgets/palette_follower.h"

namespace orvane {

Text::Text(const QString& text, const QFont& font, ThemeColour colour, QWidget* parent)
    : QLabel(parent), colour_(std::move(colour)) {
  setTextFormat(Qt::PlainText);
  setFont(font);
  setText(text);
  follower_ = new PaletteFollower(this, [this](QPalette& p) {
    p.setColor(QPalette::WindowText, colour_());
    p.setColor(QPalette::Text, colour_());
  });
}

Text::Text(const QString& text, TextLook look, ThemeColour colour, QWidget* parent)
    : Text(text, brandFont(look), std::move(colour), parent) {}

Text::Text(const QString& text, int size, QFont::Weight weight, ThemeColour colour, QWidget* parent)
    : Text(text, brandFont(size, weight), std::move(colour), parent) {}

void Text::setColour(ThemeColour colour) {
  colour_ = std::move(colour);
  follower_->apply();
}

void Text::setSelectable(bool on) {
  setTextInteractionFlags(on ? Qt::TextSelectableByMouse : Qt::NoTextInteraction);
  // Turning selection off leaves the cursor as it was; only turning it on sets the I-beam.
  if (on) setCursor(Qt::IBeamCursor);
}

} // namespace orvane
