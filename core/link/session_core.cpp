/*
 * Implements the base both sessions share. reset returns it to Idle with both sequence counters
 * and the receive time at zero. The send paths number control and audio messages from separate
 * counters and hand them to send_message on the transport. receive parses the header, stamps the
 * receive time, passes Audio to take_audio and returns any other message for the derived session.
 * The state and audio hooks run inside the caller's call.
 */
#include "core/link/session_core.h"

#include "core/link/transport.h"

namespace kp {

void SessionCore::reset(Transport* transport, const Hooks& hooks) {
  transport_ = transport;
  hooks_ = hooks;
  // The state is set directly rather than through set_state, so no state hook fires on reset.
  state_ = SessionState::Idle;
  control_seq_ = 0;
  audio_seq_ = 0;
  last_receive_ns_ = 0;
}

uint64_t SessionCore::clock() const {
  return hooks_.clock != nullptr ? hooks_.clock(hooks_.ctx) : 0;
}

void SessionCore::set_state(SessionState s) {
  if (s == state_) return;
  state_ = s;
  if (hooks_.state != nullptr) hooks_.state(s, hooks_.ctx);
}

bool SessionCore::send_control(MessageType type, const uint8_t* payload, size_t len) {
  if (transport_ == nullptr) return false;
  MessageHeader header;
  header.type = type;
  // The number is taken before the send, so a message the transport refuses still uses one up; the
  // first control message carries 0.
  header.seq = control_seq_++;
  return send_message(transport_, header, payload, len);
}

bool SessionCore::send_audio(const uint8_t* payload, size_t len, uint32_t aux, uint8_t flags) {
  // All checks come before the sequence is touched, so refused audio uses no number.
  if (transport_ == nullptr || len > kMaxPayload || state_ != SessionState::Active) return false;
  MessageHeader header;
  header.type = MessageType::Audio;
  header.flags = flags;
  header.seq = audio_seq_++;
  header.aux = aux;
  return send_message(transport_, header, payload, len);
}

SessionCore::Arrival SessionCore::receive(const uint8_t* data, size_t len,
                                          SessionCounters& counters, Received* out) {
  ++counters.datagrams_received;
  if (!parse_header(data, len, &out->header)) {
    ++counters.malformed;
    return Arrival::Malformed;
  }
  // Only reached past a valid header: a malformed datagram never refreshes the receive time the
  // keepalive reads.
  last_receive_ns_ = clock();
  out->payload = data + kHeaderSize;
  out->len = len - kHeaderSize;
  if (out->header.type != MessageType::Audio) return Arrival::Message;
  take_audio(*out, counters);
  return Arrival::Audio;
}

void SessionCore::take_audio(const Received& message, SessionCounters& counters) {
  // Counted apart from audio_passed, so the two together account for every Audio datagram with a
  // valid header.
  if (state_ != SessionState::Active) {
    ++counters.audio_dropped_inactive;
    return;
  }
  ++counters.audio_passed;
  const MessageHeader& h = message.header;
  if (hooks_.audio != nullptr)
    hooks_.audio(h.seq, h.aux, h.flags, message.payload, message.len, hooks_.ctx);
}

void SessionCore::answer_ping(const Received& message, SessionCounters& counters) {
  uint64_t ping_time = 0;
  if (!decode_ping(message.payload, message.len, &ping_time)) {
    ++counters.malformed;
    return;
  }
  uint8_t pong[kPongPayloadSize];
  // encode_pong returns the byte count, which then bounds the send.
  const size_t n = encode_pong(PongPayload{ping_time, clock()}, pong, sizeof pong);
  // A lost Pong is a lost sample for the phone's clock estimate; the next Ping makes another.
  (void)send_control(MessageType::Pong, pong, n);
}

} // namespace kp
