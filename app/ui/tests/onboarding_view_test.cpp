/*
 * Tests the first-run introduction dialog by building it, turning its pages with advance() or with
 * key clicks, and checking which buttons show, which one Return and Space press, where the focus
 * ring appears and whether text contrast holds in the light and dark palettes. The helpers find
 * controls by their exact visible text and by the stacked widget's current page, so a renamed
 * label changes what they return. Several tests replace the application palette and set one back
 * at the end, so later tests start from the light look. Screenshots are saved along the way
 * through test::saveShot.
 */
#include "app/base/tests/qt_print.h"
#include "app/ui/onboarding_view.h"
#include "app/ui/orvane_mark.h"
#include "app/ui/tests/ui_test_support.h"
#include "app/ui/theme.h"
#include "app/ui/widgets/dot.h"
#include "testing/test_threads.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <gtest/gtest.h>

namespace orvane {
namespace {

// Returns the first push button whose text matches exactly, or nullptr; callers that dereference
// it unchecked rely on the button existing on that page, even when hidden.
QPushButton* button(QWidget& view, const QString& text) {
  for (auto* b : view.findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

// Takes the first QStackedWidget found in the view; the card on show is its current widget.
QWidget* currentCard(OnboardingView& view) {
  return view.findChild<QStackedWidget*>()->currentWidget();
}

TEST(OnboardingView, ShowsTheBrandMarkFirstThenASymbolAndANoteOnEveryOtherPage) {
  // The loop below is bounded by a literal 4, so this guard fails first if the page list changes
  // size.
  ASSERT_EQ(OnboardingView::pages().size(), 4);
  OnboardingView view;
  view.show();
  for (int page = 0; page < 4; ++page) {
    QWidget* card = currentCard(view);
    const bool first = page == 0;
    EXPECT_EQ(card->findChild<OrvaneMark*>() != nullptr, first) << page;
    EXPECT_EQ(card->findChild<SymbolView*>() != nullptr, !first) << page;
    EXPECT_EQ(card->findChild<QLabel*>(QStringLiteral("note")) != nullptr, !first) << page;
    test::saveShot(view, QStringLiteral("introduction-page-%1").arg(page + 1));
    view.advance();
  }
}

TEST(OnboardingView, OffersSkipBackAndNextPerPageAndReturnAdvancesThenCloses) {
  QWidget window;
  window.resize(620, 560);
  window.show();
  OnboardingView view(nullptr, &window);
  QSignalSpy closed(&view, &QDialog::finished);
  view.open();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, kp::test::kNoDeadlineMs));
  // Per page: whether Skip and Back are visible, and the text of the default button; the last page
  // swaps Next for "Get started" and hides Skip.
  const struct {
    bool skip, back;
    const char* next;
  } pages[] = {{true, false, "Next"},
               {true, true, "Next"},
               {true, true, "Next"},
               {false, true, "Get started"}};
  for (int page = 0; page < 4; ++page) {
    SCOPED_TRACE(page);
    ASSERT_EQ(view.page(), page);
    QPushButton* skip = button(view, QStringLiteral("Skip"));
    EXPECT_EQ(skip->isVisible(), pages[page].skip);
    EXPECT_GT(skip->width(), 0) << "Skip keeps its place";
    EXPECT_EQ(button(view, QStringLiteral("Back"))->isVisible(), pages[page].back);
    QPushButton* next = button(view, QString::fromUtf8(pages[page].next));
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(next->isDefault());
    const QList<Dot*> dots = view.findChildren<Dot*>();
    ASSERT_EQ(dots.size(), 4);
    // Only the current page's dot is purple; every other dot is navy at 15% opacity.
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(dots[i]->colour(),
                i == page ? Palette::purple() : Palette::withOpacity(Palette::navy(), 0.15));
    // Return presses the default button, so on pages 0 to 2 it advances and on page 3 it finishes
    // the dialog, giving exactly one finished signal.
    QTest::keyClick(&view, Qt::Key_Return);
  }
  EXPECT_EQ(closed.count(), 1) << "Return on the last page closes the introduction";
}

// Return and Space press the button that shows the ring, whatever the platform theme lets
// Return do, and the introduction opens with the ring on Next.
TEST(OnboardingView, ReturnAndSpacePressTheButtonWithTheRing) {
  // Each case names the button given the focus, the page it is pressed on and the page expected
  // after; Skip and Get started must close with Accepted.
  const struct {
    const char* focused;
    int page;
    int pageAfter; // -1: closed
  } cases[] = {{"Next", 0, 1}, {"Skip", 0, -1}, {"Skip", 2, -1},
               {"Back", 1, 0}, {"Back", 3, 2},  {"Get started", 3, -1}};
  for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Space}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << (key == Qt::Key_Return ? "Return" : "Space") << " on "
                                      << c.focused << " on page " << c.page);
      // A fresh window and view per case, so the focus left by one case never carries into the
      // next.
      QWidget window;
      window.show();
      OnboardingView view(nullptr, &window);
      QSignalSpy closed(&view, &QDialog::finished);
      view.open();
      ASSERT_TRUE(QTest::qWaitForWindowActive(&view, kp::test::kNoDeadlineMs));
      ASSERT_EQ(QApplication::focusWidget(), button(view, QStringLiteral("Next")))
          << "the ring is not on Next as the introduction opens";
      for (int i = 0; i < c.page; ++i) view.advance();
      QPushButton* b = button(view, QString::fromUtf8(c.focused));
      ASSERT_TRUE(b && b->isVisible());
      // TabFocusReason gives the focus as keyboard navigation would, which is the focus that draws
      // the ring.
      b->setFocus(Qt::TabFocusReason);
      // The key goes to whatever holds the focus rather than to the button itself, so a setFocus
      // that did not take shows up as a wrong result.
      QTest::keyClick(QApplication::focusWidget(), key);
      if (c.pageAfter < 0) {
        EXPECT_EQ(closed.count(), 1);
        EXPECT_EQ(view.result(), QDialog::Accepted);
      } else {
        EXPECT_EQ(closed.count(), 0);
        EXPECT_EQ(view.page(), c.pageAfter);
      }
    }
  }
}

