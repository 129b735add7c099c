// Settings, session control and the phase, with the clock in the test's hand.
#include "app/base/person_tags.h"
#include "app/base/tests/small_disk.h"
#include "app/notes/tests/notes_test_support.h"
#include "testing/test_threads.h"

#include <QSet>
#include <QSignalSpy>

namespace orvane::test {
namespace {

using Kind = MeetingNotes::Phase::Kind;

// Same per-test folders, settings store and fakes as the pipeline tests.
class MeetingNotesSession : public NotesTest {};

TEST_F(MeetingNotesSession, SettingsReadTheirTypedDefaultsAndStoreEveryChange) {
  {
    auto notes = makeNotes();
    EXPECT_FALSE(notes->enabled());
    EXPECT_EQ(notes->language(), "en-US");
    EXPECT_FALSE(notes->forceWhisper());
    EXPECT_EQ(notes->notesFolderPath(), "");
    // Reading settings that were never set must not store their defaults.
    EXPECT_FALSE(defaults_->contains("notesEnabled")); // reading never writes

    QSignalSpy changed(notes.get(), &MeetingNotes::languageChanged);
    notes->setEnabled(true);
    notes->setLanguage("nl-NL");
    notes->setLanguage("nl-NL");
    notes->setForceWhisper(true);
    notes->setNotesFolderPath("/tmp/x");
    // The count of 2 over these five calls pins how many of them emit languageChanged.
    EXPECT_EQ(changed.count(), 2);
  }
  // The inner block has destroyed the first instance by now; the values stay in the store it wrote
  // to.
  EXPECT_EQ(defaults_->value("notesEnabled"), QVariant(true));
  EXPECT_EQ(defaults_->value("notesLanguage"), QVariant(QString("nl-NL")));
  auto again = makeNotes();
  EXPECT_TRUE(again->enabled());
  EXPECT_EQ(again->language(), "nl-NL");
  EXPECT_TRUE(again->forceWhisper());
  EXPECT_EQ(again->notesFolderPath(), "/tmp/x");

  // A stored value of another type gives the setting's default.
  defaults_->setValue("notesEnabled", QVariant(QString("true")));
  defaults_->setValue("notesLanguage", QVariant(qint64(7)));
  defaults_->setValue("notesForceWhisper", QVariant(qint64(1)));
  auto mistyped = makeNotes();
  EXPECT_FALSE(mistyped->enabled());
  EXPECT_EQ(mistyped->language(), "en-US");
  EXPECT_FALSE(mistyped->forceWhisper());
}

TEST_F(MeetingNotesSession, NotesFolderIsTheTrimmedSettingElseDocumentsOrvane) {
  auto notes = makeNotes();
  // With no setting, the path is Documents/Orvane under the XDG_DOCUMENTS_DIR that the fixture
  // points into its own folder.
  EXPECT_EQ(notes->resolvedNotesFolderPath(), documents());
  notes->setNotesFolderPath(" \t ");
  EXPECT_EQ(notes->resolvedNotesFolderPath(), documents());
  // Only the surrounding whitespace is trimmed; the inner space stays in the path.
  notes->setNotesFolderPath("  /srv/notes here\t");
  EXPECT_EQ(notes->resolvedNotesFolderPath(), "/srv/notes here");
}

TEST_F(MeetingNotesSession, SessionFolderIsNamedByTheLocalStartMinute) {
  auto notes = makeNotes();
  // The fake clock starts at 2026-03-03 09:05, which names the folder "2026-03-03-0905".
  // beginSession creates it straight away.
  const QString dir = notes->beginSession();
  EXPECT_EQ(dir, documents() + "/2026-03-03-0905");
  EXPECT_TRUE(QFileInfo(dir).isDir());
  EXPECT_EQ(notes->sessionDir(), dir);
  EXPECT_EQ(notes->sessionStarted(), clock_->now);
}

// The phase table: one action per step, then the phase and the closed notes time.
struct Step {
  const char* action; // begin, on, off, wait, end, abandon, dismiss
  Kind phase;
  // recordedSeconds after the step: the closed notes time, plus any open stretch that end has
  // added.
  double recorded;
  // Whether a capture stretch is open after the step.
  bool capturing; // segmentStarted set
};

struct PhaseCase {
  const char* name;
  // The notes setting. With it on, begin goes straight to capturing and opens a stretch.
  bool enabled;
  std::vector<Step> steps;
};

TEST_F(MeetingNotesSession, PhaseFollowsTheSessionTable) {
  // Worked trace for the stretches case: on, then 5 s, then off gives 5. The standby wait adds
  // nothing. On, then 5 s, then end closes the open stretch for 10. Ending with notes time leaves
  // standby while the pipeline runs; without it, end returns to idle.
  const std::vector<PhaseCase> cases = {
      {"notes off throughout",
       false,
       {{"begin", Kind::standby, 0, false},
        {"wait", Kind::standby, 0, false},
        {"end", Kind::idle, 0, false}}},
      {"stretches add up; end while capturing adds the open one",
       false,
       {{"begin", Kind::standby, 0, false},
        {"on", Kind::capturing, 0, true},
        {"wait", Kind::capturing, 0, true},
        {"off", Kind::standby, 5, false},
        {"wait", Kind::standby, 5, false},
        {"on", Kind::capturing, 5, true},
        {"wait", Kind::capturing, 5, true},
        {"end", Kind::standby, 10, false}}},
      {"switching to the state it is in changes nothing",
       true,
       {{"begin", Kind::capturing, 0, true},
        {"wait", Kind::capturing, 0, true},
        {"on", Kind::capturing, 0, true},
        {"off", Kind::standby, 5, false},
        {"off", Kind::standby, 5, false}}},
      {"abandon closes without a pipeline",
       true,
       {{"begin", Kind::capturing, 0, true},
        {"abandon", Kind::idle, 0, false},
        {"end", Kind::idle, 0, false},
        {"on", Kind::idle, 0, false},
        {"dismiss", Kind::idle, 0, false},
        {"abandon", Kind::idle, 0, false}}},
      {"nothing happens outside a session",
       false,
       {{"end", Kind::idle, 0, false},
        {"on", Kind::idle, 0, false},
        {"off", Kind::idle, 0, false},
        {"dismiss", Kind::idle, 0, false}}},
  };
  for (const PhaseCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto notes = makeNotes();
    notes->setEnabled(c.enabled);
    QString dir;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.action);
      const std::string action = step.action;
      if (action == "begin") {
        dir = notes->beginSession();
      } else if (action == "on" || action == "off") {
        notes->setCapturing(action == "on");
      } else if (action == "wait") {
        // Moves both the wall and the steady clock by 5 s.
        clock_->advance(5);
      } else if (action == "end") {
        notes->endSession();
      } else if (action == "abandon") {
        notes->abandonSession();
      } else if (action == "dismiss") {
        notes->dismissResult();
      }
      // All three values are checked after every step, not just at the end of a case.
      EXPECT_EQ(notes->phase().kind, step.phase);
      EXPECT_DOUBLE_EQ(notes->recordedSeconds(), step.recorded);
      EXPECT_EQ(notes->segmentStarted().has_value(), step.capturing);
    }
  }
}

