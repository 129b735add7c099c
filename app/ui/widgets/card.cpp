#include "app/ui/widgets/card.h"

#include <QPainter>

namespace orvane {

Card::Card(qreal radius, ThemeColour fill, QWidget* parent)
    : QWidget(parent), radius_(radius), fill_(std::move(fill)) {}

void Card::setFill(ThemeColour fill) {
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

}  // namespace orvane
