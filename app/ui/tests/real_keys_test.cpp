// The main window and its sheets driven with real key presses from an X server: xdotool holds
// a key through the server (XTEST), and the server's own auto-repeat sends what a held key
// sends, a release and a press per repeat, most of them not flagged as repeats by Qt. Run on
// Xvfb by CTest, in the default look, a dark look and under GTK's Adwaita:dark. The verdicts
// are counts of what the window did (engine starts and stops, pages, sheets opened), never
// times. A screenshot of each step lands in the build folder.

#include "app/base/user_defaults.h"
#include "app/system/driver_installer.h"
#include "app/ui/main_window.h"
#include "app/ui/onboarding_view.h"
#include "app/ui/tests/fake_engine.h"
#include "app/ui/tests/ui_test_support.h"
#include "app/ui/widgets/button.h"
#include "app/ui/window_header.h"
#include "core/link/tests/real_component.h"
#include "testing/test_threads.h"

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <gtest/gtest.h>

namespace orvane {
namespace {

using test::FakeEngine;

// How long a key is held: past the server's repeat delay, for dozens of repeats.
const QString kHoldSeconds = QStringLiteral("2.5");

// Runs xdotool (or xset) on the test's display while the window keeps handling its events.
bool run(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  if (!p.waitForStarted(-1)) return false;
  if (!QTest::qWaitFor([&] { return p.state() == QProcess::NotRunning; }, kp::test::kNoDeadlineMs))
    return false;
  return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Sees every key event the application handles; F12, which nothing in the window uses, marks
// the end of what was sent: the server delivers in order, so once its release is here, so is
// everything before it.
class KeyLog : public QObject {
public:
  KeyLog() { qApp->installEventFilter(this); }
  int marks = 0;

protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyRelease && watched->isWidgetType() &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_F12)
      ++marks;
    return false;
  }
};

class RealKeys : public ::testing::TestWithParam<const char*> {
protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != QStringLiteral("xcb"))
      KP_CANNOT_RUN("needs an X server: run under xvfb-run with QT_QPA_PLATFORM=xcb");
    for (const char* tool : {"xdotool", "xset"})
      if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
        KP_CANNOT_RUN(std::string(tool) + " is needed to press keys through the X server");
    ASSERT_TRUE(run(QStringLiteral("xset"), {QStringLiteral("r"), QStringLiteral("on")}));
    if (std::string(GetParam()) == "dark") QApplication::setPalette(test::darkPalette());
    UserDefaults::setStandardForTesting(&store_.defaults());
    store_.defaults().setValue(QStringLiteral("hasOnboarded"), true);
  }
  void TearDown() override {
    UserDefaults::setStandardForTesting(nullptr);
    QApplication::setPalette(test::lightPalette());
  }

  // A key held down through the server for kHoldSeconds, then let go; returns once the
  // window has handled every event of it.
  void hold(const char* key) {
    const int before = log_.marks;
    ASSERT_TRUE(run(QStringLiteral("sh"),
                    {QStringLiteral("-c"), QStringLiteral("xdotool keydown %1; sleep %2; "
                                                          "xdotool keyup %1; xdotool key F12")
                                               .arg(QString::fromLatin1(key), kHoldSeconds)}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return log_.marks > before; }, kp::test::kNoDeadlineMs));
  }
  void press(const char* key) {
    const int before = log_.marks;
    ASSERT_TRUE(run(QStringLiteral("xdotool"),
                    {QStringLiteral("key"), QString::fromLatin1(key), QStringLiteral("F12")}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return log_.marks > before; }, kp::test::kNoDeadlineMs));
  }
  // Gives a window the X server's keyboard focus, as a window manager does when a window or a
  // dialog opens or one closes; Xvfb runs none.
  void focus(QWidget* window) {
    ASSERT_TRUE(
        run(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), QStringLiteral("--sync"),
                                        QString::number(window->winId())}));
    ASSERT_TRUE(QTest::qWaitForWindowActive(window, kp::test::kNoDeadlineMs));
  }
  void click(QWidget* control) {
    const QPoint at = control->mapToGlobal(control->rect().center());
    const int before = log_.marks;
    ASSERT_TRUE(run(QStringLiteral("xdotool"),
                    {QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(at.x()),
                     QString::number(at.y()), QStringLiteral("click"), QStringLiteral("1"),
                     QStringLiteral("key"), QStringLiteral("F12")}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return log_.marks > before; }, kp::test::kNoDeadlineMs));
  }
  QString shot(const QString& name) {
    return QStringLiteral("real-keys-%1-%2-%3")
        .arg(name, QString::fromLatin1(GetParam()),
             qEnvironmentVariable("QT_QPA_PLATFORMTHEME", QStringLiteral("default")));
  }

  FakeEngine store_; // the standard user defaults
  KeyLog log_;
};

DriverInstaller* installer(const QTemporaryDir& dir) {
  DriverInstaller::Settings settings;
  settings.systemRoot = dir.filePath(QStringLiteral("root"));
  return new DriverInstaller(settings);
}

struct Window {
  QTemporaryDir dir;
  FakeEngine fake;
  MainWindow window;
  Window()
      : window(
            fake.controller(), fake.tags(), [] { return std::optional<QString>(); },
            installer(dir)) {
    window.resize(720, 760);
    window.move(40, 20);
  }
  bool showActive() {
    window.show();
    window.activateWindow();
    return QTest::qWaitForWindowActive(&window, kp::test::kNoDeadlineMs);
  }
  int count(const std::string& call) const {
    return int(std::count(fake.calls.begin(), fake.calls.end(), call));
  }
  QDialog* sheet() { return window.sheets().dialog(); }
};

