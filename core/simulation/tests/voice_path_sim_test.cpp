// A joining phone's voice through the whole desktop for a minute, judged in simulated time:
// clean, under the trouble a busy machine makes, and with a planted fault the verdict must catch.

#include "core/simulation/meeting_sim.h"

#include <cmath>
#include <gtest/gtest.h>
#include <ostream>

namespace kp::sim {
namespace {

class VoicePathSim : public ::testing::TestWithParam<Scenario> {};

// From its join on, the phone's voice reaches the microphone pipe whole: every 10 ms block
// carries its tone at the level and in the phase it was sent, its mixer slot never runs short
// and the pipe never carries a run of exact zeros.
TEST_P(VoicePathSim, AJoiningPhoneIsNeverCut) {
  const Scenario& c = GetParam();
  Meeting m({.seed = 7, .trouble = c.trouble, .fault = c.fault});
  const SimPhone& p = m.join({.name = "Phone C", .tone_hz = 850.0, .skew_ppm = 50.0});
  m.run_for(60 * kSecond);
  const std::vector<float> mic = m.app().take_recording();
  const ToneBlocks tone = judge_tone(mic, p.setup().tone_hz, kMixGain * p.setup().tone_amplitude);
  const ZeroRuns z = zero_runs(mic);
  const auto peers = m.engine().snapshot_peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_GT(tone.blocks, 5800u);
  const bool whole = tone.whole() && z.runs == 0 && peers[0].ring_underruns == 0;
  EXPECT_EQ(whole, c.holds) << "tone " << tone << "; zero runs " << z.runs << " (longest "
                            << z.longest << " samples), slot underruns " << peers[0].ring_underruns;
}

INSTANTIATE_TEST_SUITE_P(Runs, VoicePathSim, ::testing::ValuesIn(late_tick_scenarios()),
                         ScenarioName());

// Ticks later than the slot's fill covers (up to 40 ms): speech from the phone reaches the
// microphone pipe without a run of exact zeros, every gap concealed, and the gaps leave the
// phone's delay on the desktop where it was rather than adding to it.
class SlotGapSim : public ::testing::TestWithParam<Scenario> {};

TEST_P(SlotGapSim, TicksPastTheSlotsCoverAreConcealedAndKeepTheDelay) {
  const Scenario& c = GetParam();
  Meeting m({.seed = 11, .trouble = c.trouble, .fault = c.fault});
  SimPhone& p = m.join({.name = "Speaker", .tone_hz = 140.0, .speech = true});
  m.run_for(30 * kSecond);
  const auto peers = m.engine().snapshot_peers();
  ASSERT_EQ(peers.size(), 1u);
  ASSERT_GT(peers[0].ring_underruns, 0u) << "the slot never ran short: nothing was shown";
  const ZeroRuns z = zero_runs(m.app().take_recording());
  const auto& r = p.desktop_readings();
  const double moved = mean_between(r, 25.0, 30.0, &StreamReading::buffered_ms) -
                       mean_between(r, 3.0, 8.0, &StreamReading::buffered_ms);
  EXPECT_EQ(z.runs == 0 && std::fabs(moved) <= 5.0, c.holds)
      << "zero runs " << z.runs << " (longest " << z.longest << " samples); the delay moved by "
      << moved << " ms";
}

constexpr Trouble kPastTheCover{.late_tick_chance = 0.02,
                                .late_tick_max_ns = 40 * kMs,
                                .late_cycle_chance = 0.01,
                                .late_cycle_max_ms = 10};

INSTANTIATE_TEST_SUITE_P(Runs, SlotGapSim,
                         ::testing::Values(Scenario{"LateTicks", kPastTheCover, Fault::None, true},
                                           Scenario{"GapsNotSkipped", kPastTheCover,
                                                    Fault::SlotGapsNotSkipped, false}),
                         ScenarioName());

// The phone's worker stalls for 90 ms, 50 ms past the decoded reserve: the meeting's far end
// plays on the phone's speaker without a run of exact zeros, and the gap's length is skipped
// once the audio is back (what stays is within a frame: where in its period the ring is read).
class PlayoutGapSim : public ::testing::TestWithParam<Scenario> {};

TEST_P(PlayoutGapSim, APhonesPlaybackGapIsConcealedAndSkipped) {
  const Scenario& c = GetParam();
  Meeting m({.seed = 11, .trouble = c.trouble, .fault = c.fault});
  SimPhone& p = m.join({.name = "Listener", .tone_hz = 140.0, .speech = true});
  m.run_for(20 * kSecond);
  ASSERT_GT(p.dry_pulls(), 0u) << "the playback never ran short: nothing was shown";
  const ZeroRuns z = zero_runs(p.played());
  const auto& r = p.phone_readings();
  const double added = mean_between(r, 12.0, 17.0, &StreamReading::buffered_ms) -
                       mean_between(r, 3.0, 8.0, &StreamReading::buffered_ms);
  EXPECT_EQ(z.runs == 0 && added < 12.0, c.holds)
      << "zero runs " << z.runs << " (longest " << z.longest << " samples); the gap added " << added
      << " ms";
}

constexpr Trouble kWorkerStall{.worker_stall_at_ns = 10 * kSecond, .worker_stall_ns = 90 * kMs};

INSTANTIATE_TEST_SUITE_P(Runs, PlayoutGapSim,
                         ::testing::Values(Scenario{"WorkerStall", kWorkerStall, Fault::None, true},
                                           Scenario{"GapsNotSkipped", kWorkerStall,
                                                    Fault::PlayoutGapsNotSkipped, false}),
                         ScenarioName());

// The same seed gives the same meeting, sample for sample, trouble and all.
TEST(MeetingSim, TheSameSeedPlaysTheSameMeeting) {
  auto run = [] {
    Meeting m({.seed = 3,
               .trouble = {.late_tick_chance = 0.05,
                           .late_tick_max_ns = 30 * kMs,
                           .late_cycle_chance = 0.02,
                           .late_cycle_max_ms = 20,
                           .worker_stall_at_ns = 2 * kSecond,
                           .worker_stall_ns = 80 * kMs,
                           .burst_chance = 0.5,
                           .burst_ns = 60 * kMs}});
    SimPhone& p = m.join({.name = "Phone", .skew_ppm = 120.0, .link_jitter_ns = 3 * kMs});
    m.run_for(4 * kSecond);
    return std::pair(m.app().take_recording(), p.played());
  };
  const auto first = run();
  ASSERT_GT(first.first.size(), 48000u * 3);
  ASSERT_GT(first.second.size(), 48000u * 2);
  EXPECT_TRUE(first == run());
}

} // namespace
} // namespace kp::sim
