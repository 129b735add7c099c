// A phone's delay into the microphone pipe, in simulated time: the engine's tick, the link and
// the pipe's blocks all stepped on one manual clock.

#include "core/engine/tests/sim_room.h"

#include <gtest/gtest.h>

namespace kp {
namespace {

// The mixer slot's decoded audio is part of the stream's budget: on a steady link the voice
// arrives within the jitter buffer's target, the decoded reserve, the frame it is topped up by and
// a device block. A tick so late that the slot runs dry is bridged, and the audio that comes
// after it keeps the delay it had: the gap is not added to it.
TEST(EngineDelay, TheSlotIsInTheBudgetAndALateTickDoesNotMoveTheDelay) {
  uint64_t tick = 0;
  auto late_ms = [&tick]() -> uint64_t {
    ++tick;
    return tick == 2000 || tick == 4000 ? 30 : 0; // 13 ms past what the slot covers
  };
  const test::LinkRun run = test::run_link(0, late_ms, 0.0);
  ASSERT_GE(run.latencies.size(), 90u);
  EXPECT_EQ(run.late_ticks, 2u);
  EXPECT_EQ(run.slot_underruns, 2u) << "each late tick bridged once";
  EXPECT_EQ(run.concealed_frames, 0u);
  EXPECT_LE(run.pct(0.5), run.floor_ms);
  EXPECT_LT(run.pct(1.0) - run.pct(0.0), 128.0 / 48.0) << "the delay moved";
}

} // namespace
} // namespace kp
