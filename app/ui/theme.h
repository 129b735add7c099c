// The brand's colours, fonts and sizes, the one place views take them from. Five colours are fixed;
// five follow the light or dark look, decided from the application palette's window colour
// at the moment of asking, so a repaint after a palette change re-resolves them.
// Main thread only.
#pragma once

#include <QColor>
#include <QFont>
#include <QMargins>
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

// A brand text's size (points used as pixels) and weight.
struct TextLook {
  int size;
  QFont::Weight weight;
};

// The brand's text looks, one per role.
namespace Type {
inline constexpr TextLook hero{32, QFont::DemiBold}; // the name a phone taps
inline constexpr TextLook introTitle{26, QFont::DemiBold};
inline constexpr TextLook wordmark{21, QFont::DemiBold};
inline constexpr TextLook sheetTitle{17, QFont::DemiBold};
inline constexpr TextLook title{15, QFont::DemiBold}; // a card's, a section's, a phone's name
inline constexpr TextLook introBody{15, QFont::Medium};
inline constexpr TextLook device{14, QFont::Medium};
inline constexpr TextLook body{13, QFont::Medium};
inline constexpr TextLook command{13, QFont::Normal}; // monospaced, for a command to type
inline constexpr TextLook label{12, QFont::Medium};
inline constexpr TextLook labelStrong{12, QFont::DemiBold};
inline constexpr TextLook footnote{11, QFont::Medium}; // also the small buttons
} // namespace Type

// The views' sizes in pixels: margins, spacings, corner radii, fixed extents.
namespace Metrics {
// The window
inline constexpr int windowMargin = 20; // also the sides of the settings form and sheet bars
inline constexpr int sectionSpacing = 16;
inline constexpr int cardSpacing = 14; // between the cards of the status column and the flows
inline constexpr int divider = 1;
inline constexpr int headerPadding = 14; // above and below the header's row
inline constexpr int headerSpacing = 14;
inline constexpr int headerMark = 44;
inline constexpr int taglineGap = 1;
inline constexpr int startStopWidth = 72;

// Cards and banners
inline constexpr int cardRadius = 12; // the flow cards, the phone rows, the empty list
inline constexpr int cardPadding = 14;
inline constexpr int bannerRadius = 10; // the status card, the banners, the room check
inline constexpr int bannerPadding = 13;
inline constexpr int compactPadding = 10; // the room check and the notes banner
inline constexpr int hintRadius = 14;
inline constexpr int hintPadding = 18; // above and below the connect hint's lines
inline constexpr int addressGap = 2;   // more above the address line
inline constexpr int iconSpacing = 10; // a card's icon to its text
inline constexpr int lineSpacing = 6;  // between a card's lines
inline constexpr int statusLineSpacing = 3;
inline constexpr int itemSpacing = 8; // between the items of a row
inline constexpr int tightSpacing = 4;
inline constexpr int dotSpacing = 6; // a dot to its label, and between the page dots
inline constexpr int installGap = 6; // above the installer in the status card

// Icons and dots
inline constexpr int statusIcon = 20;
inline constexpr int bannerIcon = 18;
inline constexpr int emptyIcon = 22;
inline constexpr int smallIcon = 14;
inline constexpr int flowDot = 8; // also the notes banner's ring
inline constexpr qreal ringStroke = 1.5;
inline constexpr int stateDot = 9;

// The phones
inline constexpr int listSpacing = 10;
inline constexpr int phoneRowSpacing = 9;
inline constexpr int approvalSpacing = 10;
inline constexpr int controlSpacing = 12;
inline constexpr int nameFieldWidth = 140;
inline constexpr int nameFieldInset = 12; // the field's own margins and cursor
inline constexpr int gainWidth = 150;

// The notes sheet and the notes settings
inline constexpr int notesSheetWidth = 380;
inline constexpr int notesSheetPadding = 30;
inline constexpr int notesSheetSpacing = 18;
inline constexpr int progressBarWidth = 260;
inline constexpr int progressBarHeight = 6;
inline constexpr int notesIcon = 40;
inline constexpr int notesSpinner = 32;

// The settings and licence sheets
inline constexpr int settingsWidth = 520;
inline constexpr int settingsHeight = 560;
inline constexpr int formTop = 16;
inline constexpr int formSectionSpacing = 18;
inline constexpr int pickerWidth = 220;
inline constexpr int portWidth = 90;
inline constexpr int sheetWidth = 560; // the licences and the introduction
inline constexpr int sheetHeight = 480;
inline constexpr int documentMargin = 16;
inline constexpr int sheetHeaderPadding = 16;
inline constexpr int formTitleGap = 6; // a form section's title to its card
inline constexpr int formTitleIndent = 4;
inline constexpr int formRadius = 8;
inline constexpr int formPaddingX = 12;
inline constexpr int formPaddingY = 10;
inline constexpr int formRowSpacing = 8;

// The introduction
inline constexpr int introMargin = 44;
inline constexpr int introIcon = 46;
inline constexpr int introIconFrame = 64;
inline constexpr int introMark = 150;
inline constexpr int introGap = 18;
inline constexpr int introDot = 7;
inline constexpr int introDotsBelow = 16;
inline constexpr int noteRadius = 8;
inline constexpr int notePaddingX = 14;
inline constexpr int notePaddingY = 10;

// The same margin on all four sides.
constexpr QMargins around(int pixels) { return {pixels, pixels, pixels, pixels}; }
} // namespace Metrics

// Makes font files known to the application; call before the first text is shown.
void registerBrandFonts(const QStringList& files);
// True when the Rubik faces can be used; probed once.
bool brandFontAvailable();
// Sizes are points used as pixels. Semibold and heavier take the SemiBold face, lighter
// weights the Medium one; without the faces, the system font at that size and weight.
QFont brandFont(int size, QFont::Weight weight);
QFont brandFont(TextLook look);
// The monospaced face the views use for commands and paths.
QFont monospacedFont(int size, QFont::Weight weight);
QFont monospacedFont(TextLook look);

// The platform's text styles, for the settings forms: the system face at the style's size.
enum class TextStyle { caption, callout, body, headline, title3 };
QFont textStyleFont(TextStyle style);

} // namespace orvane
