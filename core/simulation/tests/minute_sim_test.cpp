// A minute of the whole desktop with three phones, and a far end that stalls, judged in
// simulated time.

#include "core/simulation/meeting_sim.h"

#include <gtest/gtest.h>
#include <ostream>
#include <sstream>
#include <string>

namespace kp::sim {
namespace {

const PhoneSetup kPhones[] = {{.name = "Phone A",
                               .tone_hz = 550.0,
                               .skew_ppm = 40.0,
                               .link_jitter_ns = 3 * kMs,
                               .link_loss = 0.02},
                              {.name = "Phone B",
                               .tone_hz = 700.0,
                               .skew_ppm = -60.0,
                               .link_jitter_ns = 3 * kMs,
                               .link_loss = 0.02},
                              {.name = "Phone C", .tone_hz = 850.0, .skew_ppm = 10.0}};

class MinuteSim : public ::testing::TestWithParam<Scenario> {};

// After a restart (the microphone path primes again at every open) and a warm-up, a minute in
// which every phone's tone (on a link that loses nothing) reaches the microphone pipe whole,
// block by block, the pipe neither underruns nor resynchronises and no phone's mixer slot runs
// short.
TEST_P(MinuteSim, AMinuteWithoutUnderrunAfterARestart) {
  const Scenario& c = GetParam();
  Meeting m({.seed = 31, .trouble = c.trouble, .fault = c.fault});
  for (const PhoneSetup& p : kPhones) m.join(p);
  m.run_for(1 * kSecond);
  m.stop();
  ASSERT_EQ(m.start(), "");
  std::vector<SimPhone*> phones;
  for (const PhoneSetup& p : kPhones) phones.push_back(&m.join(p));
  m.run_for(3 * kSecond);
  const AudioEngineStats before = m.engine().audio_stats();
  EXPECT_TRUE(before.primed);
  m.app().take_recording();
  m.run_for(60 * kSecond);
  const AudioEngineStats after = m.engine().audio_stats();
  const std::vector<float> mic = m.app().take_recording();
  bool heard_whole = true;
  std::ostringstream tones;
  for (SimPhone* p : phones) {
    // A lost packet is rightly concealed by the decoder, in neither level nor phase.
    if (p->setup().link_loss > 0.0) continue;
    const ToneBlocks t = judge_tone(mic, p->setup().tone_hz, kMixGain * p->setup().tone_amplitude);
    heard_whole = heard_whole && t.whole() && t.blocks > 5900;
    tones << p->setup().name << ": " << t << "; ";
  }
  uint64_t slot_underruns = 0;
  for (const PeerSnapshot& p : m.engine().snapshot_peers()) slot_underruns += p.ring_underruns;
  for (SimPhone* p : phones)
    EXPECT_EQ(p->client().state(), ClientState::Streaming) << p->setup().name;
  const uint64_t underruns = after.mic_underruns - before.mic_underruns;
  const uint64_t resyncs = after.resyncs - before.resyncs;
  EXPECT_EQ(heard_whole && underruns == 0 && resyncs == 0 && slot_underruns == 0, c.holds)
      << "microphone pipe underruns " << underruns << ", resyncs " << resyncs << ", slot underruns "
      << slot_underruns << "; " << tones.str();
}

INSTANTIATE_TEST_SUITE_P(Runs, MinuteSim, ::testing::ValuesIn(late_tick_scenarios()),
                         ScenarioName());

// The meeting application stops playing into the speaker pipe and lets go of it, and the pipe
// then stalls for seconds: the far end runs dry and counts as silence, while the room stays in
// the meeting throughout.
class FarEndSim : public ::testing::TestWithParam<Scenario> {};

TEST_P(FarEndSim, PhonesStayInTheMeetingWhenTheSpeakerPipeRunsDry) {
  const Scenario& c = GetParam();
  Meeting m({.seed = 51, .fault = c.fault});
  std::vector<SimPhone*> phones;
  for (const PhoneSetup& p : kPhones) phones.push_back(&m.join(p));
  m.run_for(3 * kSecond);
  ASSERT_TRUE(m.engine().audio_stats().primed);
  m.app().stop_playing();
  hal::inject_stall(m.speaker_pipe(), 5000);
  m.run_for(500 * kMs);
  m.app().take_recording();
  std::vector<size_t> heard_from;
  for (SimPhone* p : phones) heard_from.push_back(p->played().size());
  m.run_for(2 * kSecond);
  EXPECT_FALSE(m.engine().audio_stats().primed) << "the speaker pipe never ran dry";
  const std::vector<float> mic = m.app().take_recording();
  ASSERT_GT(mic.size(), 48000u);
  bool in_meeting = true;
  std::string levels;
  for (SimPhone* p : phones) {
    const double a = e2e::tone_amplitude(mic, p->setup().tone_hz);
    in_meeting = in_meeting && a > 0.04;
    levels += p->setup().name + " at " + std::to_string(a) + "; ";
  }
  EXPECT_EQ(in_meeting, c.holds) << "the phones' voices in the microphone pipe: " << levels;
  const std::vector<float>& played = phones[0]->played();
  const std::vector<float> later(played.begin() + static_cast<std::ptrdiff_t>(heard_from[0]),
                                 played.end());
  EXPECT_LT(e2e::tone_amplitude(later, 440.0), 0.015) << "the far end lingers on the phone";
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FarEndSim,
    ::testing::Values(Scenario{"Clean", {}, Fault::None, true},
                      Scenario{"DryFarEndDropsPhones", {}, Fault::DryFarEndDropsPhones, false}),
    ScenarioName());

// A phone that says Bye is gone from the desktop by its next tick, far below the 10 s the desktop
// waits for a phone that merely falls silent.
class LeaveSim : public ::testing::TestWithParam<Scenario> {};

TEST_P(LeaveSim, APhoneThatSaysByeIsDroppedAtTheNextTick) {
  const Scenario& c = GetParam();
  bool right = true;
  std::string seen;
  for (const bool bye : {true, false}) {
    Meeting m({.seed = 61, .fault = c.fault});
    SimPhone& p = m.join(kPhones[2]);
    m.run_for(2 * kSecond);
    ASSERT_EQ(m.engine().snapshot_peers().size(), 1u);
    if (bye) p.client().disconnect();
    p.leave();
    m.run_for(20 * kMs); // the link's 5 ms and a tick
    const bool gone = m.engine().snapshot_peers().empty();
    right = right && gone == bye;
    seen += std::string(bye ? "disconnected: " : "silent: ") + (gone ? "dropped; " : "kept; ");
  }
  EXPECT_EQ(right, c.holds) << seen;
}

INSTANTIATE_TEST_SUITE_P(Runs, LeaveSim,
                         ::testing::Values(Scenario{"Clean", {}, Fault::None, true},
                                           Scenario{"ByeIgnored", {}, Fault::ByeIgnored, false}),
                         ScenarioName());

} // namespace
} // namespace kp::sim
