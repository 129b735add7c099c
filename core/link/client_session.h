#pragma once

// The phone's side of the conversation with a desktop: Hello until answered,
// the desktop's audio, format, pongs and recording notice, a new Hello when
// the desktop falls silent, and the phone's audio, status, pings and Bye.
// Takes no lock and owns no thread: the owner holds its lock around every
// call, and the callbacks run inside that call.

#include "core/link/session_core.h"
#include "core/link/wire.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace kp {

class Transport;

struct ClientSessionConfig {
  // These five fields are the Hello that is sent.
  uint8_t lowest_version = kProtocolVersion;
  uint8_t highest_version = kProtocolVersion;
  DeviceId device_id{};
  std::string name; // cut to kMaxNameBytes at a character boundary when sent
  uint32_t reserved = 0;

  // A Hello lost on the way costs the start of a connection half a second.
  uint64_t hello_interval_ns = 500'000'000ull;
  // Five of the desktop's answers to the phone's once-a-second ping missed in a row: a desktop
  // gone.
  uint64_t keepalive_timeout_ns = 5'000'000'000ull;
};

// A null pointer is skipped; a missing clock reads 0.
struct ClientCallbacks {
  AudioCallback audio = nullptr;
  void (*state)(SessionState state, void* ctx) = nullptr;
  void (*reject)(uint8_t reason, void* ctx) = nullptr;
  void (*accept)(const AcceptPayload* format, void* ctx) = nullptr;
  void (*pong)(const PongPayload* pong, uint64_t received_ns, void* ctx) = nullptr;
  void (*recording_notice)(bool on, void* ctx) = nullptr;
  uint64_t (*clock)(void* ctx) = nullptr;
  void* ctx = nullptr;
};

struct ClientSessionCounters : SessionCounters {
  uint64_t hellos_sent = 0;
  uint64_t repeated_accepts = 0; // an Accept after an earlier one
};

class ClientSession final : public SessionCore {
public:
  ClientSession() = default;

  // Resets everything. The session sends on `transport` but does not listen to it: the owner
  // hands it each datagram through on_datagram, under its lock.
  void init(Transport* transport, const ClientSessionConfig& config,
            const ClientCallbacks& callbacks);

  // Handshaking, first Hello sent.
  void start();
  void on_datagram(const uint8_t* data, size_t len);
  // One worker step: the keepalive and the Hello repetition.
  void tick();
  // Bye when Active; Closed in any case.
  void close();

  bool send_hello();
  bool send_status_report(const StatusReport& report);
  bool send_ping();

  const AcceptPayload& accepted_format() const { return accepted_format_; }
  bool accepted_before() const { return accepted_before_; }
  uint64_t last_hello_ns() const { return last_hello_ns_; }
  const ClientSessionCounters& counters() const { return counters_; }
  const ClientSessionConfig& config() const { return config_; }

private:
  ClientSessionConfig config_{};
  HelloPayload hello_{}; // built once from config_
  ClientCallbacks callbacks_{};
  AcceptPayload accepted_format_{};
  uint64_t last_hello_ns_ = 0;
  bool accepted_before_ = false;
  bool hello_failed_ = false; // the last Hello was not sent: retry at the next tick
  ClientSessionCounters counters_{};
};

} // namespace kp
