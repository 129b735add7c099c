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
#include "app/ui/settings_view.h"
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
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>
#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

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
    QString theme = qEnvironmentVariable("QT_QPA_PLATFORMTHEME", QStringLiteral("default"));
    if (qEnvironmentVariableIsSet("GTK_THEME"))
      theme += u'-' + qEnvironmentVariable("GTK_THEME").replace(u':', u'-');
    return QStringLiteral("real-keys-%1-%2-%3").arg(name, QString::fromLatin1(GetParam()), theme);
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

// Each sheet the window opens, closed by each of the keys that close it, held through the
// server's repeats, while a meeting runs (so Return starts nothing): the key's repeats and its
// release land on the window, with the focus back on the sheet's opener, and a fresh Return
// there presses no button either, whatever the theme lets Return do.
TEST_P(RealKeys, NoSheetOpensFromAStrayKeyAfterAnySheetCloses) {
  Window w;
  ASSERT_TRUE(w.showActive());
  int opened = 0;
  QObject::connect(&w.window.sheets(), &SheetPresenter::activeChanged, [&] {
    if (w.window.sheets().active()) ++opened;
  });
  w.fake.controller().start();
  ASSERT_TRUE(w.fake.controller().isRunning());
  const struct {
    const char* name;
    QWidget* opener;
  } openers[] = {{"introduction", w.window.header()->helpButton()},
                 {"settings", w.window.header()->settingsButton()}};
  for (const auto& o : openers) {
    for (const char* key : {"Escape", "Return", "space"}) {
      SCOPED_TRACE(std::string(o.name) + " closed by " + key);
      click(o.opener);
      ASSERT_TRUE(QTest::qWaitFor([&] { return w.sheet() != nullptr; }, 5000));
      const int before = opened;
      focus(w.sheet());
      if (std::string(key) != "Escape" && o.opener == w.window.header()->helpButton())
        for (int page = 1; page < 4; ++page) press("Return"); // to the last page's button
      hold(key);
      ASSERT_TRUE(QTest::qWaitFor([&] { return w.sheet() == nullptr; }, 5000));
      focus(&w.window);
      EXPECT_EQ(QApplication::focusWidget(), o.opener);
      press("Return");
      EXPECT_EQ(w.sheet(), nullptr) << "a stray key opened a sheet";
      EXPECT_EQ(opened, before);
      test::saveShot(w.window, shot(QStringLiteral("after-%1-closed-by-%2")
                                        .arg(QLatin1String(o.name), QLatin1String(key))));
    }
  }
  EXPECT_EQ(w.count("stop"), 0);
  EXPECT_EQ(w.count("start"), 1);
}

// The introduction opens with its ring on Next, which Return presses; Tab takes the ring to
// Skip, and Return then skips.
TEST_P(RealKeys, ReturnPressesTheIntroductionsButtonThatShowsTheRing) {
  Window w;
  ASSERT_TRUE(w.showActive());
  click(w.window.header()->helpButton());
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.sheet() != nullptr; }, 5000));
  auto* intro = qobject_cast<OnboardingView*>(w.sheet());
  ASSERT_NE(intro, nullptr);
  focus(intro);
  auto* ringed = qobject_cast<QPushButton*>(QApplication::focusWidget());
  ASSERT_NE(ringed, nullptr);
  EXPECT_EQ(ringed->text(), QStringLiteral("Next"));
  test::saveShot(*intro, shot(QStringLiteral("introduction-opened")));
  press("Return");
  EXPECT_EQ(intro->page(), 1);
  press("Tab"); // Skip, first in the row
  ringed = qobject_cast<QPushButton*>(QApplication::focusWidget());
  ASSERT_NE(ringed, nullptr);
  EXPECT_EQ(ringed->text(), QStringLiteral("Skip"));
  test::saveShot(*intro, shot(QStringLiteral("introduction-skip-ringed")));
  press("Return");
  EXPECT_TRUE(QTest::qWaitFor([&] { return w.sheet() == nullptr; }, 5000))
      << "Return with the ring on Skip did not skip; page " << intro->page();
}

// The windows of the application's X connection that are children of the root window, bottom
// first: with no window manager, the order the server stacks them in.
QList<WId> stacking() {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* connection = x11->connection();
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  xcb_query_tree_reply_t* tree =
      xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr);
  QList<WId> windows;
  if (tree == nullptr) return windows;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) windows << children[i];
  std::free(tree);
  return windows;
}

// A click on the window while a sheet is up, and while the licences are up over the settings:
// a window manager raises the clicked window (Xvfb runs none, so the test does), and the
// sheets come back above it in their order, the topmost with the keys: Escape closes it.
TEST_P(RealKeys, AClickOnTheWindowLeavesTheSheetsAboveIt) {
  for (const bool licences : {false, true}) {
    SCOPED_TRACE(licences ? "the licences over the settings" : "the settings");
    Window w;
    ASSERT_TRUE(w.showActive());
    click(w.window.header()->settingsButton());
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.sheet() != nullptr; }, 5000));
    QList<QWidget*> sheets{w.sheet()};
    focus(w.sheet());
    if (licences) {
      auto* settings = qobject_cast<SettingsView*>(w.sheet());
      ASSERT_NE(settings, nullptr);
      for (auto* b : settings->findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("Third-party licenses")) b->click();
      ASSERT_TRUE(QTest::qWaitFor([&] { return settings->licenses() != nullptr; }, 5000));
      ASSERT_TRUE(QTest::qWaitForWindowExposed(settings->licenses()));
      sheets << settings->licenses();
      focus(sheets.last());
    }
    EXPECT_EQ(w.sheet()->windowHandle()->transientParent(), w.window.windowHandle());
    ASSERT_TRUE(run(QStringLiteral("xdotool"),
                    {QStringLiteral("windowraise"), QString::number(w.window.winId())}));
    // The window's lowest strip, which the sheets centred on it leave bare.
    const QPoint bare = w.window.mapToGlobal(QPoint(20, w.window.height() - 10));
    for (QWidget* sheet : sheets) ASSERT_FALSE(sheet->frameGeometry().contains(bare));
    const int before = log_.marks;
    ASSERT_TRUE(run(QStringLiteral("xdotool"),
                    {QStringLiteral("mousemove"), QStringLiteral("--sync"),
                     QString::number(bare.x()), QString::number(bare.y()), QStringLiteral("click"),
                     QStringLiteral("1"), QStringLiteral("key"), QStringLiteral("F12")}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return log_.marks > before; }, 10000));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return QGuiApplication::focusWindow() == sheets.last()->windowHandle(); }, 5000))
        << "the sheet did not take the keys back";
    const QList<WId> order = stacking();
    WId below = w.window.winId();
    for (QWidget* sheet : sheets) {
      EXPECT_GT(order.indexOf(sheet->winId()), order.indexOf(below))
          << sheet->metaObject()->className() << " is behind the window under it";
      below = sheet->winId();
    }
    test::saveShot(w.window, shot(QStringLiteral("window-clicked-under-sheet")));
    for (qsizetype i = sheets.size(); i > 0; --i) {
      press("Escape");
      if (i > 1) focus(sheets.first());
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.sheet() == nullptr; }, 5000));
  }
}

INSTANTIATE_TEST_SUITE_P(Looks, RealKeys, ::testing::Values("light", "dark"),
                         [](const auto& info) { return std::string(info.param); });

} // namespace
} // namespace orvane
