// The room check in simulated time: the chirp the room speaker plays is found in the voice of
// the phones that hear the room, and only there.

#include "core/simulation/meeting_sim.h"

#include <gtest/gtest.h>

namespace kp::sim {
namespace {

TEST(RoomCheckSim, ThePhonesThatHearTheRoomHearTheChirp) {
  Meeting m({.seed = 71, .room_output = true});
  const PhoneSetup phones[] = {{.name = "Phone A", .tone_hz = 550.0, .hears_room = true},
                               {.name = "Phone B", .tone_hz = 700.0, .hears_room = true},
                               {.name = "Phone C", .tone_hz = 850.0}};
  for (const PhoneSetup& p : phones) m.join(p);
  m.run_for(3 * kSecond);
  ASSERT_TRUE(m.engine().start_room_check());
  for (int i = 0; i < 100 && m.engine().room_check_running(); ++i) m.run_for(100 * kMs);
  ASSERT_FALSE(m.engine().room_check_running());
  const auto results = m.engine().room_check_results();
  ASSERT_EQ(results.size(), 3u);
  for (const RoomCheckResult& r : results) {
    const bool near = r.name != "Phone C";
    EXPECT_EQ(r.heard, near) << r.name << " peak " << r.peak;
  }
}

} // namespace
} // namespace kp::sim
