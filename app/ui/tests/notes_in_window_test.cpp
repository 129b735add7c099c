/*
 * Drives the real MainWindow and its sheets over a recording engine table and meeting notes from a
 * NotesWorld, clicking and typing as a user would. After each step it checks which sheet is
 * active, what the notes banner offers and what phase the notes reach. The world's speech
 * recogniser and language model answer only when a test calls answer, so each test steps the notes
 * pipeline by hand and waits between steps with no deadline. Every window comes from openWindow,
 * after SetUp has marked the introduction as seen; only the introduction test removes that mark.
 * The fixture's members are built in declaration order: tags and controller read the world's
 * defaults, and notes is a reference taken from the controller.
 */
#include "app/base/person_tags.h"
#include "app/base/tests/qt_print.h"
#include "app/controller/engine_controller.h"
#include "app/controller/tests/recording_engine.h"
#include "app/notes/meeting_notes.h"
#include "app/system/driver_installer.h"
#include "app/ui/main_window.h"
#include "app/ui/notes_processing_view.h"
#include "app/ui/notes_section.h"
#include "app/ui/onboarding_view.h"
#include "app/ui/settings_view.h"
#include "app/ui/tests/notes_world.h"
#include "app/ui/tests/ui_test_support.h"
#include "app/ui/widgets/button.h"
#include "app/ui/window_header.h"
#include "testing/test_threads.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QPointer>
#include <QTest>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane {
namespace {

using Kind = MeetingNotes::Phase::Kind;

// The real window with the real sheets, over a recorded engine table and real meeting notes.
class NotesInTheWindow : public ::testing::Test {
protected:
  // Without this mark the first window opens the introduction sheet over everything else;
  // TheIntroductionOpensOnceAndGetStartedClosesIt removes it again to test exactly that.
  void SetUp() override { world.defaults().setValue(QStringLiteral("hasOnboarded"), true); }

  // Builds the window over the fixture's controller and tags, a lambda that always yields no value
  // and a DriverInstaller with default settings. It then shows the window and waits until it is
  // exposed, so key and mouse events reach it.
  std::unique_ptr<MainWindow> openWindow() {
    auto window = std::make_unique<MainWindow>(
        controller, tags, [] { return std::nullopt; },
        new DriverInstaller(DriverInstaller::Settings{}));
    window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get(), kp::test::kNoDeadlineMs));
    return window;
  }
  // Matches the exact text anywhere under the window and skips buttons not visible relative to it,
  // so a banner row that is built but not shown counts as absent. Returns null when nothing
  // matches, which tests use to assert that a button is not offered.
  QAbstractButton* bannerButton(MainWindow& window, const QString& text) {
    for (auto* b : window.findChildren<QAbstractButton*>())
      if (b->text() == text && b->isVisibleTo(&window)) return b;
    return nullptr;
  }

  // Supplies the defaults store, the notes, a clock moved by advance, and the speech and language
  // models that answer only when told.
  test::NotesWorld world;
  // Records each call made to the engine API as text, such as "notice 1", and reports the peers
  // the test puts in it.
  testing::RecordingEngine recording;
  PersonTags tags{world.defaults()};
  // Built over the recording engine's API, the world's defaults and notes made by the world; notes
  // below is taken from it, so it must stay declared after this.
  EngineController controller{recording.api(), world.defaults(), world.makeNotes()};
  MeetingNotes& notes = *controller.notes();
};

