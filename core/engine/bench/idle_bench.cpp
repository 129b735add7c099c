// What the engine costs with no phone: started as the application starts it (both plug-in pipes
// in the stand-in audio server at 128-frame cycles, the network listener listening, as many
// mixer slots as the application asks for), against a bare pacer of two threads that each wake
// once every 128 frames and do nothing, the second as far into the first's cycle as the engine's
// two pipes are apart: the least its two audio I/O threads could cost. Beside them, as a floor,
// the same pipes with procedures that do nothing. Each side's two waking threads run on the same
// two processors, the first on one and the second on the other: where the scheduler left them,
// two threads that happened to share a processor woke for about two thirds of what two on their
// own processors did, a draw that decided a round more than anything the threads did. Each side's
// processor time is its own threads' (the measuring thread's is left out), over ten short rounds
// of each, one of each in turn, every turn in the opposite order to the one before, so that a
// change in the machine's load falls on all alike; the ratio is reported per turn. Counted rather
// than timed: the I/O threads' wakes per cycle, the whole process's, and the ticks with no phone.

#include "core/engine/desktop_engine.h"
#include "core/engine/tests/engine_test_support.h"
#include "platform/audio/realtime.h"
#include "platform/audio/testing.h"
#include "testing/bench_support.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using kp::bench::median;

constexpr const char* kSpeakerUid = "nl.vardmoor.orvane.speaker";
constexpr const char* kMicUid = "nl.vardmoor.orvane.microphone";
constexpr const char* kIoThreadName = "kp-audio-io";
constexpr uint32_t kBlockFrames = 128;
constexpr double kSampleRate = 48000.0;
constexpr double kRoundSeconds = 1.0;
constexpr int kPairs = 10;
constexpr double kPeriodNs = kBlockFrames / kSampleRate * 1e9;
constexpr uint64_t kAppMixerSlots = 16; // the application's cap on phones

struct ThreadTime {
  pid_t tid = 0;
  uint64_t ns = 0; // on a processor, as the scheduler counts it
  bool io = false;
};

bool read_line(const std::string& path, char* buf, size_t size) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return false;
  const bool ok = std::fgets(buf, static_cast<int>(size), f) != nullptr;
  std::fclose(f);
  return ok;
}

// Every thread of the process but the calling one. The scheduler's own count is in
// nanoseconds; getrusage rounds each thread to microseconds and counts the caller too.
std::vector<ThreadTime> other_threads() {
  std::vector<ThreadTime> out;
  const pid_t self = gettid();
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return out;
  while (const dirent* e = readdir(dir)) {
    const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
    if (tid <= 0 || tid == self) continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    char line[128] = {};
    if (!read_line(base + "/schedstat", line, sizeof line)) continue; // it has just ended
    ThreadTime t;
    t.tid = tid;
    t.ns = std::strtoull(line, nullptr, 10);
    char name[32] = {};
    t.io = read_line(base + "/comm", name, sizeof name) &&
           std::strncmp(name, kIoThreadName, std::strlen(kIoThreadName)) == 0;
    out.push_back(t);
  }
  closedir(dir);
  return out;
}

// The two processors every side's two waking threads run on: two of those this process may use,
// or its only one.
struct Processors {
  int first = 0, second = 0;
};

Processors pick_processors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  Processors p;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return p;
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  if (cpus.empty()) return p;
  p.second = cpus.back();
  p.first = cpus.size() > 1 ? cpus[cpus.size() - 2] : cpus.back();
  return p;
}

bool pin(pid_t tid, int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return sched_setaffinity(tid, sizeof one, &one) == 0;
}

// The audio I/O threads, the first started first.
std::vector<pid_t> io_threads() {
  std::vector<pid_t> io;
  for (const ThreadTime& t : other_threads())
    if (t.io) io.push_back(t.tid);
  std::sort(io.begin(), io.end());
  return io;
}

// How long started pipes take to name their threads, and placed threads to settle where they
// were put; the pacer, pinned as it starts, waits both.
constexpr auto kStartedWait = std::chrono::milliseconds(300);
constexpr auto kPlacedWait = std::chrono::milliseconds(100);

