#include "core/engine/engine_peer.h"
#include "core/engine/slot_table.h"

#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace kp {
namespace {

// A phone that leaves is let go of only once no microphone cycle can still be writing into its
// send ring: every cycle that had begun when it was retired must have ended.
TEST(EngineSlotTable, ARetiredPhoneOutlivesEveryCycleBegunBeforeIt) {
  struct Case {
    const char* name;
    int under_way;   // cycles begun, not ended, when the phone is retired
    int ended;       // of those, ended before the tick looks
    int begun_after; // cycles begun after the retirement, still under way
    bool io_stopped; // the microphone pipe no longer runs
    bool freed;
  };
  const Case cases[] = {
      {"no cycle under way", 0, 0, 0, false, true},
      {"the cycle under way still runs", 1, 0, 0, false, false},
      {"the cycle under way has ended", 1, 1, 0, false, true},
      {"a cycle begun after it holds nothing of it", 1, 1, 1, false, true},
      {"a later cycle alone holds nothing of it", 0, 0, 1, false, true},
      {"the pipe stopped mid-cycle", 1, 0, 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SlotTable table;
    {
      std::lock_guard lock(table.mutex());
      table.reset(2);
    }
    auto peer = std::make_shared<EnginePeer>(nullptr, nullptr);
    const std::weak_ptr<EnginePeer> watch = peer;
    for (int i = 0; i < c.under_way; ++i) table.begin_cycle();
    table.retire(std::move(peer));
    for (int i = 0; i < c.ended; ++i) table.end_cycle();
    for (int i = 0; i < c.begun_after; ++i) table.begin_cycle();
    table.free_retired(c.io_stopped);
    EXPECT_EQ(watch.expired(), c.freed);

    // What is still held goes to a stop once the tick has ended.
    std::vector<SlotTable::PeerRef> rest;
    table.take_retired(rest);
    EXPECT_EQ(rest.size(), c.freed ? 0u : 1u);
  }
}

} // namespace
} // namespace kp
