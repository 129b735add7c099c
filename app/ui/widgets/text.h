// A label in the brand font whose colour is a theme colour, taken again whenever the
// application's palette changes. Plain text only: texts from data are never markup.
#pragma once

#include "app/ui/theme.h"

#include <QLabel>

namespace orvane {

class PaletteFollower;

class Text : public QLabel {
  Q_OBJECT
public:
  Text(const QString& text, const QFont& font, ThemeColour colour, QWidget* parent = nullptr);
  Text(const QString& text, TextLook look, ThemeColour colour, QWidget* parent = nullptr);
  Text(const QString& text, int size, QFont::Weight weight, ThemeColour colour,
       QWidget* parent = nullptr);
  void setColour(ThemeColour colour);
  // Lets the user select and copy the text.
  void setSelectable(bool on);

private:
  ThemeColour colour_;
  PaletteFollower* follower_;
};

} // namespace orvane
