#include "core/transcriber/tests/encoder_pass.h"
#include "core/transcriber/tests/test_files.h"
#include "core/transcriber/tests/tiny_model.h"
#include "core/transcriber/transcriber.h"
#include "core/transcriber/transcriber_threads.h"
#include "whisper.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <random>
#include <sched.h>
#include <thread>
#include <vector>

namespace kp::test {
namespace {

struct TranscriptDeleter {
  void operator()(kp_transcript* t) const { kp_transcript_destroy(t); }
};
using Transcript = std::unique_ptr<kp_transcript, TranscriptDeleter>;

struct TranscriberDeleter {
  void operator()(kp_transcriber* t) const { kp_transcriber_destroy(t); }
};
using Transcriber = std::unique_ptr<kp_transcriber, TranscriberDeleter>;

TEST(TranscriberErrorBuffer, TruncatesToLengthAndKeepsNullsSafe) {
  char buffer[32];

  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(kp_transcriber_transcribe(nullptr, "a.wav", "auto", nullptr, nullptr, buffer, 10),
            nullptr);
  EXPECT_STREQ(buffer, "transcrib"); // first 9 bytes and a NUL
  EXPECT_EQ(buffer[10], 'x');

  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(kp_transcriber_transcribe(nullptr, "a.wav", "auto", nullptr, nullptr, buffer, 0),
            nullptr);
  EXPECT_EQ(buffer[0], 'x');

  EXPECT_EQ(kp_transcriber_transcribe(nullptr, "a.wav", "auto", nullptr, nullptr, nullptr, 256),
            nullptr);

  EXPECT_EQ(kp_transcriber_create(nullptr, buffer, sizeof buffer), nullptr);
  EXPECT_STREQ(buffer, "no model path");
  EXPECT_EQ(kp_transcriber_create("", nullptr, 0), nullptr);
}

TEST(TranscriptAccessors, NullResultReadsEmpty) {
  EXPECT_EQ(kp_transcript_segment_count(nullptr), 0u);
  EXPECT_EQ(kp_transcript_segment_start(nullptr, 0), 0.0);
  EXPECT_STREQ(kp_transcript_segment_text(nullptr, 0), "");
  EXPECT_STREQ(kp_transcript_language(nullptr), "");
  kp_transcript_destroy(nullptr);
  kp_transcriber_destroy(nullptr);
}

// The count follows the cores the caller may run on, not the machine's: a process held to two
// cores must not start seven spinning threads.
TEST(TranscriberThreads, FollowTheCoresTheCallerMayRunOn) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cores;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cores.push_back(c);
  for (size_t n = 1; n <= cores.size(); ++n) {
    int count = 0;
    // Affinity is per thread: a thread of its own leaves the test's mask alone.
    std::thread([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (size_t i = 0; i < n; ++i) CPU_SET(cores[i], &set);
      if (sched_setaffinity(0, sizeof set, &set) == 0) count = kp::transcriber_thread_count();
    }).join();
    EXPECT_EQ(count, std::min(std::max(static_cast<int>(n), 2), 9) - 1) << n << " cores";
  }
}

// Other runnable work takes cores away from whisper's graphs one for one; whisper keeps one.
TEST(TranscriberThreads, GraphsGetTheCoresOtherWorkLeavesFree) {
  struct Case {
    int max_threads, cores;
    double others;
    int threads;
  };
  for (const Case& c : std::vector<Case>{{7, 8, 0, 7},
                                         {7, 8, 1, 7},
                                         {7, 8, 1.5, 6},
                                         {7, 8, 4, 4},
                                         {7, 8, 7.2, 1},
                                         {7, 8, 8, 1},
                                         {7, 8, 30, 1},
                                         {1, 1, 0, 1},
                                         {8, 16, 2, 8}}) {
    EXPECT_EQ(kp::transcriber_threads_beside(c.max_threads, c.cores, c.others), c.threads)
        << c.max_threads << " threads at most, " << c.cores << " cores, " << c.others
        << " other runnable tasks";
  }
}

class TranscriberTest : public TempFolder {
protected:
  void SetUp() override {
    TempFolder::SetUp();
    model_ = path("tiny-model.bin");
    ASSERT_TRUE(write_tiny_whisper_model(model_));
  }