// The introduction opens with one of its buttons holding the focus, where a Space would press
// it: whichever holds it stands out at 3:1 at least, round the button, in both looks.
TEST(OnboardingView, TheButtonHoldingTheFocusShowsAVisibleRing) {
  for (const auto& [look, palette] :
       {std::pair{"light", test::lightPalette()}, std::pair{"dark", test::darkPalette()}}) {
    SCOPED_TRACE(look);
    QApplication::setPalette(palette);
    QWidget window;
    window.show();
    OnboardingView view(nullptr, &window);
    view.open();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view, kp::test::kNoDeadlineMs));
    view.advance(); // Back shows from the second page on
    QApplication::processEvents();
    test::saveShot(view, QStringLiteral("introduction-opened-%1").arg(look));
    auto* first = qobject_cast<QPushButton*>(QApplication::focusWidget());
    ASSERT_NE(first, nullptr) << "a button takes the focus when the introduction opens";
    for (const char* text : {"Skip", "Back", "Next"}) {
      QPushButton* b = button(view, QString::fromUtf8(text));
      ASSERT_NE(b, nullptr);
      SCOPED_TRACE(text);
      // The button's rectangle in view coordinates, grown by 4 pixels on each side so a ring drawn
      // just outside the button lies inside the grab.
      const QRect area = QRect(b->mapTo(&view, QPoint(0, 0)), b->size()).adjusted(-4, -4, 4, 4);
      b->clearFocus();
      QApplication::processEvents();
      const QImage without = view.grab(area).toImage();
      b->setFocus(Qt::TabFocusReason);
      QApplication::processEvents();
      ASSERT_TRUE(b->hasFocus());
      const QImage with = view.grab(area).toImage();
      // Counts pixels whose colour differs by at least 3:1 between the unfocused and focused
      // grabs; for a 100 by 30 button the bar is min(130, 80) = 80 pixels.
      int strong = 0;
      for (int y = 0; y < with.height(); ++y)
        for (int x = 0; x < with.width(); ++x)
          if (test::contrast(with.pixelColor(x, y), without.pixelColor(x, y)) >= 3.0) ++strong;
      EXPECT_GE(strong, std::min(b->width() + b->height(), 80)) << "a ring too faint to see";
    }
    // Puts the light palette back for the tests that follow.
    QApplication::setPalette(test::lightPalette());
  }
}

