#pragma once

// For tests that run_with_rtkit.sh starts as a user without the privilege (not root,
// RLIMIT_RTPRIO 0) beside rtkit's daemon on a private system bus: the direct call for real-time
// scheduling is refused there, so what a thread gets, RealtimeKit granted.

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

namespace kp::testing {

class UnderRealtimeKit : public ::testing::Test {
protected:
  void SetUp() override {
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
  }
};

} // namespace kp::testing