// Once the pipes have started, their I/O threads onto the two processors; false unless there
// are exactly two and both moved.
bool place_io_threads(const Processors& cpus) {
  std::this_thread::sleep_for(kStartedWait);
  const std::vector<pid_t> io = io_threads();
  const bool placed = io.size() == 2 && pin(io[0], cpus.first) && pin(io[1], cpus.second);
  std::this_thread::sleep_for(kPlacedWait);
  return placed;
}

struct Usage {
  double all_pct = 0.0; // percent of one core, every thread but the measuring one
  double io_pct = 0.0;  // the same, the audio I/O threads alone
};

// What the other threads spend while `seconds` pass; a thread that starts meanwhile counts from
// its start.
Usage usage_over(double seconds) {
  const std::vector<ThreadTime> before = other_threads();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const std::vector<ThreadTime> after = other_threads();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  uint64_t all = 0, io = 0;
  for (const ThreadTime& a : after) {
    uint64_t start = 0;
    for (const ThreadTime& b : before)
      if (b.tid == a.tid) start = b.ns;
    const uint64_t spent = a.ns - std::min(start, a.ns);
    all += spent;
    if (a.io) io += spent;
  }
  Usage u;
  u.all_pct = 100.0 * static_cast<double>(all) * 1e-9 / wall;
  u.io_pct = 100.0 * static_cast<double>(io) * 1e-9 / wall;
  return u;
}

// Where in a cycle a set of offsets lies, as the mean of their angles on the cycle: two pipes
// waking together give offsets just above 0 and just below a whole cycle, which average to half a
// cycle on a line but to 0 on the circle.
double circular_mean_ns(const std::vector<double>& offsets_ns) {
  double s = 0.0, c = 0.0;
  for (const double ns : offsets_ns) {
    const double a = 2.0 * M_PI * ns / kPeriodNs;
    s += std::sin(a);
    c += std::cos(a);
  }
  const double m = std::atan2(s, c) / (2.0 * M_PI) * kPeriodNs;
  return m < 0.0 ? m + kPeriodNs : m;
}

// How far into the speaker pipe's cycle the microphone pipe's cycles end, from when each pipe's
// count of cycles moves, watched on the monotonic clock over some cycles. Each processor keeps
// its own scheduler clock, so when the threads last ran cannot be compared across two.
double io_phase_ns(const AudioObjectID pipes[2]) {
  using Clock = std::chrono::steady_clock;
  uint64_t seen[2] = {hal::device_counters(pipes[0]).cycles, hal::device_counters(pipes[1]).cycles};
  std::vector<double> apart;
  Clock::time_point speaker_at{};
  bool speaker_seen = false;
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(50);
  while (apart.size() < 15 && Clock::now() < until) {
    for (int i = 0; i < 2; ++i) {
      const uint64_t cycles = hal::device_counters(pipes[i]).cycles;
      if (cycles == seen[i]) continue;
      seen[i] = cycles;
      const Clock::time_point at = Clock::now();
      if (i == 0) {
        speaker_at = at;
        speaker_seen = true;
      } else if (speaker_seen) {
        apart.push_back(std::chrono::duration<double, std::nano>(at - speaker_at).count());
      }
    }
  }
  return circular_mean_ns(apart);
}

// Times any thread of the process went to sleep and was woken again.
uint64_t process_sleeps() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<uint64_t>(u.ru_nvcsw);
}

struct EngineRound {
  bool pinned = false;
  Usage usage;
  double phase_ns = 0.0; // the pipes' cycles apart
  uint64_t cycles = 0, wakes = 0, ticks = 0, process_wakes = 0;
};

