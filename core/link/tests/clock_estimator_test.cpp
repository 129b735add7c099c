#include "core/link/clock_estimator.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>

namespace {

constexpr uint64_t kMs = 1'000'000;

kp::ClockEstimator make() {
  kp::ClockEstimator e;
  e.init({0.125, 2'000 * kMs});
  return e;
}

TEST(ClockEstimator, RejectsNonPositiveAndOverlongRoundTrips) {
  kp::ClockEstimator e = make();
  EXPECT_FALSE(e.add_sample(1'000, 0, 1'000));       // equal times
  EXPECT_FALSE(e.add_sample(1'000, 0, 999));         // received before sent
  EXPECT_FALSE(e.add_sample(0, 0, 2'000 * kMs + 1)); // 2 s + 1 ns
  EXPECT_EQ(e.rejected_samples, 3u);
  EXPECT_EQ(e.accepted_samples, 0u);
  EXPECT_EQ(e.round_trip_ms(), 0.0);
  EXPECT_TRUE(e.add_sample(0, 0, 2'000 * kMs)); // exactly 2 s
  EXPECT_EQ(e.accepted_samples, 1u);
}

TEST(ClockEstimator, FirstSampleIsTakenAsIsThenBlended) {
  kp::ClockEstimator e = make();
  ASSERT_TRUE(e.add_sample(100 * kMs, 0, 116 * kMs));
  EXPECT_EQ(e.smoothed_round_trip_ns, 16 * kMs);
  EXPECT_EQ(e.round_trip_ms(), 16.0);
  ASSERT_TRUE(e.add_sample(200 * kMs, 0, 208 * kMs));
  EXPECT_EQ(e.smoothed_round_trip_ns, 15 * kMs);
  EXPECT_EQ(e.min_round_trip_ns, 8 * kMs);
}

TEST(ClockEstimator, OffsetOfARemoteClockAhead) {
  kp::ClockEstimator e = make();
  // Remote is 1 s ahead; the pong was stamped halfway through a 10 ms round trip.
  const uint64_t sent = 50 * kMs;
  ASSERT_TRUE(e.add_sample(sent, sent + 5 * kMs + 1'000 * kMs, sent + 10 * kMs));
  EXPECT_EQ(e.smoothed_offset_ns, static_cast<int64_t>(1'000 * kMs));
  // A remote clock behind gives a negative offset through wrapping arithmetic.
  kp::ClockEstimator behind = make();
  ASSERT_TRUE(behind.add_sample(5'000 * kMs, 1'005 * kMs, 5'010 * kMs));
  EXPECT_EQ(behind.smoothed_offset_ns, -static_cast<int64_t>(4'000 * kMs));
}

TEST(ClockEstimator, ExtremeOffsetsDoNotOverflow) {
  kp::ClockEstimator e = make();
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // Two offsets near the top of the signed range blend to a value that rounds
  // past it as a double.
  ASSERT_TRUE(e.add_sample(0, uint64_t{1} << 63, 2));
  ASSERT_TRUE(e.add_sample(0, (uint64_t{1} << 63) - 2, 2));
  EXPECT_EQ(e.smoothed_offset_ns, std::numeric_limits<int64_t>::max());
  ASSERT_TRUE(e.add_sample(max - 10, 0, max));
  EXPECT_EQ(e.accepted_samples, 3u);
}

TEST(ClockEstimator, ResetKeepsTheConfig) {
  kp::ClockEstimator e = make();
  e.add_sample(0, 0, 10 * kMs);
  e.add_sample(0, 0, 0);
  e.reset();
  EXPECT_EQ(e.min_round_trip_ns, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(e.round_trip_ms(), 0.0);
  EXPECT_EQ(e.accepted_samples, 0u);
  EXPECT_EQ(e.rejected_samples, 0u);
  EXPECT_EQ(e.smoothed_offset_ns, 0);
  EXPECT_EQ(e.config.max_round_trip_ns, 2'000 * kMs);
  EXPECT_EQ(e.config.smoothing, 0.125);
}

} // namespace
