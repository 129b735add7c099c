// What the view tests share: the light and dark palettes and saving a screenshot into the
// build folder for a reviewer to look at.
#pragma once

#include <QPalette>
#include <QString>

class QWidget;

namespace orvane::test {

QPalette& lightPalette();  // the style's own palette, kept at start-up
QPalette darkPalette();
// WCAG contrast ratio of two opaque colours, 1 to 21.
double contrast(const QColor& a, const QColor& b);
// Saves widget.grab() as <build>/screenshots/<name>.png; returns the path.
QString saveShot(QWidget& widget, const QString& name);

}  // namespace orvane::test
