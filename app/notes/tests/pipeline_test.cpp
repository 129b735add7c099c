// The notes pipeline over folders of real capture-format files, with a recogniser that answers
// from a table (the system's own does not exist here).
#include "app/base/person_tags.h"
#include "app/base/tests/small_disk.h"
#include "app/notes/notes_pipeline.h"
#include "app/notes/tests/notes_test_support.h"
#include "testing/test_threads.h"

#include <QSignalSpy>

namespace orvane::test {
namespace {

using Kind = MeetingNotes::Phase::Kind;
using Phase = MeetingNotes::Phase;

// Every capture meant to be transcribed gets this many samples; a capture written with 0 samples
// is header-only and ends up listed as "(no audio)" instead of being sent to the recogniser.
constexpr size_t kSpeech = 20000; // samples: above the shortest stream worth transcribing

// The fingerprint that SetUp tags as "Ana". Roster entry 10 carries it, so that stream is shown as
// "Ana" in the transcript and the room list, and its device name "Pixel 8" never appears.
const QByteArray kAnasPhone(32, '\xa1');

class NotesPipeline : public NotesTest {
public:
  void SetUp() override {
    NotesTest::SetUp();
    // The folder name is the session-folder form of the fake clock's start, 2026-03-03 09:05. The
    // notes header's date and time also come from that clock.
    dir_ = documents() + "/2026-03-03-0905";
    ASSERT_TRUE(QDir().mkpath(dir_));
    // PersonTags::shared() is one store for the whole process, bound in main. A tag set here stays
    // visible to every later test unless TearDown clears it.
    PersonTags::shared().setName("Ana", kAnasPhone);
  }
  void TearDown() override {
    // Clears the tag before the base fixture drops the test's settings store, so later tests see
    // the plain device name again.
    PersonTags::shared().setName("", kAnasPhone);
    NotesTest::TearDown();
  }

  // stream-10 (Ana), stream-2 (iPhone), stream-x, a header-only stream-3 (Galaxy), and decoys.
  void writeMeeting() {
    // With stream-3 the folder holds four matching stream files. Sorted as strings they are
    // stream-10, stream-2, stream-3, stream-x, and that order sets the transcribing fractions
    // checked below.
    writeCapture(dir_ + "/stream-10.wav", kSpeech);
    writeCapture(dir_ + "/stream-2.wav", kSpeech);
    writeCapture(dir_ + "/stream-x.wav", kSpeech);
    writeCapture(dir_ + "/stream-3.wav", 0);
    // An upper-case extension, a capital S and a trailing ".bak" all fail the stream-file match.
    // These files are neither transcribed nor named in the notes, even though they hold audio.
    for (const char* decoy : {"stream-3.WAV", "Stream-3.wav", "stream-3.wav.bak"}) {
      writeCapture(dir_ + "/" + decoy, kSpeech);
    }
    // This stream checks three things. The surrounding spaces and tab are trimmed. The
    // whitespace-only segment at 5.0 s is dropped. The segment at 3725.9 s is 62 min 5.9 s, so it
    // shows as [62:05], with the seconds cut and no hours field.
    speech_->outcomes["stream-10.wav"] = {
        {{0.0, "  Good morning\t"}, {3725.9, "Late point"}, {5.0, " \t "}}, std::nullopt};
    speech_->outcomes["stream-2.wav"] = {{{0.0, "Morning"}, {5.9, "Agenda first"}}, std::nullopt};
    // "x" gives no peer id, so this stream belongs to peer 0 and is shown as "Phone 0". Its 62.5 s
    // start prints as [01:02].
    speech_->outcomes["stream-x.wav"] = {{{62.5, "From nowhere"}}, std::nullopt};
    // The roster maps peer ids to a fingerprint and a device name. Peer 3's stream is header-only,
    // yet "Galaxy" is still listed in the room. Peer 0 has no entry and so is not listed.
    roster_ = {{10, {kAnasPhone, "Pixel 8"}},
               {2, {QByteArray(32, '\x02'), "iPhone"}},
               {3, {QByteArray(32, '\x03'), "Galaxy"}}};
  }

  Phase run(MeetingNotes& notes) {
    // process takes the folder, the meeting's start time and the roster. The phase read afterwards
    // is the run's final one, because waitForPipeline returns only once no pipeline is running.
    notes.process(dir_, clock_->now, roster_);
    EXPECT_TRUE(waitForPipeline(notes));
    return notes.phase();
  }

