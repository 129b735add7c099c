// The meeting's far end heard on a phone, timed in simulated time through the real engine and
// phone client, against the floor the phone's receive path holds on purpose (far_end_delay.h).
// Beyond the floor lie the link's own delay, the wait for the phone's next step (up to a frame),
// and on the desktop the margin for a pipe cycle that comes late and the mix-minus limiter's
// look-ahead; a frame of slack or a drift margin on top of those would show here.

#include "core/simulation/far_end_delay.h"

#include <gtest/gtest.h>

namespace kp::sim {
namespace {

TEST(FarEndDelaySim, TheFarEndReachesAPhoneCloseToTheFloor) {
  struct Case {
    uint64_t jitter_ms;
    double most; // p50 over the floor
  };
  const Case cases[] = {{0, 1.25}, {10, 1.25}, {30, 1.30}};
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

} // namespace
} // namespace kp::sim
