#include "app/base/tests/qt_print.h"
#include "app/base/tests/small_disk.h"
#include "app/system/driver_installer.h"
#include "app/ui/connect_hint.h"
#include "app/ui/driver_install_block.h"
#include "app/ui/flow_card.h"
#include "app/ui/main_window.h"
#include "app/ui/phone_row.h"
#include "app/ui/phones_section.h"
#include "app/ui/room_check_panel.h"
#include "app/ui/status_card.h"
#include "app/ui/tests/fake_engine.h"
#include "app/ui/tests/ui_test_support.h"
#include "app/ui/widgets/button.h"
#include "app/ui/widgets/dot.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/switch.h"
#include "app/ui/widgets/text.h"
#include "app/ui/window_header.h"
#include "testing/test_threads.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocumentFragment>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

namespace orvane {
namespace {

using test::FakeEngine;

constexpr uint32_t kAwaiting = 2, kActive = 3;

// A plug-in bundle of a version, as the installer reads it.
void writeBundle(const QString& path, int version) {
  QDir().mkpath(path + QStringLiteral("/Contents"));
  QFile plist(path + QStringLiteral("/Contents/Info.plist"));
  ASSERT_TRUE(plist.open(QIODevice::WriteOnly));
  plist.write(QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<plist version=\"1.0\"><dict><key>CFBundleVersion</key>"
                             "<string>%1</string></dict></plist>\n")
                  .arg(version)
                  .toUtf8());
}

// The installer over a temporary system root; carried and installed versions, 0 for none.
DriverInstaller* installer(const QTemporaryDir& dir, int carried, int installed) {
  DriverInstaller::Settings settings;
  settings.systemRoot = dir.filePath(QStringLiteral("root"));
  if (carried) {
    settings.carriedPath = dir.filePath(QStringLiteral("carried/OrvaneAudio.driver"));
    writeBundle(*settings.carriedPath, carried);
  }
  auto* driver = new DriverInstaller(settings);
  if (installed) writeBundle(driver->installedPath(), installed);
  return driver;
}

struct Window {
  QTemporaryDir dir;
  FakeEngine fake;
  MainWindow window;