EngineRound idle_engine(hal::testing::AudioServerWithDriver& server, const Processors& cpus) {
  kp::DesktopEngine engine;
  kp::DesktopEngine::Config cfg;
  cfg.speaker_uid = kSpeakerUid;
  cfg.mic_uid = kMicUid;
  cfg.block_frames = kBlockFrames;
  cfg.max_peers = kAppMixerSlots;
  cfg.pairing_key = kp::test::test_key();
  EngineRound r;
  if (!engine.start(cfg).empty()) return r;
  r.pinned = place_io_threads(cpus);
  const AudioObjectID pipes[2] = {server.device(kSpeakerUid), server.device(kMicUid)};
  r.phase_ns = io_phase_ns(pipes);
  hal::DeviceCounters before[2];
  for (int i = 0; i < 2; ++i) before[i] = hal::device_counters(pipes[i]);
  const uint64_t ticks = engine.counters().ticks;
  const uint64_t sleeps = process_sleeps();
  r.usage = usage_over(kRoundSeconds);
  r.process_wakes = process_sleeps() - sleeps;
  r.ticks = engine.counters().ticks - ticks;
  for (int i = 0; i < 2; ++i) {
    const hal::DeviceCounters after = hal::device_counters(pipes[i]);
    r.cycles += after.cycles - before[i].cycles;
    r.wakes += after.wakes - before[i].wakes;
  }
  engine.stop();
  return r;
}

OSStatus do_nothing(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                    const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*, void*) {
  return 0;
}

// The same two pipes at the same cycles, started half a cycle apart as the engine starts them,
// each with a procedure that returns at once: what the audio server and the plug-in cost before
// the engine does anything.
// 0 when the I/O threads could not be placed.
double empty_pipes(hal::testing::AudioServerWithDriver& server, const Processors& cpus) {
  const AudioObjectID pipes[2] = {server.device(kSpeakerUid), server.device(kMicUid)};
  AudioDeviceIOProcID procs[2] = {};
  for (int i = 0; i < 2; ++i) {
    UInt32 frames = kBlockFrames;
    const AudioObjectPropertyAddress a{kAudioDevicePropertyBufferFrameSize,
                                       kAudioObjectPropertyScopeGlobal,
                                       kAudioObjectPropertyElementMain};
    AudioObjectSetPropertyData(pipes[i], &a, 0, nullptr, sizeof frames, &frames);
    AudioDeviceCreateIOProcID(pipes[i], &do_nothing, nullptr, &procs[i]);
    if (i == 1) std::this_thread::sleep_for(std::chrono::duration<double>(kPeriodNs * 0.5e-9));
    AudioDeviceStart(pipes[i], procs[i]);
  }
  const double pct = place_io_threads(cpus) ? usage_over(kRoundSeconds).all_pct : 0.0;
  for (int i = 0; i < 2; ++i) {
    AudioDeviceStop(pipes[i], procs[i]);
    AudioDeviceDestroyIOProcID(pipes[i], procs[i]);
  }
  return pct;
}

