// RealtimeKit for real: run by run_with_rtkit.sh as a user without the privilege (not root,
// RLIMIT_RTPRIO 0), with rtkit's daemon on a private system bus. The direct call is refused and
// the thread gets real-time scheduling from RealtimeKit instead.

#include "platform/audio/realtime.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

TEST(RealtimeKit, GrantsRealTimeWhereTheDirectCallIsRefused) {
  if (std::getenv("KP_RTKIT_BUS") == nullptr) {
    // Only rtkit's daemon is missing here; under CI (set and non-empty) it must run.
    const char* ci = std::getenv("CI");
    if (ci != nullptr && *ci != '\0') FAIL() << "rtkit's daemon was not started for this test";
    GTEST_SKIP() << "rtkit's daemon is not running: run through run_with_rtkit.sh";
  }
  ASSERT_NE(geteuid(), 0u) << "the runner drops root first";
  rlimit rtprio{};
  ASSERT_EQ(getrlimit(RLIMIT_RTPRIO, &rtprio), 0);
  ASSERT_EQ(rtprio.rlim_cur, 0u) << "the direct call must be refused";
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
