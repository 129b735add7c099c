/*
 * Tests the application object inside the test process: the menu it builds, how each way of ending
 * the program behaves while meeting notes are transcribed, how settings at a path that is no file
 * are reported, and the texts of the startup notices. Each application test points the shared
 * settings at a store of its own and resets it to null when done, so no later test reads it.
 * Windows are really shown, and several screenshots are saved in both the light and the dark
 * palette.
 */
#include "app/base/user_defaults.h"
#include "app/controller/engine_controller.h"
#include "app/notes/meeting_notes.h"
#include "app/shell/orvane_desktop_app.h"
#include "app/shell/startup_notice.h"
#include "app/ui/main_window.h"
#include "app/ui/tests/fake_engine.h"
#include "app/ui/tests/ui_test_support.h"
#include "app/ui/widgets/text.h"
#include "core/transcriber/tests/test_files.h"
#include "core/transcriber/tests/tiny_model.h"
#include "testing/test_threads.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QtGui/qpa/qwindowsysteminterface.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace orvane {
namespace {

TEST(OrvaneDesktopApp, PutsADisabledCheckForUpdatesDirectlyAfterAboutAndOneWindowOnly) {
  test::FakeEngine store; // a settings store of its own
  UserDefaults::setStandardForTesting(&store.defaults());
  // With onboarding marked done, no first-run introduction opens, so the main window can be the
  // one visible window.
  store.defaults().setValue(QStringLiteral("hasOnboarded"), true);
  {
    // The app lives in its own scope, so its window and controller are gone before the shared
    // store is reset.
    OrvaneDesktopApp app;
    app.show();
    QCoreApplication::processEvents(); // the updater's first report
    const QList<QAction*> menus = app.window().menuBar()->actions();
    ASSERT_EQ(menus.size(), 1);
    const QList<QAction*> items = menus.first()->menu()->actions();
    ASSERT_GE(items.size(), 2);
    EXPECT_EQ(items[0]->text(), QStringLiteral("About Orvane"));
    // The pointer is compared, not only the text: the second item must be the very action the app
    // hands out.
    EXPECT_EQ(items[1], app.checkForUpdatesAction());
    EXPECT_EQ(items[1]->text(), QStringLiteral("Check for Updates…"));
    // Disabled because the updater here always answers that it cannot check.
    EXPECT_FALSE(items[1]->isEnabled());
    EXPECT_GE(app.window().minimumSizeHint().width(), MainWindow::kMinimumWidth);
    int windows = 0;
    // Counts visible top-level widgets, so any extra dialog or second window fails the test.
    for (QWidget* w : QApplication::topLevelWidgets()) windows += w->isVisible() ? 1 : 0;
    EXPECT_EQ(windows, 1);
  }
  // Without this reset the shared store would point at a store destroyed at the end of the test.
  UserDefaults::setStandardForTesting(nullptr);
}

// What SIGTERM does, whichever way the user ends the program while whisper writes the notes
// and their sheet is up: the run is asked to stop, the recordings stay, the program ends.
TEST(OrvaneDesktopApp, ClosingOrQuittingWhileTheNotesAreWrittenCancelsThemAndEnds) {
  // Each gesture is one way a user ends the program; every one must lead to the same exit.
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
         // The title's centre, mapped from menu-bar into window coordinates, as the press on the
         // window handle expects.
         const QPoint title =
             bar->mapTo(&app.window(), bar->actionGeometry(bar->actions().first()).center());
         QTest::mousePress(app.window().windowHandle(), Qt::LeftButton, {}, title);
         auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
         // No open menu means the press was blocked; the program then goes on, and the test's
         // time-out reports it.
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
         // A sheet that never became active would not get the key; returning leaves the program
         // running, which the time-out reports.
         if (!QTest::qWaitForWindowActive(sheet, kp::test::kNoDeadlineMs)) return;
         // Through the window system, where the shortcuts are matched against the active window.
         QTest::keyClick(sheet->windowHandle(), Qt::Key_Q, Qt::ControlModifier);
       }},
  };
  // A fresh store and app for each gesture, since stopForExit acts only once per app.
  for (const Gesture& gesture : gestures) {
    SCOPED_TRACE(gesture.name);
    test::FakeEngine store; // a settings store of its own
    UserDefaults::setStandardForTesting(&store.defaults());
    store.defaults().setValue(QStringLiteral("hasOnboarded"), true);
    {
      OrvaneDesktopApp app;
      app.show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&app.window(), kp::test::kNoDeadlineMs));
      MeetingNotes& notes = *app.controller().notes();
      ASSERT_TRUE(QDir().mkpath(QFileInfo(notes.whisperModelPath()).path()));
      // A tiny model at the path the notes load from, so transcription really starts and the
      // cancel flag has a run to stop.
      ASSERT_TRUE(kp::test::write_tiny_whisper_model(notes.whisperModelPath().toStdString()));
      const QString meeting = notes.resolvedNotesFolderPath() + QStringLiteral("/2026-03-03-0905");
      ASSERT_TRUE(QDir().mkpath(meeting));
      const QString capture = meeting + QStringLiteral("/stream-1.wav");
      // Speech-like audio in the meeting folder, so the notes run has something to transcribe.
      std::ofstream(capture.toStdString(), std::ios::binary)
          << kp::test::capture_wav(kp::test::speechlike(120)).str();
      notes.process(meeting, QDateTime::currentDateTime(), {});
      // The gesture must land while the notes are being written, when the notes sheet is up.
      ASSERT_TRUE(QTest::qWaitFor(
          [&] { return notes.phase().kind == MeetingNotes::Phase::Kind::transcribing; },
          kp::test::kNoDeadlineMs));
      // The close and menu gestures need the sheet blocking the window, and Ctrl+Q is typed into
      // it.
      ASSERT_EQ(app.window().sheets().active(), ActiveSheet::notes);
      ASSERT_TRUE(
          QTest::qWaitForWindowExposed(app.window().sheets().dialog(), kp::test::kNoDeadlineMs));
      const auto flag = notes.cancelFlag();

      // A program that does not end runs into the test's time-out.
      QTimer::singleShot(0, &app, [&] { gesture.act(app); });
      // exec gives 0 here through quitNow's exit(0); a close the notes sheet refused would leave
      // the loop running.
      EXPECT_EQ(QApplication::exec(), 0) << "the program went on";
      EXPECT_TRUE(flag->value()) << "the notes run was not asked to stop";
      // Stopping for the exit cancels the notes but leaves the recording in place.
      EXPECT_TRUE(QFileInfo::exists(capture));
    } // waits for the transcription, which stops at whisper's next check
    UserDefaults::setStandardForTesting(nullptr);
  }
}

