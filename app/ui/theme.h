// The brand's colours and fonts, the one place views take them from. Five colours are fixed;
// five follow the light or dark look, decided from the application palette's window colour
// at the moment of asking, so a repaint after a palette change re-resolves them.
// Main thread only.
#pragma once

#include <QColor>
#include <QFont>
#include <QStringList>
#include <functional>

namespace orvane {

namespace Palette {

QColor makeSRGB(int red, int green, int blue);

QColor navy();
QColor purple(); // the accent
QColor coral();  // errors, recording, the mark's dots
QColor lavender();
QColor offWhite();
// The accent deepened for text on light ground (the accent itself reads at 3.8:1 on lavender).
QColor deepPurple();

// True when the application palette's window colour is dark.
bool isDark();
QColor resolve(bool dark, const QColor& darkColour, const QColor& lightColour);

QColor card();
QColor windowBackground();
QColor ink();
QColor accentSoft();
QColor secondaryInk();

// The platform's plain system colours where the views name one (green, yellow, orange).
QColor green();
QColor yellow();
QColor orange();
QColor red();
// The accent, error and "ok" colours for text: shades of purple, coral, the system red and
// green that read at 4.5:1 on the window, the cards and their tints, in each look.
QColor purpleText();
QColor coralText();
QColor redText();
QColor greenText();
// Text on a filled accent control.
QColor onAccent();

// `colour` with its alpha multiplied by `opacity`.
QColor withOpacity(QColor colour, qreal opacity);

} // namespace Palette

// A colour asked for again at every paint, so it follows the light or dark look.
using ThemeColour = std::function<QColor()>;
ThemeColour themed(QColor (*colour)(), qreal opacity = 1.0);

// Makes font files known to the application; call before the first text is shown.
void registerBrandFonts(const QStringList& files);
// True when the Rubik faces can be used; probed once.
bool brandFontAvailable();
// Sizes are points used as pixels. Semibold and heavier take the SemiBold face, lighter
// weights the Medium one; without the faces, the system font at that size and weight.
QFont brandFont(int size, QFont::Weight weight);
// The monospaced face the views use for commands and paths.
QFont monospacedFont(int size, QFont::Weight weight);

// The platform's text styles, for the settings forms: the system face at the style's size.
enum class TextStyle { caption, callout, body, headline, title3 };
QFont textStyleFont(TextStyle style);

} // namespace orvane
