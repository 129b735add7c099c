/*
 * Admits phones to stream: on_allow takes a place under the cap by raising the count with
 * compare-and-swap and setting the phone's holds_stream, and give_back clears that flag and lowers
 * the count, so a phone holds at most one place. on_known_device records the device id and
 * approves it through the accept-any switch or the mutex-guarded allowlist.
 */
#include "core/engine/phone_admission.h"

#include "core/engine/engine_peer.h"

#include <algorithm>
#include <cstring>

namespace kp {

void PhoneAdmission::set_approved_devices(std::vector<DeviceId> ids) {
  MutexLock lock(allow_mutex_);
  allowlist_ = std::move(ids);
}

bool PhoneAdmission::is_approved_device(const uint8_t* id) {
  MutexLock lock(allow_mutex_);
  // Compares the first d.size() bytes at id with each stored id, so id must point to at least that
  // many bytes.
  return std::any_of(allowlist_.begin(), allowlist_.end(),
                     [&](const DeviceId& d) { return std::memcmp(d.data(), id, d.size()) == 0; });
}

void PhoneAdmission::set_cap_unless_set(uint32_t cap) {
  // A stored 0 counts as unset and is replaced.
  if (streaming_cap_.load() == 0) streaming_cap_.store(cap);
}

void PhoneAdmission::give_back(EnginePeer& peer) {
  // The exchange lets only the first call after a place was taken give it back.
  if (!peer.holds_stream.exchange(false)) return;
  uint32_t count = streaming_count_.load();
  // Never goes below zero; a failed compare reloads count and retries.
  while (count > 0 && !streaming_count_.compare_exchange_weak(count, count - 1)) {
  }
}

bool PhoneAdmission::on_allow(const uint8_t*, void* ctx) {
  auto* peer = static_cast<EnginePeer*>(ctx);
  PhoneAdmission& a = *peer->admission;
  if (peer->holds_stream.load()) return true;
  uint32_t count = a.streaming_count_.load();
  // A failed compare reloads count, so the cap is rechecked each try; with count 3 and cap 3 the
  // phone is refused.
  while (count < a.streaming_cap_.load()) {
    if (a.streaming_count_.compare_exchange_weak(count, count + 1)) {
      peer->holds_stream.store(true);
      return true;
    }
  }
  a.refusals_.fetch_add(1);
  return false;
}

bool PhoneAdmission::on_known_device(const uint8_t* device_id, void* ctx) {
  auto* peer = static_cast<EnginePeer*>(ctx);
  peer->mutex.assert_held();
  std::memcpy(peer->device_id.data(), device_id, peer->device_id.size());
  PhoneAdmission& a = *peer->admission;
  if (a.accept_any_.load() || a.is_approved_device(device_id)) {
    peer->approved.store(true);
    return true;
  }
  // Off the list, the phone keeps any approval it was given before.
  return peer->approved.load();
}

void PhoneAdmission::on_approval_request(const uint8_t*, const char* name, void* ctx) {
  auto* peer = static_cast<EnginePeer*>(ctx);
  peer->mutex.assert_held();
  if (name) peer->name = name;
}

} // namespace kp