  explicit Window(
      int carried = 0, int installed = 0,
      LocalAddressWatch::Lookup lan = [] { return std::optional<QString>("192.168.1.20"); },
      const QString& defaultsPath = QString())
      : fake(defaultsPath),
        window(fake.controller(), fake.tags(), std::move(lan), installer(dir, carried, installed)) {
    window.resize(720, 760);
  }
  PhonesSection& phones() { return *window.phonesSection(); }
  // Shown and active, so keys and focus reach it.
  bool showActive() {
    window.show();
    window.activateWindow();
    return QTest::qWaitForWindowActive(&window, kp::test::kNoDeadlineMs);
  }
  bool called(const std::string& call) const {
    return std::find(fake.calls.begin(), fake.calls.end(), call) != fake.calls.end();
  }
  int count(const std::string& prefix) const {
    return int(std::count_if(fake.calls.begin(), fake.calls.end(),
                             [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
  }
};

class Defaults : public ::testing::Test {
protected:
  // hasOnboarded lives in the standard store: each test gets its own.
  void SetUp() override {
    UserDefaults::setStandardForTesting(&store_.defaults());
    // The first-run introduction would open over the window.
    store_.defaults().setValue(QStringLiteral("hasOnboarded"), true);
  }
  void TearDown() override {
    UserDefaults::setStandardForTesting(nullptr);
    QApplication::setPalette(test::lightPalette());
  }
  FakeEngine store_;
};

using MainWindowTest = Defaults;

TEST_F(MainWindowTest, IsNeverSmallerThan620By560) {
  Window w;
  w.window.show();
  w.window.resize(100, 100);
  QCoreApplication::processEvents();
  EXPECT_GE(w.window.centralWidget()->width(), MainWindow::kMinimumWidth);
  EXPECT_GE(w.window.centralWidget()->height(), MainWindow::kMinimumHeight);
}

// At the smallest window a phone with a long device name, both badges and a battery keeps
// its row inside the window: the name gives way, not the card's right edge.
TEST_F(MainWindowTest, ALongPhoneNameGivesWayAtTheSmallestWindow) {
  Window w;
  kp_peer_info phone = FakeEngine::phone(1, "", kActive, 0x11);
  std::snprintf(phone.name, sizeof phone.name, "%s",
                "iPhone 15 Pro Max of the big meeting room on the fourth floor");
  phone.mic_only = 1;
  phone.same_room = 1;
  phone.battery = 0.5f;
  w.fake.peers = {phone, FakeEngine::phone(2, "Pixel", kAwaiting, 0x22)};
  w.fake.startAndPoll();
  w.window.show();
  w.window.resize(100, 100);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w.window, kp::test::kNoDeadlineMs));
  QTest::qWait(50);
  auto* scroll = w.window.findChild<QScrollArea*>();
  ASSERT_NE(scroll, nullptr);
  for (quint32 id : {1u, 2u}) {
    SCOPED_TRACE(id);
    PhoneRow* row = w.phones().row(id);
    ASSERT_NE(row, nullptr);
    const QRect inViewport(row->mapTo(scroll->viewport(), QPoint(0, 0)), row->size());
    EXPECT_LE(inViewport.right(), scroll->viewport()->width() - 20) << "the card runs off";
    const QFontMetrics fm(row->nameField()->font());
    EXPECT_GE(row->nameField()->width(), fm.horizontalAdvance(row->nameField()->placeholderText()))
        << "the person field is squeezed";
  }
  test::saveShot(w.window, QStringLiteral("main-smallest-long-phone-name"));
}

// Opening the window (or coming back to it from a sheet) puts the focus nowhere visible; Tab
// then reaches the header's buttons, and the help button shows its ring.
TEST_F(MainWindowTest, OpensWithNoFocusRingAndTabReachesTheHeaderButtons) {
  Window w;
  ASSERT_TRUE(w.showActive());
  const auto symbols = w.window.findChildren<SymbolButton*>();
  ASSERT_FALSE(symbols.isEmpty());
  auto anyFocused = [&] {
    return std::any_of(symbols.begin(), symbols.end(),
                       [](SymbolButton* b) { return b->hasFocus(); });
  };
  EXPECT_FALSE(anyFocused()) << "a focus ring at launch";
  QTest::keyClick(&w.window, Qt::Key_Tab);
  EXPECT_TRUE(anyFocused());
}

TEST_F(MainWindowTest, ReturnStartsOnlyWhileStopped) {
  Window w;
  ASSERT_TRUE(w.showActive());
  Button* button = w.window.header()->startStopButton();
  EXPECT_EQ(button->text(), QStringLiteral("Start"));

  QTest::keyClick(&w.window, Qt::Key_Return);
  EXPECT_EQ(w.count("start"), 1);
  EXPECT_EQ(button->text(), QStringLiteral("Stop"));

  QTest::keyClick(&w.window, Qt::Key_Return);
  EXPECT_EQ(w.count("start"), 1);
  EXPECT_EQ(w.count("stop"), 0);
  EXPECT_TRUE(w.fake.controller().isRunning());
}

// A failed Start says why where the state is read, until a change of what the start used or
// the next Start; a held Return starts once, not at the key's repeat rate.
TEST_F(MainWindowTest, AFailedStartShowsItsReasonUntilMendedAndAHeldReturnStartsOnce) {
  Window w;
  ASSERT_TRUE(w.showActive());
  // Another program holds the port: the engine says so by its reason, whatever its text.
  const int other = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(other, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  socklen_t size = sizeof at;
  ASSERT_EQ(::getsockname(other, reinterpret_cast<sockaddr*>(&at), &size), 0);
  const quint16 port = ntohs(at.sin_port);
  w.fake.controller().settings().setConfiguredPort(port);
  w.fake.startError = "listener failed";
  w.fake.startReason = KP_START_PORT_TAKEN;
  QTest::keyPress(&w.window, Qt::Key_Return);
  for (int repeat = 0; repeat < 3; ++repeat) {
    QKeyEvent held(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"), true);
    QApplication::sendEvent(QApplication::focusWidget(), &held);
  }
  QTest::keyRelease(&w.window, Qt::Key_Return);
  EXPECT_EQ(w.count("start"), 1);
  const auto& shown = w.window.statusCard()->shown();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->title, QStringLiteral("Orvane couldn't start"));
  EXPECT_EQ(shown->detail, QStringLiteral("UDP port %1 is taken by another program. Quit that "
                                          "program, or choose another port in Settings.")
                               .arg(port));
  EXPECT_EQ(shown->severity, StatusDiagnosis::Severity::error);
  test::saveShot(w.window, QStringLiteral("main-start-failed"));
  ::close(other);

  w.fake.controller().settings().setConfiguredPort(
      w.fake.controller().settings().configuredPort()); // no change: kept
  EXPECT_EQ(w.window.statusCard()->shown()->title, QStringLiteral("Orvane couldn't start"));
  w.fake.controller().settings().setConfiguredPort(port + 1);
  EXPECT_EQ(w.window.statusCard()->shown()->title, QStringLiteral("Not running"));

  // A failed Start again shows it again; a good one clears it.
  QTest::mouseClick(w.window.header()->startStopButton(), Qt::LeftButton);
  EXPECT_EQ(w.window.statusCard()->shown()->title, QStringLiteral("Orvane couldn't start"));
  w.fake.startError.clear();
  QTest::mouseClick(w.window.header()->startStopButton(), Qt::LeftButton);
  EXPECT_TRUE(w.fake.controller().isRunning());
  EXPECT_NE(w.window.statusCard()->shown()->title, QStringLiteral("Orvane couldn't start"));
}

TEST_F(MainWindowTest, RecordingsNotBeingSavedShowWhileItLasts) {
  Window w;
  auto* notice = w.window.findChild<Text*>(QStringLiteral("dataNotice"));
  ASSERT_NE(notice, nullptr);
  EXPECT_FALSE(notice->isVisibleTo(&w.window));
  w.fake.startAndPoll();
  w.fake.status.recording_failing = 1;
  w.fake.status.recording_error = ENOSPC;
  w.fake.poll();
  EXPECT_TRUE(notice->isVisibleTo(&w.window));
  EXPECT_EQ(notice->text(), "Recordings are not being saved: No space left on device");
  test::saveShot(w.window, QStringLiteral("main-recordings-not-saved"));
  w.fake.status.recording_failing = 0;
  w.fake.poll();
  EXPECT_FALSE(notice->isVisibleTo(&w.window));
}

// Start without the audio devices: the card says the start failed and why, by the devices'
// names, above the installer; the flow cards name the devices, not their ids.
TEST_F(MainWindowTest, AStartWithoutTheDevicesSaysWhichIsMissingAboveTheInstaller) {
  Window w(/*carried=*/1, /*installed=*/0);
  w.fake.devices.clear();
  w.fake.controller().refreshDevices();
  ASSERT_TRUE(w.showActive());
  EXPECT_EQ(w.window.meetingToPhones()->deviceLine(), QStringLiteral("Orvane Speaker — Speaker"));
  EXPECT_EQ(w.window.phonesToMeeting()->deviceLine(),
            QStringLiteral("Orvane Microphone — Microphone"));
  w.fake.startError = "speaker pipe not found: nl.vardmoor.orvane.speaker";
  w.fake.startReason = KP_START_SPEAKER_MISSING;
  QTest::mouseClick(w.window.header()->startStopButton(), Qt::LeftButton);
  const auto& shown = w.window.statusCard()->shown();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->title, QStringLiteral("Orvane couldn't start"));
  EXPECT_EQ(shown->detail,
            QStringLiteral("The speaker device \"Orvane Speaker\" is missing. Install the audio "
                           "devices, or choose another meeting app speaker in Settings."));
  EXPECT_EQ(shown->action, StatusDiagnosis::Action::installAudioDevices);
  test::saveShot(w.window, QStringLiteral("main-start-failed-no-devices"));

  // A device of someone else's that is not listed is named by its id: there is no other name.
  w.fake.controller().settings().setSpeakerPipeUID(QStringLiteral("usb-9"));
  EXPECT_EQ(w.window.meetingToPhones()->deviceLine(), QStringLiteral("usb-9 — Speaker"));
}

// The levels fall to nothing at Stop, with the flags: no level stands beside "nothing to send".
TEST_F(MainWindowTest, TheFlowLevelsFallToZeroAtStop) {
  Window w;
  w.window.show();
  w.fake.status.speaker_active = 1;
  w.fake.status.mic_active = 1;
  w.fake.status.speaker_peak = 0.4f;
  w.fake.status.mic_peak = 0.15f;
  w.fake.startAndPoll();
  EXPECT_EQ(w.window.phonesToMeeting()->level(), 0.15f);
  w.fake.controller().stop();
  EXPECT_EQ(w.window.meetingToPhones()->level(), 0.0f);
  EXPECT_EQ(w.window.phonesToMeeting()->level(), 0.0f);
  test::saveShot(w.window, QStringLiteral("main-stopped-levels"));
}

// When a sheet goes, the focus goes back to the control that opened it, and shows there; a
// sheet no control opened gives it back to where it was. A stray key then opens nothing else.
TEST_F(MainWindowTest, AClosedSheetGivesTheFocusBackToItsOpener) {
  const struct {
    const char* how;
    std::function<QWidget*(Window&)> open; // returns the control expected to get the focus
    std::function<void(QDialog&)> close;
  } cases[] = {
      {"settings by Done",
       [](Window& w) {
         QTest::mouseClick(w.window.header()->settingsButton(), Qt::LeftButton);
         return w.window.header()->settingsButton();
       },
       [](QDialog& d) { QTest::keyClick(&d, Qt::Key_Return); }},
      {"settings by Escape",
       [](Window& w) {
         QTest::mouseClick(w.window.header()->settingsButton(), Qt::LeftButton);
         return w.window.header()->settingsButton();
       },
       [](QDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); }},
      {"the introduction by Skip",
       [](Window& w) {
         QTest::mouseClick(w.window.header()->helpButton(), Qt::LeftButton);
         return w.window.header()->helpButton();
       },
       [](QDialog& d) { d.accept(); }},
      {"the first-run introduction",
       [](Window& w) {
         QWidget* before = QApplication::focusWidget();
         w.window.sheets().present(ActiveSheet::onboarding);
         return before;
       },
       [](QDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    Window w;
    ASSERT_TRUE(w.showActive());
    QWidget* expected = c.open(w);
    ASSERT_NE(expected, nullptr);
    QDialog* sheet = w.window.sheets().dialog();
    ASSERT_NE(sheet, nullptr);
    sheet->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(sheet, kp::test::kNoDeadlineMs));
    c.close(*sheet);
    ASSERT_EQ(w.window.sheets().dialog(), nullptr);
    w.window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w.window, kp::test::kNoDeadlineMs));
    EXPECT_EQ(QApplication::focusWidget(), expected);
    auto* symbol = qobject_cast<SymbolButton*>(expected);
    if (symbol) {
      // Its ring shows: the accent is painted round it.
      const QImage image = symbol->grab().toImage();
      EXPECT_EQ(image.pixelColor(1, image.height() / 2).rgb(), Palette::purple().rgb());
    } else {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
      EXPECT_EQ(w.window.sheets().dialog(), nullptr) << "a stray Space opened a sheet";
    }
  }
}

