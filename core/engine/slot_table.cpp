/*
 * Sets up the table of slot entries and lets go of retired phones once every I/O cycle begun
 * before their retirement has ended.
 */
#include "core/engine/slot_table.h"

#include "core/engine/engine_peer.h"

#include <algorithm>

namespace kp {

void SlotTable::reset(size_t count) {
  count_ = count;
  entries_ = std::make_unique<std::atomic<SampleRing*>[]>(count_);
  clear_all();
}

void SlotTable::retire(PeerRef peer) { retired_.push_back({std::move(peer), begun_.load()}); }

void SlotTable::free_retired(bool io_stopped) {
  if (retired_.empty()) return;
  const uint64_t ended = ended_.load();
  // Phones still reachable stay in front, in order; e.g. one retired after 5 cycles began goes
  // once 5 have ended.
  auto done = std::stable_partition(retired_.begin(), retired_.end(), [&](const Retired& r) {
    return !(io_stopped || ended >= r.begun_mark);
  });
  retired_.erase(done, retired_.end());
}

void SlotTable::take_retired(std::vector<PeerRef>& out) {
  for (auto& r : retired_) out.push_back(std::move(r.peer));
  retired_.clear();
}

} // namespace kp