  Transcriber load() {
    char error[256] = "";
    Transcriber t(kp_transcriber_create(model_.c_str(), error, sizeof error));
    EXPECT_NE(t, nullptr) << error;
    return t;
  }

  std::string model_;
};

TEST_F(TranscriberTest, UnloadableModelsAreRefused) {
  const std::string garbage =
      write("garbage.bin", Bytes().text("this is not a speech model at all").u32(12345));
  for (const std::string& file : {path("missing.bin"), garbage, folder_.string()}) {
    char error[256] = "";
    EXPECT_EQ(kp_transcriber_create(file.c_str(), error, sizeof error), nullptr) << file;
    EXPECT_STREQ(error, "could not load the speech model") << file;
  }
}

// Bytes this process has read from files so far (the kernel's count).
long long bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = -1;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

// The weights are read in chunks with a look at the cancel before each (the tiny model's token
// embedding is its only weights large enough), and there is one more look once they are in.
// After a cancel the rest of the weights is skipped, not read, and no run state is made: what
// whisper.cpp logs as it makes one is counted from the look that raised the cancel on.
TEST_F(TranscriberTest, ACancelStopsTheLoadAtTheNextLook) {
  ASSERT_GE(bytes_read(), 0) << "no /proc/self/io";
  const auto model_bytes = static_cast<long long>(std::filesystem::file_size(model_));
  struct Abort {
    int raise_at; // 0: never
    int polls = 0;
    int state_lines = 0; // whisper.cpp's lines about a run state made after the cancel
    static bool poll(void* context) {
      auto* a = static_cast<Abort*>(context);
      if (++a->polls == a->raise_at) whisper_log_set(Abort::log, a);
      return a->polls >= a->raise_at && a->raise_at > 0;
    }
    static void log(ggml_log_level, const char* text, void* context) {
      if (text != nullptr && std::strncmp(text, "whisper_init_state", 18) == 0)
        ++static_cast<Abort*>(context)->state_lines;
    }
  };
  Abort never{0};
  char error[256] = "";
  const long long before = bytes_read();
  Transcriber loaded(
      kp_transcriber_create_abortable(model_.c_str(), Abort::poll, &never, error, sizeof error));
  ASSERT_NE(loaded, nullptr) << error;
  EXPECT_GE(bytes_read() - before, model_bytes);
  ASSERT_GE(never.polls, 2);

  for (const int raise_at : {1, never.polls - 1, never.polls}) {
    SCOPED_TRACE("cancelled at look " + std::to_string(raise_at) + " of " +
                 std::to_string(never.polls));
    Abort abort{raise_at};
    const long long start = bytes_read();
    Transcriber t(
        kp_transcriber_create_abortable(model_.c_str(), Abort::poll, &abort, error, sizeof error));
    const long long read = bytes_read() - start;
    EXPECT_EQ(t, nullptr);
    EXPECT_STREQ(error, "cancelled");
    EXPECT_EQ(abort.polls, raise_at) << "looked again after the cancel";
    EXPECT_EQ(abort.state_lines, 0) << "made the run state after the cancel";
    if (raise_at == 1) {
      EXPECT_LT(read, model_bytes / 4) << "read on after the cancel";
    }
    whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr); // `abort` goes now
  }
}

