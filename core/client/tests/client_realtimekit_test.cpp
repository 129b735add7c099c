// The phone's worker on a busy machine without root: run by run_with_rtkit.sh as a user without
// the privilege (not root, RLIMIT_RTPRIO 0), with rtkit's daemon on a private system bus. The
// worker of a client connected to a desktop on 127.0.0.1 runs at real-time priority, which
// RealtimeKit granted where the direct call was refused.

#include "core/client/client_handle.h"
#include "core/client/tests/test_desktop.h"
#include "platform/audio/tests/under_realtimekit.h"

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>

namespace {

// The scheduling policy of this process's thread named `name`; -1 when there is none.
int policy_of_thread(const std::string& name) {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return -1;
  int policy = -1;
  while (dirent* e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string got;
    if (!std::getline(comm, got) || got != name) continue;
    policy = sched_getscheduler(static_cast<pid_t>(std::atoi(e->d_name)));
    break;
  }
  closedir(tasks);
  return policy < 0 ? -1 : policy & ~SCHED_RESET_ON_FORK;
}

using ClientRealtimeKit = kp::testing::UnderRealtimeKit;

TEST_F(ClientRealtimeKit, TheWorkerRunsAtRealTimePriorityWithoutThePrivilege) {
  kp::test::TestDesktop desktop;
  ASSERT_EQ(desktop.start(), "");
  kp_client* c = kp_client_create(0, 0, 0);
  ASSERT_NE(c, nullptr);
  const auto key = kp::test::test_key();
  char err[256] = {};
  ASSERT_EQ(kp_client_connect_address(c, "127.0.0.1", desktop.port(), key.data(), key.size(),
                                      "Test phone", err, sizeof err),
            0)
      << err;
  // The worker asks as its first step; the answer comes over the bus.
  int policy = -1;
  EXPECT_TRUE(kp::test::eventually([&] {
    policy = policy_of_thread("kp-client");
    return policy == SCHED_RR || policy == SCHED_FIFO;
  })) << "the worker's policy is "
      << policy;
  kp_client_destroy(c);
}

} // namespace
