#pragma once

// Which phones the engine lets in: a phone streams only while it holds one of the cap's places,
// and is let in without the user's approval only when its device is on the allowlist of
// remembered devices or every phone is let in. The sessions ask from their callbacks, under
// the phone's mutex (any network thread); the control thread changes the list, the cap and the
// switch; the tick gives back the places of phones that leave. The allowlist has its own lock,
// taken innermost (ARCHITECTURE.md, "Lock order"); the cap, the count of places held and the switch
// are atomics.

#include "core/link/wire.h"
#include "platform/sync/mutex.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace kp {

struct EnginePeer;

class PhoneAdmission {
public:
  PhoneAdmission() = default;
  PhoneAdmission(const PhoneAdmission&) = delete;
  PhoneAdmission& operator=(const PhoneAdmission&) = delete;

  void set_approved_devices(std::vector<DeviceId> ids) EXCLUDES(allow_mutex_);
  bool is_approved_device(const uint8_t* id) EXCLUDES(allow_mutex_);
  void set_accept_any(bool on) { accept_any_.store(on, std::memory_order_relaxed); }
  // Kept as given: a cap above the engine's slots lets in as many phones as find a slot.
  void set_cap(uint32_t cap) { streaming_cap_.store(cap); }
  // At a start: the configuration's cap, unless one was set before (it outlives a restart).
  void set_cap_unless_set(uint32_t cap);

  uint32_t streaming_count() const { return streaming_count_.load(std::memory_order_acquire); }
  uint32_t streaming_cap() const { return streaming_cap_.load(std::memory_order_acquire); }
  uint64_t refusals() const { return refusals_.load(); }

  // A phone's place back, once however often it is called; any thread.
  void give_back(EnginePeer& peer);

  // Session callbacks (ctx: the phone), under the phone's mutex.
  static bool on_allow(const uint8_t* device_id, void* ctx);
  static bool on_known_device(const uint8_t* device_id, void* ctx);
  static void on_approval_request(const uint8_t* device_id, const char* name, void* ctx);

private:
  Mutex allow_mutex_;
  std::vector<DeviceId> allowlist_ GUARDED_BY(allow_mutex_);
  std::atomic<uint32_t> streaming_cap_{0};
  std::atomic<uint32_t> streaming_count_{0};
  std::atomic<bool> accept_any_{false};
  std::atomic<uint64_t> refusals_{0};
};

} // namespace kp
