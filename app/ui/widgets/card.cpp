/*
 * Card paints a rounded rectangle whose fill colour is asked for on every paint. sheetColumn nests
 * a zero-radius Card inside a sheet, so the sheet's whole area takes the window background.
 */
#include "app/ui/widgets/card.h"

#include <QPainter>
#include <QVBoxLayout>

namespace orvane {

Card::Card(qreal radius, ThemeColour fill, QWidget* parent)
    : QWidget(parent), radius_(radius), fill_(std::move(fill)) {}

void Card::setFill(ThemeColour fill) {
  // Repaints at once, so the new fill shows without waiting for the next look change.
  fill_ = std::move(fill);
  update();
}

void Card::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill_());
  painter.drawRoundedRect(QRectF(rect()), radius_, radius_);
}

QVBoxLayout* sheetColumn(QWidget* sheet) {
  // Created without a parent; adding it to the sheet's layout below makes the sheet its parent.
  auto* background = new Card(0, themed(Palette::windowBackground));
  auto* outer = new QVBoxLayout(sheet);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(background);
  auto* column = new QVBoxLayout(background);
  column->setContentsMargins(0, 0, 0, 0);
  // Zero margins and spacing leave all gaps to the widgets that callers add.
  column->setSpacing(0);
  return column;
}

} // namespace orvane