// With the settings sheet and its folder chooser open, a meeting that ends with notes puts the
// notes sheet in their place. Both are destroyed and no folder is chosen. While transcribing,
// neither Escape nor a close event dismisses the sheet; once done, Escape does, and the notes
// return to idle in one phase change.
TEST_F(NotesInTheWindow, TheNotesSheetReplacesTheSettingsAndTheirOpenFolderChooser) {
  auto window = openWindow();
  window->sheets().present(ActiveSheet::settings);
  // A QPointer turns null when its object is deleted, which the later wait for both to be gone
  // relies on.
  QPointer<SettingsView> settings = qobject_cast<SettingsView*>(window->sheets().dialog());
  ASSERT_TRUE(settings);
  settings->notesSection()->chooseFolder();
  QPointer<QFileDialog> chooser = settings->notesSection()->folderChooser();
  ASSERT_TRUE(chooser);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(chooser.data(), kp::test::kNoDeadlineMs));

  world.endMeetingWithNotes(notes);
  ASSERT_TRUE(QTest::qWaitFor([&] { return notes.phase().kind == Kind::transcribing; },
                              kp::test::kNoDeadlineMs));
  EXPECT_EQ(window->sheets().active(), ActiveSheet::notes);
  auto* sheet = qobject_cast<NotesProcessingView*>(window->sheets().dialog());
  ASSERT_NE(sheet, nullptr);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !settings && !chooser; }, kp::test::kNoDeadlineMs))
      << "the settings and the chooser over them are gone";
  // The chooser went away without an answer, so no folder path was stored.
  EXPECT_EQ(notes.notesFolderPath(), QString());
  test::saveShot(*window, QStringLiteral("main-window-under-the-notes-sheet"));

  QTest::keyClick(sheet, Qt::Key_Escape);
  // A close event sent straight to the sheet, as the title bar's button would send one; the sheet
  // must refuse it while transcribing.
  QCloseEvent closeButton;
  QApplication::sendEvent(sheet, &closeButton);
  EXPECT_EQ(window->sheets().dialog(), sheet) << "not dismissed while transcribing";

  // Answers the only transcription; the pipeline then asks the language model, which the next wait
  // detects.
  world.speech->answer(QStringLiteral("Let's begin."));
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return world.languageModel->waiting(); }, kp::test::kNoDeadlineMs));
  world.languageModel->answer(QStringLiteral("No decisions."));
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return notes.phase().kind == Kind::done; }, kp::test::kNoDeadlineMs));
  EXPECT_EQ(window->sheets().dialog(), sheet);

  // Phases are collected only from here on, so the list holds just what dismissing the finished
  // sheet causes: one change, to idle.
  QList<Kind> phases;
  QObject::connect(&notes, &MeetingNotes::phaseChanged, [&] { phases << notes.phase().kind; });
  QTest::keyClick(sheet, Qt::Key_Escape);
  EXPECT_EQ(window->sheets().active(), std::nullopt);
  EXPECT_EQ(phases, QList<Kind>{Kind::idle}) << "the result is handed back once";
}

// Stop ends the meeting; the speech model then loads for seconds (here it never comes, from a
// pipe). The window says the notes are being written at once, with the sheet's Cancel, and
// Start stays under the sheet: a new meeting cannot begin where its controls are covered.
TEST_F(NotesInTheWindow, FromStopTheNotesSheetCoversTheWindowWhileTheModelLoads) {
  auto window = openWindow();
  // Makes the notes load the model at whisperModelPath, the file the pipe below takes the place
  // of.
  notes.setForceWhisper(true);
  const QByteArray model = QFile::encodeName(notes.whisperModelPath());
  ASSERT_TRUE(QDir().mkpath(QFileInfo(notes.whisperModelPath()).path()));
  // Opening a named pipe for reading blocks until some process opens it for writing, so loading
  // the model hangs until the test releases it.
  ASSERT_EQ(::mkfifo(model.constData(), 0600), 0);
  // A writer that comes and goes however the test ends: the load, waiting for one, then sees an
  // empty model and ends, and the notes can go.
  struct PipeRelease {
    QByteArray path;
    // Opening the pipe read-write does not block and gives the waiting reader its writer; closing
    // at once leaves it an empty stream. Because this runs at scope exit, a load blocked on the
    // pipe ends even when an assertion returns early.
    ~PipeRelease() { ::close(::open(path.constData(), O_RDWR)); }
  } release{model};
  notes.setEnabled(true);
  controller.start();
  ASSERT_TRUE(controller.isRunning());
  world.advance(31);
  // Writes 20000 zero bytes as phone 1's capture, enough for the pipeline to reach transcribing;
  // the 100-byte captures in the failure test are too little to transcribe.
  QFile capture(QDir(notes.sessionDir()).filePath(QStringLiteral("stream-1.wav")));
  ASSERT_TRUE(capture.open(QIODevice::WriteOnly));
  capture.write(QByteArray(20000, '\0'));
  capture.close();

  Button* startStop = window->header()->startStopButton();
  QTest::mouseClick(startStop, Qt::LeftButton);
  ASSERT_FALSE(controller.isRunning());
  QCoreApplication::processEvents(); // what Stop set going
  // Phone 1 at fraction 0: the phase is set before the blocked load has read anything.
  EXPECT_EQ(notes.phase(), MeetingNotes::Phase::transcribing(QStringLiteral("Phone 1"), 0));
  EXPECT_EQ(window->sheets().active(), ActiveSheet::notes);
  // Stop ends the session rather than pausing it, so the paused row's Resume must not be shown.
  EXPECT_EQ(bannerButton(*window, QStringLiteral("Resume")), nullptr) << "not \"Notes paused\"";
  // A second click on Start/Stop, which now lies under the modal sheet, must not start the engine.
  QTest::mouseClick(startStop, Qt::LeftButton);
  EXPECT_FALSE(controller.isRunning()) << "Start began a meeting under the sheet";
  auto* sheet = qobject_cast<NotesProcessingView*>(window->sheets().dialog());
  ASSERT_NE(sheet, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet, kp::test::kNoDeadlineMs));
  test::saveShot(*sheet, QStringLiteral("notes-sheet-while-the-model-loads"));

  // Cancel only raises the flag; the load, still blocked on the pipe, cannot see it yet.
  for (auto* b : sheet->findChildren<QAbstractButton*>())
    if (b->text() == QStringLiteral("Cancel")) b->click();
  EXPECT_TRUE(notes.cancelFlag()->value());
  ::close(::open(model.constData(), O_RDWR));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !notes.pipelineRunning(); }, kp::test::kNoDeadlineMs));
  EXPECT_TRUE(notes.phase().message.startsWith(QStringLiteral("cancelled")))
      << notes.phase().message.toStdString();
}

