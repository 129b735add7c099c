#pragma once

// The desktop's side of the conversation with one phone: admission
// (version, capacity, known device or the user's approval), pings, status,
// audio in both directions and the keepalive. Takes no lock and owns no
// thread: the owner holds the phone's lock around every call, and the
// callbacks run inside that call.

#include "core/link/session_core.h"
#include "core/link/wire.h"

#include <cstddef>
#include <cstdint>

namespace kp {

class Transport;

// A waiting phone repeats its Hello every 0.5 s: four of them missed and it has gone.
inline constexpr uint64_t kWaitingSilenceNs = 2'000'000'000ull;

struct SessionConfig {
  // Sent on acceptance; its version is replaced by the negotiated one.
  AcceptPayload accept{};
  // Ten of the phone's once-a-second pings missed in a row: a phone that left, not a link that
  // faltered.
  uint64_t keepalive_timeout_ns = 10'000'000'000ull;
  uint8_t lowest_version = kProtocolVersion;
  uint8_t highest_version = kProtocolVersion;
};

// Any pointer may be null: a missing allow counts as allowed, a missing
// known_device as not known, a missing clock reads 0; others are skipped.
struct SessionCallbacks {
  bool (*allow)(const uint8_t* device_id, void* ctx) = nullptr;
  bool (*known_device)(const uint8_t* device_id, void* ctx) = nullptr;
  void (*approval_request)(const uint8_t* device_id, const char* name, void* ctx) = nullptr;
  void (*name)(const char* name, void* ctx) = nullptr;
  AudioCallback audio = nullptr;
  void (*status_report)(const StatusReport* report, void* ctx) = nullptr;
  void (*state)(SessionState state, void* ctx) = nullptr;
  uint64_t (*clock)(void* ctx) = nullptr;
  void* ctx = nullptr;
};

struct PeerSessionCounters : SessionCounters {
  uint64_t repeated_hellos = 0; // same device id, accepted again while Active
};

// A Reject for a connection that has no session (seq 0, versions 1..1).
bool send_stateless_reject(Transport* transport, uint8_t reason);
inline bool send_stateless_reject(Transport* transport, RejectReason reason) {
  return send_stateless_reject(transport, static_cast<uint8_t>(reason));
}

class PeerSession final : public SessionCore {
public:
  PeerSession() = default;

  // Resets everything. The session sends on `transport` but does not listen to it: the owner
  // hands it each datagram through on_datagram, under the phone's lock.
  void init(Transport* transport, const SessionConfig& config, const SessionCallbacks& callbacks);

  void on_datagram(const uint8_t* data, size_t len);

  // Both act only while AwaitingApproval and answer whether they did. approve() becomes Active
  // only when the transport took the Accept, so it can be tried again, and never for a phone
  // that has stopped repeating its Hello: it has gone, and would show as let in until the
  // keepalive ran out.
  [[nodiscard]] bool approve();
  [[nodiscard]] bool deny();
  // Active, and heard from since it was let in: a phone that went away just before can be
  // Active without ever answering.
  bool answered() const { return state() == SessionState::Active && answered_; }
  // Active or awaiting approval and silent for more than the keepalive timeout: Idle.
  void check_timeout();

  bool send_recording_notice(bool on);

  const DeviceId& device_id() const { return device_id_; }
  bool hello_seen() const { return hello_seen_; }
  uint8_t negotiated_version() const { return negotiated_version_; }
  const PeerSessionCounters& counters() const { return counters_; }
  const SessionConfig& config() const { return config_; }

private:
  void send_reject(RejectReason reason);
  bool send_accept();
  void become_active();
  void on_hello(const uint8_t* payload, size_t len);

  SessionConfig config_{};
  SessionCallbacks callbacks_{};
  DeviceId device_id_{};
  bool hello_seen_ = false;
  bool answered_ = false;
  uint64_t accepted_ns_ = 0;
  uint8_t negotiated_version_ = 0;
  PeerSessionCounters counters_{};
};

} // namespace kp
