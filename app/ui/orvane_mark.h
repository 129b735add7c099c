// The brand mark: a wave with an "m" over it and a coral dot on each end of the wave.
#pragma once

#include <QColor>
#include <QWidget>

class QPainter;

namespace orvane {

class OrvaneMark : public QWidget {
  Q_OBJECT
public:
  OrvaneMark(qreal size, QColor tint, QWidget* parent = nullptr);

  // Draws the mark into `area` (its own width W and height H).
  static void draw(QPainter& painter, const QRectF& area, const QColor& tint);

  QSize sizeHint() const override;

protected:
  void paintEvent(QPaintEvent*) override;

private:
  qreal size_;
  QColor tint_;
};

} // namespace orvane