using FocusTest = Defaults;

// The focused control goes away in three ways: hidden (Allow, once the phone is let in),
// disabled (the room check while it listens) and deleted (the row of a phone that left).
// The focus never moves on into a phone's name field, and a stray key changes no name.
TEST_F(FocusTest, AControlThatGoesAwayLeavesTheFocusWhereAKeyChangesNothing) {
  const QByteArray dan(32, char(0x22));
  const struct {
    const char* what;
    std::function<QWidget*(Window&)> focus; // the control the user is on
    std::function<void(Window&)> goAway;
  } cases[] = {
      {"Allow hidden when the phone is let in",
       [](Window& w) { return w.phones().row(1)->allowButton(); },
       [](Window& w) {
         w.fake.peers[0].state = kActive;
         w.fake.poll();
       }},
      {"the room check disabled while it listens",
       [](Window& w) { return w.phones().roomCheckButton(); },
       [](Window& w) {
         w.fake.roomCheckRunning = true;
         QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
         ASSERT_FALSE(w.phones().roomCheckButton()->isEnabled());
       }},
      {"the row of a phone that left deleted",
       [](Window& w) { return w.phones().row(1)->denyButton(); },
       [](Window& w) {
         w.fake.peers.erase(w.fake.peers.begin());
         w.fake.poll();
       }},
      // The guard lets Tab move the focus only while the Tab key is handled: once that turn
      // of the event loop is over, a control that goes away is no Tab.
      {"Allow reached by Tab, hidden later",
       [](Window& w) {
         QWidget* allow = w.phones().row(1)->allowButton();
         allow->setFocus();
         QTest::keyClick(allow, Qt::Key_Backtab);
         QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
         QCoreApplication::processEvents();
         return allow;
       },
       [](Window& w) {
         w.fake.peers[0].state = kActive;
         w.fake.poll();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Window w;
    ASSERT_TRUE(w.showActive());
    w.fake.tags().setName(QStringLiteral("Dan"), dan);
    w.fake.peers = {FakeEngine::phone(1, "Pixel", kAwaiting, 0x11),
                    FakeEngine::phone(2, "iPhone", kActive, 0x22)};
    w.fake.startAndPoll();
    QCoreApplication::processEvents(); // the new rows are shown one event later
    QWidget* control = c.focus(w);
    if (!control->hasFocus()) control->setFocus();
    ASSERT_TRUE(control->hasFocus());
    c.goAway(w);
    QTest::qWait(10); // the guard parks a deleted control's focus one turn later
    EXPECT_EQ(qobject_cast<QLineEdit*>(QApplication::focusWidget()), nullptr);
    QTest::keyClicks(QApplication::focusWidget() ? QApplication::focusWidget() : &w.window, "z");
    EXPECT_EQ(w.fake.tags().name(dan, QString()), QStringLiteral("Dan"));
    EXPECT_EQ(w.phones().row(2)->nameField()->text(), QStringLiteral("Dan"));
  }
}

// A name field still takes the focus by Tab, selecting its text, and by a click.
TEST_F(FocusTest, ANameFieldTakesTheFocusByTabAndByClick) {
  Window w;
  ASSERT_TRUE(w.showActive());
  w.fake.tags().setName(QStringLiteral("Dan"), QByteArray(32, char(0x22)));
  w.fake.peers = {FakeEngine::phone(2, "iPhone", kActive, 0x22)};
  w.fake.startAndPoll();
  QCoreApplication::processEvents();
  QLineEdit* field = w.phones().row(2)->nameField();
  w.phones().roomCheckButton()->setFocus();
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_TRUE(field->hasFocus());
  EXPECT_EQ(field->selectedText(), QStringLiteral("Dan"));

  w.window.header()->startStopButton()->setFocus();
  QTest::mouseClick(field, Qt::LeftButton);
  EXPECT_TRUE(field->hasFocus());
}

// Tab walks the window as it reads: each control lies below the one before, or beside it to
// the right, until the walk comes round to the first again.
TEST_F(FocusTest, TabFollowsTheVisualOrder) {
  Window w;
  ASSERT_TRUE(w.showActive());
  w.fake.peers = {FakeEngine::phone(1, "Pixel", kAwaiting, 0x11),
                  FakeEngine::phone(2, "iPhone", kActive, 0x22)};
  w.fake.startAndPoll();
  w.fake.peers[0] = FakeEngine::phone(3, "Galaxy", kActive, 0x33);
  w.fake.poll(); // a row made later, above an older one
  QCoreApplication::processEvents();
  auto place = [&](QWidget* c) { return QRect(c->mapTo(&w.window, QPoint(0, 0)), c->size()); };
  QList<QWidget*> visited;
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  while (QApplication::focusWidget() && !visited.contains(QApplication::focusWidget()) &&
         visited.size() < 60) {
    visited << QApplication::focusWidget();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
  ASSERT_GT(visited.size(), 10);
  EXPECT_EQ(QApplication::focusWidget(), visited.first()) << "the walk comes round";
  EXPECT_TRUE(visited.contains(w.phones().row(3)->nameField()));
  for (qsizetype i = 1; i < visited.size(); ++i) {
    const QRect before = place(visited[i - 1]), now = place(visited[i]);
    const bool below = now.top() >= before.center().y();
    const bool rightOf = now.left() >= before.right() && now.top() < before.bottom();
    auto text = [](QWidget* c, QRect r) {
      return std::string(c->metaObject()->className()) + " at " + std::to_string(r.x()) + "," +
             std::to_string(r.y());
    };
    EXPECT_TRUE(below || rightOf) << text(visited[i - 1], before) << " then "
                                  << text(visited[i], now);
  }
}

// Every control Tab reaches shows where the focus is: the pixels that change when it takes
// the focus stand out from what they cover at 3:1 at least, round the control.
TEST_F(FocusTest, EveryControlTabReachesShowsAVisibleRingInBothLooks) {
  for (const auto& [look, palette] :
       {std::pair{"light", test::lightPalette()}, std::pair{"dark", test::darkPalette()}}) {
    SCOPED_TRACE(look);
    QApplication::setPalette(palette);
    Window w;
    ASSERT_TRUE(w.showActive());
    w.fake.peers = {FakeEngine::phone(1, "Pixel", kAwaiting, 0x11),
                    FakeEngine::phone(2, "iPhone", kActive, 0x22)};
    w.fake.startAndPoll();
    QTest::qWait(20);
    QWidget* park = QApplication::focusWidget();
    QList<QWidget*> controls;
    QTest::keyClick(park, Qt::Key_Tab);
    while (QApplication::focusWidget() && !controls.contains(QApplication::focusWidget())) {
      controls << QApplication::focusWidget();
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    ASSERT_GT(controls.size(), 5);
    for (QWidget* control : controls) {
      SCOPED_TRACE(control->metaObject()->className());
      const QRect area =
          QRect(control->mapTo(&w.window, QPoint(0, 0)), control->size()).adjusted(-4, -4, 4, 4);
      park->setFocus();
      const QImage without = w.window.grab(area).toImage();
      control->setFocus(Qt::TabFocusReason);
      QTest::keyClick(control, Qt::Key_Shift); // a key, so the guard sees the keyboard in use
      control->setFocus(Qt::TabFocusReason);
      ASSERT_TRUE(control->hasFocus());
      const QImage with = w.window.grab(area).toImage();
      int strong = 0;
      for (int y = 0; y < with.height(); ++y)
        for (int x = 0; x < with.width(); ++x)
          if (test::contrast(with.pixelColor(x, y), without.pixelColor(x, y)) >= 3.0) ++strong;
      // At least half a ring round a small control (a switch rings its track only).
      EXPECT_GE(strong, std::min(control->width() + control->height(), 80))
          << "a ring too faint to see";
      if (qobject_cast<QLineEdit*>(control))
        test::saveShot(w.window, QStringLiteral("main-focus-ring-field-%1").arg(look));
    }
  }
}

// A filled button's ring is whole: on each of its four sides the focus changes what is shown
// at 3:1, though the row holding it leaves no room round it.
TEST_F(FocusTest, AFilledButtonShowsItsWholeRingInBothLooks) {
  for (const auto& [look, palette] :
       {std::pair{"light", test::lightPalette()}, std::pair{"dark", test::darkPalette()}}) {
    SCOPED_TRACE(look);
    QApplication::setPalette(palette);
    Window w;
    ASSERT_TRUE(w.showActive());
    w.fake.peers = {FakeEngine::phone(1, "Pixel", kAwaiting, 0x11)};
    w.fake.startAndPoll();
    QTest::qWait(20);
    Button* allow = w.phones().row(1)->allowButton();
    const QRect area(allow->mapTo(&w.window, QPoint(0, 0)), allow->size());
    w.window.centralWidget()->setFocus();
    const QImage without = w.window.grab(area).toImage();
    allow->setFocus();
    ASSERT_TRUE(allow->hasFocus());
    const QImage with = w.window.grab(area).toImage();
    const int midX = with.width() / 2, midY = with.height() / 2;
    const struct {
      const char* side;
      QPoint at;
    } sides[] = {{"left", {1, midY}},
                 {"right", {with.width() - 2, midY}},
                 {"top", {midX, 1}},
                 {"bottom", {midX, with.height() - 2}}};
    for (const auto& side : sides)
      EXPECT_GE(test::contrast(with.pixelColor(side.at), without.pixelColor(side.at)), 3.0)
          << "no ring on the " << side.side;
    test::saveShot(w.window, QStringLiteral("main-allow-focused-%1").arg(look));
  }
}

// An idle window whose content fits shows no scroll bar; a small one with phones scrolls.
TEST_F(MainWindowTest, ShowsScrollBarsOnlyWhenTheContentDoesNotFit) {
  Window w;
  w.window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w.window, kp::test::kNoDeadlineMs));
  QTest::qWait(20);
  auto* scroll = w.window.findChild<QScrollArea*>();
  ASSERT_NE(scroll, nullptr);
  EXPECT_FALSE(scroll->verticalScrollBar()->isVisible());
  EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
  test::saveShot(w.window, QStringLiteral("main-idle-no-scroll-bars"));

  w.fake.peers = {FakeEngine::phone(1, "Pixel", kActive, 0x11),
                  FakeEngine::phone(2, "iPhone", kActive, 0x22),
                  FakeEngine::phone(3, "Galaxy", kActive, 0x33)};
  w.fake.startAndPoll();
  w.window.resize(100, 100);
  EXPECT_TRUE(QTest::qWaitFor([&] { return scroll->verticalScrollBar()->isVisible(); },
                              kp::test::kNoDeadlineMs))
      << scroll->widget()->sizeHint().height() << " in " << scroll->viewport()->height();
  EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
}

// A waiting phone is dropped by the engine after 30 s and says hello again under a new id:
// its row stays, in its place, through the reconnect, and Allow reaches the phone it shows.
TEST_F(MainWindowTest, AWaitingPhoneKeepsItsRowAndPlaceWhileItReconnects) {
  Window w;
  w.window.show();
  w.fake.peers = {FakeEngine::phone(1, "Pixel", kAwaiting, 0x11),
                  FakeEngine::phone(2, "iPhone", kActive, 0x22)};
  w.fake.startAndPoll();
  PhoneRow* row = w.phones().row(1);
  ASSERT_NE(row, nullptr);
  auto order = [&] {
    std::vector<quint32> ids;
    for (const Peer& p : w.fake.controller().phones().peers()) ids.push_back(p.id);
    return ids;
  };

  w.fake.peers.erase(w.fake.peers.begin()); // dropped; reconnecting
  for (int poll = 0; poll < 10; ++poll) w.fake.poll();
  EXPECT_EQ(order(), (std::vector<quint32>{1, 2}));
  EXPECT_EQ(w.phones().row(1), row);
  // Allow on the phone that is gone lets nothing in, not even its device id later.
  QTest::mouseClick(row->allowButton(), Qt::LeftButton);
  EXPECT_TRUE(w.fake.controller().phones().remembered().isEmpty());
  EXPECT_EQ(w.fake.controller().phones().peers()[0].state, Peer::State::awaitingApproval);

  w.fake.peers.push_back(FakeEngine::phone(7, "Pixel", kAwaiting, 0x11)); // back, last
  w.fake.poll();
  EXPECT_EQ(order(), (std::vector<quint32>{7, 2}));
  EXPECT_EQ(w.phones().row(7), row) << "the same row";
  w.fake.calls.clear();
  QTest::mouseClick(row->allowButton(), Qt::LeftButton);
  EXPECT_EQ(w.fake.calls.front(), "approve 7");
}

TEST_F(MainWindowTest, APollWithNewLevelsKeepsTheRowsAndTheFocus) {
  Window w;
  ASSERT_TRUE(w.showActive());
  w.fake.peers = {FakeEngine::phone(1, "Pixel", kActive, 0x11)};
  w.fake.startAndPoll();
  PhoneRow* row = w.phones().row(1);
  ASSERT_NE(row, nullptr);
  row->nameField()->setFocus();
  QTest::keyClicks(row->nameField(), "Ann ");

  w.fake.peers[0].peak = 0.6f;
  w.fake.peers[0].packets_in = 200;
  w.fake.poll();
  EXPECT_EQ(w.phones().row(1), row);
  EXPECT_TRUE(row->nameField()->hasFocus());
  EXPECT_EQ(row->nameField()->text(), QStringLiteral("Ann "));
}

TEST_F(MainWindowTest, TypingTwoNamesStoresThemWithTheSpaceBetween) {
  Window w;
  ASSERT_TRUE(w.showActive());
  w.fake.peers = {FakeEngine::phone(1, "Pixel", kActive, 0x11)};
  w.fake.startAndPoll();
  QLineEdit* field = w.phones().row(1)->nameField();
  field->setFocus();
  QTest::keyClicks(field, "Ann Lee");
  const QByteArray fingerprint(32, char(0x11));
  EXPECT_EQ(w.fake.tags().name(fingerprint, QString()), QStringLiteral("Ann Lee"));
  EXPECT_EQ(field->text(), QStringLiteral("Ann Lee"));

  // Only blanks remove the name; leaving the field shows the placeholder again.
  field->selectAll();
  QTest::keyClicks(field, "   ");
  EXPECT_EQ(w.fake.tags().name(fingerprint, QStringLiteral("Pixel")), QStringLiteral("Pixel"));
  w.window.header()->startStopButton()->setFocus();
  EXPECT_EQ(field->text(), QString());
}

TEST_F(MainWindowTest, AllowAndDenySendTheirCommandsAndRememberOnlyWhenAsked) {
  const struct {
    bool remember;
    bool allow;
    const char* command;
    bool remembered;
  } cases[] = {
      {true, true, "approve 2", true},
      {false, true, "approve 2", false},
      {true, false, "reject 2", false},
      {false, false, "reject 2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.allow ? "Allow" : "Deny") + (c.remember ? ", remembering" : ""));
    Window w;
    w.fake.controller().settings().setRememberDevices(c.remember);
    w.fake.peers = {FakeEngine::phone(2, "iPhone", kAwaiting, 0x22)};
    w.fake.startAndPoll();
    PhoneRow* row = w.phones().row(2);
    ASSERT_NE(row, nullptr);
    ASSERT_TRUE(row->allowButton()->isVisibleTo(row));
    w.fake.calls.clear();
    QTest::mouseClick(c.allow ? row->allowButton() : row->denyButton(), Qt::LeftButton);
    EXPECT_TRUE(w.called(c.command));
    EXPECT_EQ(w.fake.controller().phones().remembered().contains(QByteArray(32, char(0x22))),
              c.remembered);
    // Deny forgets the id, remembered or not, and tells the engine.
    if (!c.allow) {
      EXPECT_EQ(w.count("approved list"), 1);
    }
  }
}

TEST_F(MainWindowTest, APolledGainIsShownButNeverSentAndNeverMovesAHeldSlider) {
  Window w;
  w.fake.peers = {FakeEngine::phone(3, "Pixel", kActive, 0x33)};
  w.fake.peers[0].gain = 0.5f;
  w.fake.startAndPoll();
  QSlider* slider = w.phones().row(3)->gainSlider();
  EXPECT_EQ(slider->value(), 50);
  EXPECT_EQ(w.count("gain"), 0);

  slider->setSliderDown(true);
  w.fake.peers[0].gain = 1.5f;
  w.fake.poll();
  EXPECT_EQ(slider->value(), 50);
  EXPECT_EQ(w.count("gain"), 0);

  slider->setValue(75); // the user's drag
  EXPECT_TRUE(w.called("gain 3 0.75"));
  slider->setSliderDown(false);

  // A gain that is not a number shows as 0, a huge one at the end of the range.
  w.fake.peers[0].gain = std::numeric_limits<float>::quiet_NaN();
  w.fake.poll();
  EXPECT_EQ(slider->value(), 0);
  w.fake.peers[0].gain = 1e30f;
  w.fake.poll();
  EXPECT_EQ(slider->value(), 200);
  EXPECT_EQ(w.count("gain"), 1);
}

TEST_F(MainWindowTest, TheRoomCheckButtonShowsItsRunItsErrorAndItsResults) {
  Window w;
  w.window.show();
  PhonesSection& phones = w.phones();
  EXPECT_FALSE(phones.roomCheckButton()->isVisible()); // no phones, no button

  w.fake.peers = {FakeEngine::phone(1, "Pixel", kActive, 0x11),
                  FakeEngine::phone(2, "iPhone", kActive, 0x22)};
  w.fake.startAndPoll();
  ASSERT_TRUE(phones.roomCheckButton()->isVisible());
  EXPECT_EQ(phones.roomCheckButton()->text(), QStringLiteral("Check the room"));

  // Refused: no room speaker chosen.
  w.fake.roomCheckAccepted = false;
  QTest::mouseClick(phones.roomCheckButton(), Qt::LeftButton);
  EXPECT_TRUE(phones.roomCheckError()->isVisible());
  EXPECT_TRUE(phones.roomCheckError()->text().startsWith(QStringLiteral("Choose a room speaker")));

  // Accepted: the button waits, then the results replace the error.
  w.fake.roomCheckAccepted = true;
  w.fake.roomCheckRunning = true;
  QTest::mouseClick(phones.roomCheckButton(), Qt::LeftButton);
  EXPECT_EQ(phones.roomCheckButton()->text(), QStringLiteral("Listening…"));
  EXPECT_FALSE(phones.roomCheckButton()->isEnabled());
  EXPECT_FALSE(phones.roomCheckError()->isVisible());
  EXPECT_FALSE(phones.roomCheckPanel()->isVisible());

  kp_room_check heard{1, "Pixel", 0.2, true}, missed{2, "iPhone", 0.0, false};
  w.fake.roomCheckResults = {heard, missed};
  w.fake.roomCheckRunning = false;
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.fake.controller().roomCheck().running(); },
                              kp::test::kNoDeadlineMs));
  EXPECT_TRUE(phones.roomCheckButton()->isEnabled());
  EXPECT_TRUE(phones.roomCheckPanel()->isVisible());
  const auto texts = phones.roomCheckPanel()->findChildren<Text*>();
  auto shows = [&](const QString& s) {
    return std::any_of(texts.begin(), texts.end(), [&](Text* t) { return t->text() == s; });
  };
  EXPECT_TRUE(shows(QStringLiteral("hears the room")));
  EXPECT_TRUE(shows(QStringLiteral("iPhone")));
  QTest::qWait(50); // the new lines are laid out one event later; the shot must show them
  test::saveShot(*phones.roomCheckPanel(), QStringLiteral("room-check-results"));
}

