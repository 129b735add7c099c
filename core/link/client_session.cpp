/*
 * Runs the phone's handshake and keepalive over a transport it only sends on. init hands the
 * audio, state and clock hooks to the session core, keeps the other callbacks and builds the Hello
 * once. start and tick send Hellos while Handshaking, and on_datagram moves to Active on an Accept
 * or to Rejected on a Reject. tick drops an Active session back to Handshaking once nothing has
 * arrived within keepalive_timeout_ns.
 */
#include "core/link/client_session.h"

#include "core/link/transport.h"

namespace kp {

void ClientSession::init(Transport* transport, const ClientSessionConfig& config,
                         const ClientCallbacks& callbacks) {
  reset(transport, Hooks{callbacks.audio, callbacks.state, callbacks.clock, callbacks.ctx});
  config_ = config;
  // A longer name would make every Hello malformed to the desktop.
  config_.name = std::string(truncate_utf8(config.name, kMaxNameBytes));
  hello_.lowest_version = config_.lowest_version;
  hello_.highest_version = config_.highest_version;
  hello_.device_id = config_.device_id;
  hello_.name = config_.name;
  hello_.reserved = config_.reserved;
  callbacks_ = callbacks;
  accepted_format_ = {};
  last_hello_ns_ = 0;
  accepted_before_ = false;
  hello_failed_ = false;
  counters_ = {};
}

void ClientSession::start() {
  set_last_receive_ns(clock());
  set_state(SessionState::Handshaking);
  (void)send_hello(); // a refused Hello is tried again at the next tick
}

bool ClientSession::send_hello() {
  if (transport() == nullptr) {
    hello_failed_ = true;
    return false;
  }
  // encode_hello returns 0 when the Hello does not fit, and that counts as a failed send.
  uint8_t payload[kMaxHelloPayload];
  const size_t n = encode_hello(hello_, payload, sizeof payload);
  if (n == 0 || !send_control(MessageType::Hello, payload, n)) {
    hello_failed_ = true;
    return false;
  }
  hello_failed_ = false;
  ++counters_.hellos_sent;
  // Only a Hello that was actually sent restarts the interval; a failed one is retried through
  // hello_failed_ at the next tick, whatever the interval.
  last_hello_ns_ = clock();
  return true;
}

void ClientSession::on_datagram(const uint8_t* data, size_t len) {
  Received message;
  // Only a control message goes on from here; audio and anything receive() turns away end here.
  if (receive(data, len, counters_, &message) != Arrival::Message) return;
  const uint8_t* payload = message.payload;
  const size_t payload_len = message.len;

  switch (message.header.type) {
  case MessageType::Accept: {
    AcceptPayload format;
    if (!decode_accept(payload, payload_len, &format)) {
      ++counters_.malformed;
      return;
    }
    accepted_format_ = format;
    // The callback gets a pointer to the stored copy, which stays the same until the next Accept
    // or init.
    if (callbacks_.accept != nullptr) callbacks_.accept(&accepted_format_, callbacks_.ctx);
    // A repeated Accept is counted but still applied: its format replaces the earlier one and the
    // state is set to Active again.
    if (accepted_before_) ++counters_.repeated_accepts;
    accepted_before_ = true;
    set_state(SessionState::Active);
    return;
  }
  case MessageType::Reject: {
    RejectPayload reject;
    if (!decode_reject(payload, payload_len, &reject)) {
      ++counters_.malformed;
      return;
    }
    if (callbacks_.reject != nullptr) callbacks_.reject(reject.reason, callbacks_.ctx);
    set_state(SessionState::Rejected);
    return;
  }
  case MessageType::Ping:
    answer_ping(message, counters_);
    return;
  case MessageType::Pong: {
    PongPayload pong;
    if (!decode_pong(payload, payload_len, &pong)) {
      ++counters_.malformed;
      return;
    }
    if (callbacks_.pong != nullptr) callbacks_.pong(&pong, clock(), callbacks_.ctx);
    return;
  }
  case MessageType::RecordingNotice: {
    bool on = false;
    if (!decode_recording_notice(payload, payload_len, &on)) {
      ++counters_.malformed;
      return;
    }
    if (callbacks_.recording_notice != nullptr) callbacks_.recording_notice(on, callbacks_.ctx);
    return;
  }
  case MessageType::Audio: // taken by receive()
  case MessageType::Hello:
  case MessageType::Status:
  case MessageType::Bye:
    return;
  }
}

void ClientSession::tick() {
  const uint64_t now = clock();
  if (state() == SessionState::Active) {
    // E.g. last receive at 1.0 s, now 6.5 s: 5.5 s is over the 5 s default, so the session
    // handshakes again.
    if (now - last_receive_ns() > config_.keepalive_timeout_ns) {
      set_state(SessionState::Handshaking);
      (void)send_hello(); // as in start()
    }
    return;
  }
  // A failed Hello is resent at once; otherwise e.g. with a Hello at 2.0 s and the 0.5 s default,
  // a tick at 2.5 s sends the next one, since the test is >=.
  if (state() == SessionState::Handshaking &&
      (hello_failed_ || now - last_hello_ns_ >= config_.hello_interval_ns))
    (void)send_hello(); // as in start()
}

void ClientSession::close() {
  if (transport() != nullptr && state() == SessionState::Active)
    (void)send_control(MessageType::Bye, nullptr, 0); // a lost Bye ends in the keepalive
  set_state(SessionState::Closed);
}

bool ClientSession::send_status_report(const StatusReport& report) {
  // Nothing is sent outside Active; the caller gets false.
  if (state() != SessionState::Active) return false;
  uint8_t payload[kStatusPayloadSize];
  const size_t n = encode_status_report(report, payload, sizeof payload);
  return send_control(MessageType::Status, payload, n);
}

bool ClientSession::send_ping() {
  if (state() != SessionState::Active) return false;
  uint8_t payload[kPingPayloadSize];
  const size_t n = encode_ping(clock(), payload, sizeof payload);
  return send_control(MessageType::Ping, payload, n);
}

} // namespace kp
