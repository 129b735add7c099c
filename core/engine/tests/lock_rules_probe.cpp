// Compiled by Clang with its lock analysis, never run (lock_rules_check.cmake): as written it
// honours the lock rules of two annotated engine classes and must compile; each
// KP_PLANTED_FAULT breaks one rule and must be refused, which shows the annotations reach the
// compiler.

#include "core/engine/engine_peer.h"
#include "core/engine/slot_table.h"

#include <string>

namespace kp {

std::string phone_name(EnginePeer& peer) {
#if KP_PLANTED_FAULT == 1
  return peer.name; // a guarded field read without its mutex
#else
  MutexLock lock(peer.mutex);
  return peer.name;
#endif
}

void clear_slots(SlotTable& slots) {
#if KP_PLANTED_FAULT == 2
  slots.clear_all(); // a call that requires the slot lock, made without it
#else
  MutexLock lock(slots.mutex());
  slots.clear_all();
#endif
}

} // namespace kp
