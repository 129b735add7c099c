// The engine's tick thread and the phone's worker, paced as the real loops pace themselves and
// counted in simulated time: one step a frame (10 ms). A stalled tick is not made up for (the
// next starts at once and the ones missed are gone); a stalled worker runs back to back while
// whole frames of the microphone wait, then steps by the microphone again.

#include "core/simulation/meeting_sim.h"

#include <gtest/gtest.h>

namespace kp::sim {
namespace {

TEST(PaceSim, TheTickAndThePhonesWorkerKeepAFramesPace) {
  struct Case {
    const char* name;
    Trouble trouble;
    uint64_t ticks, worker_steps; // in 10 s, both ends included
  };
  const Case cases[] = {
      {"clean", {}, 1001, 1001},
      // The tick due at 5.00 s comes at 5.095 s, late, and the next starts at once; then one
      // every 10 ms from there: the nine due from 5.01 to 5.09 s are gone.
      {"tick stalls 95 ms",
       {.tick_stall_at_ns = 5 * kSecond, .tick_stall_ns = 95 * kMs},
       992,
       1001},
      // The ten frames the stall left go four a step: three steps, then one a push again; the
      // other six steps missed would have had nothing to send.
      {"worker stalls 95 ms",
       {.worker_stall_at_ns = 5 * kSecond, .worker_stall_ns = 95 * kMs},
       1001,
       995},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Meeting m({.seed = 5, .trouble = c.trouble});
    const uint64_t ticks = m.engine().counters().ticks;
    SimPhone& p = m.join({.name = "Phone"});
    m.run_for(10 * kSecond);
    EXPECT_EQ(m.engine().counters().ticks - ticks, c.ticks);
    EXPECT_EQ(p.worker_steps(), c.worker_steps);
  }
}

} // namespace
} // namespace kp::sim
