#pragma once

// The messages the desktop and the phones exchange: one per datagram, a
// 12-byte big-endian header and a payload whose layout depends on the type.
// Stateless; works on caller buffers and never allocates except for the
// Hello's name.
//
// Results across the link: a bool says whether it was done, a byte count of 0
// that nothing was written, and text is a failure for the user, empty on
// success. Those that must be read are [[nodiscard]]. A send's may go unread
// with a word on why: a refused datagram is one lost, which the link bears.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kp {

class Transport;

inline constexpr uint8_t kWireMagic = 0x52;
inline constexpr uint8_t kProtocolVersion = 1;
inline constexpr size_t kHeaderSize = 12;
inline constexpr size_t kMaxPayload = 1388;
inline constexpr size_t kMaxDatagram = kHeaderSize + kMaxPayload; // 1400
inline constexpr size_t kDeviceIdSize = 32;
inline constexpr size_t kMaxNameBytes = 64;    // a decoded name never exceeds this
inline constexpr size_t kMaxStringBytes = 255; // the writer's length byte
inline constexpr size_t kHelloFixedSize = 39;  // Hello payload without the name
// The longest Hello a phone sends: its name is cut to kMaxNameBytes first.
inline constexpr size_t kMaxHelloPayload = kHelloFixedSize + kMaxNameBytes;

// The payloads of fixed layout. A Status from a phone that predates its flags byte is one byte
// shorter and still read.
inline constexpr size_t kAcceptPayloadSize = 15;
inline constexpr size_t kRejectPayloadSize = 3;
inline constexpr size_t kPingPayloadSize = 8;
inline constexpr size_t kPongPayloadSize = 16;
inline constexpr size_t kRecordingNoticePayloadSize = 1;
inline constexpr size_t kStatusPayloadSize = 11;
inline constexpr size_t kShortStatusPayloadSize = 10;

// Accept bounds, inclusive.
inline constexpr uint32_t kMinSampleRate = 8000;
inline constexpr uint32_t kMaxSampleRate = 48000;
inline constexpr uint16_t kMinFrameLength = 25; // tenths of a millisecond
inline constexpr uint16_t kMaxFrameLength = 1200;
inline constexpr uint32_t kMinBitrate = 6000;
inline constexpr uint32_t kMaxBitrate = 510000;

// Audio header flag from a phone: its microphone is muted.
inline constexpr uint8_t kAudioFlagMicMuted = 0x01;
// Status flag bit 0: the phone's loudspeaker is muted (send it no audio).
inline constexpr uint8_t kStatusFlagSpeakerMuted = 0x01;

enum class MessageType : uint8_t {
  Audio = 1,
  Hello = 2,
  Accept = 3,
  Reject = 4,
  Ping = 5,
  Pong = 6,
  Status = 7,
  Bye = 8,
  RecordingNotice = 9,
};

// Shared by both sessions, the engine's records and the application.
enum class SessionState : uint8_t {
  Idle = 0,
  Handshaking = 1,
  AwaitingApproval = 2,
  Active = 3,
  Rejected = 4,
  Closed = 5,
};

// "idle", "handshaking", "awaiting approval", "active", "rejected", "closed";
// "?" for anything else.
const char* session_state_name(SessionState state);

// First byte of a Reject payload; only 1..5 are valid on the wire.
enum class RejectReason : uint8_t {
  UnsupportedVersion = 1,
  Denied = 2,
  OverCapacity = 3,
  Malformed = 4,
  NoSlot = 5,
};

using DeviceId = std::array<uint8_t, kDeviceIdSize>;

// The parsed header; the magic is not kept.
struct MessageHeader {
  uint8_t version = kProtocolVersion;
  MessageType type = MessageType::Audio;
  uint8_t flags = 0;
  uint32_t seq = 0;
  uint32_t aux = 0; // Audio: media timestamp in samples; 0 otherwise
};

struct HelloPayload {
  uint8_t lowest_version = kProtocolVersion;
  uint8_t highest_version = kProtocolVersion;
  DeviceId device_id{};
  std::string name; // UTF-8
  uint32_t reserved = 0;
};

struct AcceptPayload {
  uint8_t version = kProtocolVersion;
  uint32_t sample_rate = 0;  // Hz
  uint16_t frame_length = 0; // tenths of a millisecond (100 = 10.0 ms)
  uint32_t bitrate = 0;      // bit/s
  uint32_t peer_id = 0;
};

struct RejectPayload {
  uint8_t reason = 0; // RejectReason
  uint8_t lowest_version = 0;
  uint8_t highest_version = 0;
};