// At the smallest window the long "did not hear the room" verdict wraps and shows every line.
TEST_F(MainWindowTest, ARoomCheckVerdictWrapsWholeAtTheSmallestWindow) {
  Window w;
  w.fake.peers = {FakeEngine::phone(1, "Meeting room iPhone", kActive, 0x11)};
  w.fake.startAndPoll();
  w.window.show();
  w.window.resize(100, 100);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w.window, kp::test::kNoDeadlineMs));
  PhonesSection& phones = w.phones();
  w.fake.roomCheckAccepted = true;
  w.fake.roomCheckRunning = true;
  QTest::mouseClick(phones.roomCheckButton(), Qt::LeftButton);
  kp_room_check missed{1, "Meeting room iPhone", 0.0, false};
  w.fake.roomCheckResults = {missed};
  w.fake.roomCheckRunning = false;
  ASSERT_TRUE(QTest::qWaitFor([&] { return phones.roomCheckPanel()->isVisible(); },
                              kp::test::kNoDeadlineMs));
  QTest::qWait(50);
  for (Text* text : phones.roomCheckPanel()->findChildren<Text*>()) {
    if (!text->text().startsWith(QStringLiteral("did not hear"))) continue;
    EXPECT_GE(text->height(), text->heightForWidth(text->width())) << "cut off below";
    EXPECT_LE(text->mapTo(&w.window, QPoint(text->width(), 0)).x(), w.window.width());
  }
  test::saveShot(*phones.roomCheckPanel(), QStringLiteral("room-check-results-narrow"));
}

