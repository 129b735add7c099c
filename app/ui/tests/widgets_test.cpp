#include "app/ui/orvane_mark.h"
#include "app/ui/tests/ui_test_support.h"
#include "app/ui/theme.h"
#include "app/ui/widgets/button.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/key_press_gate.h"
#include "app/ui/widgets/level_bar.h"
#include "app/ui/widgets/symbol.h"
#include "app/ui/widgets/text.h"
#include "testing/test_threads.h"

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <memory>

namespace orvane {
namespace {

TEST(LevelBar, FillsAClampedFractionAndNothingForNaN) {
  const struct {
    float level;
    qreal fill;
  } cases[] = {
      {-0.5f, 0},
      {0, 0},
      {0.25f, 0.25},
      {1, 1},
      {1.7f, 1},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {std::numeric_limits<float>::infinity(), 1},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(LevelBar::clamped(c.level), c.fill) << c.level;
}

TEST(Theme, AppearanceColoursFollowThePaletteOfTheMoment) {
  QApplication::setPalette(test::lightPalette());
  EXPECT_FALSE(Palette::isDark());
  EXPECT_EQ(Palette::card(), QColor(Qt::white));
  QApplication::setPalette(test::darkPalette());
  EXPECT_TRUE(Palette::isDark());
  EXPECT_EQ(Palette::windowBackground(), QColor::fromRgbF(0.067f, 0.086f, 0.165f));
  QApplication::setPalette(test::lightPalette());
}

TEST(Theme, ATextTakesItsColourAgainWhenThePaletteChanges) {
  QApplication::setPalette(test::lightPalette());
  Text text(QStringLiteral("orvane"), 21, QFont::DemiBold, themed(Palette::ink));
  EXPECT_EQ(text.palette().color(QPalette::WindowText), Palette::ink());
  QApplication::setPalette(test::darkPalette());
  QCoreApplication::processEvents();
  EXPECT_EQ(text.palette().color(QPalette::WindowText), QColor::fromRgbF(0.969f, 0.973f, 0.988f));
  QApplication::setPalette(test::lightPalette());
}

TEST(Theme, BrandFontUsesTheSizeAsPixelsAndKeepsTheWeightWithoutTheBrandFaces) {
  const QFont f = brandFont(15, QFont::DemiBold);
  EXPECT_EQ(f.pixelSize(), 15);
  if (!brandFontAvailable()) {
    EXPECT_EQ(f.weight(), QFont::DemiBold);
  } else {
    EXPECT_EQ(f.styleName(), QStringLiteral("SemiBold"));
    EXPECT_EQ(brandFont(12, QFont::Normal).styleName(), QStringLiteral("Medium"));
  }
}

TEST(OrvaneMark, OccupiesTheSizeByTwoThirdsAndPutsCoralDotsOnTheWaveEnds) {
  OrvaneMark mark(44, Palette::purple());
  EXPECT_EQ(mark.size(), QSize(44, 29));
  QImage image(440, 290, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  OrvaneMark::draw(painter, QRectF(0, 0, 440, 290.4), Palette::purple());
  painter.end();
  for (const QPoint end : {QPoint(31, 174), QPoint(409, 174)})
    EXPECT_EQ(image.pixelColor(end), Palette::coral()) << end.x();
}

// Drawn large (the notes sheet's 40-point check, a 2x screen), a filled circle symbol is a
// circle, not a polygon of a few sides whose flat edges cut inside the round outline.
TEST(Symbol, FilledCirclesAreRoundWhenDrawnLarge) {
  for (Symbol symbol : {Symbol::checkmarkCircleFill, Symbol::exclamationmarkCircleFill}) {
    QImage image(400, 400, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    drawSymbol(painter, symbol, QRectF(0, 0, 400, 400), Qt::black);
    painter.end();
    int gaps = 0;
    for (int step = 0; step < 96; ++step) {
      const double a = step * 2 * M_PI / 96;
      const QPoint p(int(200 + 180 * std::cos(a)), int(200 + 180 * std::sin(a)));
      if (image.pixelColor(p).alpha() < 128) ++gaps;
    }
    EXPECT_EQ(gaps, 0) << "symbol " << int(symbol) << ": the outline is a polygon";
  }
}

// Laid out at the width it asks for, a one-line label shows its whole text, not an ellipsis
// for a fraction of a pixel.
TEST(ElidedLabel, ShowsItsWholeTextAtTheWidthItAsksFor) {
  for (const char* text : {"iPhone 15 Pro Max of the meeting room with a very long name",
                           "Anna's Pixel 7", "Orvane Microphone — Microphone", "Wij"}) {
    for (int size : {12, 14, 15}) {
      ElidedLabel label(QString::fromUtf8(text), size, QFont::DemiBold, themed(Palette::ink));
      label.resize(label.sizeHint());
      EXPECT_EQ(label.fontMetrics().elidedText(label.text(), Qt::ElideRight, label.width()),
                label.text())
          << text << " at " << size;
    }
  }
}

// The platform style pads a standard button's text by a few pixels only, which reads as
// cramped beside the prominent one: every standard button keeps 12 on each side of its text.
TEST(Button, LeavesRoomBesideItsTextWhateverItsLength) {
  for (const char* text : {"OK", "Next", "Get started", "Check the room", "Refresh device list",
                           "Third-party licenses", "Forget all remembered phones"}) {
    for (int size : {11, 13}) {
      Button button(QString::fromUtf8(text), Button::Style::standard);
      button.setFont(brandFont(size, QFont::Medium));
      const int textWidth = button.fontMetrics().horizontalAdvance(button.text());
      EXPECT_GE(button.sizeHint().width(), textWidth + 24) << text << " at " << size;
    }
  }
}

// Focus on the button means a Space presses it: it shows, however the focus came there (Tab,
// or back from the sheet the button opened).
TEST(SymbolButton, ShowsAFocusRingWheneverItHasTheFocus) {
  QWidget window;
  auto* help = new SymbolButton(Symbol::questionmarkCircle, QStringLiteral("Help"), &window);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window, kp::test::kNoDeadlineMs));
  EXPECT_EQ(help->focusPolicy(), Qt::TabFocus) << "a click leaves no focus behind";
  help->clearFocus();
  const QImage before = help->grab().toImage();
  for (const Qt::FocusReason reason :
       {Qt::TabFocusReason, Qt::OtherFocusReason, Qt::ActiveWindowFocusReason}) {
    help->setFocus(reason);
    ASSERT_TRUE(help->hasFocus());
    EXPECT_NE(help->grab().toImage(), before)
        << "focused for reason " << int(reason) << ", it looks the same";
    help->clearFocus();
  }
}

// Space and Return on a focused button, the same whatever the platform theme (this runs again
// under GTK's): Space presses on its release, only the button its press began on; Return
// presses a sheet's ringed push button, a sheet's default button from a switch, and no button
// of a window that is no sheet.
TEST(FocusedButtonKeys, PressWhatTheRingShowsOncePerPress) {
  KeyPressGate::install();
  enum class Where { window, sheet };
  const struct {
    const char* name;
    Where where;
    Qt::Key key;
    bool checkable; // the focused control is a switch
    bool moveFocus; // the focus moves on between press and release
    int repeats;    // presses flagged as the key's repeats before the release
    int focusedClicks, defaultClicks;
  } cases[] = {
      {"Space", Where::window, Qt::Key_Space, false, false, 0, 1, 0},
      {"a held Space", Where::window, Qt::Key_Space, false, false, 5, 1, 0},
      {"Space let go elsewhere", Where::window, Qt::Key_Space, false, true, 0, 0, 0},
      {"Return in a window", Where::window, Qt::Key_Return, false, false, 0, 0, 0},
      {"Enter in a window", Where::window, Qt::Key_Enter, false, false, 0, 0, 0},
      {"Return in a sheet", Where::sheet, Qt::Key_Return, false, false, 0, 1, 0},
      {"a held Return in a sheet", Where::sheet, Qt::Key_Return, false, false, 5, 1, 0},
      {"Return on a switch in a sheet", Where::sheet, Qt::Key_Return, true, false, 0, 0, 1},
      {"Space on a switch in a sheet", Where::sheet, Qt::Key_Space, true, false, 0, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<QWidget> top(c.where == Where::sheet ? new QDialog : new QWidget);
    auto* row = new QHBoxLayout(top.get());
    auto* focused = new QPushButton(QStringLiteral("focused"));
    focused->setCheckable(c.checkable);
    focused->setAutoDefault(false); // as the window's buttons: focus makes no default
    auto* other = new QPushButton(QStringLiteral("default"));
    other->setDefault(true);
    row->addWidget(focused);
    row->addWidget(other);
    top->show();
    top->activateWindow(); // an X server without a window manager gives no window the keys
    ASSERT_TRUE(QTest::qWaitForWindowActive(top.get()));
    focused->setFocus();
    int focusedClicks = 0, defaultClicks = 0;
    QObject::connect(focused, &QAbstractButton::clicked, [&] { ++focusedClicks; });
    QObject::connect(other, &QAbstractButton::clicked, [&] { ++defaultClicks; });
    QTest::keyPress(focused, c.key);
    for (int i = 0; i < c.repeats; ++i) {
      QKeyEvent repeat(QEvent::KeyPress, c.key, Qt::NoModifier, QString(), true);
      QApplication::sendEvent(focused, &repeat);
    }
    if (c.moveFocus) other->setFocus();
    QTest::keyRelease(QApplication::focusWidget(), c.key);
    EXPECT_EQ(focusedClicks, c.focusedClicks);
    EXPECT_EQ(defaultClicks, c.defaultClicks);
    EXPECT_FALSE(focused->isDown());
  }
}

} // namespace
} // namespace orvane
