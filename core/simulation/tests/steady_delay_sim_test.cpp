// A phone's join, both ways, judged in simulated time: each receive stream starts at the delay
// it keeps, and the phone's playback never runs dry while packets arrive.

#include "core/simulation/meeting_sim.h"

#include <gtest/gtest.h>
#include <ostream>

namespace kp::sim {
namespace {

struct Case {
  const char* name;
  PhoneSetup phone;
  Trouble trouble;
  Fault fault;
  // The start is judged clean and under network jitter; a busy machine moves the jitter
  // target, and the delay rightly follows it.
  bool judge_start;
  bool desktop_holds; // whether the desktop's stream starts at its steady delay
  bool never_dry;     // whether the phone's playback never runs dry
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Late ticks and pipe cycles on the desktop, and the phone's worker stalled for 30 ms once.
constexpr Trouble kBusyMachine = [] {
  Trouble t = kLateTicksAndCycles;
  t.worker_stall_at_ns = 20 * kSecond;
  t.worker_stall_ns = 30 * kMs;
  return t;
}();

class SteadyDelaySim : public ::testing::TestWithParam<Case> {};

TEST_P(SteadyDelaySim, AJoinStartsAtItsSteadyDelayAndNeverRunsDry) {
  const Case& c = GetParam();
  Meeting m({.seed = 11, .trouble = c.trouble, .fault = c.fault});
  SimPhone& p = m.join(c.phone);
  m.run_for(60 * kSecond);
  ASSERT_GE(p.desktop_readings().back().t, 55.0);
  ASSERT_GE(p.phone_readings().back().t, 55.0);
  if (c.judge_start) {
    // The phone's clock runs skew_ppm fast: the desktop receives that much more than it plays,
    // the phone that much less.
    const double skew = c.phone.skew_ppm;
    const Start desktop = judge_start(p.desktop_readings(), skew);
    const Start phone = judge_start(p.phone_readings(), skew_seen_by_the_phone(skew));
    EXPECT_EQ(desktop.at_steady_delay(), c.desktop_holds) << "desktop: " << desktop;
    EXPECT_TRUE(phone.at_steady_delay()) << "phone: " << phone;
  }
  EXPECT_EQ(p.dry_pulls() == 0, c.never_dry)
      << "the phone's playback ran dry " << p.dry_pulls() << " times";
}

INSTANTIATE_TEST_SUITE_P(
    Runs, SteadyDelaySim,
    ::testing::Values(
        Case{"Clean", {.skew_ppm = 50.0}, {}, Fault::None, true, true, true},
        Case{"JitteryNetwork",
             {.skew_ppm = -80.0, .link_jitter_ns = 4 * kMs},
             {},
             Fault::None,
             true,
             true,
             true},
        Case{"BusyMachine", {.skew_ppm = 50.0}, kBusyMachine, Fault::None, false, true, true},
        Case{"BusyMachinePlayoutWithoutReserve",
             {.skew_ppm = 50.0},
             kBusyMachine,
             Fault::PlayoutWithoutReserve,
             false,
             true,
             false},
        Case{"StartsShort", {.skew_ppm = 50.0}, {}, Fault::StreamStartsShort, true, false, true}),
    ScenarioName());

} // namespace
} // namespace kp::sim
