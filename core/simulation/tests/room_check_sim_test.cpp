// The room check in simulated time: the chirp the room speaker plays is found in the voice of
// the phones that hear the room, and only there.

#include "core/simulation/meeting_sim.h"

#include <gtest/gtest.h>
#include <string>

namespace kp::sim {
namespace {

// Runs a simulated meeting with a room output and three phones, two of them set to hear the room,
// then starts the room check and waits for it to finish. The results must say heard for exactly
// the phones that hear the room, and that verdict is compared with the scenario's expectation.
class RoomCheckSim : public ::testing::TestWithParam<Scenario> {};

TEST_P(RoomCheckSim, ThePhonesThatHearTheRoomHearTheChirp) {
  const Scenario& c = GetParam();
  Meeting m({.seed = 71, .room_output = true, .fault = c.fault});
  const PhoneSetup phones[] = {{.name = "Phone A", .tone_hz = 550.0, .hears_room = true},
                               {.name = "Phone B", .tone_hz = 700.0, .hears_room = true},
                               {.name = "Phone C", .tone_hz = 850.0}};
  for (const PhoneSetup& p : phones) m.join(p);
  m.run_for(3 * kSecond);
  ASSERT_TRUE(m.engine().start_room_check());
  // Polls in 100 ms steps for at most 10 s of simulated time; the assert after it fails if the
  // check is still running then.
  for (int i = 0; i < 100 && m.engine().room_check_running(); ++i) m.run_for(100 * kMs);
  ASSERT_FALSE(m.engine().room_check_running());
  const auto results = m.engine().room_check_results();
  ASSERT_EQ(results.size(), 3u);
  bool right = true;
  std::string heard;
  for (const RoomCheckResult& r : results) {
    // Right means heard for Phone A and B and not heard for Phone C; one wrong result makes the
    // whole verdict false.
    right = right && r.heard == (r.name != "Phone C");
    heard +=
        r.name + (r.heard ? " heard" : " not heard") + " (peak " + std::to_string(r.peak) + "); ";
  }
  EXPECT_EQ(right, c.holds) << heard;
}

// The clean run must give a right verdict and the fault run a wrong one, which shows the verdict
// catches the planted fault.
INSTANTIATE_TEST_SUITE_P(Runs, RoomCheckSim,
                         ::testing::Values(Scenario{"Clean", {}, Fault::None, true},
                                           Scenario{"CapturesTakeTheFirstPhone",
                                                    {},
                                                    Fault::CapturesTakeTheFirstPhone,
                                                    false}),
                         ScenarioName());

} // namespace
} // namespace kp::sim
