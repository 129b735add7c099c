/*
 * A frameless line edit whose PaletteFollower keeps a transparent base and the theme colour for
 * both text and placeholder, across every palette change.
 */
#include "app/ui/widgets/plain_text_field.h"

#include "app/ui/widgets/palette_follower.h"

namespace orvane {

PlainTextField::PlainTextField(TextLook look, ThemeColour colour, QWidget* parent)
    : QLineEdit(parent), colour_(std::move(colour)) {
  setFont(brandFont(look));
  setFrame(false);
  new PaletteFollower(this, [this](QPalette& p) {
    p.setColor(QPalette::Base, Qt::transparent);
    p.setColor(QPalette::Text, colour_());
    p.setColor(QPalette::PlaceholderText, colour_());
  });
}

} // namespace orvane
