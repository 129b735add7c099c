/*
 * Implements the link's wire format: big-endian writer and reader structs with a sticky error
 * flag, the 12-byte header, an encoder and decoder for each payload type, version negotiation,
 * assembly of one datagram onto a Transport, and UTF-8 checks. Each encoder wraps the caller
 * buffer in a WireWriter, issues its puts in wire order and lets finish turn any failure into 0.
 * Each decoder reads through a WireReader or straight from the bytes after a length check,
 * validates ranges, and assigns its output only at the end. Hello names pass through the UTF-8
 * helpers below so decoded text is always well-formed.
 */
#include "core/link/wire.h"

#include "core/link/transport.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace kp {

// ---- WireWriter -------------------------------------------------------------

void WireWriter::put_bytes(const void* bytes, size_t n) {
  // The check is written as n > capacity - position so that position + n cannot overflow; position
  // only grows after this check passes, so it never exceeds capacity. A zero-length put with null
  // pointers is allowed and writes nothing.
  if (!ok || n > capacity - position || (n > 0 && (data == nullptr || bytes == nullptr))) {
    ok = false;
    return;
  }
  if (n > 0) std::memcpy(data + position, bytes, n);
  position += n;
}

void WireWriter::put_u8(uint8_t v) { put_bytes(&v, 1); }

void WireWriter::put_u16(uint16_t v) {
  // High byte first: 0x1234 is written as 0x12, 0x34.
  const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  put_bytes(b, sizeof b);
}

void WireWriter::put_u32(uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  put_bytes(b, sizeof b);
}

void WireWriter::put_u64(uint64_t v) {
  uint8_t b[8];
  // i = 0 shifts by 56 and takes the top byte, so the value goes out most significant byte first.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  put_bytes(b, sizeof b);
}

// The float's bit pattern is sent unchanged, NaN and infinities included.
void WireWriter::put_f32(float v) { put_u32(std::bit_cast<uint32_t>(v)); }

void WireWriter::put_string(std::string_view s) {
  // Checked before the length byte is put, so an over-long string writes nothing and leaves the
  // whole message failed.
  if (s.size() > kMaxStringBytes) {
    ok = false;
    return;
  }
  put_u8(static_cast<uint8_t>(s.size()));
  put_bytes(s.data(), s.size());
}

// ---- WireReader -------------------------------------------------------------

bool WireReader::need(size_t n) {
  // Same overflow-free form as the writer; need does not advance position.
  if (!ok || n > size - position) {
    ok = false;
    return false;
  }
  return true;
}

bool WireReader::get_bytes(void* out, size_t n) {
  if (!need(n)) return false;
  if (n > 0) {
    if (out == nullptr || data == nullptr) {
      ok = false;
      return false;
    }
    std::memcpy(out, data + position, n);
  }
  position += n;
  return true;
}

uint8_t WireReader::get_u8() {
  uint8_t b = 0;
  // 0 is also a valid value, so callers tell failure apart only through ok.
  return get_bytes(&b, 1) ? b : 0;
}

