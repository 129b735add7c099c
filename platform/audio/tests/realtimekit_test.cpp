// RealtimeKit for real: run by run_with_rtkit.sh as a user without the privilege (not root,
// RLIMIT_RTPRIO 0), with rtkit's daemon on a private system bus. The direct call is refused and
// the thread gets real-time scheduling from RealtimeKit instead.

#include "platform/audio/realtime.h"
#include "platform/audio/tests/under_realtimekit.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

using RealtimeKit = kp::testing::UnderRealtimeKit;

TEST_F(RealtimeKit, GrantsRealTimeWhereTheDirectCallIsRefused) {
  // A thread of its own, as the audio and tick threads ask for themselves.
  hal::SchedulingResult got;
  int policy = -1;
  std::thread t([&] {
    got = hal::raise_thread(hal::kTickPriority);
    policy = sched_getscheduler(0);
  });
  t.join();
  EXPECT_EQ(got.how, hal::Scheduling::RealTimeKit) << hal::scheduling_name(got.how);
  EXPECT_EQ(got.priority, 20) << "no higher than the daemon's highest priority";
  policy &= ~SCHED_RESET_ON_FORK;
  EXPECT_TRUE(policy == SCHED_RR || policy == SCHED_FIFO) << "policy " << policy;
  rlimit rttime{};
  ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &rttime), 0);
  EXPECT_LE(rttime.rlim_cur, 200000u) << "the bound RealtimeKit requires";
}

} // namespace
