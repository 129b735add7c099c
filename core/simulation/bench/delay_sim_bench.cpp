// The meeting's far end heard on a phone through the real engine and phone client, in simulated
// time, against the floor the phone's receive path holds on purpose; the same figures as the
// phone-to-microphone direction's (engine_bench's BM_PhoneToMicLatency). No cycle comes late, and
// the bursts are timed once the far end's margin for a late cycle has fallen to its floor (15 s).

#include "core/simulation/far_end_delay.h"

#include <algorithm>
#include <benchmark/benchmark.h>

namespace kp::sim {
namespace {

void BM_FarEndToPhoneLatency(benchmark::State& state) {
  FarEndRun run;
  FarEndSetup setup;
  setup.link_jitter_ns = static_cast<uint64_t>(state.range(0)) * kMs;
  setup.settle_ns = 20 * kSecond;
  setup.run_ns = 70 * kSecond;
  for (auto _ : state) run = run_far_end(setup);
  state.counters["p50_ms"] = run.pct(0.5);
  state.counters["p99_ms"] = run.pct(0.99);
  state.counters["floor_ms"] = run.floor_ms;
  state.counters["p50_over_floor"] = run.pct(0.5) / run.floor_ms;
  state.counters["p99_over_floor"] = run.pct(0.99) / run.floor_ms;
  state.counters["bursts"] = static_cast<double>(run.bursts.size());
  state.counters["concealed_frames"] = static_cast<double>(run.concealed_frames);
  state.counters["dry_pulls"] = static_cast<double>(run.dry_pulls);
  // The wait for the phone's next pull depends on the phase it joined at against the desktop's
  // tick: the worst p50 over four phases a quarter of a frame apart, run after the timed one.
  double worst = run.pct(0.5);
  for (uint64_t quarter = 1; quarter < 4; ++quarter) {
    setup.join_after_ns = quarter * 10 * kMs / 4;
    worst = std::max(worst, run_far_end(setup).pct(0.5));
  }
  state.counters["p50_worst_join_ms"] = worst;
}
BENCHMARK(BM_FarEndToPhoneLatency)
    ->Arg(0)
    ->Arg(10)
    ->Arg(30)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace
} // namespace kp::sim

BENCHMARK_MAIN();
