#include "core/link/now.h"

#include <ctime>
#include <gtest/gtest.h>

namespace {

uint64_t host_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

TEST(NowNs, HostClockIsMonotonic) {
  uint64_t prev = kp::now_ns();
  for (int i = 0; i < 1000; ++i) {
    uint64_t t = kp::now_ns();
    ASSERT_GE(t, prev);
    prev = t;
  }
}

TEST(NowNs, ManualClockMovesOnlyWhenTold) {
  {
    kp::testing::ManualClock clock(5'000);
    EXPECT_EQ(kp::now_ns(), 5'000u);
    clock.advance(30'000'000'001ull);
    EXPECT_EQ(kp::now_ns(), 30'000'005'001ull);
  }
  // Back on the host clock: between two readings of it, not frozen at the manual time.
  const uint64_t before = host_ns();
  const uint64_t now = kp::now_ns();
  EXPECT_GE(now, before);
  EXPECT_LE(now, host_ns());
}

} // namespace