// Without the speech model, turning notes on says at once that they can't be written and offers
// the download; after Stop the sheet says so and where the meeting's recordings are.
TEST_F(NotesInTheWindow, WithoutTheSpeechModelNotesSayItAtOnceAndTheSheetWhereTheRecordingsAre) {
  notes.setForceWhisper(true);
  // With the model path forced and no file there, the model counts as missing, which everything in
  // the loop depends on.
  ASSERT_FALSE(notes.whisperModelReady());
  // Each look gets its own window and meeting, so the notice and the failed sheet are both checked
  // and shot in light and in dark.
  for (const char* look : {"light", "dark"}) {
    SCOPED_TRACE(look);
    QApplication::setPalette(qstrcmp(look, "dark") == 0 ? test::darkPalette()
                                                        : test::lightPalette());
    auto window = openWindow();
    controller.start();
    ASSERT_TRUE(controller.isRunning());
    auto* notice = window->findChild<QWidget*>(QStringLiteral("modelNotice"));
    ASSERT_NE(notice, nullptr);
    EXPECT_FALSE(notice->isVisibleTo(window.get())) << "notes off: nothing is missing";
    bannerButton(*window, QStringLiteral("Start taking notes"))->click();
    EXPECT_TRUE(notice->isVisibleTo(window.get()));
    EXPECT_NE(bannerButton(*window, QStringLiteral("Download the speech model")), nullptr);
    // Lets the notice lay out and paint before its text contrast is measured.
    QTest::qWait(50);
    const QStringList low = test::lowContrastTexts(*notice);
    EXPECT_TRUE(low.isEmpty()) << low.join(QStringLiteral("\n")).toStdString();
    test::saveShot(*window, QStringLiteral("main-window-notes-without-model-%1").arg(look));

    world.advance(31);
    const QString session = notes.sessionDir();
    QFile capture(QDir(session).filePath(QStringLiteral("stream-1.wav")));
    ASSERT_TRUE(capture.open(QIODevice::WriteOnly));
    capture.write(QByteArray(20000, '\0'));
    capture.close();
    QTest::mouseClick(window->header()->startStopButton(), Qt::LeftButton);
    // Without the model the pipeline fails instead of hanging, and the failed phase names the
    // session directory as where the recordings are.
    ASSERT_TRUE(QTest::qWaitFor([&] { return notes.phase().kind == Kind::failed; },
                                kp::test::kNoDeadlineMs));
    EXPECT_EQ(notes.phase().recordings, session);
    auto* sheet = qobject_cast<NotesProcessingView*>(window->sheets().dialog());
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet, kp::test::kNoDeadlineMs));
    auto* kept = sheet->findChild<QWidget*>(QStringLiteral("recordingsPath"));
    ASSERT_NE(kept, nullptr);
    EXPECT_TRUE(kept->isVisibleTo(sheet));
    // The home directory is shown as a tilde: with a home of /home/u (7 characters) and a session
    // of /home/u/N/s, mid(7) gives "/N/s", so the text reads "~/N/s".
    EXPECT_EQ(qobject_cast<QAbstractButton*>(kept)->text(),
              QStringLiteral("~") + session.mid(QDir::homePath().size()));
    test::saveShot(*sheet, QStringLiteral("notes-sheet-failed-without-model-%1").arg(look));
    // Rejects the sheet and lets the rejection be handled before the next look opens another
    // window over the same notes.
    sheet->reject();
    QCoreApplication::processEvents();
  }
  // setPalette is application-wide, so the light look is restored before the part below and the
  // tests after.
  QApplication::setPalette(test::lightPalette());

  // With the model there, notes on say nothing of it.
  ASSERT_TRUE(QDir().mkpath(QFileInfo(notes.whisperModelPath()).path()));
  // An empty file at the model path is enough for refreshWhisperModelReady to count the model as
  // there.
  QFile model(notes.whisperModelPath());
  ASSERT_TRUE(model.open(QIODevice::WriteOnly));
  model.close();
  notes.refreshWhisperModelReady();
  auto window = openWindow();
  controller.start();
  bannerButton(*window, QStringLiteral("Start taking notes"))->click();
  EXPECT_FALSE(
      window->findChild<QWidget*>(QStringLiteral("modelNotice"))->isVisibleTo(window.get()));
  controller.stop();
}

