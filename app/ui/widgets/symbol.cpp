/*
 * Draws a fixed set of symbols as filled vector shapes. shape() builds each one in a unit square
 * from strokes, circles and polygons, joined by union and subtraction. drawSymbol scales that unit
 * path onto a target rectangle and fills it with no pen. symbolIcon renders a symbol into a
 * double-density pixmap, and SymbolView paints one in a theme colour.
 */
#include "app/ui/widgets/symbol.h"

#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QPixmap>
#include <QTransform>
#include <cmath>

namespace orvane {

namespace {

// Shapes are built in a unit square (0..1, y downwards) and scaled on drawing. Strokes and
// boolean operations turn curves into lines by the curve's size in path units, so at the unit
// size a circle would come out a polygon of a dozen sides: they run on the shape scaled up.
constexpr qreal kWorkScale = 256;

QPainterPath up(const QPainterPath& path) {
  return QTransform::fromScale(kWorkScale, kWorkScale).map(path);
}

QPainterPath down(const QPainterPath& path) {
  return QTransform::fromScale(1 / kWorkScale, 1 / kWorkScale).map(path);
}

QPainterPath plus(const QPainterPath& a, const QPainterPath& b) {
  return down(up(a).united(up(b)));
}

QPainterPath minus(const QPainterPath& a, const QPainterPath& b) {
  return down(up(a).subtracted(up(b)));
}

QPainterPath stroke(const QPainterPath& path, qreal width, Qt::PenJoinStyle join = Qt::RoundJoin) {
  QPainterPathStroker s;
  // The width is given in unit terms, so it scales up with the path: 0.1 becomes a 25.6-unit pen
  // at work scale.
  s.setWidth(width * kWorkScale);
  s.setCapStyle(Qt::RoundCap);
  s.setJoinStyle(join);
  return down(s.createStroke(up(path)));
}

QPainterPath circle(qreal cx, qreal cy, qreal r) {
  QPainterPath p;
  p.addEllipse(QPointF(cx, cy), r, r);
  return p;
}

// An exclamation mark centred at x = 0.5: a round-capped bar from top to bottom and a dot at dotY
// whose radius is 0.6 of the bar width, so a 0.1 bar gets a 0.06 dot.
QPainterPath exclamation(qreal top, qreal bottom, qreal dotY, qreal width) {
  QPainterPath bar(QPointF(0.5, top));
  bar.lineTo(0.5, bottom);
  return plus(stroke(bar, width), circle(0.5, dotY, width * 0.6));
}

QPainterPath question() {
  QPainterPath q;
  q.moveTo(0.37, 0.4);
  q.cubicTo(0.37, 0.26, 0.45, 0.22, 0.51, 0.22);
  q.cubicTo(0.6, 0.22, 0.66, 0.29, 0.66, 0.37);
  q.cubicTo(0.66, 0.47, 0.5, 0.49, 0.5, 0.6);
  return plus(stroke(q, 0.085), circle(0.5, 0.74, 0.055));
}

QPainterPath gear() {
  QPainterPath g;
  const int teeth = 8;
  const qreal outer = 0.46, inner = 0.36;
  for (int i = 0; i < teeth * 4; ++i) {
    // Thirty-two points, four per tooth. Steps 0 and 1 sit on the outer radius and 2 and 3 on the
    // inner, so each tooth is a flat top, a flank, a flat gap and a flank. The half-step offset
    // centres tooth 0 on angle 0.
    const qreal a = (i - 0.5) * M_PI * 2 / (teeth * 4);
    const qreal r = (i % 4 == 0 || i % 4 == 1) ? outer : inner;
    const QPointF pt(0.5 + r * std::cos(a), 0.5 + r * std::sin(a));
    if (i == 0)
      g.moveTo(pt);
    else
      g.lineTo(pt);
  }
  g.closeSubpath();
  return g;
}

QPainterPath shape(Symbol symbol) {
  switch (symbol) {
  case Symbol::checkmarkCircleFill: {
    QPainterPath check(QPointF(0.3, 0.52));
    check.lineTo(0.44, 0.66);
    check.lineTo(0.71, 0.36);
    // The check is cut out of the disc, so whatever is behind shows through it.
    return minus(circle(0.5, 0.5, 0.46), stroke(check, 0.1));
  }
  case Symbol::exclamationmarkCircleFill:
    return minus(circle(0.5, 0.5, 0.46), exclamation(0.25, 0.55, 0.73, 0.1));
  case Symbol::xmarkOctagonFill: {
    QPainterPath octagon;
    for (int i = 0; i < 8; ++i) {
      // The half-step offset places vertices at 22.5°, 67.5° and so on, which puts flat edges, not
      // corners, at the top, bottom and sides.
      const qreal a = (i + 0.5) * M_PI / 4;
      const QPointF pt(0.5 + 0.48 * std::cos(a), 0.5 + 0.48 * std::sin(a));
      if (i == 0)
        octagon.moveTo(pt);
      else
        octagon.lineTo(pt);
    }
    octagon.closeSubpath();
    // Uniting the octagon with its round-joined outline stroke grows it by half the stroke, 0.03,
    // and rounds its corners.
    octagon = plus(octagon, stroke(octagon, 0.06));
    QPainterPath x(QPointF(0.34, 0.34));
    x.lineTo(0.66, 0.66);
    x.moveTo(0.66, 0.34);
    x.lineTo(0.34, 0.66);
    return minus(octagon, stroke(x, 0.1));
  }
  case Symbol::exclamationmarkTriangleFill: {
    QPainterPath tri(QPointF(0.5, 0.1));
    tri.lineTo(0.94, 0.86);
    tri.lineTo(0.06, 0.86);
    tri.closeSubpath();
    // The same rounding as the octagon: a round-joined 0.1 stroke softens the triangle's corners
    // and widens it by 0.05.
    tri = plus(tri, stroke(tri, 0.1));
    return minus(tri, exclamation(0.36, 0.6, 0.76, 0.09));
  }
  case Symbol::questionmarkCircle:
    return plus(stroke(circle(0.5, 0.5, 0.44), 0.07), question());
  case Symbol::gearshape:
    return plus(stroke(gear(), 0.07), stroke(circle(0.5, 0.5, 0.14), 0.07));
  case Symbol::iphone: {
    QPainterPath body;
    body.addRoundedRect(QRectF(0.27, 0.06, 0.46, 0.88), 0.1, 0.1);
    QPainterPath island(QPointF(0.45, 0.14));
    island.lineTo(0.55, 0.14);
    return plus(stroke(body, 0.06), stroke(island, 0.05));
  }
  case Symbol::battery100: {
    QPainterPath shell;
    shell.addRoundedRect(QRectF(0.04, 0.3, 0.82, 0.4), 0.1, 0.1);
    QPainterPath charge;
    charge.addRoundedRect(QRectF(0.1, 0.36, 0.7, 0.28), 0.05, 0.05);
    QPainterPath nub;
    nub.addRoundedRect(QRectF(0.88, 0.42, 0.07, 0.16), 0.03, 0.03);
    return plus(plus(stroke(shell, 0.05), charge), nub);
  }
  case Symbol::arrowTriangle2Circlepath: {
    QPainterPath arcs;
    const QRectF ring(0.16, 0.16, 0.68, 0.68);
    // Two arcs of 130 degrees each run clockwise from 160° and 340°. They end at 30° and 210°,
    // leaving 50-degree gaps where the heads go.
    arcs.arcMoveTo(ring, 160);
    arcs.arcTo(ring, 160, -130);
    arcs.arcMoveTo(ring, 340);
    arcs.arcTo(ring, 340, -130);
    QPainterPath heads;
    for (qreal deg : {30.0, 210.0}) {
      const qreal a = deg * M_PI / 180;
      // The tip sits on the ring at an arc's end. y is negated because Qt's arc angles count
      // counterclockwise on screen while y runs downward.
      const QPointF tip(0.5 + 0.34 * std::cos(a), 0.5 - 0.34 * std::sin(a));
      const QPointF tangent(std::sin(a), std::cos(a)); // clockwise direction
      const QPointF normal(std::cos(a), -std::sin(a));
      // Each head is a triangle reaching 0.14 past the tip along the clockwise tangent and 0.12 to
      // either side across the ring.
      QPainterPath head(tip + tangent * 0.14);
      head.lineTo(tip + normal * 0.12);
      head.lineTo(tip - normal * 0.12);
      head.closeSubpath();
      heads = plus(heads, head);
    }
    return plus(stroke(arcs, 0.08), heads);
  }
  case Symbol::squareAndArrowDownOnSquare: {
    // An open-topped tray with a square behind it and an arrow pointing down into the tray.
    QPainterPath back;
    back.addRoundedRect(QRectF(0.3, 0.08, 0.56, 0.56), 0.08, 0.08);
    QPainterPath tray(QPointF(0.36, 0.34));
    tray.lineTo(0.2, 0.34);
    tray.quadTo(0.12, 0.34, 0.12, 0.42);
    tray.lineTo(0.12, 0.84);
    tray.quadTo(0.12, 0.92, 0.2, 0.92);
    tray.lineTo(0.62, 0.92);
    tray.quadTo(0.7, 0.92, 0.7, 0.84);
    tray.lineTo(0.7, 0.74);
    QPainterPath shaft(QPointF(0.41, 0.2));
    shaft.lineTo(0.41, 0.66);
    QPainterPath head(QPointF(0.29, 0.54));
    head.lineTo(0.41, 0.66);
    head.lineTo(0.53, 0.54);
    const QPainterPath arrow = plus(stroke(shaft, 0.07), stroke(head, 0.07));
    QPainterPath clearing;
    // The clearing erases the back square's stroke where it would cross the tray and the arrow, so
    // the square reads as lying behind them.
    clearing.addRect(QRectF(0.22, 0.14, 0.38, 0.62));
    return plus(plus(minus(stroke(back, 0.06), clearing), stroke(tray, 0.06)), arrow);
  }
  case Symbol::sliderHorizontal3: {
    QPainterPath lines;
    QPainterPath knobs;
    const qreal knobX[] = {0.32, 0.66, 0.44};
    for (int i = 0; i < 3; ++i) {
      const qreal y = 0.22 + i * 0.28;
      lines.moveTo(0.08, y);
      lines.lineTo(0.92, y);
      knobs.addEllipse(QPointF(knobX[i], y), 0.09, 0.09);
    }
    // The lines are cut where the knobs sit, and the knobs are then added back as stroked rings,
    // so each knob shows hollow over its line.
    return plus(minus(stroke(lines, 0.06), knobs), stroke(knobs, 0.06));
  }
  }
  // A value not handled above yields an empty path, which draws nothing.
  return {};
}

} // namespace

void drawSymbol(QPainter& painter, Symbol symbol, const QRectF& square, const QColor& colour) {
  const QPainterPath unit = shape(symbol);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(square.topLeft());
  // Scaling x by the width and y by the height maps the unit square onto the rectangle, so a
  // non-square rectangle stretches the symbol.
  painter.scale(square.width(), square.height());
  painter.setPen(Qt::NoPen);
  painter.setBrush(colour);
  painter.drawPath(unit);
  painter.restore();
}

QIcon symbolIcon(Symbol symbol, const QColor& colour, int size) {
  // The pixmap holds twice the pixels at device pixel ratio 2. A size of 16 gives a 32×32 pixmap
  // that lays out as 16×16 logical pixels.
  QPixmap pixmap(size * 2, size * 2);
  pixmap.setDevicePixelRatio(2);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  drawSymbol(painter, symbol, QRectF(0, 0, size, size), colour);
  return QIcon(pixmap);
}

SymbolView::SymbolView(Symbol symbol, int size, ThemeColour colour, QWidget* parent)
    : QWidget(parent), symbol_(symbol), colour_(std::move(colour)) {
  setFixedSize(size, size);
}

void SymbolView::setSymbol(Symbol symbol, ThemeColour colour) {
  symbol_ = symbol;
  colour_ = std::move(colour);
  update();
}

void SymbolView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // The colour function is called on each paint, so a theme change shows at the next repaint.
  drawSymbol(painter, symbol_, QRectF(rect()), colour_());
}

} // namespace orvane
