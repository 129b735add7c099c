/*
 * Runs the desktop's side of a session handshake. A Hello is decoded, its version range negotiated
 * and the device checked through the allow and known_device callbacks. It is then answered with
 * Accept, with Reject, or with a wait for approve or deny. Once Active, the session answers Ping,
 * forwards Status reports and closes on Bye, while check_timeout turns silence into Idle.
 */
#include "core/link/peer_session.h"

#include "core/link/transport.h"

#include <cstring>

namespace kp {

bool send_stateless_reject(Transport* transport, uint8_t reason) {
  if (transport == nullptr) return false;
  uint8_t payload[kRejectPayloadSize];
  // With no session there is no configured range, so the reject offers kProtocolVersion as both
  // lowest and highest.
  const size_t n = encode_reject(RejectPayload{reason, kProtocolVersion, kProtocolVersion}, payload,
                                 sizeof payload);
  MessageHeader header;
  header.type = MessageType::Reject;
  return send_message(transport, header, payload, n);
}

void PeerSession::init(Transport* transport, const SessionConfig& config,
                       const SessionCallbacks& callbacks) {
  reset(transport, Hooks{callbacks.audio, callbacks.state, callbacks.clock, callbacks.ctx});
  config_ = config;
  callbacks_ = callbacks;
  device_id_ = {};
  hello_seen_ = false;
  answered_ = false;
  accepted_ns_ = 0;
  negotiated_version_ = 0;
  counters_ = {};
  // Silence is measured from init onward.
  set_last_receive_ns(clock());
}

void PeerSession::send_reject(RejectReason reason) {
  uint8_t payload[kRejectPayloadSize];
  const size_t n = encode_reject(
      RejectPayload{static_cast<uint8_t>(reason), config_.lowest_version, config_.highest_version},
      payload, sizeof payload);
  // A phone that misses it says Hello again and hears the same answer.
  (void)send_control(MessageType::Reject, payload, n);
}

bool PeerSession::send_accept() {
  AcceptPayload accept = config_.accept;
  accept.version = negotiated_version_;
  uint8_t payload[kAcceptPayloadSize];
  const size_t n = encode_accept(accept, payload, sizeof payload);
  return send_control(MessageType::Accept, payload, n);
}

void PeerSession::on_datagram(const uint8_t* data, size_t len) {
  Received message;
  const Arrival arrival = receive(data, len, counters_, &message);
  // Anything valid after the Accept shows the phone is there to hear it.
  if (arrival != Arrival::Malformed && state() == SessionState::Active && !answered_ &&
      last_receive_ns() > accepted_ns_)
    answered_ = true;
  if (arrival != Arrival::Message) return;
  const uint8_t* payload = message.payload;
  const size_t payload_len = message.len;

  switch (message.header.type) {
  case MessageType::Hello:
    on_hello(payload, payload_len);
    return;
  case MessageType::Ping:
    if (state() == SessionState::Active) answer_ping(message, counters_);
    return;
  case MessageType::Status: {
    // A Status before activation is dropped; a bad one only counts as malformed, with no Reject
    // sent.
    if (state() != SessionState::Active) return;
    StatusReport report;
    if (!decode_status_report(payload, payload_len, &report)) {
      ++counters_.malformed;
      return;
    }
    if (callbacks_.status_report != nullptr) callbacks_.status_report(&report, callbacks_.ctx);
    return;
  }
  case MessageType::Bye:
    set_state(SessionState::Closed);
    return;
  case MessageType::Audio: // taken by receive
  case MessageType::Accept:
  case MessageType::Reject:
  case MessageType::Pong:
  case MessageType::RecordingNotice:
    return;
  }
}

void PeerSession::on_hello(const uint8_t* payload, size_t len) {
  HelloPayload hello;
  if (!decode_hello(payload, len, &hello)) {
    ++counters_.malformed;
    // A malformed Hello is rejected without a change of state, so the phone may try again; a
    // version mismatch, below, is final.
    send_reject(RejectReason::Malformed);
    return;
  }
  uint8_t version = 0;
  if (!negotiate_version(hello.lowest_version, hello.highest_version, config_.lowest_version,
                         config_.highest_version, &version)) {
    send_reject(RejectReason::UnsupportedVersion);
    set_state(SessionState::Rejected);
    return;
  }
  // Computed before device_id_ is overwritten: a repeat needs an earlier Hello from the same
  // device.
  const bool repeated = hello_seen_ && hello.device_id == device_id_;
  device_id_ = hello.device_id;
  hello_seen_ = true;
  negotiated_version_ = version;

  if (callbacks_.allow != nullptr && !callbacks_.allow(device_id_.data(), callbacks_.ctx)) {
    // A refusal by allow reaches the phone as OverCapacity.
    send_reject(RejectReason::OverCapacity);
    set_state(SessionState::Rejected);
    return;
  }
  if (callbacks_.name != nullptr) callbacks_.name(hello.name.c_str(), callbacks_.ctx);

  const bool known = callbacks_.known_device != nullptr &&
                     callbacks_.known_device(device_id_.data(), callbacks_.ctx);
  if (known) {
    // A repeat while Active resends Accept without become_active, so accepted_ns_ and answered_
    // keep their values.
    if (repeated && state() == SessionState::Active) {
      ++counters_.repeated_hellos;
      (void)send_accept(); // it says hello again: it is there
      return;
    }
    // If the Accept cannot be sent, the state stays as it was and a later Hello tries again.
    if (send_accept()) become_active();
    return;
  }
  // An unknown device raises approval_request on every Hello it sends, repeats included, and then
  // waits for approve or deny.
  if (callbacks_.approval_request != nullptr)
    callbacks_.approval_request(device_id_.data(), hello.name.c_str(), callbacks_.ctx);
  set_state(SessionState::AwaitingApproval);
}

bool PeerSession::approve() {
  if (state() != SessionState::AwaitingApproval) return false;
  // Refused once the phone has been silent longer than kWaitingSilenceNs; the session then stays
  // AwaitingApproval until check_timeout idles it.
  if (clock() - last_receive_ns() > kWaitingSilenceNs) return false;
  if (!send_accept()) return false;
  become_active();
  return true;
}

bool PeerSession::deny() {
  if (state() != SessionState::AwaitingApproval) return false;
  send_reject(RejectReason::Denied);
  set_state(SessionState::Rejected);
  return true;
}

void PeerSession::become_active() {
  accepted_ns_ = clock();
  // answered_ restarts, so only traffic after this Accept marks the phone as having heard it.
  answered_ = false;
  set_state(SessionState::Active);
}

void PeerSession::check_timeout() {
  // A waiting phone repeats its Hello until it is answered: silence means it has gone.
  if (state() != SessionState::Active && state() != SessionState::AwaitingApproval) return;
  // Example: with a 3 s timeout, a last receive at 10 s and the clock at 13.5 s, the gap is 3.5 s
  // and the session goes Idle.
  if (clock() - last_receive_ns() > config_.keepalive_timeout_ns) set_state(SessionState::Idle);
}

bool PeerSession::send_recording_notice(bool on) {
  // Recording notices go only to an Active session with a transport; otherwise nothing is sent and
  // the result is false.
  if (transport() == nullptr || state() != SessionState::Active) return false;
  uint8_t payload[kRecordingNoticePayloadSize];
  const size_t n = encode_recording_notice(on, payload, sizeof payload);
  return send_control(MessageType::RecordingNotice, payload, n);
}

} // namespace kp