// A FIFO at the settings path, which no one writes: the program starts all the same, and its
// window says that the settings could not be read, and where they are.
TEST(OrvaneDesktopApp, SettingsAtAPathThatIsNoFileAreNamedInTheWindow) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("defaults.dat"));
  ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
  UserDefaults store(path);
  UserDefaults::setStandardForTesting(&store);
  // Once with the light palette and once with the dark, a new app each pass, with a screenshot of
  // each.
  for (const auto& [look, palette] :
       {std::pair{"light", test::lightPalette()}, std::pair{"dark", test::darkPalette()}}) {
    SCOPED_TRACE(look);
    QApplication::setPalette(palette);
    OrvaneDesktopApp app;
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app.window()));
    // Found by its object name, so renaming that object breaks this test.
    auto* notice = app.window().findChild<Text*>(QStringLiteral("dataNotice"));
    ASSERT_NE(notice, nullptr);
    // isVisibleTo checks that the notice would show with the window, whatever the window's own
    // state.
    EXPECT_TRUE(notice->isVisibleTo(&app.window()));
    EXPECT_TRUE(notice->text().contains(path)) << qPrintable(notice->text());
    EXPECT_TRUE(notice->text().contains(QStringLiteral("not a regular file")))
        << qPrintable(notice->text());
    test::saveShot(app.window(), QStringLiteral("app-settings-not-a-file-") + look);
  }
  // Puts the light palette back so later tests do not inherit the dark one.
  QApplication::setPalette(test::lightPalette());
  UserDefaults::setStandardForTesting(nullptr);
}

// The windows a launch shows instead of starting: what they say, legible in both looks.
TEST(StartupNotice, SaysWhyThisLaunchDidNotStartInBothLooks) {
  // Each row holds a notice's factory and the exact title, text and detail it must give.
  const struct {
    const char* name;
    std::function<std::unique_ptr<QMessageBox>()> make;
    QString title;
    QString text;
    QString detail;
  } notices[] = {
      {"not-answering", &StartupNotice::notAnswering, QStringLiteral("Orvane isn't answering"),
       QStringLiteral("Another copy of Orvane is running and is not answering."),
       QStringLiteral("Wait a moment and open Orvane again. If it still doesn't answer, end the "
                      "other copy in your system monitor, then open Orvane again.")},
      {"settings-not-guarded",
       [] {
         // The expected detail below shows the path and the reason placed into the translated
         // sentence.
         return StartupNotice::settingsNotGuarded(
             QStringLiteral("/home/ada/.config/Orvane/.defaults.dat.orvane-lock"),
             QStringLiteral("Read-only file system"));
       },
       QStringLiteral("Orvane couldn't start"),
       QStringLiteral("Orvane couldn't make sure that it is the only copy using your settings, "
                      "so it did not start."),
       QStringLiteral("The lock file \"/home/ada/.config/Orvane/.defaults.dat.orvane-lock\" cannot "
                      "be used: Read-only file system. Make sure its folder can be written to, "
                      "then open Orvane again.")},
  };
  for (const auto& n : notices) {
    for (const auto& [look, palette] :
         {std::pair{"light", test::lightPalette()}, std::pair{"dark", test::darkPalette()}}) {
      SCOPED_TRACE(std::string(n.name) + " " + look);
      QApplication::setPalette(palette);
      // Each pass builds its box anew, so it takes the palette just set.
      const std::unique_ptr<QMessageBox> box = n.make();
      EXPECT_EQ(box->windowTitle(), n.title);
      EXPECT_EQ(box->text(), n.text);
      EXPECT_EQ(box->informativeText(), n.detail);
      box->show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(box.get()));
      // No text may be too faint against its background in either palette.
      EXPECT_EQ(test::lowContrastTexts(*box), QStringList());
      test::saveShot(*box, QStringLiteral("startup-") + n.name + u'-' + look);
    }
  }
  // Light again, so later tests start from the same look.
  QApplication::setPalette(test::lightPalette());
}

} // namespace
} // namespace orvane
