// A short text in a colour on a capsule of the same colour, faint.
#pragma once

#include "app/ui/theme.h"

#include <QWidget>

namespace orvane {

class Badge : public QWidget {
  Q_OBJECT
public:
  Badge(const QString& text, ThemeColour colour, QWidget* parent = nullptr);
  QString text() const { return text_; }
  QSize sizeHint() const override;

protected:
  void paintEvent(QPaintEvent*) override;

private:
  QString text_;
  ThemeColour colour_;
};

} // namespace orvane