  QString dir_;
  MeetingNotes::Roster roster_;
};

TEST_F(NotesPipeline, WritesTheNotesFileByteForByte) {
  writeMeeting();
  auto notes = makeNotes();
  QList<Phase> phases;
  // Records every phase the run passes through, so the order and the progress fractions can be
  // compared in full.
  QObject::connect(notes.get(), &MeetingNotes::phaseChanged, [&] { phases << notes->phase(); });
  // Counts how many times the notes ask to be brought to the front; one finished run must ask
  // exactly once.
  QSignalSpy front(notes.get(), &MeetingNotes::bringToFrontRequested);

  EXPECT_EQ(run(*notes), Phase::done(dir_ + "/meeting-notes.md"));

  // Lines from all streams are merged in time order. The two [00:00] lines keep stream order:
  // stream-10 comes before stream-2.
  const QString transcript = "[00:00] Ana: Good morning\n"
                             "[00:00] iPhone: Morning\n"
                             "[00:05] iPhone: Agenda first\n"
                             "[01:02] Phone 0: From nowhere\n"
                             "[62:05] Ana: Late point";
  // The weekday and date are spelled out in English, matching the UK locale that main sets. The
  // room names are sorted. The summary is the fake model's default answer. The skipped-stream line
  // follows it, before the rule.
  const QString expected = "# Meeting notes — Tuesday, 3 March 2026 09:05\n"
                           "\n"
                           "**In the room:** Ana, Galaxy, iPhone\n"
                           "**Transcribed on this computer** (Apple speech, en-US) — no audio or "
                           "text left this computer.\n"
                           "\n"
                           "## Decisions\n"
                           "- none\n"
                           "\n"
                           "> Not transcribed: Galaxy (no audio).\n"
                           "\n"
                           "---\n"
                           "\n"
                           "## Transcript\n"
                           "\n" +
                           transcript;
  EXPECT_EQ(QString::fromUtf8(readAll(dir_ + "/meeting-notes.md")), expected);
  // The fraction is the stream's index over all four stream files: Ana 0/4, iPhone 1/4, Phone 0
  // 3/4. Index 2 belongs to the header-only stream-3, which never reaches a transcribing phase.
  EXPECT_EQ(phases,
            QList<Phase>({Phase::transcribing("Ana", 0), Phase::transcribing("iPhone", 0.25),
                          Phase::transcribing("Phone 0", 0.75), Phase::summarizing(),
                          Phase::done(dir_ + "/meeting-notes.md")}));
  EXPECT_EQ(front.count(), 1);
  // The model receives the same transcript text that the file holds, after a fixed "Transcript:\n"
  // lead.
  EXPECT_EQ(model_->prompt, "Transcript:\n" + transcript);
  // The instruction text is only pinned by its UTF-8 length, 416 bytes; any change to its wording
  // must update this number.
  EXPECT_EQ(model_->instructions.toUtf8().size(), 416);
  // Three recogniser calls, one for each stream with audio; the header-only stream is never sent.
  // Each call carries the language setting, which defaults to en-US.
  EXPECT_EQ(speech_->locales, QStringList({"en-US", "en-US", "en-US"}));
}

TEST_F(NotesPipeline, WithoutSkippedStreamsTwoEmptyLinesFollowTheSummaryAndASecondRunReplaces) {
  // No roster is given, so the header's room list is empty and the stream shows as "Phone 1".
  writeCapture(dir_ + "/stream-1.wav", kSpeech);
  speech_->outcomes["stream-1.wav"] = {{{1, "one"}}, std::nullopt};
  model_->available = false;
  auto notes = makeNotes();
  // The language setting shows in the header and is passed to the recogniser, as the check on the
  // last locale confirms.
  notes->setLanguage("de-DE");
  run(*notes);
  speech_->outcomes["stream-1.wav"] = {{{1, "two"}}, std::nullopt};
  // The second run must overwrite the file completely. Only "two" may remain; nothing is appended
  // to the first run's notes.
  EXPECT_EQ(run(*notes).kind, Kind::done);
  // With no skipped-stream line, the summary note is followed by two empty lines before the rule,
  // where the first test had one before its "Not transcribed" line.
  EXPECT_EQ(
      QString::fromUtf8(readAll(dir_ + "/meeting-notes.md")),
      "# Meeting notes — Tuesday, 3 March 2026 09:05\n\n**In the room:** \n"
      "**Transcribed on this computer** (Apple speech, de-DE) — no audio or text left this "
      "computer.\n\n_On-device summarization unavailable on this computer — transcript only._\n"
      "\n\n---\n\n## Transcript\n\n[00:01] Phone 1: two");
  EXPECT_EQ(speech_->locales.last(), "de-DE");
}

// Each case ends the run in its own way; the capture files always stay.
TEST_F(NotesPipeline, EndsWithTheRightMessageWhenARunCannotFinish) {
  struct Case {
    const char* name;
    std::function<void(NotesPipeline&, MeetingNotes&)> arrange;
    // When prefix is true, only the start is compared, because the rest of the message depends on
    // the path and the system's error text.
    QString message; // exact, or the start of it when `prefix`
    bool prefix = false;
    // Defaults to true; the cases that fail before any stream starts set it to false.
    bool transcribed = true; // a `transcribing` phase was shown
  };
  const std::vector<Case> cases = {
      {"whisper chosen and the model missing",
       [](NotesPipeline& t, MeetingNotes& n) {
         t.writeMeeting();
         // Forcing Whisper without a downloaded model fails before any stream is transcribed.
         n.setForceWhisper(true);
       },
       "the speech model isn't downloaded yet — see Settings → Meeting notes", false, false},
      {"every stream skipped",
       [](NotesPipeline& t, MeetingNotes&) { writeCapture(t.dir_ + "/stream-1.wav", 0); },
       "no speech could be transcribed — skipped: Phone 1 (no audio)", false, false},
      {"no stream file at all",
       [](NotesPipeline& t, MeetingNotes&) { writeCapture(t.dir_ + "/stream-1.WAV", kSpeech); },
       "no audio was captured", false, false},
      {"a cancel during a stream",
       [](NotesPipeline& t, MeetingNotes& n) {
         t.writeMeeting();
         // The error stands for what the recogniser would report once it is interrupted. The
         // message checked is the cancel message, not this error.
         t.speech_->outcomes["stream-2.wav"].error = AppError{"speech", 3, "interrupted"};
         // The cancel flag is raised just as stream-2 starts. stream-10 has already shown a
         // transcribing phase, so this case keeps transcribed at its default true. The message
         // names the folder by its base name.
         t.speech_->onRecognize = [&n](const QString& name) {
           if (name == "stream-2.wav") {
             n.cancelFlag()->setValue(true);
           }
         };
       },
       "cancelled — the recordings are still in 2026-03-03-0905"},
      {"a folder that cannot be listed",
       [](NotesPipeline& t, MeetingNotes&) { QDir(t.dir_).removeRecursively(); },
       "Error listing folder \"", true, false},
      {"a notes file that cannot be written",
       [](NotesPipeline& t, MeetingNotes&) {
         t.writeMeeting();
         // A directory at the notes file's path makes the final write fail, after every stream has
         // been transcribed.
         QDir().mkpath(t.dir_ + "/meeting-notes.md/inside");
       },
       "Error writing file \"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder, cleared fakes and a new MeetingNotes, so nothing
    // leaks from the case before.
    QDir(dir_).removeRecursively();
    QDir().mkpath(dir_);
    speech_->outcomes.clear();
    speech_->onRecognize = nullptr;
    auto notes = makeNotes();
    // The Whisper choice is stored in the settings store, which lasts for the whole test. The
    // first case turns it on, so it is reset here before every case.
    notes->setForceWhisper(false);
    c.arrange(*this, *notes);
    bool transcribed = false;
    QObject::connect(notes.get(), &MeetingNotes::phaseChanged, [&] {
      // Latches once any transcribing phase is seen, because later phases replace it.
      transcribed = transcribed || notes->phase().kind == Kind::transcribing;
    });
    const Phase end = run(*notes);
    EXPECT_EQ(end.kind, Kind::failed);
    if (c.prefix) {
      EXPECT_TRUE(end.message.startsWith(c.message)) << end.message.toStdString();
    } else {
      EXPECT_EQ(end.message, c.message);
    }
    EXPECT_EQ(transcribed, c.transcribed);
    // A failed run leaves no notes file behind.
    EXPECT_FALSE(QFileInfo(dir_ + "/meeting-notes.md").isFile());
    // Each capture the fake had an answer for must still be on disk after the failure.
    for (const QString& name : speech_->outcomes.keys()) {
      EXPECT_TRUE(QFileInfo::exists(dir_ + "/" + name)) << name.toStdString();
    }
  }
}

TEST_F(NotesPipeline, NotesThatCannotBeStoredFailTheRunAndKeepEarlierNotesAndRecordings) {
  // One pass for each way the small disk can refuse a write. The meeting and an earlier notes file
  // are written before the refusal is applied.
  for (const auto& r : kDiskRefusals) {
    SCOPED_TRACE(r.name);
    SmallDisk disk;
    ORVANE_NEED_SMALL_DISK(disk);
    dir_ = disk.filePath("2026-03-03-0905");
    ASSERT_TRUE(QDir().mkpath(dir_));
    writeCapture(dir_ + "/stream-1.wav", kSpeech);
    speech_->outcomes["stream-1.wav"] = {{{1, "one"}}, std::nullopt};
    const QString notesFile = dir_ + "/meeting-notes.md";
    QFile earlier(notesFile);
    ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
    earlier.write("earlier notes\n");
    earlier.close();
    // Snapshot of the capture, so the check after the run shows the recording was left byte for
    // byte.
    const QByteArray recording = readAll(dir_ + "/stream-1.wav");

    (disk.*r.apply)();
    auto notes = makeNotes();
    const Phase end = run(*notes);
    EXPECT_EQ(end.kind, Kind::failed);
    EXPECT_TRUE(end.message.startsWith("Error writing file \"" + notesFile + "\": "))
        << end.message.toStdString();
    // The earlier notes must be intact after the failed write.
    EXPECT_EQ(readAll(notesFile), "earlier notes\n");
    EXPECT_EQ(readAll(dir_ + "/stream-1.wav"), recording);
    // Exactly these two names remain: no partial or temporary file is left in the folder.
    EXPECT_EQ(disk.names(dir_), (QStringList{"meeting-notes.md", "stream-1.wav"}));
  }
}

TEST_F(NotesPipeline, AFailedStreamIsListedAndTheOthersStillMakeTheNotes) {
  writeMeeting();
  // This error replaces the default answer for stream-2. Its message becomes the reason shown in
  // the notes.
  speech_->outcomes["stream-2.wav"] = {{}, AppError{"speech", 3, "assets missing"}};
  auto notes = makeNotes();
  EXPECT_EQ(run(*notes).kind, Kind::done);
  const QString text = QString::fromUtf8(readAll(dir_ + "/meeting-notes.md"));
  // Skipped streams are listed in stream order: stream-2's error first, then stream-3's missing
  // audio.
  EXPECT_TRUE(text.contains("> Not transcribed: iPhone (assets missing), Galaxy (no audio).\n"));
  EXPECT_FALSE(text.contains("Morning\n"));
}

TEST_F(NotesPipeline, StreamNamesGiveTheirPeerIdOrZero) {
  // Leading zeros are accepted and 4294967295, the quint32 maximum, still parses. One more
  // overflows and gives 0. A sign, a space, letters or no digits at all also give 0.
  const std::vector<std::pair<QString, quint32>> cases = {
      {"stream-7.wav", 7},          {"stream-007.wav", 7}, {"stream-4294967295.wav", 4294967295u},
      {"stream-4294967296.wav", 0}, {"stream-x.wav", 0},   {"stream-.wav", 0},
      {"stream--1.wav", 0},         {"stream- 1.wav", 0},
  };
  for (const auto& [name, id] : cases) {
    EXPECT_EQ(notes_format::peerIdOfStream(name), id) << name.toStdString();
  }
  EXPECT_EQ(notes_format::streamFiles({"stream-2.wav", "stream-3.WAV", "Stream-1.wav",
                                       "stream-3.wav.bak", "stream-10.wav", "notes.md"}),
            QStringList({"stream-10.wav", "stream-2.wav"}));
}

TEST_F(NotesPipeline, SummaryFallsBackToANoteWhenTheModelCannotAnswer) {
  struct Case {
    const char* name;
    bool supported;
    bool available;
    std::variant<QString, AppError> answer;
    QString summary;
    int requests;
  };
  const std::vector<Case> cases = {
      {"an older system", false, true, QString("x"),
       "_On-device summarization is not available on this system — transcript only._", 0},
      {"the model unavailable", true, false, QString("x"),
       "_On-device summarization unavailable on this computer — transcript only._", 0},
      {"the request fails", true, true, AppError{"model", 2, "context window exceeded"},
       "_Summarization failed (context window exceeded) — transcript only._", 1},
      {"the answer verbatim", true, true, QString("## Decisions\n\n- ship it\n"),
       "## Decisions\n\n- ship it\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *model_ = FakeLanguageModel();
    model_->supported = c.supported;
    model_->available = c.available;
    model_->answer = c.answer;
    auto notes = makeNotes();
    std::optional<QString> summary;
    // The fake model answers on a later event-loop turn, hence the wait for the callback.
    notes->summarize("[00:00] A: hi", [&](const QString& s) { summary = s; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return summary.has_value(); }, kp::test::kNoDeadlineMs));
    EXPECT_EQ(*summary, c.summary);
    // When the model is unsupported or unavailable, it is never asked; only the other two cases
    // send one request.
    EXPECT_EQ(model_->requests, c.requests);
  }
}

TEST_F(NotesPipeline, OnThisPlatformEveryRunUsesWhisperAndTheSummaryIsTheUnavailableNote) {
  // Built without the test services. It uses Whisper, and its summary arrives before summarize
  // returns: the check below does not wait.
  MeetingNotes notes;
  EXPECT_TRUE(notes.usesWhisper());
  std::optional<QString> summary;
  notes.summarize("x", [&](const QString& s) { summary = s; });
  EXPECT_EQ(summary, "_On-device summarization unavailable on this computer — transcript only._");
}

TEST_F(NotesPipeline, EngineChoiceAndWhisperLanguage) {
  struct Case {
    QString language;
    bool force;
    bool whisper;
    QString whisperLanguage;
  };
  // whisperLanguage keeps the part before the first '-' or '_' exactly as written, so "NL_be"
  // gives "NL", and "auto" passes through. Without force, nl-NL, auto and NL_be use Whisper;
  // de-DE, fil-PH, haw and zh_Hant_TW do not.
  const std::vector<Case> cases = {
      {"nl-NL", false, true, "nl"},  {"de-DE", false, false, "de"},
      {"auto", false, true, "auto"}, {"NL_be", false, true, "NL"},
      {"en-US", true, true, "en"},   {"fil-PH", false, false, "fil"},
      {"haw", false, false, "haw"},  {"zh_Hant_TW", false, false, "zh"},
  };
  auto notes = makeNotes();
  for (const Case& c : cases) {
    notes->setLanguage(c.language);
    notes->setForceWhisper(c.force);
    EXPECT_EQ(notes->usesWhisper(), c.whisper) << c.language.toStdString();
    EXPECT_EQ(MeetingNotes::whisperLanguage(c.language), c.whisperLanguage);
  }
}

// A meeting whose recordings lost audio to a full disk is no plain success: the result and the
// notes name each phone and the seconds it lost, as the engine reported them at the stop.
TEST_F(NotesPipeline, AudioTheRecordingsLostIsNamedInTheResultAndTheNotes) {
  auto notes = makeNotes();
  // SetUp already made this folder. Removing it lets beginSession take the unsuffixed name rather
  // than a "-2" one.
  ASSERT_TRUE(QDir(dir_).removeRecursively());
  ASSERT_EQ(notes->beginSession(), dir_);
  notes->setCapturing(true);
  // Seven seconds of capture give the session notes time, so ending it starts a pipeline.
  clock_->advance(7);
  writeMeeting();
  for (quint32 id : roster_.keys())
    notes->noteRoster(
        {Peer{.id = id, .name = roster_[id].deviceName, .fingerprint = roster_[id].fingerprint}});
  // Lost seconds are reported per peer id: peer 10 lost 4 s, peer 2 lost 0.25 s.
  notes->noteRecordingLosses({{10, 4.0}, {2, 0.25}});
  notes->endSession();
  ASSERT_TRUE(waitForPipeline(*notes));

  // The list follows peer-id order, 2 before 10. The 0.25 s loss shows as "1 s".
  const QString lost = "iPhone (1 s), Ana (4 s)"; // by peer id
  EXPECT_EQ(notes->phase(),
            Phase::done(dir_ + "/meeting-notes.md",
                        "audio missing where recordings could not be saved: " + lost));
  EXPECT_TRUE(QString::fromUtf8(readAll(dir_ + "/meeting-notes.md"))
                  .contains("> Not recorded, so missing below: " + lost + "."));

  // The next meeting starts with a clean account.
  clock_->advance(60);
  const QString next = notes->beginSession();
  notes->setCapturing(true);
  clock_->advance(7);
  writeCapture(next + "/stream-10.wav", kSpeech);
  notes->endSession();
  // Dismissing the first result lets the queued run for this meeting go ahead.
  notes->dismissResult();
  ASSERT_TRUE(waitForPipeline(*notes));
  // The plain done, with no loss message, shows that losses do not carry over from one session to
  // the next.
  EXPECT_EQ(notes->phase(), Phase::done(next + "/meeting-notes.md"));
}

} // namespace
} // namespace orvane::test
