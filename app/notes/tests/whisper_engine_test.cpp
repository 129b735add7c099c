// The whisper engine and the pipeline over it, with the real speech-to-text wrapper and a tiny
// random-weights model (no real model can be downloaded here). The texts are noise; what is
// checked is progress, cancelling, the model's life and the phases.
#include "app/notes/tests/notes_test_support.h"
#include "core/transcriber/tests/encoder_pass.h"
#include "core/transcriber/tests/tiny_model.h"
#include "core/transcriber/transcriber.h"
#include "testing/test_threads.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sched.h>
#include <sys/stat.h>
#include <thread>

namespace orvane::test {
namespace {

using Kind = MeetingNotes::Phase::Kind;
using Phase = MeetingNotes::Phase;

TEST(WhisperProgress, StreamPercentagesBecomeFractionsOfTheWholeRun) {
  struct Case {
    int percentage, index, count;
    double fraction;
  };
  for (const Case& c : std::vector<Case>{{50, 0, 1, 0.5},
                                         {50, 2, 4, 0.625},
                                         {0, 3, 4, 0.75},
                                         {100, 3, 4, 1.0},
                                         {50, 0, 0, 0.5}}) {
    EXPECT_DOUBLE_EQ(MeetingNotes::whisperFraction(c.percentage, c.index, c.count), c.fraction);
  }
  EXPECT_TRUE(MeetingNotes::whisperProgressCallback(10, nullptr));
  MeetingNotes::ProgressBox stop{[](int p) { return p < 40; }};
  EXPECT_TRUE(MeetingNotes::whisperProgressCallback(39, &stop));
  EXPECT_FALSE(MeetingNotes::whisperProgressCallback(40, &stop));
}

// Whisper's abort check reads the run's CancelFlag as it is now: false until the run is
// cancelled and true from then on; whisper, given it, then stops its very first pass.
TEST(WhisperAbort, AnswersTrueOnceTheRunIsCancelled) {
  EXPECT_FALSE(MeetingNotes::whisperAbortCallback(nullptr));
  MeetingNotes::CancelFlag flag;
  EXPECT_FALSE(MeetingNotes::whisperAbortCallback(&flag));
  flag.setValue(true);
  EXPECT_TRUE(MeetingNotes::whisperAbortCallback(&flag));
  EXPECT_TRUE(MeetingNotes::whisperAbortCallback(&flag)) << "asked again";

  QTemporaryDir dir;
  const std::string model = (dir.path() + "/ggml-small.bin").toStdString();
  const QString wav = dir.path() + "/stream-1.wav";
  ASSERT_TRUE(kp::test::write_tiny_whisper_model(model));
  writeWav(wav, kp::test::speechlike(2));
  char message[256] = "";
  std::unique_ptr<kp_transcriber, void (*)(kp_transcriber*)> transcriber(
      kp_transcriber_create(model.c_str(), message, sizeof message), &kp_transcriber_destroy);
  ASSERT_NE(transcriber, nullptr) << message;
  std::unique_ptr<kp_transcript, void (*)(kp_transcript*)> transcript(
      kp_transcriber_transcribe_abortable(transcriber.get(), wav.toUtf8().constData(), "en",
                                          nullptr, nullptr, &MeetingNotes::whisperAbortCallback,
                                          &flag, message, sizeof message),
      &kp_transcript_destroy);
  EXPECT_EQ(transcript, nullptr);
  EXPECT_STREQ(message, "cancelled");
}

class WhisperEngine : public NotesTest {
public:
  void SetUp() override {
    NotesTest::SetUp();
    ASSERT_TRUE(QDir().mkpath(appData()));
    ASSERT_TRUE(kp::test::write_tiny_whisper_model((appData() + "/ggml-small.bin").toStdString()));
    dir_ = documents() + "/2026-03-03-0905";
    ASSERT_TRUE(QDir().mkpath(dir_));
  }