TEST_F(MeetingNotesSession, AnEmptySessionRemovesItsFolderAndARecordedOneStartsThePipeline) {
  auto notes = makeNotes();
  const QString empty = notes->beginSession();
  // A header-only capture holds no audio, so this session still counts as empty.
  writeCapture(empty + "/stream-1.wav", 0);
  notes->endSession();
  // With no notes time and no audio, end removes the folder and closes the session without a
  // pipeline.
  EXPECT_FALSE(QFileInfo::exists(empty));
  EXPECT_TRUE(notes->sessionDir().isEmpty());
  EXPECT_FALSE(notes->pipelineRunning());

  clock_->advance(60);
  const QString recorded = notes->beginSession();
  notes->setCapturing(true);
  // One second of capture is enough notes time to start a pipeline, even though no file is
  // written.
  clock_->advance(1);
  notes->endSession();
  EXPECT_TRUE(notes->pipelineRunning());
  EXPECT_EQ(notes->sessionDir(), recorded); // kept for the run
  EXPECT_EQ(notes->phase().kind, Kind::standby);
  // The session is already closed, so this second end changes nothing.
  notes->endSession(); // closed already: nothing
  ASSERT_TRUE(waitForPipeline(*notes));
  // The folder holds no stream file, so the run fails.
  EXPECT_EQ(notes->phase(), MeetingNotes::Phase::failed("no audio was captured"));
  // The folder stays even though the run failed.
  EXPECT_TRUE(QFileInfo::exists(recorded));

  // end does not clear a failed result; only dismissResult returns to idle.
  notes->endSession();
  EXPECT_EQ(notes->phase().kind, Kind::failed);
  notes->dismissResult();
  EXPECT_EQ(notes->phase().kind, Kind::idle);
}

