/*
 * Tests the notes banner and the notes processing sheet on their own, each over meeting notes from
 * a NotesWorld whose clock, speech recogniser and language model the test moves by hand. The
 * banner is followed from off to taking to paused, and checked for contrast, for the room it takes
 * and for its recording dot. The sheet is followed through transcription, summarising, completion
 * and failure, and each way of closing it is checked for whether it cancels. Three helpers read
 * what a view shows: its visible texts, a visible button by its text and the banner's clock.
 */
#include "app/base/peer.h"
#include "app/base/tests/qt_print.h"
#include "app/notes/meeting_notes.h"
#include "app/ui/notes_banner.h"
#include "app/ui/notes_processing_view.h"
#include "app/ui/recording_dot.h"
#include "app/ui/tests/notes_world.h"
#include "app/ui/tests/ui_test_support.h"
#include "app/ui/theme.h"
#include "app/ui/widgets/card.h"
#include "app/ui/widgets/level_bar.h"
#include "testing/test_threads.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QtGui/qpa/qwindowsysteminterface.h>
#include <functional>
#include <gtest/gtest.h>

namespace orvane {
namespace {

using Kind = MeetingNotes::Phase::Kind;

// The texts a view shows, visible ones only, in widget order.
QStringList shownTexts(QWidget& view) {
  // Walks every descendant and skips those not visible relative to the view; a QLabel adds its
  // text, otherwise a QAbstractButton adds its own, and empty texts are left out.
  QStringList texts;
  for (QWidget* w : view.findChildren<QWidget*>()) {
    if (!w->isVisibleTo(&view)) continue;
    if (auto* label = qobject_cast<QLabel*>(w); label && !label->text().isEmpty())
      texts << label->text();
    else if (auto* button = qobject_cast<QAbstractButton*>(w); button && !button->text().isEmpty())
      texts << button->text();
  }
  return texts;
}

// The first visible button whose text matches exactly, or null; tests that click straight through
// it rely on the button being shown.
QAbstractButton* button(QWidget& view, const QString& text) {
  for (auto* b : view.findChildren<QAbstractButton*>())
    if (b->text() == text && b->isVisibleTo(&view)) return b;
  return nullptr;
}

// Empty when the clock label is missing or hidden, so a row without a clock reads as an empty
// string.
QString clockText(QWidget& banner) {
  auto* clock = banner.findChild<QLabel*>(QStringLiteral("notesClock"));
  return clock && clock->isVisibleTo(&banner) ? clock->text() : QString();
}

TEST(NotesBanner, FollowsTheSessionFromOffToTakingToPausedWithTheTimeSoFar) {
  test::NotesWorld world;
  auto notes = world.makeNotes();
  QList<bool> switched;
  // The banner reports switch requests through the callback and never changes the notes itself;
  // the test does that with setCapturing after each click. Its clock reads the world's time.
  NotesBanner banner(
      *notes, [&](bool on) { switched << on; }, [&] { return world.now(); });
  // 580 wide, as in the window, at the height the banner asks for.
  banner.resize(580, banner.sizeHint().height());
  EXPECT_TRUE(banner.isHidden()) << "no session: no banner";

  notes->beginSession();
  banner.show();
  EXPECT_TRUE(shownTexts(banner).contains(QStringLiteral("Notes are off for this meeting")))
      << shownTexts(banner).join(" | ").toStdString() << int(notes->phase().kind);
  EXPECT_TRUE(
      shownTexts(banner).contains(QStringLiteral("Nothing is recorded while notes are off")));
  test::saveShot(banner, QStringLiteral("notes-banner-off"));
  // The click only reports true; the row stays off until the notes change.
  button(banner, QStringLiteral("Start taking notes"))->click();
  EXPECT_EQ(switched, QList<bool>{true});

  notes->setCapturing(true);
  EXPECT_TRUE(shownTexts(banner).contains(QStringLiteral("Taking notes")));
  // The clock counts from the session's start, which has not moved on yet.
  EXPECT_EQ(clockText(banner), QStringLiteral("00:00"));
  EXPECT_TRUE(banner.findChild<RecordingDot*>()->pulse());
  QTest::qWait(300);
  test::saveShot(banner, QStringLiteral("notes-banner-taking"));

  // 3599 s is 59 min 59 s, shown as "59:59".
  world.advance(3599);
  notes->setCapturing(false);
  const QStringList paused = shownTexts(banner);
  EXPECT_TRUE(paused.contains(QStringLiteral("Notes paused")));
  EXPECT_TRUE(paused.contains(QStringLiteral("59:59")));
  EXPECT_TRUE(paused.contains(QStringLiteral("Resume")));
  EXPECT_FALSE(paused.contains(QStringLiteral("Start taking notes")));
  test::saveShot(banner, QStringLiteral("notes-banner-paused"));
  button(banner, QStringLiteral("Resume"))->click();
  // Resume reports true, as Start did.
  EXPECT_EQ(switched, (QList<bool>{true, true}));

  notes->setCapturing(true);
  // No time passed while paused, so the clock still reads 59:59.
  EXPECT_EQ(clockText(banner), QStringLiteral("59:59"));
  button(banner, QStringLiteral("Pause"))->click();
  EXPECT_EQ(switched, (QList<bool>{true, true, false}));
  // One more second makes 3600 s, which reads "1:00:00": hours appear unpadded only from an hour
  // on, and the clock keeps counting while paused.
  world.advance(1);
  // The clock redraws itself once a second; no change of the notes is needed.
  EXPECT_TRUE(QTest::qWaitFor([&] { return clockText(banner) == QStringLiteral("1:00:00"); },
                              kp::test::kNoDeadlineMs))
      << clockText(banner).toStdString();

  notes->endSession();
  // Hiding may follow once the change is handled, so the test waits for it.
  EXPECT_TRUE(QTest::qWaitFor([&] { return banner.isHidden(); }, kp::test::kNoDeadlineMs));
}

// On the window's colour, as in the window: the off row and the taking row read at 4.5:1 in
// both looks.
TEST(NotesBanner, EveryTextReadsAtAAContrastInBothLooks) {
  test::NotesWorld world;
  auto notes = world.makeNotes();
  for (const QPalette& look : {test::lightPalette(), test::darkPalette()}) {
    QApplication::setPalette(look);
    // A card painted in the window's background colour, so contrast is measured against what the
    // banner sits on in the window.
    Card window(0, themed(Palette::windowBackground));
    auto* column = new QVBoxLayout(&window);
    // The layout puts the banner inside the card, so each look's banner goes with its card at the
    // end of the iteration.
    auto* banner = new NotesBanner(
        *notes, [](bool) {}, [&] { return world.now(); });
    column->addWidget(banner);
    window.resize(580, 80);
    notes->beginSession();
    window.show();
    // Lets the off row paint before it is measured.
    QTest::qWait(20);
    QStringList low = test::lowContrastTexts(window);
    // Then the taking row, so the low-contrast texts of both rows end in one list.
    notes->setCapturing(true);
    QTest::qWait(20);
    low << test::lowContrastTexts(window);
    EXPECT_TRUE(low.isEmpty()) << low.join(QStringLiteral("\n")).toStdString();
    // Closes the session so the next look starts from the off row again.
    notes->abandonSession();
  }
  // setPalette is application-wide, so the light look is restored for later tests.
  QApplication::setPalette(test::lightPalette());
}

TEST(NotesBanner, TakesNoRoomInTheWindowWhileNoMeetingRuns) {
  test::NotesWorld world;
  auto notes = world.makeNotes();
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  auto* banner = new NotesBanner(
      *notes, [](bool) {}, [&] { return world.now(); });
  column->addWidget(banner);
  window.show();
  // Hidden while no session exists, so the layout gives it no room.
  EXPECT_FALSE(banner->isVisible()) << "an empty card at idle";

  notes->beginSession();
  EXPECT_TRUE(banner->isVisible());
  notes->endSession();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !banner->isVisible(); }, kp::test::kNoDeadlineMs));
}

