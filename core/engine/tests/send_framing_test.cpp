#include "core/engine/send_framing.h"

#include <gtest/gtest.h>
#include <vector>

namespace kp {
namespace {

constexpr uint64_t kFrame = 480;
constexpr uint64_t kBlock = 128;

// One phone's send ring as the microphone pipe's 128-sample blocks fill it and a 10 ms tick
// drains it, on one sample clock: at each tick, the frames taken by the send rule (every whole
// frame, or a frame of slack while SendFraming keeps one).
struct SendRing {
  SendRing(uint64_t block_phase, uint64_t tick_phase)
      : next_block(kBlock + block_phase), next_tick(kFrame + tick_phase) {}

  // Runs to the next tick; returns the frames it sent.
  uint64_t tick() {
    for (; next_block <= next_tick; next_block += kBlock) available += kBlock;
    next_tick += kFrame;
    available -= framing.drop(available, kFrame);
    uint64_t sent = 0;
    const uint64_t slack = framing.slack() ? 1 : 0;
    while (sent < 4 && available >= kFrame * (sent == 0 ? 1 : 1 + slack)) {
      available -= kFrame;
      ++sent;
    }
    framing.sent(sent, available);
    return sent;
  }

  SendFraming framing;
  uint64_t available = 0;
  uint64_t next_block, next_tick;
};

// Whatever the phase between blocks and ticks, once the pattern has been watched each tick sends
// one frame, and what waits behind it is less than a block: the frames end where the tick takes
// them. Laid at random they would hold up to a frame more (or find none, then two).
TEST(SendFraming, FramesEndWhereTheTickTakesThem) {
  for (uint64_t block_phase : {0, 37, 64, 101, 127}) {
    for (uint64_t tick_phase : {0, 100, 250, 479}) {
      SCOPED_TRACE(testing::Message()
                   << "block phase " << block_phase << ", tick phase " << tick_phase);
      SendRing ring(block_phase, tick_phase);
      for (size_t t = 0; t < SendFraming::kWatchTicks + 2; ++t) ring.tick();
      ASSERT_TRUE(ring.framing.framed());
      uint64_t most_left = 0;
      for (size_t t = 0; t < 40; ++t) {
        EXPECT_EQ(ring.tick(), 1u) << "tick " << t;
        most_left = std::max(most_left, ring.available);
      }
      EXPECT_LT(most_left, kBlock);
      EXPECT_FALSE(ring.framing.slack());
    }
  }
}

// A block that comes a tick late sends a frame late and then two, once; the framing holds. A
// tick whose pace restarted elsewhere can find no whole frame at every low point of the
// pattern: after a few such ticks a frame of slack is kept, and each tick sends one again. When
// the tick moves back, the slack is given back after kCleanTicks clean ticks, and is kept no
// longer while the moved tick stays.
TEST(SendFraming, ALateBlockPassesATickThatMovedKeepsAFrameOfSlackWhileItStays) {
  struct Case {
    const char* name;
    int64_t tick_moves; // samples, once framed
    bool late_block;
    bool moves_back; // after 40 ticks
    bool slack;
  };
  const Case cases[] = {{"late block", 0, true, false, false},
                        {"tick 50 samples sooner", -50, false, false, true},
                        {"tick 400 samples later", 400, false, false, true},
                        {"tick 50 samples sooner, then back", -50, false, true, false},
                        {"tick 400 samples later, then back", 400, false, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendRing ring(64, 0);
    for (size_t t = 0; t < SendFraming::kWatchTicks + 2; ++t) ring.tick();
    ASSERT_TRUE(ring.framing.framed());
    if (c.late_block) ring.next_block += kFrame;
    ring.next_tick = static_cast<uint64_t>(static_cast<int64_t>(ring.next_tick) + c.tick_moves);
    std::vector<uint64_t> sent;
    for (size_t t = 0; t < 40; ++t) sent.push_back(ring.tick());
    size_t none = 0;
    for (uint64_t s : sent) none += s == 0;
    EXPECT_LE(none, SendFraming::kRepeats);
    for (size_t t = 20; t < sent.size(); ++t) EXPECT_EQ(sent[t], 1u) << "tick " << t;
    if (c.moves_back) {
      ring.next_tick = static_cast<uint64_t>(static_cast<int64_t>(ring.next_tick) - c.tick_moves);
      ASSERT_TRUE(ring.framing.slack());
    }
    uint64_t most_left = 0;
    for (size_t t = 0; t < SendFraming::kCleanTicks + 40; ++t) {
      const uint64_t n = ring.tick();
      if (t + 20 >= SendFraming::kCleanTicks + 40) {
        EXPECT_EQ(n, 1u) << "tick " << t;
        most_left = std::max(most_left, ring.available);
      }
    }
    EXPECT_EQ(ring.framing.slack(), c.slack);
    // Without the slack, less than a block waits behind the frame each tick takes.
    EXPECT_LT(most_left, c.slack ? kFrame + kBlock : kBlock);
  }
}

} // namespace
} // namespace kp