// An engine that did not start recorded nothing: its folder goes, unless something is in it.
TEST_F(MeetingNotesSession, AbandonRemovesAnEmptyFolderAndKeepsARecording) {
  auto notes = makeNotes();
  const QString empty = notes->beginSession();
  notes->abandonSession();
  EXPECT_FALSE(QFileInfo::exists(empty));
  EXPECT_TRUE(notes->sessionDir().isEmpty());

  const QString recorded = notes->beginSession();
  // One capture with 100 samples holds audio, so abandon keeps the folder and the file and only
  // closes the session.
  writeCapture(recorded + "/stream-1.wav", 100);
  notes->abandonSession();
  EXPECT_TRUE(QFileInfo(recorded + "/stream-1.wav").isFile());
  EXPECT_TRUE(notes->sessionDir().isEmpty());
}

TEST_F(MeetingNotesSession, TwoStartsInOneMinuteGetFoldersOfTheirOwn) {
  auto notes = makeNotes();
  const QString first = notes->beginSession();
  notes->setCapturing(true);
  clock_->advance(20);
  writeCapture(first + "/stream-1.wav", 100);
  // The first folder remains with its recording, so the next start in the same minute needs a new
  // name.
  notes->abandonSession(); // the first meeting's recordings stay

  const QString second = notes->beginSession();
  const QString third = [&] {
    // The second session recorded nothing, so end removes its "-2" folder. The third start then
    // gets "-2" again, while the first folder is left alone.
    notes->endSession(); // recorded nothing: removes only its own folder
    return notes->beginSession();
  }();
  EXPECT_EQ(first, documents() + "/2026-03-03-0905");
  EXPECT_EQ(second, documents() + "/2026-03-03-0905-2");
  EXPECT_EQ(third, documents() + "/2026-03-03-0905-2");
  EXPECT_TRUE(QFileInfo::exists(first + "/stream-1.wav"));
}

TEST_F(MeetingNotesSession, EveryStartInOneMinuteGetsAFolderOfItsOwn) {
  auto notes = makeNotes();
  QStringList folders;
  // 120 starts within 12 s, all in the 09:05 minute. Each keeps its folder by holding a one-sample
  // capture.
  for (int i = 0; i < 120; ++i) {
    folders << notes->beginSession();
    writeCapture(folders.last() + "/stream-1.wav", 1);
    notes->abandonSession(); // every folder stays, with its recording
    clock_->advance(0.1);
  }
  EXPECT_EQ(folders.first(), documents() + "/2026-03-03-0905");
  // The first start is unsuffixed; start i after it gets "-(i+1)". Index 99 is therefore "-100":
  // the suffix is not capped at two digits.
  EXPECT_EQ(folders[99], documents() + "/2026-03-03-0905-100");
  EXPECT_EQ(QSet<QString>(folders.begin(), folders.end()).size(), folders.size());
}

TEST_F(MeetingNotesSession, AWallClockStepBackNeitherShortensTheNotesTimeNorLosesTheRecordings) {
  auto notes = makeNotes();
  const QString dir = notes->beginSession();
  notes->setCapturing(true);
  clock_->advance(30);
  writeCapture(dir + "/stream-1.wav", 480000);
  // The wall clock steps back two minutes, while the steady clock keeps its 30 s.
  clock_->stepWall(-120);
  notes->endSession();
  // Notes time follows the steady clock, so the step back does not reduce the 30 s.
  EXPECT_DOUBLE_EQ(notes->recordedSeconds(), 30);
  EXPECT_TRUE(notes->pipelineRunning());
  ASSERT_TRUE(waitForPipeline(*notes));
  // A 44-byte header plus 2 bytes for each of the 480000 16-bit samples: the pipeline leaves the
  // recording unchanged.
  EXPECT_EQ(QFileInfo(dir + "/stream-1.wav").size(), 44 + 2 * 480000);
}

