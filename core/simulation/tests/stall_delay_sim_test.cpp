// A busy machine's stalls against both directions' receive streams, judged in simulated time:
// late ticks and pipe cycles on the desktop (which pull the phone's stream late, and send the
// far end's packets a frame late and then two at once) and the phone's worker stalled once
// (which sends the phone's packets late and then together, and pulls the far end's late). Each
// is a gap the stream bridges, not drift: the delay stays within a frame of where it is held,
// and the drift the controller learns stays with the phone's true clock skew.

#include "core/simulation/meeting_sim.h"

#include <cmath>
#include <gtest/gtest.h>
#include <ostream>
#include <vector>

namespace kp::sim {
namespace {

constexpr double kSkewPpm = 50.0;

struct Direction {
  const char* name;
  const ReceiveStream* (*stream)(SimPhone&);
  const std::vector<StreamReading>& (*readings)(const SimPhone&);
  // The ratio of input to output samples the stream must learn: the phone's audio clock runs
  // kSkewPpm fast, so the desktop receives that much more than it plays, and the phone plays
  // that much more than it receives.
  double true_ppm;
};
void PrintTo(const Direction& d, std::ostream* os) { *os << d.name; }

const Direction kDirections[] = {
    {"ToThePhone", [](SimPhone& p) { return &p.phone_stream(); },
     [](const SimPhone& p) -> const std::vector<StreamReading>& { return p.phone_readings(); },
     (1.0 / (1.0 + kSkewPpm * 1e-6) - 1.0) * 1e6},
    {"ToTheDesktop", [](SimPhone& p) { return p.desktop_stream(); },
     [](const SimPhone& p) -> const std::vector<StreamReading>& { return p.desktop_readings(); },
     kSkewPpm},
};

class StallDelaySim : public ::testing::TestWithParam<Direction> {};

TEST_P(StallDelaySim, DelayAndDriftEstimateOutlastStalls) {
  const Direction& d = GetParam();
  Trouble t = kLateTicksAndCycles;
  t.worker_stall_at_ns = 20 * kSecond;
  t.worker_stall_ns = 30 * kMs;
  Meeting m({.seed = 11, .trouble = t});
  SimPhone& p = m.join({.skew_ppm = kSkewPpm});
  double worst_ppm = 0.0;
  for (int half = 0; half < 120; ++half) {
    m.run_for(kSecond / 2);
    if (half < 10) continue; // the start
    const ReceiveStream* s = d.stream(p);
    ASSERT_NE(s, nullptr);
    worst_ppm = std::max(worst_ppm, std::fabs(s->stats().drift_estimate_ppm - d.true_ppm));
  }
  const ReceiveStream::Stats stats = d.stream(p)->stats();
  ASSERT_GT(stats.resettles, 0u) << "nothing moved the delay: nothing shown";
  // Where the delay sits, second by second (the median of each: a packet's arrival moves it by
  // a frame within each period), against where the stream holds it.
  const auto& r = d.readings(p);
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

INSTANTIATE_TEST_SUITE_P(Runs, StallDelaySim, ::testing::ValuesIn(kDirections),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kp::sim