// A held Return starts once, also when every start fails (the port taken); once running it
// neither stops nor starts again.
TEST_P(RealKeys, AHeldReturnStartsOnceAndNeverStops) {
  Window w;
  ASSERT_TRUE(w.showActive());
  w.fake.startError = "listener failed";
  w.fake.startReason = KP_START_PORT_TAKEN;
  hold("Return");
  EXPECT_EQ(w.count("start"), 1) << "starts from one held Return with the port taken";
  test::saveShot(w.window, shot(QStringLiteral("start-failed")));

  w.fake.startError.clear();
  hold("Return");
  EXPECT_EQ(w.count("start"), 2);
  ASSERT_TRUE(w.fake.controller().isRunning());
  hold("Return");
  press("Return");
  EXPECT_EQ(w.count("stop"), 0) << "Return stopped the meeting";
  EXPECT_EQ(w.count("start"), 2);
}

// A click on Start leaves no focus on it: a later Space or Return stops nothing. Reached by
// Tab, Stop shows its ring; Return still does not stop, Space stops once.
TEST_P(RealKeys, AfterAClickOnStartNoKeyStopsTheMeeting) {
  Window w;
  ASSERT_TRUE(w.showActive());
  Button* startStop = w.window.header()->startStopButton();
  click(startStop);
  ASSERT_TRUE(w.fake.controller().isRunning());
  EXPECT_FALSE(startStop->hasFocus());
  press("space");
  hold("Return");
  EXPECT_EQ(w.count("stop"), 0);

  // Tab to Stop: help, settings, Stop.
  for (int i = 0; i < 3; ++i) press("Tab");
  ASSERT_TRUE(startStop->hasFocus());
  test::saveShot(w.window, shot(QStringLiteral("stop-focused")));
  hold("Return");
  EXPECT_EQ(w.count("stop"), 0) << "Return on the focused Stop stopped the meeting";
  hold("space");
  EXPECT_EQ(w.count("stop"), 1) << "stops from one held Space on Stop";
  EXPECT_EQ(w.count("start"), 1);
}

// A held Return turns the introduction one page; four presses finish it; nothing starts.
TEST_P(RealKeys, AHeldReturnTurnsTheIntroductionOnePage) {
  store_.defaults().setValue(QStringLiteral("hasOnboarded"), false);
  Window w;
  ASSERT_TRUE(w.showActive());
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.sheet() != nullptr; }, kp::test::kNoDeadlineMs));
  auto* intro = qobject_cast<OnboardingView*>(w.sheet());
  ASSERT_NE(intro, nullptr);
  focus(intro);
  hold("Return");
  EXPECT_EQ(intro->page(), 1) << "pages turned by one held Return";
  test::saveShot(*intro, shot(QStringLiteral("introduction-page-2")));
  for (int page = 2; page <= 4; ++page) press("Return");
  EXPECT_TRUE(QTest::qWaitFor([&] { return w.sheet() == nullptr; }, kp::test::kNoDeadlineMs));
  focus(&w.window);
  press("space");
  EXPECT_EQ(w.sheet(), nullptr) << "a stray Space opened a sheet";
  EXPECT_EQ(w.count("start"), 0);
}

// After a sheet goes, the focus is back where it was before it opened, or on the control that
// opened it, with its ring: a stray Space opens no other sheet and touches no engine.
TEST_P(RealKeys, AfterASheetClosesTheFocusIsBackOnItsOpener) {
  Window w;
  ASSERT_TRUE(w.showActive());
  QWidget* gear = w.window.header()->settingsButton();
  const struct {
    const char* how;
    const char* key;
  } closes[] = {{"Escape", "Escape"}, {"Return", "Return"}};
  for (const auto& c : closes) {
    SCOPED_TRACE(c.how);
    click(gear);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.sheet() != nullptr; }, kp::test::kNoDeadlineMs));
    focus(w.sheet());
    press(c.key);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.sheet() == nullptr; }, kp::test::kNoDeadlineMs));
    focus(&w.window);
    EXPECT_EQ(QApplication::focusWidget(), gear);
    test::saveShot(w.window, shot(QStringLiteral("settings-closed-by-%1").arg(c.how)));
  }
  // The first-run introduction, opened by no control over a window that has the focus on its
  // background, as at launch: the focus goes back there.
  w.window.centralWidget()->setFocus();
  w.window.sheets().present(ActiveSheet::onboarding);
  focus(w.sheet());
  press("Escape");
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.sheet() == nullptr; }, kp::test::kNoDeadlineMs));
  focus(&w.window);
  press("space");
  hold("Return");
  EXPECT_EQ(w.sheet(), nullptr) << "a stray key opened a sheet";
  EXPECT_EQ(w.count("start"), 1) << "Return starts, once";
  press("space");
  EXPECT_EQ(w.sheet(), nullptr) << "a stray key opened a sheet while running";
  EXPECT_EQ(w.count("stop"), 0);
}

INSTANTIATE_TEST_SUITE_P(Looks, RealKeys, ::testing::Values("light", "dark"),
                         [](const auto& info) { return std::string(info.param); });

} // namespace
} // namespace orvane
