// A busy machine's stalls against a phone's receive stream, judged in simulated time: late ticks
// and pipe cycles on the desktop (which send the far end's packets a frame late and then two at
// once) and the phone's worker stalled once. Each is a gap the stream bridges, not drift: the
// delay stays within a frame of where it is held, and the drift the controller learns stays
// with the phone's true clock skew.

#include "core/simulation/meeting_sim.h"

#include <cmath>
#include <gtest/gtest.h>
#include <vector>

namespace kp::sim {
namespace {

TEST(StallDelaySim, APhonesDelayAndDriftEstimateOutlastStalls) {
  Trouble t = kLateTicksAndCycles;
  t.worker_stall_at_ns = 20 * kSecond;
  t.worker_stall_ns = 30 * kMs;
  Meeting m({.seed = 11, .trouble = t});
  constexpr double kSkewPpm = 50.0;
  SimPhone& p = m.join({.skew_ppm = kSkewPpm});
  // The phone plays kSkewPpm fast: its stream makes that much more audio of what it receives.
  const double true_ppm = (1.0 / (1.0 + kSkewPpm * 1e-6) - 1.0) * 1e6;
  double worst_ppm = 0.0;
  for (int half = 0; half < 120; ++half) {
    m.run_for(kSecond / 2);
    if (half < 10) continue; // the start
    worst_ppm =
        std::max(worst_ppm, std::fabs(p.phone_stream().stats().drift_estimate_ppm - true_ppm));
  }
  ASSERT_GT(p.phone_stream().stats().resettles, 0u) << "nothing moved the delay: nothing shown";
  // Where the delay sits, second by second (the median of each: a packet's arrival moves it by
  // a frame within each period), against where the stream holds it.
  const auto& r = p.phone_readings();
  double worst_delay_ms = 0.0;
  for (double from = 5.0; from + 1.0 <= r.back().t; from += 1.0) {
    std::vector<StreamReading> second;
    for (const auto& x : r)
      if (x.t >= from && x.t < from + 1.0) second.push_back(x);
    const double held = median_from(second, from, &StreamReading::target_ms) +
                        ReceiveStream::Config{}.base_target_ms;
    worst_delay_ms = std::max(
        worst_delay_ms, std::fabs(median_from(second, from, &StreamReading::buffered_ms) - held));
  }
  // A frame, and the part of one the resampler holds.
  EXPECT_LE(worst_delay_ms, 11.0) << "the delay left a frame of where it is held";
  EXPECT_LE(worst_ppm, 100.0) << "the drift estimate left the phone's clock skew";
}

} // namespace
} // namespace kp::sim