  QString dir_;
};

// One test on purpose: whisper's worker threads spin, and the model is loaded once.
TEST_F(WhisperEngine, ReportsProgressCancelsAndLeavesAMovedOnPhaseAlone) {
  auto notes = makeNotes();
  notes->setForceWhisper(true);
  notes->setLanguage("auto");
  writeWav(dir_ + "/stream-1.wav", kp::test::speechlike(40));
  writeWav(dir_ + "/stream-2.wav", kp::test::speechlike(40));

  {
    SCOPED_TRACE("a run over two streams");
    QList<Phase> phases;
    auto c = QObject::connect(notes.get(), &MeetingNotes::phaseChanged,
                              [&] { phases << notes->phase(); });
    notes->process(dir_, clock_->now, {});
    ASSERT_TRUE(waitForPipeline(*notes));
    QObject::disconnect(c);

    ASSERT_FALSE(phases.isEmpty());
    const Phase end = phases.last();
    EXPECT_EQ(end, Phase::done(dir_ + "/meeting-notes.md"));
    double previous = 0;
    int reports = 0;
    for (const Phase& p : phases) {
      if (p.kind != Kind::transcribing) {
        continue;
      }
      ++reports;
      const double low = p.speaker == "Phone 1" ? 0.0 : 0.5;
      EXPECT_GE(p.fraction, low);
      EXPECT_LE(p.fraction, low + 0.5);
      EXPECT_GE(p.fraction, previous);
      // Each report is a whole percentage of its stream's half of the run.
      const double percent = (p.fraction - low) * 200;
      EXPECT_NEAR(percent, std::round(percent), 1e-9);
      previous = p.fraction;
    }
    EXPECT_GT(reports, 2); // the pipeline's own two and whisper's
    EXPECT_DOUBLE_EQ(previous, 1.0);
    EXPECT_TRUE(readAll(dir_ + "/meeting-notes.md").contains("(Whisper, auto)"));
  }

  {
    SCOPED_TRACE("a late report leaves a phase that moved on alone");
    ASSERT_NE(notes->phase().kind, Kind::transcribing);
    const Phase before = notes->phase();
    char message[256] = {};
    kp_transcriber* handle = kp_transcriber_create(
        QFile::encodeName(notes->whisperModelPath()).constData(), message, sizeof message);
    ASSERT_NE(handle, nullptr) << message;
    std::optional<MeetingNotes::Transcription> result;
    notes->transcribeWhisper(handle, dir_ + "/stream-1.wav", "Ana", 0, 1,
                             [&](MeetingNotes::Transcription t) { result = std::move(t); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, kp::test::kNoDeadlineMs));
    QTest::qWait(50);
    kp_transcriber_destroy(handle);
    EXPECT_EQ(notes->phase(), before);
    ASSERT_TRUE(std::holds_alternative<QList<MeetingNotes::Segment>>(*result));
    for (const MeetingNotes::Segment& s : std::get<QList<MeetingNotes::Segment>>(*result)) {
      EXPECT_EQ(s.speaker, "Ana");
      EXPECT_FALSE(s.text.isEmpty());
      EXPECT_EQ(s.text, s.text.trimmed());
    }
  }

  {
    SCOPED_TRACE("cancel in the middle of the first stream ends the run");
    QFile::remove(dir_ + "/meeting-notes.md");
    bool cancelled = false;
    auto c = QObject::connect(notes.get(), &MeetingNotes::phaseChanged, [&] {
      const Phase p = notes->phase();
      if (!cancelled && p.kind == Kind::transcribing && p.fraction > 0) {
        notes->cancelFlag()->setValue(true);
        cancelled = true;
      }
    });
    notes->process(dir_, clock_->now, {});
    ASSERT_TRUE(waitForPipeline(*notes));
    QObject::disconnect(c);
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(notes->phase(),
              Phase::failed("cancelled — the recordings are still in 2026-03-03-0905"));
    EXPECT_FALSE(QFileInfo::exists(dir_ + "/meeting-notes.md"));
    EXPECT_TRUE(QFileInfo::exists(dir_ + "/stream-1.wav"));
  }

  {
    SCOPED_TRACE("a cancel as a long stream begins reaches whisper before any of its work");
    const QString meeting = documents() + "/2026-03-03-1000";
    ASSERT_TRUE(QDir().mkpath(meeting));
    writeWav(meeting + "/stream-1.wav", kp::test::speechlike(20 * 60));
    int reportsAfterCancel = -1;
    auto c = QObject::connect(notes.get(), &MeetingNotes::phaseChanged, [&] {
      if (notes->phase().kind != Kind::transcribing) {
        return;
      }
      if (reportsAfterCancel < 0) { // the run's own, before whisper starts on the stream
        notes->cancelFlag()->setValue(true);
      }
      ++reportsAfterCancel;
    });
    notes->process(meeting, clock_->now, {});
    ASSERT_TRUE(waitForPipeline(*notes));
    QObject::disconnect(c);
    EXPECT_EQ(notes->phase(),
              Phase::failed("cancelled — the recordings are still in 2026-03-03-1000"));
    EXPECT_EQ(reportsAfterCancel, 0) << "whisper got as far as a window of the stream";
  }

  {
    SCOPED_TRACE("a model that cannot be loaded");
    QFile model(notes->whisperModelPath());
    ASSERT_TRUE(model.open(QIODevice::WriteOnly | QIODevice::Truncate));
    model.write("not a model");
    model.close();
    notes->process(dir_, clock_->now, {});
    ASSERT_TRUE(waitForPipeline(*notes));
    Phase kept = Phase::failed("could not load the speech model");
    kept.recordings = dir_; // the recordings stay, and the failure says where
    EXPECT_EQ(notes->phase(), kept);
  }

  {
    SCOPED_TRACE("from Stop the model loads off the main thread as the first stream's progress, "
                 "and a cancel meanwhile ends the run");
    // The model comes through a pipe: loading waits on it until the test lets it go (or the
    // test ends early). A main thread stuck in the load never lets it go: the test then runs
    // into its time-out. The verdict is the order of events.
    const QString model = notes->whisperModelPath();
    ASSERT_TRUE(QFile::remove(model));
    ASSERT_EQ(::mkfifo(QFile::encodeName(model).constData(), 0600), 0);
    std::mutex lock;
    std::condition_variable wake;
    bool go = false;
    std::atomic<bool> released{false};
    const auto let_go = [&] {
      {
        std::lock_guard guard(lock);
        go = true;
      }
      wake.notify_one();
    };
    kp::test::JoiningThread writer(
        [&] {
          {
            std::unique_lock guard(lock);
            wake.wait(guard, [&] { return go; });
          }
          released = true;
          kp::test::write_tiny_whisper_model(model.toStdString());
        },
        let_go);
    bool answeredWhileLoading = false;
    // A meeting with notes ends: Stop.
    notes->setEnabled(true);
    const QString session = notes->beginSession();
    clock_->advance(31);
    writeWav(session + "/stream-4.wav", kp::test::speechlike(2));
    notes->endSession();
    QMetaObject::invokeMethod(
        notes.get(), [&] { answeredWhileLoading = !released; }, Qt::QueuedConnection);
    QCoreApplication::processEvents();
    EXPECT_TRUE(answeredWhileLoading) << "the main thread waited for the model to load";
    EXPECT_EQ(notes->phase(), Phase::transcribing("Phone 4", 0))
        << "from Stop on, the notes say they are being written";
    notes->cancelFlag()->setValue(true);
    let_go();
    ASSERT_TRUE(waitForPipeline(*notes));
    writer.join();
    EXPECT_EQ(notes->phase(),
              Phase::failed("cancelled — the recordings are still in " + QDir(session).dirName()));
    EXPECT_TRUE(QFileInfo::exists(session + "/stream-4.wav"));
  }
}

double processCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// What Quit and SIGTERM come down to while whisper works: the notes end (the program's exit
// destroys them), which cancels the run and waits for its thread. On one core, with a model of
// the base size's dimensions, the end comes a quarter of an encoder pass into the pass; the
// wait is measured on the process's CPU clock and judged against one pass.
TEST_F(WhisperEngine, TheNotesEndWithinAFractionOfAnEncoderPass) {
  const std::string model = (appData() + "/ggml-small.bin").toStdString();
  ASSERT_TRUE(kp::test::write_random_whisper_model(model, kp::test::kBaseShape));
  writeWav(dir_ + "/stream-1.wav", kp::test::speechlike(20));

  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int first = 0;
  while (!CPU_ISSET(first, &allowed)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0); // the notes' threads inherit it
  const double pass = kp::test::encoder_pass_cpu_seconds(model);
  ASSERT_GT(pass, 0);

  auto notes = makeNotes();
  notes->setForceWhisper(true);
  notes->setLanguage("en");
  int reports = 0;
  QObject::connect(notes.get(), &MeetingNotes::phaseChanged, [&] {
    if (notes->phase().kind == Kind::transcribing) ++reports;
  });
  notes->process(dir_, clock_->now, {});
  // Whisper's own first report comes just before its first encoder pass: the pipeline's come
  // before the model loads and as the stream begins.
  ASSERT_TRUE(QTest::qWaitFor([&] { return reports >= 3; }, kp::test::kNoDeadlineMs));
  const double reported = processCpuSeconds();
  ASSERT_TRUE(QTest::qWaitFor([&] { return processCpuSeconds() - reported > pass / 4; },
                              kp::test::kNoDeadlineMs));
  ASSERT_EQ(notes->phase().kind, Kind::transcribing) << "the pass ended before the notes did";

  const double end = processCpuSeconds();
  notes.reset();
  const double waited = processCpuSeconds() - end;
  sched_setaffinity(0, sizeof allowed, &allowed);
  // The graph step in hand when the cancel comes is finished first; the largest of them, a
  // layer's feed-forward product, is about a twentieth of a pass.
  EXPECT_LT(waited, pass / 4) << "one encoder pass takes " << pass << " s of CPU time";
  std::printf("encoder pass %.3f s, notes' end %.4f s (CPU time)\n", pass, waited);
  EXPECT_TRUE(QFileInfo::exists(dir_ + "/stream-1.wav"));
}

} // namespace
} // namespace orvane::test