TEST_F(MainWindowTest, TheEmptyPhonesListSaysHowToBeginStoppedAndRunning) {
  Window w;
  EXPECT_EQ(w.phones().emptyText()->text(), QStringLiteral("Press Start to accept phones."));
  w.fake.startAndPoll();
  EXPECT_EQ(w.phones().emptyText()->text(),
            QStringLiteral("None yet. Open Orvane on a phone and tap \"Blue Harbour\"."));
}

TEST_F(MainWindowTest, OffersTheInstallerForEveryInstalledStateAndExplainsWhenNoneIsCarried) {
  const struct {
    int carried, installed;
    bool button, banner;
  } cases[] = {
      {3, 0, true, false},  // not installed
      {3, 2, true, true},   // outdated: the banner too
      {3, 3, true, false},  // current
      {0, 0, false, false}, // nothing carried
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "carried " << c.carried << ", installed " << c.installed);
    Window w(c.carried, c.installed);
    w.fake.devices.clear();
    w.fake.controller().refreshDevices();
    w.window.show();
    auto* block = w.window.findChild<DriverInstallBlock*>();
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(block->isVisible());
    EXPECT_EQ(block->installButton()->isVisible(), c.button);
    const auto buttons = w.window.findChildren<Button*>();
    const bool banner = std::any_of(buttons.begin(), buttons.end(), [](Button* b) {
      return b->text() == QStringLiteral("Update driver") && b->isVisible();
    });
    EXPECT_EQ(banner, c.banner);
  }
}