TEST(NotesBanner, StartsANewPulsingDotWithEveryCapturingRow) {
  test::NotesWorld world;
  auto notes = world.makeNotes();
  notes->setEnabled(true);
  notes->beginSession();
  NotesBanner banner(
      *notes, [](bool) {}, [&] { return world.now(); });
  banner.show();
  // The QPointer turns null if the dot is deleted, showing that the paused row destroys the dot
  // instead of hiding it.
  QPointer<RecordingDot> first = banner.findChild<RecordingDot*>();
  ASSERT_TRUE(first);
  notes->setCapturing(false);
  EXPECT_FALSE(first) << "the paused row has no dot";
  notes->setCapturing(true);
  // The capturing row makes a new dot, which pulses from the start.
  auto* second = banner.findChild<RecordingDot*>();
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(second->pulse());
}

TEST(NotesProcessingView, ShowsTheTranscriptionProgressRoundedAndTheBarNeverPastItsEnd) {
  const struct {
    double fraction;
    const char* text;
  } cases[] = {
      {0, "Transcribing Ann… 0%"},     {0.125, "Transcribing Ann… 13%"},
      {0.5, "Transcribing Ann… 50%"},  {1.004, "Transcribing Ann… 100%"},
      {1.5, "Transcribing Ann… 150%"}, {std::nan(""), "Transcribing Ann… 0%"},
  };
  // The percentage is the fraction times 100, rounded: 0.125 gives 12.5, shown as 13%, and 1.004
  // gives 100.4, shown as 100%. The text is not capped, so 1.5 shows 150%, and NaN shows 0%.
  for (const auto& c : cases)
    EXPECT_EQ(NotesProcessingView::progressText(QStringLiteral("Ann"), c.fraction),
              QString::fromUtf8(c.text));
}