// Two threads scheduled as the I/O threads are, each sleeping to the next 128-frame cycle on
// the monotonic clock and doing nothing else, the second `phase_ns` into the first's cycle as the
// pipes' are: two pipes started one after the other wake apart, each from a sleep of its own,
// where two threads at one phase would share one wake-up.
double bare_pacer(double phase_ns, const Processors& cpus) {
  std::atomic<bool> run{true};
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  const double origin =
      static_cast<double>(start.tv_sec) * 1e9 + static_cast<double>(start.tv_nsec);
  std::atomic<int> pinned{0};
  auto pace = [&run, &pinned](double t0, int cpu) {
    if (pin(0, cpu)) pinned.fetch_add(1);
    (void)hal::request_realtime(hal::kAudioIoPriority);
    for (uint64_t cycle = 1; run.load(std::memory_order_relaxed); ++cycle) {
      const auto due = static_cast<uint64_t>(t0 + static_cast<double>(cycle) * kPeriodNs);
      const timespec at{static_cast<time_t>(due / 1'000'000'000),
                        static_cast<long>(due % 1'000'000'000)};
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
    }
  };
  std::thread a(pace, origin, cpus.first), b(pace, origin + phase_ns, cpus.second);
  std::this_thread::sleep_for(kStartedWait + kPlacedWait);
  const double pct = pinned.load() == 2 ? usage_over(kRoundSeconds).all_pct : 0.0;
  run.store(false);
  a.join();
  b.join();
  return pct;
}

void BM_IdleEngineVsBarePacer(benchmark::State& state) {
  hal::testing::AudioServerWithDriver server;
  double engine_pct = 0.0, io_pct = 0.0, pacer_pct = 0.0, pipes_pct = 0.0;
  std::vector<double> ratios, io_ratios, pipes_ratios, over_pipes;
  EngineRound total;
  std::vector<double> phases_ns;
  const Processors cpus = pick_processors();
  for (auto _ : state) {
    // Not counted: the first pacer round's phase, and the code and data brought in.
    double last_phase_ns = idle_engine(server, cpus).phase_ns;
    for (int p = 0; p < kPairs; ++p) {
      double pacer = 0.0, pipes = 0.0;
      EngineRound e;
      if (p % 2 == 0) {
        pacer = bare_pacer(last_phase_ns, cpus);
        pipes = empty_pipes(server, cpus);
        e = idle_engine(server, cpus);
      } else {
        e = idle_engine(server, cpus);
        pipes = empty_pipes(server, cpus);
        pacer = bare_pacer(e.phase_ns, cpus);
      }
      last_phase_ns = e.phase_ns;
      phases_ns.push_back(e.phase_ns);
      if (e.cycles == 0 || !e.pinned || pacer <= 0.0 || pipes <= 0.0) {
        state.SkipWithError("the engine, the pipes or the pacer did not run on their processors");
        return;
      }
      pacer_pct += pacer;
      pipes_pct += pipes;
      pipes_ratios.push_back(pipes / pacer);
      over_pipes.push_back(e.usage.all_pct / pipes);
      engine_pct += e.usage.all_pct;
      io_pct += e.usage.io_pct;
      ratios.push_back(e.usage.all_pct / pacer);
      io_ratios.push_back(e.usage.io_pct / pacer);
      total.cycles += e.cycles;
      total.wakes += e.wakes;
      total.ticks += e.ticks;
      total.process_wakes += e.process_wakes;
    }
  }
  // The engine's threads, every one the engine started (the I/O threads, the tick, the
  // network's), against the pacer's two.
  state.counters["engine_core_pct"] = engine_pct / kPairs;
  state.counters["pacer_core_pct"] = pacer_pct / kPairs;
  state.counters["engine_over_pacer"] = engine_pct / pacer_pct;
  state.counters["pair_ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["pair_ratio_median"] = median(ratios);
  state.counters["pair_ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  // The two audio I/O threads alone, thread for thread against the pacer's.
  state.counters["io_core_pct"] = io_pct / kPairs;
  state.counters["io_over_pacer"] = io_pct / pacer_pct;
  state.counters["io_pair_ratio_median"] = median(io_ratios);
  // The audio server and plug-in alone, with procedures that do nothing, against the pacer; and
  // the engine against them: what the engine's own work adds.
  state.counters["empty_pipes_core_pct"] = pipes_pct / kPairs;
  state.counters["empty_pipes_over_pacer_median"] = median(pipes_ratios);
  state.counters["engine_over_empty_pipes_median"] = median(over_pipes);
  state.counters["io_wakes_per_cycle"] =
      static_cast<double>(total.wakes) / static_cast<double>(total.cycles);
  // Every thread's, this one's own wait included: what the process wakes for beyond the cycles.
  state.counters["process_wakes_per_cycle"] =
      static_cast<double>(total.process_wakes) / static_cast<double>(total.cycles);
  state.counters["io_phase_apart_us"] = circular_mean_ns(phases_ns) * 1e-3;
  state.counters["ticks_per_s"] = static_cast<double>(total.ticks) / (kPairs * kRoundSeconds);
  std::string label = "engine's threads / pacer's, per turn:";
  for (const double r : ratios) {
    char buf[16];
    std::snprintf(buf, sizeof buf, " %.2f", r);
    label += buf;
  }
  state.SetLabel(label);
}
BENCHMARK(BM_IdleEngineVsBarePacer)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