// A session without notes time removes only what it left itself: its folder and the capture
// files without audio in it.
TEST_F(MeetingNotesSession, AnEmptySessionRemovesNoRecordingAndNothingElseOfWorth) {
  const struct {
    const char* name;
    std::function<void(const QString& dir)> fill;
    // The entries expected to remain, compared in directory listing order.
    QStringList left; // empty: the folder is gone
  } rows[] = {
      {"nothing", [](const QString&) {}, {}},
      {"header-only captures",
       [](const QString& dir) {
         writeCapture(dir + "/stream-1.wav", 0);
         writeCapture(dir + "/stream-2.wav", 0);
       },
       {}},
      {"a capture with audio",
       [](const QString& dir) {
         writeCapture(dir + "/stream-1.wav", 0);
         // Only the header-only stream-1 is removed; stream-2, with one sample, stays with its
         // folder.
         writeCapture(dir + "/stream-2.wav", 1);
       },
       {"stream-2.wav"}},
      {"someone else's file",
       [](const QString& dir) {
         writeCapture(dir + "/stream-1.wav", 0);
         // A file that is not a capture keeps the folder, while the header-only capture beside it
         // is removed.
         QFile other(dir + "/agenda.txt");
         ASSERT_TRUE(other.open(QIODevice::WriteOnly));
       },
       {"agenda.txt"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto notes = makeNotes();
    const QString dir = notes->beginSession();
    r.fill(dir);
    // Notes are off by default and capture was never switched on, so there is no notes time: idle,
    // no pipeline.
    notes->endSession();
    EXPECT_EQ(notes->phase().kind, Kind::idle);
    EXPECT_FALSE(notes->pipelineRunning());
    if (r.left.isEmpty()) {
      EXPECT_FALSE(QFileInfo::exists(dir));
    } else {
      EXPECT_EQ(QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), r.left);
    }
    // Clears what is left, so the next row, at the same clock time, gets the unsuffixed folder
    // again.
    QDir(dir).removeRecursively();
  }
}

// A notes folder that cannot be made records nothing: the session shows the kernel's reason
// from the start, keeps it after the end, and no pipeline runs to report a wrong one.
TEST_F(MeetingNotesSession, AFolderItCouldNotMakeShowsItsRealCauseAndIsNeverRemoved) {
  // A plain file where the notes folder should be makes folder creation fail with "Not a
  // directory".
  QFile blocker(path("blocker"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  SmallDisk disk;
  ORVANE_NEED_SMALL_DISK(disk);
  disk.makeReadOnly();
  const struct {
    const char* name;
    QString folder;
    QString shownPath;
    QString cause;
  } rows[] = {
      {"a file in the way", path("blocker"), path("blocker"), "Not a directory"},
      {"a read-only disk", disk.filePath("notes"), disk.filePath("notes"), "Read-only file system"},
      {"a read-only disk under an existing folder", disk.path(), disk.path() + "/2026-03-03-0905",
       "Read-only file system"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto notes = makeNotes();
    notes->setNotesFolderPath(r.folder);
    const QString dir = notes->beginSession();
    const auto expected =
        MeetingNotes::Phase::failed("Cannot create the notes folder \"" + r.shownPath +
                                    "\": " + r.cause + " — this meeting is not recorded");
    // The failure, with the system's reason, is the phase from the moment the session begins.
    EXPECT_EQ(notes->phase(), expected);
    // Capturing and notes time change nothing: the end keeps the same failure and starts no
    // pipeline.
    notes->setCapturing(true);
    clock_->advance(5);
    notes->endSession();
    EXPECT_FALSE(notes->pipelineRunning());
    EXPECT_EQ(notes->phase(), expected);
    EXPECT_FALSE(QFileInfo::exists(dir));
  }
  // The blocking file is never removed along with the failed session.
  EXPECT_TRUE(QFileInfo(path("blocker")).isFile());
}

TEST_F(MeetingNotesSession, RosterKeepsTheFirstNameOfEachPeerIdWhileASessionIsOpen) {
  auto notes = makeNotes();
  const QByteArray a(32, '\x01');
  const QByteArray b(32, '\x02');
  Peer phone1{.id = 1, .name = "Pixel", .fingerprint = a};
  Peer waiting{.id = 2, .name = "iPhone", .fingerprint = b, .state = Peer::State::awaitingApproval};
  notes->noteRoster({phone1});
  // A roster noted outside a session is dropped.
  EXPECT_TRUE(notes->roster().isEmpty());

  notes->beginSession();
  // The peer awaiting approval is kept too, as the expected roster's entry 2 shows.
  notes->noteRoster({phone1, waiting});
  phone1.name = "Renamed";
  Peer reconnected = phone1;
  reconnected.id = 3;
  // Id 1 keeps its first name, "Pixel", after the rename. The same fingerprint under new id 3 gets
  // its own entry with the new name.
  notes->noteRoster({phone1, reconnected});
  const MeetingNotes::Roster expected = {
      {1, {a, "Pixel"}}, {2, {b, "iPhone"}}, {3, {a, "Renamed"}}};
  EXPECT_EQ(notes->roster(), expected);

  PersonTags::shared().setName("Ana", a);
  QStringList names = MeetingNotes::roomNames(notes->roster());
  names.sort();
  // Both ids carry fingerprint a, so the tag names both "Ana".
  EXPECT_EQ(names, QStringList({"Ana", "Ana", "iPhone"}));
  PersonTags::shared().setName("", a);

  // Each new session starts with an empty roster.
  notes->beginSession();
  EXPECT_TRUE(notes->roster().isEmpty());
}

// The fault guarded: an earlier meeting's pipeline ending during the next meeting replaced its
// phase, after which the switch and the stop did nothing and its notes were never made.
TEST_F(MeetingNotesSession, ALaterMeetingKeepsItsNotesWhileAnEarlierPipelineRuns) {
  auto notes = makeNotes();
  notes->setEnabled(true);
  const QString first = notes->beginSession();
  writeCapture(first + "/stream-1.wav", 20000);
  speech_->outcomes["stream-1.wav"] = {{{1.0, "first meeting"}}, std::nullopt};
  clock_->advance(30);
  // Notes are on, so the 30 s since begin count as notes time, and this end starts the first
  // meeting's pipeline.
  notes->endSession();

  clock_->advance(60);
  const QString second = notes->beginSession();
  // The first pipeline is still running; the new session shows its own capturing phase.
  EXPECT_EQ(notes->phase().kind, Kind::capturing);
  // The first run reports and ends while the second session is open.
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return notes->phase().kind == Kind::done; }, kp::test::kNoDeadlineMs));
  EXPECT_TRUE(notes->sessionOpen());
  // The first run's done replaced the phase shown but left the second session open, still
  // capturing.
  EXPECT_TRUE(notes->segmentStarted().has_value());

  notes->setCapturing(false);
  clock_->advance(10);
  notes->setCapturing(true);
  // Toggling capture while a result is shown records the stretch but keeps the result on screen.
  EXPECT_EQ(notes->phase().kind, Kind::done); // the result stays until dismissed
  notes->dismissResult();
  // Dismissing reveals the open session's own phase.
  EXPECT_EQ(notes->phase().kind, Kind::capturing);

  writeCapture(second + "/stream-4.wav", 20000);
  speech_->outcomes["stream-4.wav"] = {{{2.0, "second meeting"}}, std::nullopt};
  clock_->advance(30);
  notes->endSession();
  ASSERT_TRUE(waitForPipeline(*notes));
  EXPECT_EQ(notes->phase(), MeetingNotes::Phase::done(second + "/meeting-notes.md"));
  EXPECT_TRUE(readAll(second + "/meeting-notes.md").contains("second meeting"));
  EXPECT_TRUE(readAll(first + "/meeting-notes.md").contains("first meeting"));
}

// The fault guarded: with two meetings' runs queued, the first run's "done" was replaced at once
// by the second run's progress, so the sheet never showed where the first notes went.
TEST_F(MeetingNotesSession, AQueuedRunWaitsUntilTheEarlierResultIsNoLongerShown) {
  struct Case {
    const char* name;
    std::function<void(MeetingNotes&)> moveOn; // what takes the first result off the screen
    Kind shownWhileSecondRuns;
  };
  const std::vector<Case> cases = {
      {"the sheet is dismissed", [](MeetingNotes& n) { n.dismissResult(); }, Kind::idle},
      {"a new meeting begins", [](MeetingNotes& n) { n.beginSession(); }, Kind::capturing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto notes = makeNotes();
    notes->setEnabled(true);
    QStringList dirs;
    for (int meeting = 0; meeting < 2; ++meeting) {
      // 61 s between starts puts each meeting in its own minute folder. Each meeting gets 30 s of
      // notes time so both runs are queued.
      clock_->advance(61);
      dirs << notes->beginSession();
      writeCapture(dirs.last() + "/stream-1.wav", 20000);
      clock_->advance(30);
      notes->endSession();
    }
    // Set after both ends; the fake reads its table only when a stream starts.
    speech_->outcomes["stream-1.wav"] = {{{0, "hello"}}, std::nullopt};
    QList<MeetingNotes::Phase> phases;
    auto c1 = QObject::connect(notes.get(), &MeetingNotes::phaseChanged,
                               [&] { phases << notes->phase(); });
    const auto first = MeetingNotes::Phase::done(dirs[0] + "/meeting-notes.md");
    ASSERT_TRUE(QTest::qWaitFor([&] { return phases.contains(first); }, kp::test::kNoDeadlineMs));
    // Give the queued second run time to start if it were going to; it must not.
    QTest::qWait(200);
    EXPECT_EQ(notes->phase(), first);
    EXPECT_FALSE(QFileInfo::exists(dirs[1] + "/meeting-notes.md"));
    // The second run still counts as running while it waits.
    EXPECT_TRUE(notes->pipelineRunning());

    phases.clear();
    c.moveOn(*notes);
    ASSERT_TRUE(waitForPipeline(*notes));
    QObject::disconnect(c1);
    ASSERT_FALSE(phases.isEmpty());
    // The first phase after moving on is idle or the new meeting's capturing, not the second run's
    // progress.
    EXPECT_EQ(phases.first().kind, c.shownWhileSecondRuns);
    EXPECT_EQ(notes->phase(), MeetingNotes::Phase::done(dirs[1] + "/meeting-notes.md"));
  }
}

TEST_F(MeetingNotesSession, PipelinesRunOneAtATimeEachWithItsOwnCancelFlag) {
  auto notes = makeNotes();
  notes->setEnabled(true);
  QStringList dirs;
  for (int meeting = 0; meeting < 2; ++meeting) {
    dirs << notes->beginSession();
    writeCapture(dirs.last() + "/stream-1.wav", 20000);
    // Each meeting gets 61 s of notes time and its own minute folder.
    clock_->advance(61);
    notes->endSession();
  }
  speech_->outcomes["stream-1.wav"] = {{{0, "hello"}}, std::nullopt};
  std::vector<std::shared_ptr<MeetingNotes::CancelFlag>> flags;
  int running = 0;
  // Collects the cancel flag each time a run's stream starts. running counts runs in progress.
  speech_->onRecognize = [&](const QString&) {
    flags.push_back(notes->cancelFlag());
    ++running;
  };
  QObject::connect(notes.get(), &MeetingNotes::phaseChanged, [&] {
    if (notes->phase().kind == Kind::done) {
      --running;
      // Dismisses on a later turn, as the sheet does, which lets the queued run start.
      QTimer::singleShot(0, notes.get(), [&] { notes->dismissResult(); }); // as the sheet does
    }
    EXPECT_LE(running, 1);
  });
  ASSERT_TRUE(waitForPipeline(*notes));
  ASSERT_EQ(flags.size(), 2u);
  // Each run has its own flag, so cancelling one cannot cancel the other.
  EXPECT_NE(flags[0], flags[1]);
  EXPECT_TRUE(QFileInfo::exists(dirs[0] + "/meeting-notes.md"));
  EXPECT_TRUE(QFileInfo::exists(dirs[1] + "/meeting-notes.md"));
}

} // namespace
} // namespace orvane::test