TEST(OnboardingView, KeepsBackAndNextApartOnEveryPage) {
  OnboardingView view;
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, kp::test::kNoDeadlineMs));
  for (int page = 1; page < 4; ++page) {
    view.advance();
    QApplication::processEvents();
    SCOPED_TRACE(page);
    QPushButton* back = button(view, QStringLiteral("Back"));
    QPushButton* next =
        button(view, page == 3 ? QStringLiteral("Get started") : QStringLiteral("Next"));
    ASSERT_TRUE(back && next);
    // QRect::right() is left + width - 1, so left minus right minus 1 is the number of free pixels
    // between the two buttons; at least 8 are required.
    EXPECT_GE(next->geometry().left() - back->geometry().right() - 1, 8) << "the two buttons touch";
  }
  test::saveShot(view, QStringLiteral("introduction-buttons-last-page"));
}

TEST(OnboardingView, BackReturnsAPageAndSkipCloses) {
  OnboardingView view;
  view.show();
  // Two advances reach page 2, where Back is shown; Back returns to page 1, and Skip then finishes
  // the dialog and hides it.
  view.advance();
  view.advance();
  button(view, QStringLiteral("Back"))->click();
  EXPECT_EQ(view.page(), 1);
  QSignalSpy closed(&view, &QDialog::finished);
  button(view, QStringLiteral("Skip"))->click();
  EXPECT_EQ(closed.count(), 1);
  EXPECT_FALSE(view.isVisible());
}

TEST(OnboardingView, SetsANoteWithAPackageCommandInTheMonospacedFont) {
  // A note holding a package-manager command is set in the monospaced font, while every note in
  // pages() must come out in the brand font, so none of them may be read as such a command.
  EXPECT_EQ(OnboardingView::noteFont(QStringLiteral("brew install orvane")).family(),
            monospacedFont(13, QFont::Normal).family());
  for (const auto& page : OnboardingView::pages()) {
    if (page.note) {
      EXPECT_EQ(OnboardingView::noteFont(*page.note), brandFont(13, QFont::Medium));
    }
  }
}

// Every page, its buttons included, reads at 4.5:1 in both looks.
TEST(OnboardingView, EveryTextReadsAtAAContrastInBothLooks) {
  const QPalette before = QApplication::palette();
  for (const auto& [look, palette] :
       {std::pair{"light", test::lightPalette()}, std::pair{"dark", test::darkPalette()}}) {
    SCOPED_TRACE(look);
    QApplication::setPalette(palette);
    OnboardingView view;
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, kp::test::kNoDeadlineMs));
    for (int page = 0; page < 4; ++page) {
      SCOPED_TRACE(page);
      // The texts on the current page that fall below the required ratio, joined one per line into
      // the failure message.
      const QStringList low = test::lowContrastTexts(view);
      EXPECT_TRUE(low.isEmpty()) << low.join(QStringLiteral("\n")).toStdString();
      test::saveShot(view, QStringLiteral("introduction-contrast-%1-%2").arg(look).arg(page + 1));
      view.advance();
    }
  }
  QApplication::setPalette(before);
}

TEST(OnboardingView, KeepsItsLightBrandColoursInTheDarkLook) {
  const QPalette before = QApplication::palette();
  QApplication::setPalette(test::darkPalette());
  {
    OnboardingView view;
    view.show();
    EXPECT_EQ(view.size(), QSize(560, 480));
    test::saveShot(view, QStringLiteral("introduction-dark"));
    // The pixel at (5, 5) must be off-white even under the dark palette, so the view paints its
    // own background instead of taking the palette's.
    EXPECT_EQ(view.grab().toImage().pixelColor(5, 5), Palette::offWhite());
  }
  QApplication::setPalette(before);
}

} // namespace
} // namespace orvane