TEST_F(TranscriberTest, BadAudioFailsWithTheReadersMessage) {
  Transcriber t = load();
  ASSERT_NE(t, nullptr);
  char error[256] = "";
  EXPECT_EQ(
      kp_transcriber_transcribe(t.get(), nullptr, "auto", nullptr, nullptr, error, sizeof error),
      nullptr);
  EXPECT_STREQ(error, "transcriber not ready");
  EXPECT_EQ(kp_transcriber_transcribe(t.get(), path("missing.wav").c_str(), "auto", nullptr,
                                      nullptr, error, sizeof error),
            nullptr);
  EXPECT_STREQ(error, "cannot open audio file");
  const std::string empty = write("empty.wav", capture_wav({}));
  EXPECT_EQ(kp_transcriber_transcribe(t.get(), empty.c_str(), "auto", nullptr, nullptr, error,
                                      sizeof error),
            nullptr);
  EXPECT_STREQ(error, "no audio in this stream");
}

struct ProgressLog {
  std::mutex mutex;
  std::vector<int32_t> values;
  int stop_after = -1; // calls allowed before answering false; -1: never

  static bool record(int32_t percent, void* context) {
    auto* log = static_cast<ProgressLog*>(context);
    std::lock_guard lock(log->mutex);
    log->values.push_back(percent);
    return log->stop_after < 0 || static_cast<int>(log->values.size()) <= log->stop_after;
  }
};

// One model, several files, one after another as the notes pipeline uses it. The runs share a
// test on purpose: whisper.cpp's worker threads spin at every barrier, so runs in parallel test
// processes starve each other by orders of magnitude.
TEST_F(TranscriberTest, TranscribesCancelsAndServesManyFiles) {
  Transcriber t = load();
  ASSERT_NE(t, nullptr);
  const double seconds = 40.0; // two 30 s windows: more than one pass and progress between
  const std::string long_wav = write("stream-1.wav", capture_wav(speechlike(seconds)));
  const std::string short_wav = write("stream-2.wav", capture_wav(speechlike(2.0)));

  {
    SCOPED_TRACE("full run with progress and language detection");
    ProgressLog progress;
    char error[256] = "";
    Transcript result(kp_transcriber_transcribe(
        t.get(), long_wav.c_str(), "auto", ProgressLog::record, &progress, error, sizeof error));
    ASSERT_NE(result, nullptr) << error;

    ASSERT_GE(progress.values.size(), 2u);
    for (int32_t p : progress.values) {
      EXPECT_GE(p, 0);
      EXPECT_LE(p, 100);
    }
    EXPECT_EQ(progress.values.back(), 100);

    const size_t n = kp_transcript_segment_count(result.get());
    EXPECT_GE(n, 1u);
    double previous = 0.0;
    for (size_t i = 0; i < n; ++i) {
      const double start = kp_transcript_segment_start(result.get(), i);
      EXPECT_GE(start, previous) << "segment " << i;
      EXPECT_LE(start, seconds) << "segment " << i;
      previous = start;
      EXPECT_NE(kp_transcript_segment_text(result.get(), i), nullptr);
    }
    EXPECT_EQ(kp_transcript_segment_start(result.get(), n), 0.0);
    EXPECT_STREQ(kp_transcript_segment_text(result.get(), n), "");
    // Detected from the audio: some code of the multilingual model.
    const std::string language = kp_transcript_language(result.get());
    EXPECT_GE(language.size(), 2u);
    EXPECT_LE(language.size(), 5u);
  }

  for (const char* language : {"de", "fr"}) {
    SCOPED_TRACE(std::string("given language ") + language);
    char error[256] = "";
    Transcript result(kp_transcriber_transcribe(t.get(), short_wav.c_str(), language, nullptr,
                                                nullptr, error, sizeof error));
    ASSERT_NE(result, nullptr) << error;
    EXPECT_STREQ(kp_transcript_language(result.get()), language);
  }

  for (int stop_after : {0, 1}) {
    SCOPED_TRACE("progress answers false after " + std::to_string(stop_after) + " reports");
    ProgressLog progress;
    progress.stop_after = stop_after;
    char error[256] = "";
    EXPECT_EQ(kp_transcriber_transcribe(t.get(), long_wav.c_str(), "auto", ProgressLog::record,
                                        &progress, error, sizeof error),
              nullptr);
    EXPECT_STREQ(error, "cancelled");
    EXPECT_EQ(progress.values.size(), static_cast<size_t>(stop_after) + 1);
  }

  // A cancel between two progress reports, inside the first window: the poll that sees it is
  // the last thing the run does.
  for (int raise_at : {1, 2, 4}) {
    SCOPED_TRACE("abort answers true at poll " + std::to_string(raise_at));
    struct Abort {
      int raise_at;
      std::atomic<int> polls{0};
      std::atomic<int> reports_after{0};
      static bool poll(void* context) {
        auto* a = static_cast<Abort*>(context);
        return ++a->polls >= a->raise_at;
      }
      static bool report(int32_t, void* context) {
        auto* a = static_cast<Abort*>(context);
        if (a->polls >= a->raise_at) ++a->reports_after;
        return true;
      }
    } abort{raise_at};
    char error[256] = "";
    EXPECT_EQ(kp_transcriber_transcribe_abortable(t.get(), long_wav.c_str(), "en", Abort::report,
                                                  &abort, Abort::poll, &abort, error, sizeof error),
              nullptr);
    EXPECT_STREQ(error, "cancelled");
    EXPECT_EQ(abort.polls, raise_at);
    EXPECT_EQ(abort.reports_after, 0);
  }

  {
    SCOPED_TRACE("a run after a cancelled one");
    char error[256] = "";
    Transcript result(kp_transcriber_transcribe(t.get(), short_wav.c_str(), "", nullptr, nullptr,
                                                error, sizeof error));
    EXPECT_NE(result, nullptr) << error;
  }
}

