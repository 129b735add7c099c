// A rounded panel filled with a theme colour; the views put their own layout in it.
#pragma once

#include "app/ui/theme.h"

#include <QWidget>

class QVBoxLayout;

namespace orvane {

class Card : public QWidget {
  Q_OBJECT
public:
  // radius 0: a plain band.
  Card(qreal radius, ThemeColour fill, QWidget* parent = nullptr);
  void setFill(ThemeColour fill);

protected:
  void paintEvent(QPaintEvent*) override;

private:
  qreal radius_;
  ThemeColour fill_;
};

// Fills a whole sheet with the window colour and returns the margin-free column inside it, so
// every sheet opened over another looks all one with it.
QVBoxLayout* sheetColumn(QWidget* sheet);

} // namespace orvane
