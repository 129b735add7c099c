// The meeting's far end heard on a phone, timed in simulated time through the real engine and
// phone client, against the floor the phone's receive path holds on purpose (far_end_delay.h).
// Beyond the floor lie the link's own delay, under jitter the wait for the phone's next step (up
// to a frame), and on the desktop a block of the speaker pipe and the mix-minus limiter's
// look-ahead. No cycle comes late here, so the margin for one is not kept; that margin, a frame
// of slack or a drift margin on top would show here.

#include "core/simulation/far_end_delay.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <vector>

namespace kp::sim {
namespace {

TEST(FarEndDelaySim, TheFarEndReachesAPhoneCloseToTheFloor) {
  struct Case {
    uint64_t jitter_ms;
    double most; // p50 over the floor
  };
  const Case cases[] = {{0, 1.05}, {10, 1.10}, {30, 1.15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "link jitter " << c.jitter_ms << " ms");
    FarEndSetup setup;
    setup.link_jitter_ns = c.jitter_ms * kMs;
    const FarEndRun run = run_far_end(setup);
    ASSERT_GE(run.bursts.size(), 90u) << "the bursts were not heard";
    EXPECT_LE(run.pct(0.5) / run.floor_ms, c.most)
        << "p50 " << run.pct(0.5) << " ms against a floor of " << run.floor_ms << " ms";
    EXPECT_EQ(run.dry_pulls, 0u);
    EXPECT_EQ(run.concealed_frames, 0u);
  }
}

// Where in the desktop's frame a phone joins decides how long each packet waits for the phone's
// next pull; the delay held is taken as at the packets' due time, so no join phase keeps that
// wait. Bounds in simulated time, with no cycle late.
TEST(FarEndDelaySim, NoJoinPhaseKeepsTheWaitForThePhonesPull) {
  struct Case {
    uint64_t jitter_ms;
    double most_ms; // p50
  };
  const Case cases[] = {{0, 90.0}, {10, 97.0}};
  for (const Case& c : cases) {
    for (uint64_t quarter = 0; quarter < 4; ++quarter) {
      SCOPED_TRACE(::testing::Message() << "link jitter " << c.jitter_ms << " ms, joined "
                                        << quarter << " quarters of a frame in");
      FarEndSetup setup;
      setup.link_jitter_ns = c.jitter_ms * kMs;
      setup.join_after_ns = quarter * 10 * kMs / 4 + 1 * kMs;
      setup.run_ns = 30 * kSecond;
      const FarEndRun run = run_far_end(setup);
      ASSERT_GE(run.bursts.size(), 35u) << "the bursts were not heard";
      EXPECT_LE(run.pct(0.5), c.most_ms);
      EXPECT_EQ(run.dry_pulls, 0u);
    }
  }
}

// The far end's fill towards the microphone pipe, read at each of its cycles: a block beyond the
// resampler's read-ahead while no cycle comes late; grown to cover a cycle 10 ms late once one
// has (after which none runs the far end dry), and back a minute after the last.
TEST(FarEndCoverSim, GrowsWithALateCycleAndShrinksAMinuteAfterTheLast) {
  Trouble t = kLateTicksAndCycles;
  t.late_cycles_for_ns = 30 * kSecond;
  Meeting m({.seed = 5, .trouble = t});
  m.join({});
  std::vector<double> fills; // ms, every 100 ms
  uint64_t underruns_at_10s = 0, underruns_at_30s = 0;
  for (int tenth = 0; tenth < 1000; ++tenth) {
    m.run_for(kSecond / 10);
    fills.push_back(m.engine().audio_stats().fill_ms);
    if (tenth == 100) underruns_at_10s = m.engine().audio_stats().mic_underruns;
    if (tenth == 300) underruns_at_30s = m.engine().audio_stats().mic_underruns;
  }
  auto most_between = [&](int from_s, int to_s) {
    return *std::max_element(fills.begin() + from_s * 10, fills.begin() + to_s * 10);
  };
  const double block_ms = 128 / 48.0;
  EXPECT_GT(underruns_at_10s, 0u) << "no cycle came late: nothing shown";
  EXPECT_EQ(underruns_at_30s, underruns_at_10s) << "a late cycle ran the far end dry once covered";
  EXPECT_GT(most_between(20, 30), 4 * block_ms) << "no cover for a cycle 10 ms late";
  EXPECT_LT(most_between(95, 100), 3 * block_ms) << "the cover never shrank back";
}

} // namespace
} // namespace kp::sim
