// A busy machine's single stall against both directions' receive streams, judged in simulated
// time once their skew estimates have locked: the phone's worker stalled (which sends the
// phone's packets late and then together, and pulls the far end's late), or the desktop's tick
// (which pulls the phone's stream late, and sends the far end's packets late and then
// together). Each is a gap the stream bridges, not drift: within 2 s each direction's delay is
// back within a frame of where it was, and the skew estimate stays with the true skew
// throughout. The skew is large enough that an estimate stuck at 0 shows.

#include "core/simulation/meeting_sim.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

namespace kp::sim {
namespace {

struct Stall {
  const char* name;
  bool worker; // the phone's worker, else the desktop's tick
  uint64_t ns;
  double skew_ppm;
  Fault fault = Fault::None;
  bool holds = true;
};
void PrintTo(const Stall& s, std::ostream* os) { *os << s.name; }

constexpr uint64_t kStallAt = 150 * kSecond; // the estimates have locked by then
constexpr uint64_t kAfter = 20 * kSecond;    // judged for this long after the stall
constexpr uint64_t kBackWithin = 2 * kSecond;
constexpr double kFrameMs = 10.0;
constexpr double kEstimatePpm = 20.0;

// One direction's readings every 10 ms: its delay (what the stream holds, beyond the jitter
// buffer's target, which rightly follows the link's jitter) and its estimate.
struct Track {
  std::vector<double> delay_ms, estimate_ppm;
  double mean_delay(uint64_t from, uint64_t to) const {
    double sum = 0.0;
    for (uint64_t i = from / (10 * kMs); i < to / (10 * kMs); ++i) sum += delay_ms[i];
    return sum / static_cast<double>((to - from) / (10 * kMs));
  }
};

class StallDelaySim : public ::testing::TestWithParam<Stall> {};

TEST_P(StallDelaySim, DelayComesBackAndTheEstimateHolds) {
  const Stall& st = GetParam();
  Trouble t;
  if (st.worker) {
    t.worker_stall_at_ns = kStallAt;
    t.worker_stall_ns = st.ns;
  } else {
    t.tick_stall_at_ns = kStallAt;
    t.tick_stall_ns = st.ns;
  }
  Meeting m({.seed = 11, .trouble = t, .fault = st.fault});
  SimPhone& p = m.join({.skew_ppm = st.skew_ppm});
  Track up, down; // to the desktop, to the phone
  const uint64_t end = kStallAt + st.ns + kAfter;
  for (uint64_t now = 0; now < end; now += 10 * kMs) {
    m.run_for(10 * kMs);
    const ReceiveStream* d = p.desktop_stream();
    const ReceiveStream::Stats u = d ? d->stats() : ReceiveStream::Stats{};
    const ReceiveStream::Stats w = p.phone_stream().stats();
    up.delay_ms.push_back(u.total_buffered_ms - u.target_ms);
    if (std::getenv("STALL_TRACE") && now >= 151700 * kMs && now < 152300 * kMs)
      std::printf(
          "%.2f total %.1f target %.1f jb %.1f dec %.1f trims %llu underruns %llu lost %llu\n",
          now * 1e-9, u.total_buffered_ms, u.target_ms, u.packets_buffered_ms,
          u.decoded_buffered_ms, (unsigned long long)u.trims, (unsigned long long)u.underruns,
          (unsigned long long)u.lost);
    up.estimate_ppm.push_back(u.drift_estimate_ppm);
    down.delay_ms.push_back(w.total_buffered_ms - w.target_ms);
    down.estimate_ppm.push_back(w.drift_estimate_ppm);
  }
  // The phone's audio clock runs skew_ppm fast: the desktop receives that much more than it
  // plays, and the phone plays that much more than it receives.
  const struct {
    const char* name;
    const Track& track;
    double true_ppm;
  } directions[] = {{"to the desktop", up, st.skew_ppm},
                    {"to the phone", down, skew_seen_by_the_phone(st.skew_ppm)}};
  bool held = true;
  for (const auto& d : directions) {
    // Before the stall the delay moves in a band: the sender's frames come one more or one
    // fewer now and then, as its clock runs off, and the stream steers the step back.
    double lo = 1e9, hi = -1e9;
    for (uint64_t from = kStallAt - kAfter; from < kStallAt; from += kSecond) {
      lo = std::min(lo, d.track.mean_delay(from, from + kSecond));
      hi = std::max(hi, d.track.mean_delay(from, from + kSecond));
    }
    const uint64_t back = kStallAt + st.ns + kBackWithin;
    double worst_delay = 0.0; // beyond the band
    for (uint64_t from = back; from + kSecond <= end; from += kSecond) {
      const double x = d.track.mean_delay(from, from + kSecond);
      worst_delay = std::max({worst_delay, lo - x, x - hi});
    }
    // Over as long a time, where it sits: a backlog left to the drift loop would show here.
    const double moved =
        d.track.mean_delay(back, end) - d.track.mean_delay(kStallAt - kAfter, kStallAt);
    double worst_ppm = 0.0;
    for (size_t i = (kStallAt - kAfter) / (10 * kMs); i < d.track.estimate_ppm.size(); ++i)
      worst_ppm = std::max(worst_ppm, std::fabs(d.track.estimate_ppm[i] - d.true_ppm));
    if (std::getenv("STALL_TRACE")) {
      for (uint64_t from = kStallAt - 30 * kSecond; from + kSecond <= end; from += kSecond)
        std::printf("%s %.0f s %.2f ms %.1f ppm\n", d.name, from * 1e-9,
                    d.track.mean_delay(from, from + kSecond),
                    d.track.estimate_ppm[from / (10 * kMs)] - d.true_ppm);
    }
    const bool ok =
        worst_delay <= kFrameMs && std::fabs(moved) <= kFrameMs / 2 && worst_ppm <= kEstimatePpm;
    held = held && ok;
    if (st.holds || !ok)
      std::cout << d.name << ": delay " << lo << "-" << hi << " ms before, worst second after "
                << worst_delay << " ms beyond that, moved by " << moved << " ms; estimate up to "
                << worst_ppm << " ppm off the true skew\n";
  }
  EXPECT_EQ(held, st.holds);
}

INSTANTIATE_TEST_SUITE_P(Runs, StallDelaySim,
                         ::testing::Values(Stall{"Worker60ms", true, 60 * kMs, 500.0},
                                           Stall{"Worker90ms", true, 90 * kMs, -500.0},
                                           Stall{"Worker120ms", true, 120 * kMs, 500.0},
                                           Stall{"Worker250ms", true, 250 * kMs, -500.0},
                                           Stall{"Tick40ms", false, 40 * kMs, 500.0},
                                           Stall{"Tick80ms", false, 80 * kMs, -500.0},
                                           Stall{"Worker120msSkewNotLearnt", true, 120 * kMs, 500.0,
                                                 Fault::SkewNotLearnt, false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kp::sim
