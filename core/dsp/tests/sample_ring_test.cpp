/*
 * Single-threaded checks of SampleRing: how init rounds the requested size, the full and empty
 * limits, skipping, wrap-around order and reset. The tests expect a ring of capacity C to report C
 * − 1 free and to accept at most C − 1 samples.
 */
#include "core/dsp/sample_ring.h"

#include <gtest/gtest.h>
#include <numeric>
#include <thread>
#include <vector>

namespace kp {
namespace {

TEST(SampleRing, CapacityIsPowerOfTwoStrictlyAboveRequest) {
  struct Case {
    uint64_t requested, capacity;
  } cases[] = {{0, 1}, {1, 2}, {8192, 16384}, {16384, 32768}, {24000, 32768}, {480000, 524288}};
  for (const Case& c : cases) {
    SampleRing ring;
    ring.init(c.requested);
    EXPECT_EQ(ring.capacity(), c.capacity) << c.requested;
    EXPECT_EQ(ring.free_space(), c.capacity - 1);
  }
  SampleRing huge;
  huge.init(~uint64_t{0}); // must neither loop forever nor overflow
  EXPECT_EQ(huge.capacity(), SampleRing::kMaxCapacity);
}

TEST(SampleRing, FullAndEmptyEdges) {
  SampleRing ring;
  ring.init(8192);
  std::vector<float> src(20000, 1.0f);
  // 20000 samples offered to a 16384-slot ring: only 16383 fit.
  EXPECT_EQ(ring.write(src.data(), src.size()), 16383u);
  EXPECT_EQ(ring.free_space(), 0u);

  SampleRing zero;
  zero.init(0);
  // Capacity 1 leaves no usable slot.
  EXPECT_EQ(zero.write(src.data(), 5), 0u);

  SampleRing never_sized;
  // A ring that was never given a size accepts and reports nothing.
  EXPECT_EQ(never_sized.write(src.data(), 5), 0u);
  EXPECT_EQ(never_sized.available(), 0u);

  SampleRing empty;
  empty.init(16);
  float dst[4] = {7, 7, 7, 7};
  EXPECT_EQ(empty.read(dst, 4), 0u);
  // A read that finds nothing leaves the destination untouched.
  EXPECT_EQ(dst[0], 7.0f);
  float three[3] = {1, 2, 3};
  empty.write(three, 3);
  // Asking to skip 10 with only 3 waiting drops just those 3.
  empty.skip(10); // stops at the write position
  EXPECT_EQ(empty.available(), 0u);
  EXPECT_EQ(empty.write(three, 3), 3u);
  EXPECT_EQ(empty.available(), 3u);
}

TEST(SampleRing, WrapAroundKeepsOrder) {
  SampleRing ring;
  ring.init(15); // capacity 16
  std::vector<float> a(12), b(10), out(22);
  std::iota(a.begin(), a.end(), 0.0f);
  std::iota(b.begin(), b.end(), 100.0f);
  ASSERT_EQ(ring.write(a.data(), a.size()), 12u);
  std::vector<float> first(10);
  ASSERT_EQ(ring.read(first.data(), 10), 10u);
  ASSERT_EQ(ring.write(b.data(), b.size()), 10u); // slots 12..15, then 0..5
  ASSERT_EQ(ring.read(out.data(), out.size()), 12u);
  // The two samples of a left unread (10 and 11) come out ahead of all of b.
  const std::vector<float> expected = {10, 11, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109};
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 12), expected);
}

TEST(SampleRing, ResetEmptiesTheRing) {
  SampleRing ring;
  ring.init(7);
  const float ones[5] = {1, 1, 1, 1, 1};
  ring.write(ones, 5);
  float out[5];
  ring.read(out, 2);
  ring.reset();
  EXPECT_EQ(ring.available(), 0u);
  // init(7) gives capacity 8, so an emptied ring has 7 free even though 3 samples were unread.
  EXPECT_EQ(ring.free_space(), 7u);
  EXPECT_EQ(ring.read(out, 5), 0u);
}

} // namespace
} // namespace kp
