#include "core/link/peer_session.h"

#include "core/link/transport.h"

#include <cstring>

namespace kp {

const char* session_state_name(SessionState state) {
  switch (state) {
  case SessionState::Idle:
    return "idle";
  case SessionState::Handshaking:
    return "handshaking";
  case SessionState::AwaitingApproval:
    return "awaiting approval";
  case SessionState::Active:
    return "active";
  case SessionState::Rejected:
    return "rejected";
  case SessionState::Closed:
    return "closed";
  }
  return "?";
}

bool send_stateless_reject(Transport* transport, uint8_t reason) {
  if (transport == nullptr) return false;
  uint8_t payload[3];
  const size_t n = encode_reject(RejectPayload{reason, kProtocolVersion, kProtocolVersion}, payload,
                                 sizeof payload);
  MessageHeader header;
  header.type = MessageType::Reject;
  return send_message(transport, header, payload, n);
}

void PeerSession::init(Transport* transport, const SessionConfig& config,
                       const SessionCallbacks& callbacks) {
  transport_ = transport;
  config_ = config;
  callbacks_ = callbacks;
  state_ = SessionState::Idle;
  device_id_ = {};
  hello_seen_ = false;
  negotiated_version_ = 0;
  control_seq_ = 0;
  audio_seq_ = 0;
  counters_ = {};
  last_receive_ns_ = clock();
  if (transport_ != nullptr) transport_->set_receive_callback(&PeerSession::receive_thunk, this);
}

void PeerSession::receive_thunk(const uint8_t* data, size_t len, void* ctx) {
  static_cast<PeerSession*>(ctx)->on_datagram(data, len);
}

uint64_t PeerSession::clock() const {
  return callbacks_.clock != nullptr ? callbacks_.clock(callbacks_.ctx) : 0;
}

void PeerSession::set_state(SessionState s) {
  if (s == state_) return;
  state_ = s;
  if (callbacks_.state != nullptr) callbacks_.state(s, callbacks_.ctx);
}

bool PeerSession::send_control(MessageType type, const uint8_t* payload, size_t len) {
  if (transport_ == nullptr) return false;
  MessageHeader header;
  header.type = type;
  header.seq = control_seq_++;
  return send_message(transport_, header, payload, len);
}

void PeerSession::send_reject(RejectReason reason) {
  uint8_t payload[3];
  const size_t n = encode_reject(
      RejectPayload{static_cast<uint8_t>(reason), config_.lowest_version, config_.highest_version},
      payload, sizeof payload);
  send_control(MessageType::Reject, payload, n);
}

bool PeerSession::send_accept() {
  AcceptPayload accept = config_.accept;
  accept.version = negotiated_version_;
  uint8_t payload[15];
  const size_t n = encode_accept(accept, payload, sizeof payload);
  return send_control(MessageType::Accept, payload, n);
}

void PeerSession::on_datagram(const uint8_t* data, size_t len) {
  ++counters_.datagrams_received;
  MessageHeader header;
  if (!parse_header(data, len, &header)) {
    ++counters_.malformed;
    return;
  }
  // Any valid header keeps the conversation alive, whatever it carries.
  last_receive_ns_ = clock();
  const uint8_t* payload = data + kHeaderSize;
  const size_t payload_len = len - kHeaderSize;

  switch (header.type) {
  case MessageType::Audio:
    // Only an admitted phone is ever heard in the meeting.
    if (state_ != SessionState::Active) {
      ++counters_.audio_dropped_inactive;
      return;
    }
    ++counters_.audio_passed;
    if (callbacks_.audio != nullptr)
      callbacks_.audio(header.seq, header.aux, header.flags, payload, payload_len, callbacks_.ctx);
    return;
  case MessageType::Hello:
    on_hello(payload, payload_len);
    return;
  case MessageType::Ping: {
    if (state_ != SessionState::Active) return;
    uint64_t ping_time = 0;
    if (!decode_ping(payload, payload_len, &ping_time)) {
      ++counters_.malformed;
      return;
    }
    uint8_t pong[16];
    const size_t n = encode_pong(PongPayload{ping_time, clock()}, pong, sizeof pong);
    send_control(MessageType::Pong, pong, n);
    return;
  }
  case MessageType::Status: {
    if (state_ != SessionState::Active) return;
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
  const bool repeated = hello_seen_ && hello.device_id == device_id_;
  device_id_ = hello.device_id;
  hello_seen_ = true;
  negotiated_version_ = version;

  if (callbacks_.allow != nullptr && !callbacks_.allow(device_id_.data(), callbacks_.ctx)) {
    send_reject(RejectReason::OverCapacity);
    set_state(SessionState::Rejected);
    return;
  }
  if (callbacks_.name != nullptr) callbacks_.name(hello.name.c_str(), callbacks_.ctx);

  const bool known = callbacks_.known_device != nullptr &&
                     callbacks_.known_device(device_id_.data(), callbacks_.ctx);
  if (known) {
    if (repeated && state_ == SessionState::Active) ++counters_.repeated_hellos;
    if (send_accept()) set_state(SessionState::Active);
    return;
  }
  if (callbacks_.approval_request != nullptr)
    callbacks_.approval_request(device_id_.data(), hello.name.c_str(), callbacks_.ctx);
  set_state(SessionState::AwaitingApproval);
}

void PeerSession::approve() {
  if (state_ != SessionState::AwaitingApproval) return;
  if (send_accept()) set_state(SessionState::Active);
}

void PeerSession::deny() {
  if (state_ != SessionState::AwaitingApproval) return;
  send_reject(RejectReason::Denied);
  set_state(SessionState::Rejected);
}

void PeerSession::check_timeout() {
  if (state_ != SessionState::Active) return;
  if (clock() - last_receive_ns_ > config_.keepalive_timeout_ns) set_state(SessionState::Idle);
}

bool PeerSession::send_audio(const uint8_t* payload, size_t len, uint32_t aux, uint8_t flags) {
  if (transport_ == nullptr || len > kMaxPayload || state_ != SessionState::Active) return false;
  MessageHeader header;
  header.type = MessageType::Audio;
  header.flags = flags;
  header.seq = audio_seq_++;
  header.aux = aux;
  return send_message(transport_, header, payload, len);
}

bool PeerSession::send_recording_notice(bool on) {
  if (transport_ == nullptr || state_ != SessionState::Active) return false;
  uint8_t payload[1];
  const size_t n = encode_recording_notice(on, payload, sizeof payload);
  return send_control(MessageType::RecordingNotice, payload, n);
}

} // namespace kp