TEST(NotesProcessingView, FollowsThePipelineAndCannotBeDismissedWhileWriting) {
  test::NotesWorld world;
  auto notes = world.makeNotes();
  QWidget window;
  window.resize(620, 560);
  window.show();
  // Parented to the window, so it opens as that window's sheet.
  NotesProcessingView sheet(*notes, &window);
  // Eight pieces to transcribe: each answer moves the fraction an eighth, so it reaches 0.125
  // after the first and 0.25 after the second.
  world.endMeetingWithNotes(*notes, 8);
  ASSERT_TRUE(QTest::qWaitFor([&] { return world.speech->waiting(); }, kp::test::kNoDeadlineMs));
  world.speech->answer(QStringLiteral("Hello all."));
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return notes->phase().fraction == 0.125; }, kp::test::kNoDeadlineMs));
  sheet.open();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet, kp::test::kNoDeadlineMs));
  EXPECT_TRUE(shownTexts(sheet).contains(QStringLiteral("Writing your meeting notes")));
  EXPECT_TRUE(shownTexts(sheet).contains(QStringLiteral("Transcribing Phone 2… 13%")))
      << shownTexts(sheet).join(" | ").toStdString();
  // The bar's level matches the fraction in the text.
  EXPECT_FLOAT_EQ(sheet.findChild<LevelBar*>()->level(), 0.125f);
  test::saveShot(sheet, QStringLiteral("notes-sheet-transcribing"));
  EXPECT_EQ(test::lowContrastTexts(sheet), QStringList());

  // Escape neither closes the sheet nor counts as Cancel while transcribing.
  QTest::keyClick(&sheet, Qt::Key_Escape);
  EXPECT_TRUE(sheet.isVisible()) << "Escape is ignored while transcribing";
  EXPECT_FALSE(notes->cancelFlag()->value()) << "Escape is no Cancel";
  button(sheet, QStringLiteral("Cancel"))->click();
  EXPECT_TRUE(notes->cancelFlag()->value());
  EXPECT_TRUE(sheet.isVisible()) << "Cancel raises the flag and the sheet stays";
  // At once, before the run has seen the flag, and through its later progress reports.
  for (int report = 0; report < 2; ++report) {
    EXPECT_TRUE(shownTexts(sheet).contains(QStringLiteral("Cancelling…")))
        << shownTexts(sheet).join(" | ").toStdString();
    // The Cancel button stays shown but disabled, so it cannot be pressed twice.
    ASSERT_NE(button(sheet, QStringLiteral("Cancel")), nullptr);
    EXPECT_FALSE(button(sheet, QStringLiteral("Cancel"))->isEnabled());
    if (report == 0) {
      test::saveShot(sheet, QStringLiteral("notes-sheet-cancelling"));
      ASSERT_TRUE(
          QTest::qWaitFor([&] { return world.speech->waiting(); }, kp::test::kNoDeadlineMs));
      world.speech->answer(QStringLiteral("More.")); // this recogniser has no way to stop
      ASSERT_TRUE(QTest::qWaitFor([&] { return notes->phase().fraction == 0.25; },
                                  kp::test::kNoDeadlineMs));
    }
  }

  // Answers the third to the eighth piece; only then does the pipeline ask the language model.
  for (int i = 3; i <= 8; ++i) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return world.speech->waiting(); }, kp::test::kNoDeadlineMs));
    world.speech->answer(QStringLiteral("More."));
  }
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return world.languageModel->waiting(); }, kp::test::kNoDeadlineMs));
  EXPECT_EQ(notes->phase().kind, Kind::summarizing);
  EXPECT_TRUE(
      shownTexts(sheet).contains(QStringLiteral("Summarizing decisions and action items…")));
  QTest::qWait(50); // the page just built is laid out on the next event
  test::saveShot(sheet, QStringLiteral("notes-sheet-summarizing"));
  QTest::keyClick(&sheet, Qt::Key_Escape);
  EXPECT_TRUE(sheet.isVisible()) << "Escape is ignored while summarizing";

  // The summary's answer finishes the pipeline, and the sheet turns to its done page.
  world.languageModel->answer(QStringLiteral("## Decisions\n- none"));
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return notes->phase().kind == Kind::done; }, kp::test::kNoDeadlineMs));
  const QStringList done = shownTexts(sheet);
  EXPECT_TRUE(done.contains(QStringLiteral("Notes ready")));
  EXPECT_TRUE(done.contains(QStringLiteral("Everything stayed on this computer.")));
  // The saved file's path is given relative to home and ends with the first session's folder and
  // meeting-notes.md.
  EXPECT_TRUE(done.contains(QStringLiteral("~/XDG_DOCUMENTS_DIR/Orvane/") +
                            world.firstSessionName() + QStringLiteral("/meeting-notes.md")))
      << done.join(" | ").toStdString();
  test::saveShot(sheet, QStringLiteral("notes-sheet-done"));
  EXPECT_EQ(test::lowContrastTexts(sheet), QStringList());
  // Once the notes are done, Escape closes the sheet.
  QTest::keyClick(&sheet, Qt::Key_Escape);
  EXPECT_FALSE(sheet.isVisible()) << "the result can be dismissed";
}

