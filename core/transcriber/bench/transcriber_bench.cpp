// whisper at the model sizes the program meets, with random weights at their real dimensions
// (a pass costs what the real model's does):
// - how long a cancel raised as an encoder pass begins takes to end the run, on one core, next
//   to the CPU time of one encoder pass;
// - a fixed amount of transcription work with busy loops on every core, once with every core
//   the process may use and once held to one core.
#include "core/transcriber/tests/encoder_pass.h"
#include "core/transcriber/tests/test_files.h"
#include "core/transcriber/tests/tiny_model.h"
#include "core/transcriber/transcriber.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Holds the models (the small one is 487 MB) for the run, and goes with it.
class Folder {
public:
  Folder() : path_(fs::temp_directory_path() / ("transcriber-bench-" + std::to_string(getpid()))) {
    fs::create_directories(path_);
  }
  ~Folder() {
    std::error_code ignored; // a leftover in the temporary folder is no failure of the run
    fs::remove_all(path_, ignored);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  const fs::path& path() const { return path_; }

private:
  fs::path path_;
};

const fs::path& folder() {
  static const Folder dir;
  return dir.path();
}

// 0: the base size, 1: the small size the program downloads.
std::string model(int size) {
  static std::map<int, std::string> written;
  auto it = written.find(size);
  if (it != written.end()) return it->second;
  const std::string path = (folder() / (size == 0 ? "base.bin" : "small.bin")).string();
  kp::test::write_random_whisper_model(path,
                                       size == 0 ? kp::test::kBaseShape : kp::test::kSmallShape);
  return written[size] = path;
}

std::string wav() {
  static const std::string path = [] {
    const std::string p = (folder() / "stream-1.wav").string();
    std::ofstream(p, std::ios::binary) << kp::test::capture_wav(kp::test::speechlike(30.0)).str();
    return p;
  }();
  return path;
}

cpu_set_t allowed_cores() {
  cpu_set_t set;
  sched_getaffinity(0, sizeof set, &set);
  return set;
}

void hold_to_first_core() {
  const cpu_set_t allowed = allowed_cores();
  int first = 0;
  while (!CPU_ISSET(first, &allowed)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  sched_setaffinity(0, sizeof one, &one);
}

struct Poll {
  int raise_at;
  std::atomic<int> polls{0};
  double raised_cpu = 0;
  static bool check(void* context) {
    auto* p = static_cast<Poll*>(context);
    const int n = ++p->polls;
    if (n == p->raise_at) p->raised_cpu = kp::test::thread_cpu_seconds();
    return n > p->raise_at;
  }
};

// Arg: model size. On one core, a cancel as the first encoder pass begins (poll 2), and the
// longest of cancels at graph steps spread over the pass (the step in hand is finished first).
void BM_CancelInsideEncoderPass(benchmark::State& state) {
  const cpu_set_t before = allowed_cores();
  hold_to_first_core();
  const std::string path = model(static_cast<int>(state.range(0)));
  const double pass = kp::test::encoder_pass_cpu_seconds(path);
  char error[256] = "";
  kp_transcriber* t = kp_transcriber_create(path.c_str(), error, sizeof error);
  auto cancel_at = [&](int poll_number) {
    Poll poll{poll_number};
    kp_transcript* r = kp_transcriber_transcribe_abortable(t, wav().c_str(), "en", nullptr, nullptr,
                                                           Poll::check, &poll, error, sizeof error);
    const double end = kp::test::thread_cpu_seconds();
    kp_transcript_destroy(r);
    return end - poll.raised_cpu;
  };
  double at_start = 0;
  double longest = 0;
  for (auto _ : state) {
    at_start = cancel_at(2);
    for (int poll_number : {20, 40, 60, 80, 100, 120, 140, 160}) {
      longest = std::max(longest, cancel_at(poll_number));
    }
  }
  kp_transcriber_destroy(t);
  state.counters["pass_cpu_s"] = pass;
  state.counters["cancel_at_start_cpu_s"] = at_start;
  state.counters["cancel_longest_cpu_s"] = longest;

  // The load of the model, cancelled at its first chunk of weights, and whole.
  Poll first{1};
  const double load_begin = kp::test::thread_cpu_seconds();
  kp_transcriber_destroy(
      kp_transcriber_create_abortable(path.c_str(), Poll::check, &first, error, sizeof error));
  state.counters["cancelled_load_cpu_s"] = kp::test::thread_cpu_seconds() - load_begin;
  // Cancelled at the load's last look, once the weights are in: what follows the cancel then,
  // against what making the run state takes (the rest of a whole load after that look).
  struct Last {
    int polls = 0;
    int raise_at = 0; // 0: never
    double looked_cpu = 0;
    static bool check(void* context) {
      auto* l = static_cast<Last*>(context);
      l->looked_cpu = kp::test::thread_cpu_seconds();
      return ++l->polls == l->raise_at;
    }
  };
  Last whole;
  kp_transcriber* loaded =
      kp_transcriber_create_abortable(path.c_str(), Last::check, &whole, error, sizeof error);
  state.counters["run_state_cpu_s"] = kp::test::thread_cpu_seconds() - whole.looked_cpu;
  kp_transcriber_destroy(loaded);
  Last last{0, whole.polls};
  kp_transcriber_destroy(
      kp_transcriber_create_abortable(path.c_str(), Last::check, &last, error, sizeof error));
  state.counters["cancel_after_weights_cpu_s"] = kp::test::thread_cpu_seconds() - last.looked_cpu;
  const double whole_begin = kp::test::thread_cpu_seconds();
  kp_transcriber_destroy(kp_transcriber_create(path.c_str(), error, sizeof error));
  state.counters["load_cpu_s"] = kp::test::thread_cpu_seconds() - whole_begin;
  sched_setaffinity(0, sizeof before, &before);
}
BENCHMARK(BM_CancelInsideEncoderPass)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

// Busy loops, one held to each core the process may use, for as long as the object lives.
class BusyLoops {
public:
  BusyLoops() {
    const cpu_set_t allowed = allowed_cores();
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (!CPU_ISSET(c, &allowed)) continue;
      loops_.emplace_back([this, c] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(c, &one);
        sched_setaffinity(0, sizeof one, &one);
        volatile unsigned long spin = 0;
        while (!stop_.load(std::memory_order_relaxed)) ++spin;
      });
    }
  }
  ~BusyLoops() {
    stop_ = true;
    for (std::thread& t : loops_) t.join();
  }

private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> loops_;
};

// Arg 0: every core the process may use; arg 1: held to one core. Same work in both: the run
// stops after a fixed number of graph steps (the first encoder pass and some tokens), which do
// not depend on the thread count.
void BM_TranscribeBesideBusyLoops(benchmark::State& state) {
  const cpu_set_t before = allowed_cores();
  const std::string path = model(0);
  char error[256] = "";
  kp_transcriber* t = kp_transcriber_create(path.c_str(), error, sizeof error);
  if (state.range(0) == 1) hold_to_first_core();
  {
    BusyLoops busy;
    for (auto _ : state) {
      Poll poll{4000};
      kp_transcript* r = kp_transcriber_transcribe_abortable(
          t, wav().c_str(), "en", nullptr, nullptr, Poll::check, &poll, error, sizeof error);
      kp_transcript_destroy(r);
    }
  }
  sched_setaffinity(0, sizeof before, &before);
  kp_transcriber_destroy(t);
}
BENCHMARK(BM_TranscribeBesideBusyLoops)
    ->ArgName("one_core")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

} // namespace

BENCHMARK_MAIN();
