// A filled circle: the state of a phone, whether a flow is active.
#pragma once

#include "app/ui/theme.h"

#include <QWidget>

namespace orvane {

class Dot : public QWidget {
  Q_OBJECT
 public:
  Dot(int diameter, ThemeColour colour, QWidget* parent = nullptr);
  void setColour(ThemeColour colour);
  QColor colour() const { return colour_(); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  ThemeColour colour_;
};

}  // namespace orvane