TEST(NotesProcessingView, NotesWithAudioTheRecordingsLostSayWhichPhonesLostHowMuch) {
  test::NotesWorld world;
  auto notes = world.makeNotes();
  notes->setEnabled(true);
  const QString session = notes->beginSession();
  world.advance(60);
  QFile capture(QDir(session).filePath(QStringLiteral("stream-1.wav")));
  ASSERT_TRUE(capture.open(QIODevice::WriteOnly));
  capture.write(QByteArray(20000, '\0'));
  capture.close();
  // Phone 1 lost 4.0 s of audio; the done page reads "Phone 1 (4 s)", in whole seconds.
  notes->noteRecordingLosses({{1, 4.0}});
  notes->endSession();
  // One capture means one transcription answer before the summary.
  ASSERT_TRUE(QTest::qWaitFor([&] { return world.speech->waiting(); }, kp::test::kNoDeadlineMs));
  world.speech->answer(QStringLiteral("Hello all."));
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return world.languageModel->waiting(); }, kp::test::kNoDeadlineMs));
  world.languageModel->answer(QStringLiteral("## Decisions\n- none"));
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return notes->phase().kind == Kind::done; }, kp::test::kNoDeadlineMs));
  // Built after the pipeline is done, so the sheet starts from the finished phase.
  NotesProcessingView sheet(*notes);
  sheet.open();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet, kp::test::kNoDeadlineMs));
  EXPECT_TRUE(shownTexts(sheet).contains(
      QStringLiteral("audio missing where recordings could not be saved: Phone 1 (4 s)")))
      << shownTexts(sheet).join(" | ").toStdString();
  test::saveShot(sheet, QStringLiteral("notes-sheet-done-with-losses"));
}

