// A phone whose audio clock runs off the desktop's, judged in simulated time in both directions:
// the skew estimate learns the true skew within a minute and stays with it, and the delay at
// minute ten is the delay at minute one.

#include "core/simulation/meeting_sim.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace kp::sim {
namespace {

struct Case {
  double skew_ppm;
  uint64_t jitter_ms;
  Fault fault = Fault::None;
  bool holds = true;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.skew_ppm << " ppm, " << c.jitter_ms; }

constexpr int kMinutes = 10;
constexpr int kLearnt = 60; // s
constexpr double kEstimatePpm = 10.0;
constexpr double kDelayMs = 1.0;

// One direction, second by second: the estimate at the second's end, and the delay (what the
// stream holds at its pulls as at the newest packet's due time, averaged over the second) beyond
// the jitter buffer's target, which follows the link's jitter as it is measured, not the skew.
struct Track {
  std::vector<double> estimate_ppm, delay_ms;
  double minute(int m) const {
    double sum = 0.0;
    for (int s = 60 * (m - 1); s < 60 * m; ++s) sum += delay_ms[s];
    return sum / 60.0;
  }
};

class SkewSim : public ::testing::TestWithParam<Case> {};

TEST_P(SkewSim, TheEstimateLearnsTheSkewAndTheDelayHolds) {
  const Case& c = GetParam();
  Meeting m({.seed = 17, .fault = c.fault});
  SimPhone& p = m.join({.skew_ppm = c.skew_ppm, .link_jitter_ns = c.jitter_ms * kMs});
  Track up, down; // to the desktop, to the phone
  for (int s = 0; s < 60 * kMinutes; ++s) {
    double sum_up = 0.0, sum_down = 0.0;
    for (int k = 0; k < 100; ++k) {
      m.run_for(10 * kMs);
      const ReceiveStream* d = p.desktop_stream();
      if (d) sum_up += d->stats().due_buffered_ms - d->stats().target_ms;
      sum_down += p.phone_stream().stats().due_buffered_ms - p.phone_stream().stats().target_ms;
    }
    up.delay_ms.push_back(sum_up / 100);
    down.delay_ms.push_back(sum_down / 100);
    up.estimate_ppm.push_back(p.desktop_stream()->stats().drift_estimate_ppm);
    down.estimate_ppm.push_back(p.phone_stream().stats().drift_estimate_ppm);
  }
  // The phone's audio clock runs skew_ppm fast: the desktop receives that much more than it
  // plays, and the phone plays that much more than it receives.
  const struct {
    const char* name;
    const Track& track;
    double true_ppm;
  } directions[] = {{"to the desktop", up, c.skew_ppm},
                    {"to the phone", down, skew_seen_by_the_phone(c.skew_ppm)}};
  bool held = true;
  for (const auto& d : directions) {
    double worst_ppm = 0.0;
    for (int s = kLearnt; s < 60 * kMinutes; ++s)
      worst_ppm = std::max(worst_ppm, std::fabs(d.track.estimate_ppm[s] - d.true_ppm));
    // The delay holds from the first minute, the start's and the learning's, to the last.
    const double early = d.track.minute(1), late = d.track.minute(kMinutes);
    const double crept = late - early;
    const bool ok = worst_ppm <= kEstimatePpm && std::fabs(crept) <= kDelayMs;
    held = held && ok;
    if (c.holds || !ok)
      std::cout << d.name << ": estimate up to " << worst_ppm << " ppm off the true skew from "
                << kLearnt << " s on; delay " << early << " ms in minute 1, " << crept
                << " ms more in minute " << kMinutes << "\n";
  }
  EXPECT_EQ(held, c.holds);
}

std::vector<Case> cases() {
  std::vector<Case> v;
  for (double skew : {-500.0, -200.0, -50.0, 50.0, 200.0, 500.0})
    for (uint64_t jitter : {0, 10, 30}) v.push_back({skew, jitter});
  v.push_back({200.0, 10, Fault::SkewNotLearnt, false});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Runs, SkewSim, ::testing::ValuesIn(cases()), [](const auto& info) {
  const Case& c = info.param;
  return (c.skew_ppm < 0 ? "Minus" : "Plus") + std::to_string(std::lround(std::fabs(c.skew_ppm))) +
         "ppmJitter" + std::to_string(c.jitter_ms) + "ms" +
         (c.fault == Fault::SkewNotLearnt ? "SkewNotLearnt" : "");
});

} // namespace
} // namespace kp::sim