// On one core, with a model of the base size's dimensions (a real pass's cost). The cancel is
// raised just as the first window's encoder pass begins; what the run then does before it
// returns is measured on this thread's CPU clock (the only thread on one core) and judged
// against one encoder pass. The small size the program downloads is measured in
// transcriber_bench: writing its 487 MB in every test run would cost more than the test.
TEST_F(TranscriberTest, ACancelStopsInsideTheEncoderPassItLandsIn) {
  const std::string model = path("base-model.bin");
  ASSERT_TRUE(write_random_whisper_model(model, kBaseShape));
  const std::string wav = write("stream-1.wav", capture_wav(speechlike(20.0)));

  struct Cancel {
    std::atomic<int> polls{0};
    double raised_at = -1; // CPU seconds of the transcribing thread
    static bool poll(void* context) {
      auto* c = static_cast<Cancel*>(context);
      // Poll 1 is before whisper starts, poll 2 just before the first encoder pass.
      if (++c->polls == 2) {
        c->raised_at = thread_cpu_seconds();
      }
      return c->polls > 2;
    }
  } cancel;
  double pass = -1;
  double after_cancel = -1;
  std::string error;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    ASSERT_EQ(sched_getaffinity(0, sizeof one, &one), 0);
    int first = 0;
    while (!CPU_ISSET(first, &one)) ++first;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);

    pass = encoder_pass_cpu_seconds(model);
    char message[256] = "";
    Transcriber t(kp_transcriber_create(model.c_str(), message, sizeof message));
    ASSERT_NE(t, nullptr) << message;
    EXPECT_EQ(kp_transcriber_transcribe_abortable(t.get(), wav.c_str(), "en", nullptr, nullptr,
                                                  Cancel::poll, &cancel, message, sizeof message),
              nullptr);
    after_cancel = thread_cpu_seconds() - cancel.raised_at;
    error = message;
  }).join();

  ASSERT_GT(pass, 0);
  EXPECT_EQ(error, "cancelled");
  ASSERT_GE(cancel.polls, 3) << "the cancel was never seen";
  EXPECT_LT(after_cancel, pass / 10) << "one encoder pass takes " << pass << " s of CPU time";
  std::printf("encoder pass %.3f s, cancel to return %.4f s (CPU time)\n", pass, after_cancel);
}

} // namespace
} // namespace kp::test