uint16_t WireReader::get_u16() {
  uint8_t b[2];
  if (!get_bytes(b, sizeof b)) return 0;
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

uint32_t WireReader::get_u32() {
  uint8_t b[4];
  if (!get_bytes(b, sizeof b)) return 0;
  // Each byte is widened before shifting so b[0] << 24 is done in 32 unsigned bits rather than in
  // int.
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}

uint64_t WireReader::get_u64() {
  uint8_t b[8];
  if (!get_bytes(b, sizeof b)) return 0;
  uint64_t v = 0;
  for (uint8_t byte : b) v = v << 8 | byte;
  return v;
}

float WireReader::get_f32() {
  const uint32_t bits = get_u32();
  return ok ? std::bit_cast<float>(bits) : 0.0f;
}

// The length byte is consumed even when the string is then refused, and out is left untouched on
// any failure.
bool WireReader::get_string(std::string& out, size_t max) {
  const uint8_t n = get_u8();
  if (!ok) return false;
  // A length above max fails even if the bytes are present: a 70-byte name against a max of 64
  // clears ok.
  if (n > max || !need(n)) {
    ok = false;
    return false;
  }
  out.assign(reinterpret_cast<const char*>(data + position), n);
  position += n;
  return true;
}

// ---- Header -----------------------------------------------------------------

bool is_valid_message_type(uint8_t byte) { return byte >= 1 && byte <= 9; }

// The fields total 1+1+1+1+4+4 = 12 bytes, exactly kHeaderSize, so this writer cannot run out of
// room; out must hold 12 bytes.
void write_header(const MessageHeader& header, uint8_t out[kHeaderSize]) {
  WireWriter w(out, kHeaderSize);
  w.put_u8(kWireMagic);
  w.put_u8(header.version);
  w.put_u8(static_cast<uint8_t>(header.type));
  w.put_u8(header.flags);
  w.put_u32(header.seq);
  w.put_u32(header.aux);
}

bool parse_header(const uint8_t* data, size_t len, MessageHeader* out) {
  if (data == nullptr || out == nullptr || len < kHeaderSize) return false;
  // Magic, type and version are checked on the raw bytes first; only the exact kProtocolVersion is
  // accepted here.
  if (data[0] != kWireMagic || !is_valid_message_type(data[2]) || data[1] != kProtocolVersion)
    return false;
  // The remaining 9 bytes (flags 1, seq 4, aux 4) exactly fill this reader, so none of its reads
  // can fail; bytes past the header are ignored.
  WireReader r(data + 3, kHeaderSize - 3);
  out->version = data[1];
  out->type = static_cast<MessageType>(data[2]);
  out->flags = r.get_u8();
  out->seq = r.get_u32();
  out->aux = r.get_u32();
  return true;
}

// ---- Payloads ---------------------------------------------------------------

namespace {

// Any failed put turns the whole result into 0, while the bytes already written stay in the
// caller's buffer.
size_t finish(const WireWriter& w) { return w.ok ? w.position : 0; }

} // namespace

// The payload is 2 + 32 + 1 + name + 4 bytes, that is kHelloFixedSize plus the name; a name of 256
// bytes or more fails the whole encoding.
size_t encode_hello(const HelloPayload& hello, uint8_t* out, size_t cap) {
  WireWriter w(out, cap);
  w.put_u8(hello.lowest_version);
  w.put_u8(hello.highest_version);
  w.put_bytes(hello.device_id.data(), hello.device_id.size());
  w.put_string(hello.name);
  w.put_u32(hello.reserved);
  return finish(w);
}

bool decode_hello(const uint8_t* data, size_t len, HelloPayload* out) {
  if (data == nullptr || out == nullptr) return false;
  WireReader r(data, len);
  // Rejects at once a payload too short for the versions and device id; later shortfalls are
  // caught by the single ok test below.
  if (!r.need(2 + kDeviceIdSize)) return false;
  HelloPayload h;
  h.lowest_version = r.get_u8();
  h.highest_version = r.get_u8();
  r.get_bytes(h.device_id.data(), h.device_id.size());
  // A name longer than kMaxNameBytes fails the whole decode rather than being cut.
  r.get_string(h.name, kMaxNameBytes);
  h.reserved = r.get_u32();
  if (!r.ok) return false;
  // A lowest version of 0 or an inverted range is refused.
  if (h.lowest_version < 1 || h.lowest_version > h.highest_version) return false;
  // Sanitizing can lengthen the name, so it is cut again: 64 bytes of 0xFF become 64 replacements
  // of 3 bytes each, and truncation keeps 63 bytes, 21 whole replacements.
  if (!is_valid_utf8(h.name))
    h.name = std::string(truncate_utf8(sanitize_utf8(h.name), kMaxNameBytes));
  *out = std::move(h);
  return true;
}

size_t encode_accept(const AcceptPayload& accept, uint8_t* out, size_t cap) {
  WireWriter w(out, cap);
  w.put_u8(accept.version);
  w.put_u32(accept.sample_rate);
  w.put_u16(accept.frame_length);
  w.put_u32(accept.bitrate);
  w.put_u32(accept.peer_id);
  return finish(w);
}

bool decode_accept(const uint8_t* data, size_t len, AcceptPayload* out) {
  // The five fields total 1+4+2+4+4 = 15 bytes, so once this length check passes the reads all
  // fit; a frame length of 20 (2.0 ms) or a bitrate of 5000 is still refused below.
  if (data == nullptr || out == nullptr || len < kAcceptPayloadSize) return false;
  WireReader r(data, len);
  AcceptPayload a;
  a.version = r.get_u8();
  a.sample_rate = r.get_u32();
  a.frame_length = r.get_u16();
  a.bitrate = r.get_u32();
  a.peer_id = r.get_u32();
  if (!r.ok) return false;
  if (a.sample_rate < kMinSampleRate || a.sample_rate > kMaxSampleRate) return false;
  if (a.frame_length < kMinFrameLength || a.frame_length > kMaxFrameLength) return false;
  if (a.bitrate < kMinBitrate || a.bitrate > kMaxBitrate) return false;
  if (a.version != kProtocolVersion) return false;
  *out = a;
  return true;
}

size_t encode_reject(const RejectPayload& reject, uint8_t* out, size_t cap) {
  WireWriter w(out, cap);
  w.put_u8(reject.reason);
  w.put_u8(reject.lowest_version);
  w.put_u8(reject.highest_version);
  return finish(w);
}

bool decode_reject(const uint8_t* data, size_t len, RejectPayload* out) {
  if (data == nullptr || out == nullptr || len < kRejectPayloadSize) return false;
  // The reason must lie in 1..NoSlot; the two version bytes are passed through unchecked.
  if (data[0] < 1 || data[0] > static_cast<uint8_t>(RejectReason::NoSlot)) return false;
  *out = RejectPayload{data[0], data[1], data[2]};
  return true;
}

size_t encode_ping(uint64_t time_ns, uint8_t* out, size_t cap) {
  WireWriter w(out, cap);
  w.put_u64(time_ns);
  return finish(w);
}

bool decode_ping(const uint8_t* data, size_t len, uint64_t* out) {
  // The length check guarantees the 8-byte read succeeds, so ok is not tested.
  if (data == nullptr || out == nullptr || len < kPingPayloadSize) return false;
  WireReader r(data, len);
  *out = r.get_u64();
  return true;
}

size_t encode_pong(const PongPayload& pong, uint8_t* out, size_t cap) {
  WireWriter w(out, cap);
  w.put_u64(pong.ping_time_ns);
  w.put_u64(pong.responder_time_ns);
  return finish(w);
}

bool decode_pong(const uint8_t* data, size_t len, PongPayload* out) {
  if (data == nullptr || out == nullptr || len < kPongPayloadSize) return false;
  WireReader r(data, len);
  PongPayload p;
  p.ping_time_ns = r.get_u64();
  p.responder_time_ns = r.get_u64();
  *out = p;
  return true;
}

size_t encode_recording_notice(bool on, uint8_t* out, size_t cap) {
  WireWriter w(out, cap);
  w.put_u8(on ? 1 : 0);
  return finish(w);
}

bool decode_recording_notice(const uint8_t* data, size_t len, bool* out) {
  if (data == nullptr || out == nullptr || len < kRecordingNoticePayloadSize) return false;
  *out = data[0] != 0;
  return true;
}

size_t encode_status_report(const StatusReport& report, uint8_t* out, size_t cap) {
  WireWriter w(out, cap);
  w.put_f32(report.battery);
  w.put_f32(report.mic_peak);
  w.put_u8(report.mic_muted ? 1 : 0);
  w.put_u8(report.charging ? 1 : 0);
  w.put_u8(report.flags);
  return finish(w);
}

bool decode_status_report(const uint8_t* data, size_t len, StatusReport* out) {
  // 10 bytes are enough; the flags byte is read only when more than 10 are present, otherwise
  // flags are 0.
  if (data == nullptr || out == nullptr || len < kShortStatusPayloadSize) return false;
  WireReader r(data, len);
  StatusReport s;
  s.battery = r.get_f32();
  s.mic_peak = r.get_f32();
  s.mic_muted = r.get_u8() != 0;
  s.charging = r.get_u8() != 0;
  s.flags = len > kShortStatusPayloadSize ? r.get_u8() : 0;
  // Negated comparisons so that NaN falls out as well.
  if (!(s.battery >= 0.0f && s.battery <= 1.0f)) s.battery = -1.0f;
  // Out-of-range or NaN values fall back to the defaults: battery to -1 (unknown), mic peak to 0.
  if (!(s.mic_peak >= 0.0f && s.mic_peak <= 1.0f)) s.mic_peak = 0.0f;
  *out = s;
  return true;
}

bool negotiate_version(uint8_t peer_lowest, uint8_t peer_highest, uint8_t own_lowest,
                       uint8_t own_highest, uint8_t* out) {
  if (out == nullptr || peer_lowest > peer_highest || own_lowest > own_highest) return false;
  // Overlapping ranges make the smaller highest at least both lowests: peer 1..3 and own 2..5 give
  // 3.
  if (peer_highest < own_lowest || own_highest < peer_lowest) return false;
  *out = peer_highest < own_highest ? peer_highest : own_highest;
  return true;
}

bool send_message(Transport* transport, const MessageHeader& header, const uint8_t* payload,
                  size_t len) {
  // Capping len at kMaxPayload keeps header plus payload within the 1400-byte stack buffer; a null
  // payload is allowed only with len 0.
  if (transport == nullptr || len > kMaxPayload || (len > 0 && payload == nullptr)) return false;
  uint8_t datagram[kMaxDatagram];
  write_header(header, datagram);
  if (len > 0) std::memcpy(datagram + kHeaderSize, payload, len);
  return transport->send(datagram, kHeaderSize + len);
}

// ---- UTF-8 ------------------------------------------------------------------

namespace {

// Continuation bytes have the form 10xxxxxx, 0x80..0xBF.
bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Length of the well-formed sequence at s[i], or 0 when it is not one
// (overlong forms, surrogates and values above U+10FFFF are refused).
size_t utf8_sequence_length(std::string_view s, size_t i) {
  // Casts each char to uint8_t so comparisons against 0x80 and up work where char is signed.
  const auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t b0 = at(i);
  const size_t left = s.size() - i;
  if (b0 < 0x80) return 1;
  // 0xC0 and 0xC1 are excluded because they could only start overlong two-byte forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && is_continuation(at(i + 1)) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return 0;
    const uint8_t b1 = at(i + 1);
    // After 0xE0 the second byte must be at least 0xA0 (refuses overlong forms); after 0xED at
    // most 0x9F (refuses surrogates).
    const uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const uint8_t hi = b0 == 0xED ? 0x9F : 0xBF;
    return b1 >= lo && b1 <= hi && is_continuation(at(i + 2)) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return 0;
    const uint8_t b1 = at(i + 1);
    // After 0xF0 the second byte must be at least 0x90 (overlong); after 0xF4 at most 0x8F, which
    // caps values at U+10FFFF.
    const uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80;
    const uint8_t hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return b1 >= lo && b1 <= hi && is_continuation(at(i + 2)) && is_continuation(at(i + 3)) ? 4 : 0;
  }
  // Reached by stray continuation bytes, 0xC0, 0xC1 and 0xF5..0xFF.
  return 0;
}

} // namespace

std::string_view truncate_utf8(std::string_view s, size_t max_bytes) {
  // When the string is longer than max_bytes, s[cut] exists; if it is a continuation byte the cut
  // backs off to that character's lead byte, so "a" 0xC3 0xA9 with max 2 yields "a". The input is
  // not validated.
  if (s.size() <= max_bytes) return s;
  size_t cut = max_bytes;
  while (cut > 0 && is_continuation(static_cast<uint8_t>(s[cut]))) --cut;
  return s.substr(0, cut);
}

bool is_valid_utf8(std::string_view s) {
  // An empty string is valid.
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string sanitize_utf8(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  // Only a first guess: each replaced byte can grow to three.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_sequence_length(s, i);
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    // One replacement for the bad lead byte and the continuation bytes after it.
    out.append(kReplacement);
    // A truncated "\xE2\x82" or an overlong "\xE0\x80\x80" each yield a single U+FFFD, since the
    // continuation bytes after the bad lead are skipped with it.
    ++i;
    while (i < s.size() && is_continuation(static_cast<uint8_t>(s[i]))) ++i;
  }
  return out;
}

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
  // Reached only by a value outside the enumerators, such as a byte cast to SessionState.
  return "?";
}

} // namespace kp
