#include "app/notes/meeting_notes.h"
#include "app/system/driver_installer.h"
#include "app/ui/main_window.h"
#include "app/ui/sheet_presenter.h"
#include "app/ui/tests/fake_engine.h"
#include "testing/test_threads.h"

#include <QDialog>
#include <QGuiApplication>
#include <QMainWindow>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>
#include <gtest/gtest.h>

namespace orvane {
namespace {

QDialog* plainSheet(QWidget* window) { return new QDialog(window); }

TEST(SheetPresenter, ShowsOneSheetAtATimeAndReportsEachCloseOnce) {
  QMainWindow window;
  auto* content = new QWidget;
  window.setCentralWidget(content);
  window.show();
  SheetPresenter sheets(&window);
  for (auto s : {ActiveSheet::settings, ActiveSheet::onboarding, ActiveSheet::notes})
    sheets.setFactory(s, plainSheet);
  QSignalSpy closed(&sheets, &SheetPresenter::closed);

  sheets.present(ActiveSheet::settings);
  QDialog* settings = sheets.dialog();
  ASSERT_NE(settings, nullptr);
  EXPECT_TRUE(settings->isVisible());
  // The window's frame and menu stay live: the window can be closed and the program quit.
  EXPECT_EQ(QGuiApplication::modalWindow(), nullptr);
  EXPECT_FALSE(content->isEnabled());

  // Dismissing another sheet leaves this one.
  sheets.dismiss(ActiveSheet::notes);
  EXPECT_EQ(sheets.active(), ActiveSheet::settings);
  EXPECT_EQ(closed.count(), 0);

  // The notes replace it.
  sheets.present(ActiveSheet::notes);
  EXPECT_EQ(sheets.active(), ActiveSheet::notes);
  ASSERT_EQ(closed.count(), 1);
  EXPECT_EQ(closed.takeFirst().at(0).value<ActiveSheet>(), ActiveSheet::settings);

  // Closed by the user: reported once, and nothing is active.
  EXPECT_FALSE(content->isEnabled());
  sheets.dialog()->reject();
  EXPECT_EQ(sheets.active(), std::nullopt);
  EXPECT_TRUE(content->isEnabled());
  ASSERT_EQ(closed.count(), 1);
  EXPECT_EQ(closed.takeFirst().at(0).value<ActiveSheet>(), ActiveSheet::notes);
  sheets.dismiss(ActiveSheet::notes);
  EXPECT_EQ(closed.count(), 0);
}

class MainWindowSheets : public ::testing::Test {
protected:
  void SetUp() override { UserDefaults::setStandardForTesting(&store_.defaults()); }
  void TearDown() override { UserDefaults::setStandardForTesting(nullptr); }

  MainWindow* window(EngineController& controller) {
    auto* w = new MainWindow(
        controller, store_.tags(), [] { return std::nullopt; },
        new DriverInstaller(DriverInstaller::Settings{}));
    for (auto s : {ActiveSheet::settings, ActiveSheet::onboarding, ActiveSheet::notes})
      w->sheets().setFactory(s, plainSheet);
    return w;
  }

  test::FakeEngine store_;
};

TEST_F(MainWindowSheets, OpensTheIntroductionOnTheFirstRunOnly) {
  {
    std::unique_ptr<MainWindow> first(window(store_.controller()));
    first->show();
    // Only once the window is on screen, where a window manager has placed it, so the sheet
    // opens over it.
    EXPECT_EQ(first->sheets().active(), std::nullopt);
    ASSERT_TRUE(QTest::qWaitFor([&] { return first->sheets().active() == ActiveSheet::onboarding; },
                                kp::test::kNoDeadlineMs));
    EXPECT_TRUE(first->windowHandle()->isExposed());
    EXPECT_EQ(store_.defaults().value(QStringLiteral("hasOnboarded")), QVariant(true));
    first->sheets().dialog()->reject(); // closed at once
  }
  std::unique_ptr<MainWindow> again(window(store_.controller()));
  again->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(again.get(), kp::test::kNoDeadlineMs));
  QTest::qWait(20);
  EXPECT_EQ(again->sheets().active(), std::nullopt);
}

TEST_F(MainWindowSheets, TheNotesPhaseReplacesAnotherSheetAndClosingItHandsTheResultBack) {
  store_.defaults().setValue(QStringLiteral("hasOnboarded"), true);
  auto notes = std::make_unique<MeetingNotes>();
  MeetingNotes* n = notes.get();
  EngineController controller(EngineApi::real(), store_.defaults(), std::move(notes));
  std::unique_ptr<MainWindow> w(window(controller));
  w->show();
  w->sheets().present(ActiveSheet::settings);

  // A session with notes time and no recordings: the pipeline fails, which opens the sheet.
  n->beginSession();
  n->setCapturing(true);
  QTest::qWait(20);
  n->endSession();
  ASSERT_TRUE(QTest::qWaitFor([&] { return n->phase().kind == MeetingNotes::Phase::Kind::failed; },
                              kp::test::kNoDeadlineMs));
  EXPECT_EQ(w->sheets().active(), ActiveSheet::notes);

  w->sheets().dialog()->reject();
  EXPECT_EQ(n->phase().kind, MeetingNotes::Phase::Kind::idle);
  EXPECT_EQ(w->sheets().active(), std::nullopt);

  // Back to idle while the settings are open: they stay.
  w->sheets().present(ActiveSheet::settings);
  emit n->phaseChanged();
  EXPECT_EQ(w->sheets().active(), ActiveSheet::settings);
}

} // namespace
} // namespace orvane