// The installer's own message is long (a shell's words and a path): every line of it shows,
// across the card, above "Try again".
TEST_F(MainWindowTest, AFailedInstallShowsItsWholeMessage) {
  Window w(3, 0);
  w.fake.devices.clear();
  w.fake.controller().refreshDevices();
  QFile blocker(w.dir.filePath(QStringLiteral("root"))); // a file where the root must go
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  w.window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w.window, kp::test::kNoDeadlineMs));
  auto* block = w.window.findChild<DriverInstallBlock*>();
  ASSERT_NE(block, nullptr);
  QTest::mouseClick(block->installButton(), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return w.window.driver().status().kind == DriverInstaller::Status::Kind::failed; },
      kp::test::kNoDeadlineMs));
  QTest::qWait(50);
  Text* failure = block->failure();
  ASSERT_TRUE(failure->isVisible());
  EXPECT_TRUE(failure->text().startsWith(QStringLiteral("Install failed: ")));
  EXPECT_GE(failure->height(), failure->heightForWidth(failure->width())) << "cut off below";
  EXPECT_GE(failure->width(), w.window.findChild<StatusCard*>()->width() / 2)
      << "wrapped in a narrow column";
  test::saveShot(w.window, QStringLiteral("main-install-failed"));
}

TEST_F(MainWindowTest, TheConnectHintShowsWhileRunningAndItsAddressOnlyWhenOneIsKnown) {
  std::optional<QString> lan;
  int lookups = 0;
  Window w(0, 0, [&] {
    ++lookups;
    return lan;
  });
  w.window.show();
  auto* hint = w.window.findChild<ConnectHint*>();
  ASSERT_NE(hint, nullptr);
  EXPECT_FALSE(hint->isVisible());
  EXPECT_EQ(lookups, 0); // no lookup while stopped

  w.fake.startAndPoll();
  EXPECT_TRUE(hint->isVisible());
  EXPECT_EQ(lookups, 1);
  EXPECT_FALSE(hint->addressLine()->isVisible());

  w.fake.controller().stop();
  EXPECT_FALSE(hint->isVisible());
  lan = QStringLiteral("192.168.1.20");
  w.fake.startAndPoll();
  ASSERT_TRUE(hint->addressLine()->isVisible());
  EXPECT_EQ(hint->addressLine()->text(),
            QStringLiteral("can't find it? Connect by address: 192.168.1.20 · port 7443"));
}