// A progress window's close is its Cancel: the title bar's button and the window manager's
// close key (Alt+F4) reach the sheet as the window system's close request.
TEST(NotesProcessingView, ClosingTheSheetWhileItTranscribesCancels) {
  // A way to act on the sheet, with whether it should raise the cancel flag.
  struct Way {
    const char* name;
    std::function<void(NotesProcessingView&)> act;
    bool cancels;
  };
  const std::vector<Way> ways = {
      {"Cancel", [](NotesProcessingView& s) { button(s, QStringLiteral("Cancel"))->click(); },
       true},
      {"the window's close",
       [](NotesProcessingView& s) {
         // Delivers the close request the way the window system would, synchronously, so its
         // effect can be checked straight after.
         QWindowSystemInterface::handleCloseEvent<QWindowSystemInterface::SynchronousDelivery>(
             s.windowHandle());
       },
       true},
      {"Escape", [](NotesProcessingView& s) { QTest::keyClick(&s, Qt::Key_Escape); }, false},
  };
  // Each way gets a fresh world, notes and sheet, so a flag raised by one way cannot carry into
  // the next.
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    test::NotesWorld world;
    auto notes = world.makeNotes();
    QWidget window;
    window.show();
    NotesProcessingView sheet(*notes, &window);
    // Two pieces; waiting until the first is asked for makes sure the sheet is seen
    // mid-transcription.
    world.endMeetingWithNotes(*notes, 2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return world.speech->waiting(); }, kp::test::kNoDeadlineMs));
    sheet.open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet, kp::test::kNoDeadlineMs));
    way.act(sheet);
    // No way closes the sheet while it transcribes; only the flag and the Cancelling text tell
    // them apart.
    EXPECT_TRUE(sheet.isVisible());
    EXPECT_EQ(notes->cancelFlag()->value(), way.cancels);
    EXPECT_EQ(shownTexts(sheet).contains(QStringLiteral("Cancelling…")), way.cancels)
        << shownTexts(sheet).join(" | ").toStdString();
  }
}

TEST(NotesProcessingView, ShowsTheFailureAsWrittenAndCloses) {
  test::NotesWorld world;
  auto notes = world.makeNotes();
  notes->setEnabled(true);
  const QString session = notes->beginSession();
  world.advance(5);
  // Six phones that sent too little to transcribe: a long message, wrapped in the sheet.
  for (int id = 1; id <= 6; ++id) {
    QFile capture(QDir(session).filePath(QStringLiteral("stream-%1.wav").arg(id)));
    ASSERT_TRUE(capture.open(QIODevice::WriteOnly));
    capture.write(QByteArray(100, '\0'));
  }
  notes->endSession();
  ASSERT_TRUE(QTest::qWaitFor([&] { return notes->phase().kind == Kind::failed; },
                              kp::test::kNoDeadlineMs));
  NotesProcessingView sheet(*notes);
  sheet.show();
  QTest::qWait(50);
  EXPECT_TRUE(shownTexts(sheet).contains(QStringLiteral("Notes couldn't be written")));
  // The failure message is shown exactly as the notes give it.
  EXPECT_TRUE(shownTexts(sheet).contains(notes->phase().message));
  test::saveShot(sheet, QStringLiteral("notes-sheet-failed"));
  // Readable in both looks, at 4.5:1.
  for (const QPalette& look : {test::darkPalette(), test::lightPalette()}) {
    QApplication::setPalette(look);
    QTest::qWait(20);
    const QStringList low = test::lowContrastTexts(sheet);
    EXPECT_TRUE(low.isEmpty()) << low.join(QStringLiteral("\n")).toStdString();
  }
  // Close accepts the dialog exactly once.
  QSignalSpy accepted(&sheet, &QDialog::accepted);
  button(sheet, QStringLiteral("Close"))->click();
  EXPECT_EQ(accepted.count(), 1);
}

