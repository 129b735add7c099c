#include "core/link/client_session.h"

#include "core/link/transport.h"

namespace kp {

void ClientSession::init(Transport* transport, const ClientSessionConfig& config,
                         const ClientCallbacks& callbacks) {
  transport_ = transport;
  config_ = config;
  // A longer name would make every Hello malformed to the desktop.
  config_.name = std::string(truncate_utf8(config.name, kMaxNameBytes));
  hello_.lowest_version = config_.lowest_version;
  hello_.highest_version = config_.highest_version;
  hello_.device_id = config_.device_id;
  hello_.name = config_.name;
  hello_.reserved = config_.reserved;
  callbacks_ = callbacks;
  state_ = SessionState::Idle;
  accepted_format_ = {};
  control_seq_ = 0;
  audio_seq_ = 0;
  last_hello_ns_ = 0;
  last_receive_ns_ = 0;
  accepted_before_ = false;
  hello_failed_ = false;
  counters_ = {};
  if (transport_ != nullptr) transport_->set_receive_callback(&ClientSession::receive_thunk, this);
}

void ClientSession::receive_thunk(const uint8_t* data, size_t len, void* ctx) {
  static_cast<ClientSession*>(ctx)->on_datagram(data, len);
}

uint64_t ClientSession::clock() const {
  return callbacks_.clock != nullptr ? callbacks_.clock(callbacks_.ctx) : 0;
}

void ClientSession::set_state(SessionState s) {
  if (s == state_) return;
  state_ = s;
  if (callbacks_.state != nullptr) callbacks_.state(s, callbacks_.ctx);
}

bool ClientSession::send_control(MessageType type, const uint8_t* payload, size_t len) {
  if (transport_ == nullptr) return false;
  MessageHeader header;
  header.type = type;
  header.seq = control_seq_++;
  return send_message(transport_, header, payload, len);
}

void ClientSession::start() {
  last_receive_ns_ = clock();
  set_state(SessionState::Handshaking);
  send_hello();
}

bool ClientSession::send_hello() {
  if (transport_ == nullptr) {
    hello_failed_ = true;
    return false;
  }
  uint8_t payload[256];
  const size_t n = encode_hello(hello_, payload, sizeof payload);
  if (n == 0 || !send_control(MessageType::Hello, payload, n)) {
    hello_failed_ = true;
    return false;
  }
  hello_failed_ = false;
  ++counters_.hellos_sent;
  last_hello_ns_ = clock();
  return true;
}

void ClientSession::on_datagram(const uint8_t* data, size_t len) {
  ++counters_.datagrams_received;
  MessageHeader header;
  if (!parse_header(data, len, &header)) {
    ++counters_.malformed;
    return;
  }
  last_receive_ns_ = clock();
  const uint8_t* payload = data + kHeaderSize;
  const size_t payload_len = len - kHeaderSize;

  switch (header.type) {
  case MessageType::Audio:
    if (state_ != SessionState::Active) {
      ++counters_.audio_dropped_inactive;
      return;
    }
    ++counters_.audio_passed;
    if (callbacks_.audio != nullptr)
      callbacks_.audio(header.seq, header.aux, header.flags, payload, payload_len, callbacks_.ctx);
    return;
  case MessageType::Accept: {
    AcceptPayload format;
    if (!decode_accept(payload, payload_len, &format)) {
      ++counters_.malformed;
      return;
    }
    accepted_format_ = format;
    if (callbacks_.accept != nullptr) callbacks_.accept(&accepted_format_, callbacks_.ctx);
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
  case MessageType::Ping: {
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
  case MessageType::Hello:
  case MessageType::Status:
  case MessageType::Bye:
    return;
  }
}

void ClientSession::tick() {
  const uint64_t now = clock();
  if (state_ == SessionState::Active) {
    if (now - last_receive_ns_ > config_.keepalive_timeout_ns) {
      set_state(SessionState::Handshaking);
      send_hello();
    }
    return;
  }
  if (state_ == SessionState::Handshaking &&
      (hello_failed_ || now - last_hello_ns_ >= config_.hello_interval_ns))
    send_hello();
}

void ClientSession::close() {
  if (transport_ != nullptr && state_ == SessionState::Active)
    send_control(MessageType::Bye, nullptr, 0);
  set_state(SessionState::Closed);
}

bool ClientSession::send_audio(const uint8_t* payload, size_t len, uint32_t aux, uint8_t flags) {
  if (transport_ == nullptr || len > kMaxPayload || state_ != SessionState::Active) return false;
  MessageHeader header;
  header.type = MessageType::Audio;
  header.flags = flags;
  header.seq = audio_seq_++;
  header.aux = aux;
  return send_message(transport_, header, payload, len);
}

bool ClientSession::send_status_report(const StatusReport& report) {
  if (state_ != SessionState::Active) return false;
  uint8_t payload[11];
  const size_t n = encode_status_report(report, payload, sizeof payload);
  return send_control(MessageType::Status, payload, n);
}

bool ClientSession::send_ping() {
  if (state_ != SessionState::Active) return false;
  uint8_t payload[8];
  const size_t n = encode_ping(clock(), payload, sizeof payload);
  return send_control(MessageType::Ping, payload, n);
}

} // namespace kp
