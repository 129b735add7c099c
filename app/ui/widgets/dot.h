// A filled circle: the state of a phone, whether a flow is active; or an empty ring.
#pragma once

#include "app/ui/theme.h"

#include <QWidget>

namespace orvane {

class Dot : public QWidget {
  Q_OBJECT
public:
  Dot(int diameter, ThemeColour colour, QWidget* parent = nullptr);
  void setColour(ThemeColour colour);
  // A ring of this line width instead of a filled circle; 0 fills again.
  void setStroke(qreal width);
  QColor colour() const { return colour_(); }

protected:
  void paintEvent(QPaintEvent*) override;

private:
  ThemeColour colour_;
  qreal stroke_ = 0;
};

} // namespace orvane
