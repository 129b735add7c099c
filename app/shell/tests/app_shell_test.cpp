#include "app/base/user_defaults.h"
#include "app/controller/engine_controller.h"
#include "app/notes/meeting_notes.h"
#include "app/shell/orvane_desktop_app.h"
#include "app/ui/main_window.h"
#include "app/ui/tests/fake_engine.h"
#include "core/transcriber/tests/test_files.h"
#include "core/transcriber/tests/tiny_model.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <QTimer>
#include <QtGui/qpa/qwindowsysteminterface.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(OrvaneDesktopApp, PutsADisabledCheckForUpdatesDirectlyAfterAboutAndOneWindowOnly) {
  test::FakeEngine store; // a settings store of its own
  UserDefaults::setStandardForTesting(&store.defaults());
  store.defaults().setValue(QStringLiteral("hasOnboarded"), true);
  {
    OrvaneDesktopApp app;
    app.show();
    QCoreApplication::processEvents(); // the updater's first report
    const QList<QAction*> menus = app.window().menuBar()->actions();
    ASSERT_EQ(menus.size(), 1);
    const QList<QAction*> items = menus.first()->menu()->actions();
    ASSERT_GE(items.size(), 2);
    EXPECT_EQ(items[0]->text(), QStringLiteral("About Orvane"));
    EXPECT_EQ(items[1], app.checkForUpdatesAction());
    EXPECT_EQ(items[1]->text(), QStringLiteral("Check for Updates…"));
    EXPECT_FALSE(items[1]->isEnabled());
    EXPECT_GE(app.window().minimumSizeHint().width(), MainWindow::kMinimumWidth);
    int windows = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) windows += w->isVisible() ? 1 : 0;
    EXPECT_EQ(windows, 1);
  }
  UserDefaults::setStandardForTesting(nullptr);
}

// What SIGTERM does, whichever way the user ends the program while whisper writes the notes
// and their sheet is up: the run is asked to stop, the recordings stay, the program ends.
TEST(OrvaneDesktopApp, ClosingOrQuittingWhileTheNotesAreWrittenCancelsThemAndEnds) {
  struct Gesture {
    const char* name;
    std::function<void(OrvaneDesktopApp&)> act;
  };
  const std::vector<Gesture> gestures = {
      {"the window manager's close",
       [](OrvaneDesktopApp& app) {
         // As the window system delivers it, which drops it for a window a modal dialog blocks.
         QWindowSystemInterface::handleCloseEvent<QWindowSystemInterface::SynchronousDelivery>(
             app.window().windowHandle());
       }},
      {"Quit Orvane in the menu",
       [](OrvaneDesktopApp& app) {
         // Through the window system, which drops input to a window a modal dialog blocks.
         QMenuBar* bar = app.window().menuBar();
         const QPoint title =
             bar->mapTo(&app.window(), bar->actionGeometry(bar->actions().first()).center());
         QTest::mousePress(app.window().windowHandle(), Qt::LeftButton, {}, title);
         auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
         if (!menu) return;
         for (QAction* item : menu->actions()) {
           if (item->text() == QStringLiteral("Quit Orvane"))
             QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(item).center());
         }
       }},
      {"Ctrl+Q with the notes sheet the active window",
       [](OrvaneDesktopApp& app) {
         QDialog* sheet = app.window().sheets().dialog();
         sheet->activateWindow();
         if (!QTest::qWaitForWindowActive(sheet)) return;
         // Through the window system, where the shortcuts are matched against the active window.
         QTest::keyClick(sheet->windowHandle(), Qt::Key_Q, Qt::ControlModifier);
       }},
  };
  for (const Gesture& gesture : gestures) {
    SCOPED_TRACE(gesture.name);
    test::FakeEngine store; // a settings store of its own
    UserDefaults::setStandardForTesting(&store.defaults());
    store.defaults().setValue(QStringLiteral("hasOnboarded"), true);
    {
      OrvaneDesktopApp app;
      app.show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&app.window()));
      MeetingNotes& notes = *app.controller().notes();
      ASSERT_TRUE(QDir().mkpath(QFileInfo(notes.whisperModelPath()).path()));
      ASSERT_TRUE(kp::test::write_tiny_whisper_model(notes.whisperModelPath().toStdString()));
      const QString meeting = notes.resolvedNotesFolderPath() + QStringLiteral("/2026-03-03-0905");
      ASSERT_TRUE(QDir().mkpath(meeting));
      const QString capture = meeting + QStringLiteral("/stream-1.wav");
      std::ofstream(capture.toStdString(), std::ios::binary)
          << kp::test::capture_wav(kp::test::speechlike(120)).str();
      notes.process(meeting, QDateTime::currentDateTime(), {});
      ASSERT_TRUE(QTest::qWaitFor(
          [&] { return notes.phase().kind == MeetingNotes::Phase::Kind::transcribing; }, 10000));
      ASSERT_EQ(app.window().sheets().active(), ActiveSheet::notes);
      ASSERT_TRUE(QTest::qWaitForWindowExposed(app.window().sheets().dialog()));
      const auto flag = notes.cancelFlag();

      // Ends a program that does not end, so that the test fails instead of hanging.
      QTimer giveUp;
      giveUp.setSingleShot(true);
      QObject::connect(&giveUp, &QTimer::timeout, [] { QCoreApplication::exit(99); });
      giveUp.start(60000);
      QTimer::singleShot(0, &app, [&] { gesture.act(app); });
      EXPECT_EQ(QApplication::exec(), 0) << "the program went on";
      EXPECT_TRUE(flag->value()) << "the notes run was not asked to stop";
      EXPECT_TRUE(QFileInfo::exists(capture));
    } // waits for the transcription, which stops at whisper's next check
    UserDefaults::setStandardForTesting(nullptr);
  }
}

} // namespace
} // namespace orvane
