/*
 * Supplies the colours and fonts that theme.h declares. Fixed brand colours are built once from
 * 0–255 sRGB channels and kept in function-local statics. Look-dependent colours keep both
 * variants in statics and choose between them on every call through isDark and resolve, so the
 * choice itself is never cached. themed wraps any of these zero-argument getters, with an opacity,
 * into a callable that widgets run again at paint time. Fonts fall back to the application font
 * when the Rubik faces are missing, and that probe runs once per process.
 */
#include "app/ui/theme.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QPalette>

namespace orvane {

namespace Palette {
namespace {

// Channels run from 0 to 1, and alpha defaults to opaque; the doubles are narrowed to float for
// fromRgbF.
QColor fraction(double r, double g, double b, double a = 1.0) {
  return QColor::fromRgbF(float(r), float(g), float(b), float(a));
}

} // namespace

QColor makeSRGB(int red, int green, int blue) { return QColor(red, green, blue); }

QColor navy() {
  // Built on the first call only; later calls return a copy of the same value.
  static const QColor c = makeSRGB(17, 22, 42);
  return c;
}
QColor purple() {
  static const QColor c = makeSRGB(115, 87, 255);
  return c;
}
QColor coral() {
  static const QColor c = makeSRGB(255, 107, 107);
  return c;
}
QColor lavender() {
  static const QColor c = makeSRGB(234, 230, 255);
  return c;
}
QColor offWhite() {
  static const QColor c = makeSRGB(247, 248, 252);
  return c;
}
QColor deepPurple() {
  static const QColor c = makeSRGB(92, 60, 235);
  return c;
}

// Reads the palette anew on each call, so a palette change shows up at the next call. A window
// lightness of exactly 0.5 counts as light.
bool isDark() { return QGuiApplication::palette().color(QPalette::Window).lightnessF() < 0.5; }

// The dark variant comes first, and every caller below passes its dark value before its light one.
QColor resolve(bool dark, const QColor& darkColour, const QColor& lightColour) {
  return dark ? darkColour : lightColour;
}

QColor card() {
  // Both variants are built once; only the choice between them is made per call.
  static const QColor light = Qt::white, dark = fraction(0.13, 0.15, 0.22);
  return resolve(isDark(), dark, light);
}
QColor windowBackground() {
  static const QColor light = fraction(0.969, 0.973, 0.988), dark = fraction(0.067, 0.086, 0.165);
  return resolve(isDark(), dark, light);
}
QColor ink() {
  // The two triples are windowBackground's swapped, so light ink has the dark window colour and
  // dark ink has the light one.
  static const QColor light = fraction(0.067, 0.086, 0.165), dark = fraction(0.969, 0.973, 0.988);
  return resolve(isDark(), dark, light);
}
QColor accentSoft() {
  static const QColor light = fraction(0.918, 0.902, 1.0), dark = fraction(0.176, 0.157, 0.31);
  return resolve(isDark(), dark, light);
}
QColor secondaryInk() {
  // Darker than the brand's 0.6 in the light look: at 0.6, texts on a tinted card fell
  // below 4.5:1.
  static const QColor light = fraction(0.067, 0.086, 0.165, 0.7),
                      dark = fraction(0.969, 0.973, 0.988, 0.65);
  return resolve(isDark(), dark, light);
}

// The platform's system colours of those names, in their light and dark variants.
QColor green() { return isDark() ? makeSRGB(48, 209, 88) : makeSRGB(52, 199, 89); }
// Unlike the brand colours, these are built afresh on every call rather than cached.
QColor yellow() { return isDark() ? makeSRGB(255, 214, 10) : makeSRGB(255, 204, 0); }
QColor orange() { return isDark() ? makeSRGB(255, 159, 10) : makeSRGB(255, 149, 0); }
QColor red() { return isDark() ? makeSRGB(255, 69, 58) : makeSRGB(255, 59, 48); }
QColor onAccent() { return Qt::white; }

// The light variant reuses deepPurple; the dark one is a lighter shade made per call.
QColor purpleText() { return isDark() ? makeSRGB(178, 164, 255) : deepPurple(); }
QColor coralText() { return isDark() ? makeSRGB(255, 138, 138) : makeSRGB(184, 30, 40); }
QColor redText() { return isDark() ? makeSRGB(255, 130, 120) : makeSRGB(200, 28, 28); }
QColor greenText() { return isDark() ? makeSRGB(48, 209, 88) : makeSRGB(22, 124, 52); }

// Scales the alpha the colour already has rather than replacing it. For example, the light
// secondaryInk at alpha 0.7 with opacity 0.5 ends at 0.35. The colour is taken by value, so the
// caller's copy is untouched.
QColor withOpacity(QColor colour, qreal opacity) {
  colour.setAlphaF(float(colour.alphaF() * opacity));
  return colour;
}

} // namespace Palette

// The lambda keeps the function pointer, not a colour, and calls it at every invocation. A
// ThemeColour made from ink therefore follows look changes, while one made from purple stays the
// same.
ThemeColour themed(QColor (*colour)(), qreal opacity) {
  return [colour, opacity] { return Palette::withOpacity(colour(), opacity); };
}

// The id each call returns is not kept; whether the faces arrived is judged only by
// brandFontAvailable's probe.
void registerBrandFonts(const QStringList& files) {
  for (const QString& file : files) QFontDatabase::addApplicationFont(file);
}

bool brandFontAvailable() {
  // The probe runs on the first call and its answer is kept for the rest of the run. Fonts
  // registered after the first brandFont call are therefore never picked up. Both faces must be
  // present; Medium alone counts as unavailable.
  static const bool available = [] {
    const QStringList styles = QFontDatabase::styles(QStringLiteral("Rubik"));
    return styles.contains(QStringLiteral("Medium")) && styles.contains(QStringLiteral("SemiBold"));
  }();
  return available;
}

// In the Rubik branch the weight only picks a style name. For example, QFont::Bold gets SemiBold,
// and QFont::Normal, as in Type::command, gets Medium. The fallback branch keeps the exact weight.
QFont brandFont(int size, QFont::Weight weight) {
  QFont font;
  if (!brandFontAvailable()) {
    font = QGuiApplication::font();
    font.setWeight(weight);
  } else {
    font = QFont(QStringLiteral("Rubik"));
    font.setStyleName(weight >= QFont::DemiBold ? QStringLiteral("SemiBold")
                                                : QStringLiteral("Medium"));
  }
  font.setPixelSize(size);
  return font;
}

QFont brandFont(TextLook look) { return brandFont(look.size, look.weight); }

// Keeps the application font's family and only sets size and weight. body and headline share 13 px
// and differ only in weight.
QFont textStyleFont(TextStyle style) {
  QFont font = QGuiApplication::font();
  switch (style) {
  case TextStyle::caption:
    font.setPixelSize(11);
    break;
  case TextStyle::callout:
    font.setPixelSize(12);
    break;
  case TextStyle::body:
    font.setPixelSize(13);
    break;
  case TextStyle::headline:
    font.setPixelSize(13);
    font.setWeight(QFont::Bold);
    break;
  case TextStyle::title3:
    font.setPixelSize(15);
    font.setWeight(QFont::Bold);
    break;
  }
  return font;
}

// Starts from the platform's fixed-width system font, then overrides its weight and pixel size.
QFont monospacedFont(int size, QFont::Weight weight) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setWeight(weight);
  font.setPixelSize(size);
  return font;
}

QFont monospacedFont(TextLook look) { return monospacedFont(look.size, look.weight); }

} // namespace orvane
