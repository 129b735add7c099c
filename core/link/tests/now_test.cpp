#include "core/link/now.h"

#include <gtest/gtest.h>

namespace {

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
  EXPECT_GT(kp::now_ns(), 30'000'005'001ull / 1000); // back on the host clock
}

} // namespace
