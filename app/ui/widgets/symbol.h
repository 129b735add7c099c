// The system symbols the views name, drawn as our own vector shapes so they take any colour
// and need no icon theme. Each is drawn into a square; `SymbolView` shows one.
#pragma once

#include "app/ui/theme.h"

#include <QIcon>
#include <QWidget>

class QPainter;

namespace orvane {

enum class Symbol {
  checkmarkCircleFill,         // "checkmark.circle.fill"
  exclamationmarkCircleFill,   // "exclamationmark.circle.fill"
  xmarkOctagonFill,            // "xmark.octagon.fill"
  exclamationmarkTriangleFill, // "exclamationmark.triangle.fill"
  questionmarkCircle,          // "questionmark.circle"
  gearshape,                   // "gearshape"
  iphone,                      // "iphone.gen3"
  battery100,                  // "battery.100"
  arrowTriangle2Circlepath,    // "arrow.triangle.2.circlepath"
  squareAndArrowDownOnSquare,  // "square.and.arrow.down.on.square"
  sliderHorizontal3,           // "slider.horizontal.3"
};

void drawSymbol(QPainter& painter, Symbol symbol, const QRectF& square, const QColor& colour);
QIcon symbolIcon(Symbol symbol, const QColor& colour, int size);

class SymbolView : public QWidget {
  Q_OBJECT
public:
  SymbolView(Symbol symbol, int size, ThemeColour colour, QWidget* parent = nullptr);
  void setSymbol(Symbol symbol, ThemeColour colour);
  Symbol symbol() const { return symbol_; }

protected:
  void paintEvent(QPaintEvent*) override;

private:
  Symbol symbol_;
  ThemeColour colour_;
};

} // namespace orvane