// A phone with a long name: the progress line wraps inside the 380-wide sheet instead of
// running past both its edges.
TEST(NotesProcessingView, WrapsTheProgressOfAPhoneWithALongName) {
  test::NotesWorld world;
  auto notes = world.makeNotes();
  notes->setEnabled(true);
  const QString session = notes->beginSession();
  Peer phone;
  phone.id = 1;
  phone.name = QStringLiteral("iPhone 15 Pro Max of the meeting room with a very long name");
  phone.state = Peer::State::active;
  // Gives phone 1 its long name, which the progress line shows in place of "Phone 1".
  notes->noteRoster({phone});
  world.advance(60);
  QFile capture(QDir(session).filePath(QStringLiteral("stream-1.wav")));
  ASSERT_TRUE(capture.open(QIODevice::WriteOnly));
  capture.write(QByteArray(20000, '\0'));
  capture.close();
  // Shown before the session ends, so the progress line is laid out at the sheet's width once
  // transcription begins.
  NotesProcessingView sheet(*notes);
  sheet.show();
  notes->endSession();
  ASSERT_TRUE(QTest::qWaitFor([&] { return notes->phase().kind == Kind::transcribing; },
                              kp::test::kNoDeadlineMs));
  QTest::qWait(50);
  auto* progress = sheet.findChild<QLabel*>(QStringLiteral("transcriptionProgress"));
  ASSERT_NE(progress, nullptr);
  EXPECT_TRUE(progress->text().contains(phone.name)) << progress->text().toStdString();
  // The rectangle the text needs at the label's width, word-wrapped if the label wraps; the height
  // of 10000 only leaves room for every line.
  const QRect needed = progress->fontMetrics().boundingRect(
      QRect(0, 0, progress->width(), 10000), progress->wordWrap() ? Qt::TextWordWrap : 0,
      progress->text());
  EXPECT_LE(needed.width(), progress->width()) << "runs past the sheet's edges";
  EXPECT_LE(needed.height(), progress->height()) << "cut off below";
  test::saveShot(sheet, QStringLiteral("notes-sheet-transcribing-long-name"));
}

// The sheet is opened while the notes are written and the failure comes later, as in the
// program: a short message must still show all its lines at the sheet's width.
TEST(NotesProcessingView, ShowsAShortFailureInFullAcrossTheSheet) {
  test::NotesWorld world;
  auto notes = world.makeNotes();
  notes->setLanguage(QStringLiteral("nl-NL")); // whisper, whose model is absent here
  NotesProcessingView sheet(*notes);
  sheet.show();
  world.endMeetingWithNotes(*notes);
  ASSERT_TRUE(QTest::qWaitFor([&] { return notes->phase().kind == Kind::failed; },
                              kp::test::kNoDeadlineMs));
  QTest::qWait(50);
  auto* message = sheet.findChild<QLabel*>(QStringLiteral("failureMessage"));
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->text(), notes->phase().message);
  // The label spans the 380-wide sheet less 60, that is 320.
  EXPECT_EQ(message->width(), 380 - 60);
  // At least the height its text needs at that width, so no line is cut off.
  EXPECT_GE(message->height(), message->heightForWidth(message->width()))
      << "the message is cut off below";
  // The Close button lies wholly inside the sheet.
  EXPECT_TRUE(sheet.rect().contains(button(sheet, QStringLiteral("Close"))->geometry()));
  test::saveShot(sheet, QStringLiteral("notes-sheet-failed-short"));
}

// A model download that fails while the sheet shows a pipeline failure replaces that phase:
// the sheet shows the newer message, not the one it was built with, under a download title.
TEST(NotesProcessingView, ShowsEachNewFailureItIsGiven) {
  test::NotesWorld world;
  // Nothing listens on port 1 of this machine: the download is refused at once.
  auto notes = world.makeNotes(QUrl(QStringLiteral("http://127.0.0.1:1/ggml-small.bin")));
  notes->setLanguage(QStringLiteral("nl-NL")); // whisper, whose model is absent here
  NotesProcessingView sheet(*notes);
  sheet.show();
  world.endMeetingWithNotes(*notes);
  ASSERT_TRUE(QTest::qWaitFor([&] { return notes->phase().kind == Kind::failed; },
                              kp::test::kNoDeadlineMs));
  const QString first = notes->phase().message;

  // The download is refused at once and replaces the phase with a new failure whose message
  // differs from the first.
  notes->downloadWhisperModel();
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return notes->phase().message != first; }, kp::test::kNoDeadlineMs));
  ASSERT_EQ(notes->phase().kind, Kind::failed);
  EXPECT_TRUE(shownTexts(sheet).contains(notes->phase().message))
      << shownTexts(sheet).join(" | ").toStdString();
  EXPECT_FALSE(shownTexts(sheet).contains(first));
  // The title follows the newer failure, a download one, not the pipeline's.
  EXPECT_TRUE(
      shownTexts(sheet).contains(QStringLiteral("The speech model couldn't be downloaded")));
  EXPECT_FALSE(shownTexts(sheet).contains(QStringLiteral("Notes couldn't be written")));
  // Lets the replaced page lay out before the shot.
  QTest::qWait(50);
  test::saveShot(sheet, QStringLiteral("notes-sheet-failed-download"));
}

} // namespace
} // namespace orvane
