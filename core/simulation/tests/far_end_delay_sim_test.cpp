// The meeting's far end heard on a phone, timed in simulated time through the real engine and
// phone client, against the floor the phone's receive path holds on purpose (far_end_delay.h).
// Beyond the floor lie at most the link's own delay and, under jitter, the wait for packets held
// as due at their mean arrival (half the jitter). No cycle comes late here, so the margin for one
// falls to its floor (by 15 s) and the bursts are timed from 20 s on; that margin, a frame of
// slack or a drift margin on top would show here.
//
// Where a start lands within the jitter of its first few packets is luck, kept as long as the
// stream plays; so is how far the jitter buffer's target has grown by the end. The verdict takes
// the median over a few meetings.

#include "core/simulation/far_end_delay.h"
#include "platform/audio/hardware.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace kp::sim {
namespace {

class FarEndDelaySim : public ::testing::TestWithParam<uint64_t> {};

TEST_P(FarEndDelaySim, TheFarEndReachesAPhoneCloseToTheFloor) {
  const uint64_t jitter_ms = GetParam();
  const double most_ms = PhoneSetup{}.link_delay_ns / 1e6 + 0.5 * static_cast<double>(jitter_ms);
  // With no jitter the seed changes nothing: one meeting is every meeting.
  const uint64_t meetings = jitter_ms == 0 ? 1 : 5;
  std::vector<double> beyond;
  for (uint64_t seed = 1; seed <= meetings; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    FarEndSetup setup;
    setup.seed = seed;
    setup.link_jitter_ns = jitter_ms * kMs;
    setup.settle_ns = 20 * kSecond;
    setup.run_ns = 50 * kSecond;
    const FarEndRun run = run_far_end(setup);
    ASSERT_GE(run.bursts.size(), 50u) << "the bursts were not heard";
    // Under 30 ms of jitter the jitter buffer's least target (40 ms) can be caught out by a late
    // packet or two before it grows.
    const uint64_t most_concealed = jitter_ms < 30 ? 0 : 10;
    EXPECT_LE(run.dry_pulls, most_concealed);
    EXPECT_LE(run.concealed_frames, most_concealed);
    beyond.push_back(run.pct(0.5) - run.floor_ms);
    std::cout << "seed " << seed << ": p50 " << run.pct(0.5) << " ms against a floor of "
              << run.floor_ms << " ms\n";
  }
  const auto median = beyond.begin() + static_cast<std::ptrdiff_t>(beyond.size() / 2);
  std::nth_element(beyond.begin(), median, beyond.end());
  EXPECT_LE(*median, most_ms) << "the median p50 beyond the floor";
}

INSTANTIATE_TEST_SUITE_P(LinkJitter, FarEndDelaySim, ::testing::Values(0, 10, 30),
                         [](const auto& info) { return std::to_string(info.param) + "ms"; });

// Where in the desktop's frame a phone joins decides how long each packet waits for the phone's
// next pull; the delay held is taken as at the packets' due time, so no join phase keeps that
// wait. Bounds in simulated time, with no cycle late.
TEST(FarEndJoinPhaseSim, NoJoinPhaseKeepsTheWaitForThePhonesPull) {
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
      setup.settle_ns = 20 * kSecond;
      setup.run_ns = 40 * kSecond;
      const FarEndRun run = run_far_end(setup);
      ASSERT_GE(run.bursts.size(), 35u) << "the bursts were not heard";
      EXPECT_LE(run.pct(0.5), c.most_ms);
      EXPECT_EQ(run.dry_pulls, 0u);
    }
  }
}

// The far end's fill towards the microphone pipe, read at each of its cycles: it starts covering a
// cycle 10 ms late, so that no late cycle ever runs the far end dry, and falls to a block beyond
// the resampler's read-ahead 10 s into a start with no late cycle, or a minute after the last.
struct CoverCase {
  const char* name;
  Trouble trouble;
  Fault fault;
  int covered_from_s, covered_to_s; // the fill is at the cover all along (no late cycle then)
  int floor_from_s;                 // and at the floor from then to the end
  bool holds;
};

void PrintTo(const CoverCase& c, std::ostream* os) { *os << c.name; }

Trouble late_for_half_a_minute() {
  Trouble t = kLateTicksAndCycles;
  t.late_cycles_for_ns = 30 * kSecond;
  return t;
}

class FarEndCoverSim : public ::testing::TestWithParam<CoverCase> {};

TEST_P(FarEndCoverSim, CoversEveryLateCycleAndFallsToTheFloorOnceCyclesComeOnTime) {
  const CoverCase& c = GetParam();
  Meeting m({.seed = 5, .trouble = c.trouble, .fault = c.fault});
  m.join({});
  std::vector<double> fills; // ms, every 100 ms
  for (int tenth = 0; tenth < 1000; ++tenth) {
    m.run_for(kSecond / 10);
    fills.push_back(m.engine().audio_stats().fill_ms);
  }
  auto between = [&](int from_s, int to_s) {
    return std::minmax_element(fills.begin() + from_s * 10, fills.begin() + to_s * 10);
  };
  const double block_ms = 128 / 48.0;
  const uint64_t underruns = m.engine().audio_stats().mic_underruns;
  const double least_covered = *between(c.covered_from_s, c.covered_to_s).first;
  const double most_at_floor = *between(c.floor_from_s, 100).second;
  EXPECT_EQ(underruns == 0 && least_covered > 4 * block_ms && most_at_floor < 3 * block_ms, c.holds)
      << underruns << " underruns; the fill at least " << least_covered << " ms from "
      << c.covered_from_s << " s to " << c.covered_to_s << " s, at most " << most_at_floor
      << " ms from " << c.floor_from_s << " s on";
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FarEndCoverSim,
    ::testing::Values(CoverCase{"Clean", {}, Fault::None, 1, 9, 15, true},
                      CoverCase{"LateForHalfAMinute", late_for_half_a_minute(), Fault::None, 31, 85,
                                95, true},
                      CoverCase{"LateWithTheMarginAtItsFloor", late_for_half_a_minute(),
                                Fault::LateCycleMarginAtFloor, 31, 85, 95, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Once the fill has fallen to the floor, one late speaker cycle grows it back to the whole cover:
// one a little late without a gap, one later than the floor covers after the one underrun it
// cannot help.
TEST(FarEndCoverSim, ALateCycleAfterTheFallGrowsTheCoverBack) {
  struct Case {
    uint32_t late_ms;
    uint64_t underruns;
  };
  const Case cases[] = {{1, 0}, {2, 0}, {8, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "a speaker cycle " << c.late_ms << " ms late");
    Meeting m({.seed = 5});
    m.join({});
    m.run_for(20 * kSecond);
    const double block_ms = 128 / 48.0;
    ASSERT_LT(m.engine().audio_stats().fill_ms, 3 * block_ms) << "not at the floor";
    hal::inject_stall(m.speaker_pipe(), c.late_ms);
    m.run_for(6 * kSecond);
    EXPECT_GT(m.engine().audio_stats().fill_ms, 4 * block_ms);
    EXPECT_EQ(m.engine().audio_stats().mic_underruns, c.underruns);
  }
}

} // namespace
} // namespace kp::sim
