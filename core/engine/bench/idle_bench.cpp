// What the engine costs with no phone: started as the application starts it (both plug-in pipes
// in the stand-in audio server at 128-frame cycles, the network listener listening), against a
// bare pacer of two threads that each wake once every 128 frames and do nothing, the least its
// two audio I/O threads could cost. The whole process's processor time per second over
// alternating rounds of each, so that the machine's load falls on both alike; and, counted
// rather than timed, the I/O threads' wakes per cycle, the whole process's, and the ticks with no
// phone.

#include "core/engine/desktop_engine.h"
#include "core/engine/tests/engine_test_support.h"
#include "platform/audio/realtime.h"
#include "platform/audio/testing.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <ctime>
#include <sys/resource.h>
#include <thread>

namespace {

constexpr const char* kSpeakerUid = "nl.vardmoor.orvane.speaker";
constexpr const char* kMicUid = "nl.vardmoor.orvane.microphone";
constexpr uint32_t kBlockFrames = 128;
constexpr double kSampleRate = 48000.0;
constexpr double kRoundSeconds = 2.0;
constexpr int kRounds = 3;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Percent of one core the process spends while `seconds` pass.
double core_pct_over(double seconds) {
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return 100.0 * (cpu_seconds() - cpu0) / wall;
}

// Times any thread of the process went to sleep and was woken again.
uint64_t process_sleeps() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<uint64_t>(u.ru_nvcsw);
}

struct EngineRound {
  double core_pct = 0.0;
  uint64_t cycles = 0, wakes = 0, ticks = 0, process_wakes = 0;
};

EngineRound idle_engine(hal::testing::AudioServerWithDriver& server) {
  kp::DesktopEngine engine;
  kp::DesktopEngine::Config cfg;
  cfg.speaker_uid = kSpeakerUid;
  cfg.mic_uid = kMicUid;
  cfg.block_frames = kBlockFrames;
  cfg.pairing_key = kp::test::test_key();
  EngineRound r;
  if (!engine.start(cfg).empty()) return r;
  std::this_thread::sleep_for(std::chrono::milliseconds(300)); // started and settled
  const AudioObjectID pipes[2] = {server.device(kSpeakerUid), server.device(kMicUid)};
  hal::DeviceCounters before[2];
  for (int i = 0; i < 2; ++i) before[i] = hal::device_counters(pipes[i]);
  const uint64_t ticks = engine.counters().ticks;
  const uint64_t sleeps = process_sleeps();
  r.core_pct = core_pct_over(kRoundSeconds);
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

// Two threads scheduled as the I/O threads are, each sleeping to the next 128-frame cycle on
// the monotonic clock and doing nothing else.
double bare_pacer() {
  std::atomic<bool> run{true};
  auto pace = [&run] {
    (void)hal::request_realtime(hal::kAudioIoPriority);
    const double period_ns = kBlockFrames / kSampleRate * 1e9;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const double t0 = static_cast<double>(start.tv_sec) * 1e9 + static_cast<double>(start.tv_nsec);
    for (uint64_t cycle = 1; run.load(std::memory_order_relaxed); ++cycle) {
      const auto due = static_cast<uint64_t>(t0 + static_cast<double>(cycle) * period_ns);
      const timespec at{static_cast<time_t>(due / 1'000'000'000),
                        static_cast<long>(due % 1'000'000'000)};
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
    }
  };
  std::thread a(pace), b(pace);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double pct = core_pct_over(kRoundSeconds);
  run.store(false);
  a.join();
  b.join();
  return pct;
}

void BM_IdleEngineVsBarePacer(benchmark::State& state) {
  hal::testing::AudioServerWithDriver server;
  double engine_pct = 0.0, pacer_pct = 0.0;
  EngineRound total;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      pacer_pct += bare_pacer();
      const EngineRound e = idle_engine(server);
      if (e.cycles == 0) {
        state.SkipWithError("the engine did not start");
        return;
      }
      engine_pct += e.core_pct;
      total.cycles += e.cycles;
      total.wakes += e.wakes;
      total.ticks += e.ticks;
      total.process_wakes += e.process_wakes;
    }
  }
  state.counters["engine_core_pct"] = engine_pct / kRounds;
  state.counters["pacer_core_pct"] = pacer_pct / kRounds;
  state.counters["engine_over_pacer"] = engine_pct / pacer_pct;
  state.counters["io_wakes_per_cycle"] =
      static_cast<double>(total.wakes) / static_cast<double>(total.cycles);
  // Every thread's, this one's own wait included: what the process wakes for beyond the cycles.
  state.counters["process_wakes_per_cycle"] =
      static_cast<double>(total.process_wakes) / static_cast<double>(total.cycles);
  state.counters["ticks_per_s"] = static_cast<double>(total.ticks) / (kRounds * kRoundSeconds);
}
BENCHMARK(BM_IdleEngineVsBarePacer)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