TEST_F(MainWindowTest, APhoneRowShowsWhatItsStateAllowsAndItsSwitchesSendTheirCommands) {
  constexpr uint32_t kIdle = 0, kHandshaking = 1, kRejected = 4, kClosed = 5;
  constexpr double kHeard = 0.1, kGone = 2.5; // seconds since the phone's last datagram
  const struct {
    uint32_t state;
    bool muted;
    bool answered; // heard from since it was let in
    double silent;
    const char* shown; // the text under the top row; empty for the approval row or controls
    bool approval, controls;
    QColor (*dot)();
  } cases[] = {
      {kIdle, false, false, kHeard, "Idle", false, false, Palette::secondaryInk},
      {kHandshaking, false, false, kHeard, "Connecting…", false, false, Palette::secondaryInk},
      {kAwaiting, false, false, kHeard, "", true, false, Palette::yellow},
      {kAwaiting, false, false, kGone, "Not answering — it has probably left.", false, false,
       Palette::secondaryInk},
      {kActive, false, true, kHeard, "", false, true, Palette::green},
      {kActive, true, true, kHeard, "", false, true, Palette::orange},
      {kActive, false, false, kHeard, "Connecting…", false, false, Palette::secondaryInk},
      {kActive, false, true, kGone, "Not answering — it has probably left.", false, false,
       Palette::secondaryInk},
      {kActive, false, false, kGone, "Not answering — it has probably left.", false, false,
       Palette::secondaryInk},
      {kRejected, false, false, kHeard, "Refused", false, false, Palette::coral},
      {kClosed, false, false, kHeard, "Disconnected", false, false, Palette::secondaryInk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "state " << c.state << (c.muted ? ", muted" : "")
                                    << (c.answered ? ", answered" : "") << ", silent " << c.silent);
    Window w;
    w.fake.peers = {FakeEngine::phone(4, "Pixel", c.state, 0x44)};
    w.fake.peers[0].muted = c.muted;
    w.fake.peers[0].answered = c.answered;
    w.fake.peers[0].seconds_silent = c.silent;
    w.fake.startAndPoll();
    PhoneRow* row = w.phones().row(4);
    ASSERT_NE(row, nullptr);
    const auto texts = row->findChildren<Text*>();
    const bool shown = std::any_of(texts.begin(), texts.end(), [&](Text* t) {
      return t->isVisibleTo(row) && t->text() == QString::fromUtf8(c.shown);
    });
    if (*c.shown) {
      EXPECT_TRUE(shown);
    }

    EXPECT_EQ(row->allowButton()->isVisibleTo(row), c.approval);
    EXPECT_EQ(row->muteSwitch()->isVisibleTo(row), c.controls);
    EXPECT_TRUE(row->sameRoomSwitch()->isEnabled());
    const QColor dot = row->findChild<Dot*>()->colour();
    const QColor expected = c.dot();
    EXPECT_EQ(dot.rgb(), expected.rgb());
  }

  // Mute and same room: the engine is told at once, the model keeps the same-room ids, and
  // the poll's values move the switches without sending anything back.
  Window w;
  w.fake.peers = {FakeEngine::phone(5, "Pixel", kActive, 0x55)};
  w.fake.startAndPoll();
  PhoneRow* row = w.phones().row(5);
  w.fake.calls.clear();
  QTest::mouseClick(row->muteSwitch(), Qt::LeftButton);
  QTest::mouseClick(row->sameRoomSwitch(), Qt::LeftButton);
  EXPECT_EQ(w.fake.calls, (std::vector<std::string>{"mute 5 on", "room 5 1"}));
  EXPECT_TRUE(w.fake.controller().roomMembers().contains(5));

  w.fake.peers[0].muted = 1;
  w.fake.peers[0].same_room = 1;
  w.fake.poll();
  w.fake.calls.clear();
  QTest::mouseClick(row->sameRoomSwitch(), Qt::LeftButton);
  EXPECT_EQ(w.fake.calls, (std::vector<std::string>{"room 5 0"}));
  EXPECT_FALSE(w.fake.controller().roomMembers().contains(5));
  EXPECT_TRUE(row->muteSwitch()->isChecked());
}

TEST_F(MainWindowTest, APhoneNameThatLooksLikeMarkupIsShownAsWrittenAlsoInItsToolTip) {
  // What a tool tip shows: markup when the text looks like it, else the text itself.
  auto seen = [](const QString& tip) {
    return Qt::mightBeRichText(tip) ? QTextDocumentFragment::fromHtml(tip).toPlainText() : tip;
  };
  for (const char* name : {"<b>Bob</b>'s phone", "Pixel <img src=\"/etc/hosts\">", "A & B"}) {
    SCOPED_TRACE(name);
    Window w;
    w.fake.peers = {FakeEngine::phone(6, name, kActive, 0x66)};
    w.fake.startAndPoll();
    PhoneRow* row = w.phones().row(6);
    const auto labels = row->findChildren<ElidedLabel*>();
    const auto shown = std::find_if(labels.begin(), labels.end(),
                                    [&](ElidedLabel* l) { return l->text() == QString(name); });
    ASSERT_NE(shown, labels.end());
    EXPECT_EQ(seen((*shown)->toolTip()), QString::fromUtf8(name));
  }
}

TEST(PhoneRow, LinkFiguresLeaveOutWhatWasNotMeasured) {
  const struct {
    double rtt;
    double buffered;
    uint64_t lost;
    const char* text;
  } cases[] = {
      {0, 38, 0, "38 ms buffer"},
      {0, 38, 3, "38 ms buffer · 3 lost"},
      {12.4, 38, 0, "12 ms round trip · 38 ms buffer"},
      {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(), 0,
       "0 ms buffer"},
      {0, 1e300, 0, "1000000000000000 ms buffer"},
  };
  for (const auto& c : cases) {
    Peer peer;
    peer.rttMs = c.rtt;
    peer.bufferedMs = c.buffered;
    peer.lost = c.lost;
    EXPECT_EQ(PhoneRow::statsText(peer), QString::fromUtf8(c.text));
  }
}

// Screenshots for review, in the light and the dark palette.
struct Look {
  const char* name;
  QPalette (*palette)();
};
const Look kLooks[] = {{"light", [] { return test::lightPalette(); }}, {"dark", test::darkPalette}};

// Every text the window paints is readable in both looks: 4.5:1 against what lies under it.
TEST_F(MainWindowTest, EveryTextReadsAtAAContrastInBothLooks) {
  for (const Look& look : kLooks) {
    SCOPED_TRACE(look.name);
    QApplication::setPalette(look.palette());
    Window w(3, 0); // the installer's texts too
    w.fake.startError = "cannot listen on UDP port 7443: address in use";
    w.fake.startReason = KP_START_PORT_TAKEN;
    w.window.show();
    w.fake.controller().start(); // fails: its reason in the status card
    w.fake.startError.clear();
    QTest::qWait(20);
    QStringList low = test::lowContrastTexts(w.window);

    w.fake.startAndPoll();
    kp_peer_info ann = FakeEngine::phone(1, "Pixel 8", kActive, 0x11);
    ann.battery = 0.8f;
    ann.mic_only = 1;
    ann.same_room = 1;
    w.fake.peers = {ann, FakeEngine::phone(2, "iPhone 15", kAwaiting, 0x22),
                    FakeEngine::phone(3, "Galaxy", 1, 0x33)};
    w.fake.status.speaker_active = 1;
    w.fake.roomCheckAccepted = false;
    w.fake.poll();
    w.fake.controller().roomCheck().start(); // refused: its error under the header
    QTest::qWait(20);
    low << test::lowContrastTexts(w.window);
    EXPECT_TRUE(low.isEmpty()) << low.join(QStringLiteral("\n")).toStdString();
    test::saveShot(w.window, QStringLiteral("main-contrast-%1").arg(look.name));
  }
}

