// What the view tests share: the light and dark palettes and saving a screenshot into the
// build folder for a reviewer to look at.
#pragma once

#include <QPalette>
#include <QString>
#include <QStringList>

class QWidget;

namespace orvane::test {

QPalette& lightPalette(); // the style's own palette, kept at start-up
QPalette darkPalette();
// WCAG contrast ratio of two opaque colours, 1 to 21.
double contrast(const QColor& a, const QColor& b);
// The texts `view` paints that stand out from their background by less than `minimum`
// (WCAG: 4.5 for text), measured in its grabbed image: in each text's area the most common
// colour is the background, the pixel that differs from it most is the text. Each entry
// names the text and the ratio found. Hidden and disabled controls are left out.
QStringList lowContrastTexts(QWidget& view, double minimum = 4.5);
// Saves widget.grab() as <build>/screenshots/<name>.png; returns the path.
QString saveShot(QWidget& widget, const QString& name);

} // namespace orvane::test