// With a session open but the engine stopped, the banner's switch changes nothing and sends no
// "notice 1". Once the engine runs, the click sends exactly "notice 1" and capturing begins; Pause
// sends "notice 0" and returns the notes to standby.
TEST_F(NotesInTheWindow, TheBannerSwitchTellsTheEngineAndTheNotesOnlyWhileRunning) {
  auto window = openWindow();
  notes.beginSession(); // a session left open while the engine is stopped
  ASSERT_EQ(notes.phase().kind, Kind::standby);
  bannerButton(*window, QStringLiteral("Start taking notes"))->click();
  EXPECT_EQ(notes.phase().kind, Kind::standby);
  EXPECT_FALSE(recording.calls.contains(QStringLiteral("notice 1")));
  // Closes the leftover session; controller.start then opens its own, which is standby again.
  notes.abandonSession();

  controller.start();
  ASSERT_TRUE(controller.isRunning());
  ASSERT_EQ(notes.phase().kind, Kind::standby);
  // Drops the calls made by start, so the next check sees only what the click sent.
  recording.calls.clear();
  bannerButton(*window, QStringLiteral("Start taking notes"))->click();
  EXPECT_EQ(recording.calls, QStringList{QStringLiteral("notice 1")});
  EXPECT_EQ(notes.phase().kind, Kind::capturing);
  // Gives the pulsing dot time to animate before the shot.
  QTest::qWait(300);
  test::saveShot(*window, QStringLiteral("main-window-taking-notes"));
  bannerButton(*window, QStringLiteral("Pause"))->click();
  EXPECT_EQ(notes.phase().kind, Kind::standby);
  EXPECT_TRUE(recording.calls.contains(QStringLiteral("notice 0")));
  controller.stop();
}

// The banner's buttons are made when a meeting starts, after the window's Tab chain; Tab
// still reaches them where they are shown, right after the header, whatever row is shown.
TEST_F(NotesInTheWindow, TabReachesTheBannersButtonsInTheirPlace) {
  auto window = openWindow();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), kp::test::kNoDeadlineMs));
  // A phone's row, made before the banner's next buttons, stands between them in the chain.
  kp_peer_info phone{};
  phone.peer_id = 1;
  std::snprintf(phone.name, sizeof phone.name, "Pixel");
  phone.state = 3; // active
  std::memset(phone.device_id, 0x11, sizeof phone.device_id);
  recording.peers = {phone};
  controller.start();
  // One poll reads the recorded peer, so the phone's row exists before the banner's later buttons
  // are made.
  controller.poll();
  // Focuses Start/Stop and presses Tab twice, naming each focused widget by its button text, by
  // its class name when it is no button, or as "nothing". Only the first stop is checked.
  auto tabsFromStop = [&] {
    QStringList texts;
    QWidget* stop = window->header()->startStopButton();
    stop->setFocus();
    for (int i = 0; i < 2; ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QCoreApplication::processEvents();
      auto* button = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
      texts << (button ? button->text()
                       : QString::fromLatin1(
                             QApplication::focusWidget()
                                 ? QApplication::focusWidget()->metaObject()->className()
                                 : "nothing"));
    }
    return texts;
  };
  QCoreApplication::processEvents();
  // With notes off, the first stop after the header is the banner's Start taking notes, not the
  // phone's row.
  EXPECT_EQ(tabsFromStop().first(), QStringLiteral("Start taking notes"));
  bannerButton(*window, QStringLiteral("Start taking notes"))->click();
  QCoreApplication::processEvents();
  // Switching notes on shows the taking row, and its Pause takes the same place in the chain.
  EXPECT_EQ(tabsFromStop().first(), QStringLiteral("Pause"));
  controller.stop();
}

// With no mark, the first window opens the introduction and stores the mark at once; four presses
// of Return close it. A second window then opens with no sheet.
TEST_F(NotesInTheWindow, TheIntroductionOpensOnceAndGetStartedClosesIt) {
  world.defaults().remove(QStringLiteral("hasOnboarded"));
  {
    auto window = openWindow();
    // Checked before any key is pressed, so the mark is stored when the introduction opens, not
    // when it is finished.
    EXPECT_EQ(world.defaults().value(QStringLiteral("hasOnboarded")), QVariant(true));
    auto* introduction = qobject_cast<OnboardingView*>(window->sheets().dialog());
    ASSERT_NE(introduction, nullptr);
    for (int page = 0; page < 4; ++page) QTest::keyClick(introduction, Qt::Key_Return);
    EXPECT_EQ(window->sheets().active(), std::nullopt);
  }
  // The first window was destroyed with its scope; this one sees only the stored mark.
  auto again = openWindow();
  EXPECT_EQ(again->sheets().active(), std::nullopt);
}

} // namespace
} // namespace orvane