// Settings kept in a file the program may not write: a save that fails shows in the main
// window, whichever view made it, until one succeeds.
TEST_F(MainWindowTest, AFailedSaveShowsInTheWindowWhicheverViewMadeItUntilOneSucceeds) {
  for (const Look& look : kLooks) {
    SCOPED_TRACE(look.name);
    QApplication::setPalette(look.palette());
    test::SmallDisk disk;
    ORVANE_NEED_SMALL_DISK(disk);
    Window w(
        0, 0, [] { return std::optional<QString>("192.168.1.20"); },
        disk.filePath(QStringLiteral("defaults.json")));
    w.window.show();
    auto* notice = w.window.findChild<Text*>(QStringLiteral("dataNotice"));
    ASSERT_NE(notice, nullptr);
    w.fake.controller().settings().setRememberDevices(true);
    w.fake.peers = {FakeEngine::phone(1, "Pixel 8", kAwaiting, 0x11)};
    w.fake.startAndPoll();
    EXPECT_FALSE(notice->isVisibleTo(&w.window));
    disk.makeReadOnly();

    // Allow, remembering the phone.
    QTest::mouseClick(w.phones().row(1)->allowButton(), Qt::LeftButton);
    ASSERT_TRUE(w.called("approve 1"));
    EXPECT_TRUE(notice->isVisibleTo(&w.window));
    EXPECT_TRUE(notice->text().startsWith("Settings could not be saved: "))
        << qPrintable(notice->text());
    w.fake.peers[0].state = kActive; // as the engine lets it in
    w.fake.peers[0].answered = 1;
    w.fake.poll();
    QCoreApplication::processEvents();
    const QStringList low = test::lowContrastTexts(*notice);
    EXPECT_TRUE(low.isEmpty()) << low.join(QStringLiteral("\n")).toStdString();
    test::saveShot(w.window, QStringLiteral("main-settings-not-saved-%1").arg(look.name));
    // A start that fails says its own reason elsewhere and leaves this one standing.
    w.fake.controller().stop();
    w.fake.startError = "listener failed";
    w.fake.startReason = KP_START_LISTENER_FAILED;
    w.fake.controller().start();
    EXPECT_TRUE(notice->isVisibleTo(&w.window));
    w.fake.startError.clear();
    w.fake.startAndPoll();

    // A person's name, typed into the row: still refused, still shown; then stored, and gone.
    w.fake.peers[0].state = kAwaiting;
    w.fake.poll();
    auto* name = w.phones().row(1)->findChild<QLineEdit*>();
    ASSERT_NE(name, nullptr);
    QTest::keyClicks(name, QStringLiteral("Ann"));
    EXPECT_TRUE(notice->isVisibleTo(&w.window));
    disk.makeWritable();
    QTest::keyClicks(name, QStringLiteral("a"));
    EXPECT_FALSE(notice->isVisibleTo(&w.window));
    EXPECT_EQ(UserDefaults(disk.filePath(QStringLiteral("defaults.json")))
                  .value(QStringLiteral("approvedFingerprints"))
                  .toList()
                  .size(),
              1);
  }
}

// The status card counts the phones that wait and are still there; one that went away, or
// one let in that never answered, is in no count and never reads as connected.
TEST_F(MainWindowTest, TheStatusCountsTheWaitingPhonesAsPhonesAndNoGonePhoneAsConnected) {
  for (const Look& look : kLooks) {
    QApplication::setPalette(look.palette());
    Window w;
    w.window.show();
    kp_peer_info gone = FakeEngine::phone(3, "Old Pixel", kAwaiting, 0x33);
    gone.seconds_silent = 3.0;
    kp_peer_info unanswered = FakeEngine::phone(4, "Galaxy", kActive, 0x44);
    unanswered.answered = 0;
    w.fake.peers = {FakeEngine::phone(1, "Pixel 8", kAwaiting, 0x11),
                    FakeEngine::phone(2, "iPhone 15", kAwaiting, 0x22), gone, unanswered};
    w.fake.startAndPoll();
    QCoreApplication::processEvents();
    EXPECT_EQ(w.window.statusCard()->shown()->title, "2 phones want to join");
    const QStringList low = test::lowContrastTexts(w.window);
    EXPECT_TRUE(low.isEmpty()) << low.join(QStringLiteral("\n")).toStdString();
    test::saveShot(w.window, QStringLiteral("main-waiting-%1").arg(look.name));

    w.fake.peers[0].seconds_silent = 3.0; // went away
    w.fake.poll();
    QCoreApplication::processEvents();
    EXPECT_EQ(w.window.statusCard()->shown()->title, "1 phone wants to join");
    w.fake.peers[1].seconds_silent = 3.0;
    w.fake.poll();
    QCoreApplication::processEvents();
    EXPECT_EQ(w.window.statusCard()->shown()->title, "No phones connected");
    test::saveShot(w.window, QStringLiteral("main-gone-%1").arg(look.name));
  }
}

TEST_F(MainWindowTest, SavesScreenshotsOfTheStoppedRunningAndInstallWindows) {
  for (const Look& look : kLooks) {
    QApplication::setPalette(look.palette());
    {
      Window w;
      w.window.show();
      QCoreApplication::processEvents();
      test::saveShot(w.window, QStringLiteral("main-stopped-%1").arg(look.name));
    }
    {
      Window w;
      w.window.show();
      w.fake.controller().settings().setRememberDevices(true);
      kp_peer_info ann = FakeEngine::phone(1, "Pixel 8", kActive, 0x11);
      ann.peak = 0.45f;
      ann.gain = 1.2f;
      ann.battery = 0.8f;
      ann.rtt_ms = 12.4;
      ann.lost = 3;
      ann.same_room = 1;
      kp_peer_info guest = FakeEngine::phone(2, "iPhone 15", kAwaiting, 0x22);
      w.fake.peers = {ann, guest};
      w.fake.status.speaker_active = 1;
      w.fake.status.mic_active = 1;
      w.fake.status.speaker_peak = 0.3f;
      w.fake.status.mic_peak = 0.5f;
      w.fake.tags().setName(QStringLiteral("Ann Lee"), QByteArray(32, char(0x11)));
      w.fake.startAndPoll();
      QCoreApplication::processEvents();
      test::saveShot(w.window, QStringLiteral("main-running-%1").arg(look.name));
    }
    {
      Window w(3, 0);
      w.fake.devices.clear();
      w.fake.controller().refreshDevices();
      w.window.show();
      QCoreApplication::processEvents();
      EXPECT_EQ(w.window.statusCard()->shown()->action,
                StatusDiagnosis::Action::installAudioDevices);
      test::saveShot(w.window, QStringLiteral("main-install-%1").arg(look.name));
    }
  }
}

} // namespace
} // namespace orvane