struct PongPayload {
  uint64_t ping_time_ns = 0; // echoed from the Ping
  uint64_t responder_time_ns = 0;
};

struct StatusReport {
  float battery = -1.0f; // 0..1, -1 when unknown
  float mic_peak = 0.0f; // 0..1
  bool mic_muted = false;
  bool charging = false;
  uint8_t flags = 0; // kStatusFlagSpeakerMuted
};

// Appends big-endian values to a caller buffer. The first operation that does
// not fit clears ok; from then on every operation is a no-op, so a message is
// written as a straight sequence of puts and ok is tested once at the end.
struct WireWriter {
  uint8_t* data = nullptr;
  size_t capacity = 0;
  size_t position = 0;
  bool ok = true;

  WireWriter(uint8_t* buffer, size_t cap) : data(buffer), capacity(cap) {}

  void put_u8(uint8_t v);
  void put_u16(uint16_t v);
  void put_u32(uint32_t v);
  void put_u64(uint64_t v);
  void put_f32(float v);
  void put_bytes(const void* bytes, size_t n);
  // Length byte then the bytes; 256 bytes or more clears ok.
  void put_string(std::string_view s);
};

// Reads big-endian values from a caller buffer, with the same sticky ok rule.
struct WireReader {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t position = 0;
  bool ok = true;

  WireReader(const uint8_t* bytes, size_t len) : data(bytes), size(len) {}

  // True when ok and at least n bytes remain; otherwise clears ok.
  bool need(size_t n);
  uint8_t get_u8();
  uint16_t get_u16();
  uint32_t get_u32();
  uint64_t get_u64();
  float get_f32();
  bool get_bytes(void* out, size_t n);
  // Consumes the length byte, then fails when it exceeds max or overruns.
  bool get_string(std::string& out, size_t max);
};

[[nodiscard]] bool is_valid_message_type(uint8_t byte);

void write_header(const MessageHeader& header, uint8_t out[kHeaderSize]);
[[nodiscard]] bool parse_header(const uint8_t* data, size_t len, MessageHeader* out);

// Encoders return the bytes written, or 0 when cap is too small (the buffer
// may then hold a partial payload). Decoders write their output only on
// success and ignore bytes beyond what they read.
[[nodiscard]] size_t encode_hello(const HelloPayload& hello, uint8_t* out, size_t cap);
// The decoded name is valid UTF-8 of at most kMaxNameBytes: invalid sequences
// become U+FFFD, since names reach the user interface and the notes.
[[nodiscard]] bool decode_hello(const uint8_t* data, size_t len, HelloPayload* out);
[[nodiscard]] size_t encode_accept(const AcceptPayload& accept, uint8_t* out, size_t cap);
[[nodiscard]] bool decode_accept(const uint8_t* data, size_t len, AcceptPayload* out);
[[nodiscard]] size_t encode_reject(const RejectPayload& reject, uint8_t* out, size_t cap);
[[nodiscard]] bool decode_reject(const uint8_t* data, size_t len, RejectPayload* out);
[[nodiscard]] size_t encode_ping(uint64_t time_ns, uint8_t* out, size_t cap);
[[nodiscard]] bool decode_ping(const uint8_t* data, size_t len, uint64_t* out);
[[nodiscard]] size_t encode_pong(const PongPayload& pong, uint8_t* out, size_t cap);
[[nodiscard]] bool decode_pong(const uint8_t* data, size_t len, PongPayload* out);
[[nodiscard]] size_t encode_recording_notice(bool on, uint8_t* out, size_t cap);
[[nodiscard]] bool decode_recording_notice(const uint8_t* data, size_t len, bool* out);
[[nodiscard]] size_t encode_status_report(const StatusReport& report, uint8_t* out, size_t cap);
[[nodiscard]] bool decode_status_report(const uint8_t* data, size_t len, StatusReport* out);

// The highest version both ranges share; false when either range is
// malformed (lowest > highest) or they do not overlap.
[[nodiscard]] bool negotiate_version(uint8_t peer_lowest, uint8_t peer_highest, uint8_t own_lowest,
                                     uint8_t own_highest, uint8_t* out);

// Builds header + payload in one kMaxDatagram stack buffer and hands it to the
// transport as one datagram. False for a null transport, a payload above
// kMaxPayload, or when the transport refuses it.
bool send_message(Transport* transport, const MessageHeader& header, const uint8_t* payload,
                  size_t len);

// The longest prefix of s of at most max_bytes that does not split a UTF-8
// character.
std::string_view truncate_utf8(std::string_view s, size_t max_bytes);
[[nodiscard]] bool is_valid_utf8(std::string_view s);
// s with every invalid UTF-8 sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view s);

} // namespace kp
