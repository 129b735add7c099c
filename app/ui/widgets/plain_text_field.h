// A text field without a frame or a background of its own, in a theme colour: it reads as
// part of the line it sits in.
#pragma once

#include "app/ui/theme.h"

#include <QLineEdit>

namespace orvane {

class PlainTextField : public QLineEdit {
  Q_OBJECT
 public:
  PlainTextField(int size, QFont::Weight weight, ThemeColour colour, QWidget* parent = nullptr);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void applyColour();

  ThemeColour colour_;
  bool applying_ = false;
};

}  // namespace orvane
