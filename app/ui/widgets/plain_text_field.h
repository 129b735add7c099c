// A text field without a frame or a background of its own, in a theme colour: it reads as
// part of the line it sits in.
#pragma once

#include "app/ui/theme.h"

#include <QLineEdit>

namespace orvane {

class PlainTextField : public QLineEdit {
  Q_OBJECT
public:
  PlainTextField(TextLook look, ThemeColour colour, QWidget* parent = nullptr);

private:
  ThemeColour colour_;
};

} // namespace orvane
