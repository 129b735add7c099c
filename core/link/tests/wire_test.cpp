/*
 * Checks the wire codec layer by layer. This covers the byte cursors that read and write
 * big-endian integers, floats and length-prefixed strings, the 12-byte message header, and each
 * payload encoder and decoder with its size and range limits. It also covers the UTF-8 cleaning
 * and truncation of names, version negotiation and the names of session states. Most tests are
 * tables of cases run through one decoder, and a decoder that fails is expected to leave its
 * output untouched. A fuzz loop feeds random bytes to every decoder so the sanitizers can catch
 * reads past the end. Fixed byte vectors written from the layouts check field order, which
 * round-trips through the same codec cannot.
 */
#include "core/link/wire.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a 12-byte header: magic, version and type, then zero flags, zero seq and zero aux.
Bytes header_bytes(uint8_t magic, uint8_t version, uint8_t type) {
  return {magic, version, type, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}

// ---- Cursors ----------------------------------------------------------------

TEST(WireWriter, WritesBigEndianAndStopsAtTheFirstFailure) {
  // 1 + 2 + 4 + 8 = 15 bytes are written, leaving exactly one byte free for the failure checks
  // that follow.
  uint8_t buf[16] = {};
  kp::WireWriter w(buf, sizeof buf);
  w.put_u8(0x01);
  w.put_u16(0x0203);
  w.put_u32(0x04050607);
  w.put_u64(0x08090A0B0C0D0E0Full);
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(w.position, 15u);
  const uint8_t expected[15] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  EXPECT_EQ(std::memcmp(buf, expected, 15), 0);

  w.put_u16(0xFFFF); // one byte left: fails, writes nothing
  EXPECT_FALSE(w.ok);
  EXPECT_EQ(w.position, 15u);
  EXPECT_EQ(buf[15], 0);
  w.put_u8(0xAA); // would fit, but the writer has failed
  EXPECT_FALSE(w.ok);
  EXPECT_EQ(buf[15], 0);
}

TEST(WireWriter, StringLimitIs255Bytes) {
  std::vector<uint8_t> buf(600, 0xEE);
  kp::WireWriter w(buf.data(), buf.size());
  // A 255-byte string takes one length byte plus 255 bytes of text, so the position ends at 256.
  w.put_string(std::string(255, 'a'));
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(w.position, 256u);
  EXPECT_EQ(buf[0], 255);

  // A 256-byte string cannot be described by a one-byte length. The write fails before even the
  // length prefix is written, and the failure persists.
  kp::WireWriter w2(buf.data() + 300, 300);
  w2.put_string(std::string(256, 'b'));
  EXPECT_FALSE(w2.ok);
  EXPECT_EQ(w2.position, 0u);
  EXPECT_EQ(buf[300], 0xEE);
  w2.put_u8(1);
  EXPECT_EQ(w2.position, 0u);
}

TEST(WireReader, ReadsBigEndianAndFailsStickily) {
  // The first four bytes are the big-endian IEEE-754 form of 1.0f.
  const uint8_t buf[] = {0x3F, 0x80, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78, 0x9A};
  kp::WireReader r(buf, sizeof buf);
  EXPECT_EQ(r.get_f32(), 1.0f);
  EXPECT_EQ(r.get_u32(), 0x12345678u);
  EXPECT_EQ(r.get_u16(), 0u); // only one byte left
  EXPECT_FALSE(r.ok);
  // The failed read consumes nothing, so the position stays where the last successful read left
  // it.
  EXPECT_EQ(r.position, 8u);
  EXPECT_EQ(r.get_u8(), 0u); // would fit, but the reader has failed
  EXPECT_EQ(r.get_f32(), 0.0f);
  // Once failed, the reader refuses even a zero-byte request.
  EXPECT_FALSE(r.need(0));
}

TEST(WireReader, StringRespectsMaxAndRemainingBytes) {
  const uint8_t two[] = {2, 'h', 'i', 'x'};
  std::string s;
  kp::WireReader ok(two, sizeof two);
  // The length 2 is within the maximum of 2, so "hi" is read and the position stops before the
  // trailing 'x'.
  EXPECT_TRUE(ok.get_string(s, 2));
  EXPECT_EQ(s, "hi");
  EXPECT_EQ(ok.position, 3u);

  kp::WireReader too_long(two, sizeof two);
  // A maximum of 1 below the length 2 fails the read and marks the whole reader failed.
  EXPECT_FALSE(too_long.get_string(s, 1));
  EXPECT_FALSE(too_long.ok);

  // The length claims 5 bytes but only 2 follow.
  const uint8_t overrun[] = {5, 'a', 'b'};
  kp::WireReader r(overrun, sizeof overrun);
  EXPECT_FALSE(r.get_string(s, 64));
  EXPECT_FALSE(r.ok);
}

// ---- Header -----------------------------------------------------------------

TEST(WireHeader, RoundTripsEveryField) {
  kp::MessageHeader h;
  h.type = kp::MessageType::Audio;
  h.flags = 1;
  h.seq = 0xDEADBEEF;
  h.aux = 0x01020304;
  uint8_t buf[kp::kHeaderSize];
  kp::write_header(h, buf);
  // The layout is magic, version 1, type, flags, seq in four big-endian bytes, then aux in four
  // big-endian bytes.
  const uint8_t expected[12] = {0x52, 1, 1, 1, 0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4};
  EXPECT_EQ(std::memcmp(buf, expected, 12), 0);

  kp::MessageHeader out;
  ASSERT_TRUE(kp::parse_header(buf, sizeof buf, &out));
  EXPECT_EQ(out.version, 1);
  EXPECT_EQ(out.type, kp::MessageType::Audio);
  EXPECT_EQ(out.flags, 1);
  EXPECT_EQ(out.seq, 0xDEADBEEFu);
  EXPECT_EQ(out.aux, 0x01020304u);
}

TEST(WireHeader, ParseAcceptsOnlyMagicVersionOneAndKnownTypes) {
  struct Case {
    const char* what;
    Bytes bytes;
    bool ok;
  };
  // Trailing bytes after a complete header still parse; a header one byte short does not.
  Bytes long_bye = header_bytes(0x52, 1, 8);
  long_bye.push_back(0xFF);
  Bytes short_bye = header_bytes(0x52, 1, 8);
  short_bye.pop_back();
  const Case cases[] = {
      {"bye", header_bytes(0x52, 1, 8), true},
      {"bye with a payload", long_bye, true},
      {"version 2", header_bytes(0x52, 2, 8), false},
      {"version 0", header_bytes(0x52, 0, 8), false},
      {"magic 0x51", header_bytes(0x51, 1, 8), false},
      {"type 0", header_bytes(0x52, 1, 0), false},
      {"type 10", header_bytes(0x52, 1, 10), false},
      {"11 bytes", short_bye, false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) {
    kp::MessageHeader out;
    EXPECT_EQ(kp::parse_header(c.bytes.data(), c.bytes.size(), &out), c.ok) << c.what;
  }
  const Bytes good = header_bytes(0x52, 1, 8);
  // A null buffer or a null output makes the parse fail.
  EXPECT_FALSE(kp::parse_header(nullptr, 12, nullptr));
  EXPECT_FALSE(kp::parse_header(good.data(), good.size(), nullptr));
  // Exactly types 1 through 9 are valid, and every other byte value is refused.
  for (int t = 0; t < 256; ++t)
    EXPECT_EQ(kp::is_valid_message_type(static_cast<uint8_t>(t)), t >= 1 && t <= 9) << t;
}

// ---- Hello ------------------------------------------------------------------

Bytes hello_bytes(uint8_t lo, uint8_t hi, size_t name_len, bool with_reserved = true,
                  size_t extra = 0) {
  // Layout: lowest version, highest version, 32 device-id bytes, name length, name, a 4-byte
  // reserved word, then optional extra bytes. Without the name, that fixed part is 39 bytes.
  Bytes b{lo, hi};
  for (int i = 0; i < 32; ++i) b.push_back(static_cast<uint8_t>(i + 1));
  b.push_back(static_cast<uint8_t>(name_len));
  for (size_t i = 0; i < name_len; ++i) b.push_back('n');
  if (with_reserved) b.insert(b.end(), {0xCA, 0xFE, 0xBA, 0xBE});
  b.insert(b.end(), extra, 0x77);
  return b;
}

TEST(WireHello, RoundTrip) {
  kp::HelloPayload h;
  h.lowest_version = 1;
  h.highest_version = 3;
  for (size_t i = 0; i < h.device_id.size(); ++i) h.device_id[i] = static_cast<uint8_t>(0xA0 + i);
  h.name = "Kitchen phone \xC3\xA9";
  h.reserved = 0x11223344;
  uint8_t buf[256];
  const size_t n = kp::encode_hello(h, buf, sizeof buf);
  // The encoded size is the fixed part plus the name bytes, so "Kitchen phone " with its two-byte
  // character encodes to 39 + 16 bytes.
  EXPECT_EQ(n, kp::kHelloFixedSize + h.name.size());
  kp::HelloPayload out;
  ASSERT_TRUE(kp::decode_hello(buf, n, &out));
  EXPECT_EQ(out.lowest_version, 1);
  EXPECT_EQ(out.highest_version, 3);
  EXPECT_EQ(out.device_id, h.device_id);
  EXPECT_EQ(out.name, h.name);
  EXPECT_EQ(out.reserved, 0x11223344u);
}

TEST(WireHello, DecodeBoundsTable) {
  struct Case {
    const char* what;
    Bytes bytes;
    bool ok;
  };
  const Bytes full = hello_bytes(1, 1, 10);
  // 33 bytes stop inside the device id and 34 end just before the name length. 40 bytes hold the
  // 35-byte prefix but only 5 of the 10 name bytes.
  const Case cases[] = {
      {"empty name", hello_bytes(1, 1, 0), true},
      {"64-byte name", hello_bytes(1, 1, 64), true},
      {"65-byte name", hello_bytes(1, 1, 65), false},
      {"no reserved word", hello_bytes(1, 1, 10, false), false},
      {"extra bytes after reserved", hello_bytes(1, 1, 10, true, 5), true},
      {"lowest 0", hello_bytes(0, 1, 10), false},
      {"lowest 2 highest 1", hello_bytes(2, 1, 10), false},
      {"versions 2..3", hello_bytes(2, 3, 10), true},
      {"33 bytes", Bytes(full.begin(), full.begin() + 33), false},
      {"34 bytes, no name length", Bytes(full.begin(), full.begin() + 34), false},
      {"name cut short", Bytes(full.begin(), full.begin() + 40), false},
      {"reserved cut short", Bytes(full.begin(), full.end() - 1), false},
  };
  for (const Case& c : cases) {
    kp::HelloPayload out;
    // The sentinel shows whether a failed decode wrote to the output.
    out.name = "untouched";
    EXPECT_EQ(kp::decode_hello(c.bytes.data(), c.bytes.size(), &out), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_EQ(out.name, "untouched") << c.what;
    }
  }
  kp::HelloPayload out;
  EXPECT_FALSE(kp::decode_hello(nullptr, 50, &out));
  EXPECT_FALSE(kp::decode_hello(full.data(), full.size(), nullptr));
}

TEST(WireHello, EncodeFailsWithoutRoom) {
  kp::HelloPayload h;
  h.name = "abc";
  uint8_t buf[300];
  // With capacity 33 the versions and device id (34 bytes) do not fit. 42 is 39 fixed bytes plus
  // the 3-byte name.
  EXPECT_EQ(kp::encode_hello(h, buf, 33), 0u);
  EXPECT_EQ(kp::encode_hello(h, buf, 34), 0u);  // no name
  EXPECT_EQ(kp::encode_hello(h, buf, 41), 0u);  // no reserved
  EXPECT_EQ(kp::encode_hello(h, buf, 42), 42u); // exactly fits
  // The encoder accepts names up to the 255-byte limit of the length prefix, one byte wider than
  // the 64-byte limit the decoder enforces.
  h.name.assign(255, 'x');
  EXPECT_EQ(kp::encode_hello(h, buf, sizeof buf), 39u + 255u);
  h.name.assign(256, 'x');
  EXPECT_EQ(kp::encode_hello(h, buf, sizeof buf), 0u);
}

TEST(WireHello, DecodedNamesAreValidUtf8) {
  struct Case {
    const char* what;
    std::string wire;
    std::string decoded;
  };
  // Each invalid run becomes one three-byte replacement character U+FFFD. A bad lead byte is
  // replaced together with the continuation bytes after it, and overlong forms and surrogates
  // count as invalid.
  const Case cases[] = {
      {"ascii", "Anna", "Anna"},
      {"two-byte", "Zo\xC3\xAB", "Zo\xC3\xAB"},
      {"four-byte", "\xF0\x9F\x8E\xA4 mic", "\xF0\x9F\x8E\xA4 mic"},
      {"stray continuation", "a\x80z", "a\xEF\xBF\xBDz"},
      {"bad lead with its tail", "a\xFF\x80\x80z", "a\xEF\xBF\xBDz"},
      {"overlong slash", "\xC0\xAF", "\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD"},
      {"cut sequence at end", "ab\xE2\x82", "ab\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    kp::HelloPayload h;
    h.name = c.wire;
    uint8_t buf[256];
    // The invalid names are encoded as they are, because cleaning happens only on decode.
    const size_t n = kp::encode_hello(h, buf, sizeof buf);
    kp::HelloPayload out;
    ASSERT_TRUE(kp::decode_hello(buf, n, &out)) << c.what;
    EXPECT_EQ(out.name, c.decoded) << c.what;
    EXPECT_TRUE(kp::is_valid_utf8(out.name)) << c.what;
  }

  // 64 invalid bytes would triple in size as replacements: still at most 64.
  kp::HelloPayload h;
  h.name.assign(64, '\xFF');
  uint8_t buf[256];
  kp::HelloPayload out;
  ASSERT_TRUE(kp::decode_hello(buf, kp::encode_hello(h, buf, sizeof buf), &out));
  EXPECT_LE(out.name.size(), kp::kMaxNameBytes);
  EXPECT_TRUE(kp::is_valid_utf8(out.name));
}

TEST(WireUtf8, TruncateNeverSplitsACharacter) {
  const std::string euro = "\xE2\x82\xAC"; // 3 bytes
  std::string s;
  for (int i = 0; i < 30; ++i) s += euro; // 90 bytes
  const std::string_view cut = kp::truncate_utf8(s, 64);
  // Thirty three-byte characters make 90 bytes. A cut at 64 would split the 22nd character, so it
  // falls back to 21 × 3 = 63 bytes.
  EXPECT_EQ(cut.size(), 63u);
  EXPECT_TRUE(kp::is_valid_utf8(cut));
  EXPECT_EQ(kp::truncate_utf8("short", 64), "short");
  // Plain ASCII is cut exactly at the limit.
  EXPECT_EQ(kp::truncate_utf8(std::string(70, 'a'), 64).size(), 64u);
}

// ---- Accept -----------------------------------------------------------------

TEST(WireAccept, BoundsTable) {
  struct Case {
    const char* what;
    uint8_t version;
    uint32_t rate;
    uint16_t frame;
    uint32_t bitrate;
    bool ok;
  };
  const Case cases[] = {
      {"typical", 1, 48000, 100, 32000, true},
      {"lowest bounds", 1, 8000, 25, 6000, true},
      {"highest bounds", 1, 48000, 1200, 510000, true},
      {"rate 7999", 1, 7999, 100, 32000, false},
      {"rate 48001", 1, 48001, 100, 32000, false},
      {"frame 24", 1, 48000, 24, 32000, false},
      {"frame 1201", 1, 48000, 1201, 32000, false},
      {"bitrate 5999", 1, 48000, 100, 5999, false},
      {"bitrate 510001", 1, 48000, 100, 510001, false},
      {"version 2", 2, 48000, 100, 32000, false},
      {"version 0", 0, 48000, 100, 32000, false},
  };
  for (const Case& c : cases) {
    // Every case encodes to 15 bytes, so the out-of-range values do reach the decoder. The
    // accepted ranges are sample rate 8000..48000, frame length 25..1200, bitrate 6000..510000 and
    // version 1 only.
    const kp::AcceptPayload a{c.version, c.rate, c.frame, c.bitrate, 0x01020304};
    uint8_t buf[16];
    ASSERT_EQ(kp::encode_accept(a, buf, sizeof buf), 15u);
    // out is zero-initialised so a failed decode can be seen to leave sample_rate at 0.
    kp::AcceptPayload out{};
    EXPECT_EQ(kp::decode_accept(buf, 15, &out), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(out.sample_rate, c.rate);
      EXPECT_EQ(out.frame_length, c.frame);
      EXPECT_EQ(out.bitrate, c.bitrate);
      EXPECT_EQ(out.peer_id, 0x01020304u);
    } else {
      EXPECT_EQ(out.sample_rate, 0u) << c.what; // untouched
    }
  }
  const kp::AcceptPayload a{1, 48000, 100, 32000, 7};
  uint8_t buf[16];
  kp::AcceptPayload out;
  EXPECT_EQ(kp::encode_accept(a, buf, 14), 0u);
  EXPECT_EQ(kp::encode_accept(a, buf, sizeof buf), kp::kAcceptPayloadSize);
  // One byte short fails, while a sixteenth byte after the payload is ignored.
  EXPECT_FALSE(kp::decode_accept(buf, 14, &out));
  EXPECT_TRUE(kp::decode_accept(buf, 16, &out)); // a trailing byte is ignored
}

// ---- Small payloads ---------------------------------------------------------

TEST(WireReject, ReasonMustBeKnownAndPayloadThreeBytes) {
  uint8_t buf[3];
  ASSERT_EQ(kp::encode_reject({5, 1, 1}, buf, sizeof buf), 3u);
  EXPECT_EQ(buf[0], 5);
  EXPECT_EQ(kp::encode_reject({5, 1, 1}, buf, 2), 0u);
  // Reasons 1 through 5 decode and 0 and 6 do not. The version bytes are not checked at all.
  for (int reason = 0; reason <= 6; ++reason) {
    const uint8_t b[3] = {static_cast<uint8_t>(reason), 7, 9};
    kp::RejectPayload out;
    const bool ok = kp::decode_reject(b, 3, &out);
    EXPECT_EQ(ok, reason >= 1 && reason <= 5) << reason;
    if (ok) {
      EXPECT_EQ(out.lowest_version, 7); // copied as they are
      EXPECT_EQ(out.highest_version, 9);
    }
  }
  const uint8_t two[2] = {1, 1};
  kp::RejectPayload out;
  // A two-byte payload lacks the highest-version byte.
  EXPECT_FALSE(kp::decode_reject(two, 2, &out));
}

TEST(WirePingPong, RoundTripAndShortPayloads) {
  uint8_t buf[16];
  ASSERT_EQ(kp::encode_ping(0x0102030405060708ull, buf, sizeof buf), 8u);
  // Big-endian, so the most significant byte comes first.
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(buf[7], 8);
  uint64_t t = 0;
  EXPECT_TRUE(kp::decode_ping(buf, 8, &t));
  EXPECT_EQ(t, 0x0102030405060708ull);
  EXPECT_FALSE(kp::decode_ping(buf, 7, &t));
  EXPECT_EQ(kp::encode_ping(1, buf, 7), 0u);

  // The maximum 64-bit ping time checks that no upper bits are lost on the way through.
  const kp::PongPayload pong{std::numeric_limits<uint64_t>::max(), 42};
  ASSERT_EQ(kp::encode_pong(pong, buf, sizeof buf), 16u);
  EXPECT_EQ(kp::encode_pong(pong, buf, 15), 0u);
  kp::PongPayload out;
  EXPECT_TRUE(kp::decode_pong(buf, 16, &out));
  EXPECT_EQ(out.ping_time_ns, pong.ping_time_ns);
  EXPECT_EQ(out.responder_time_ns, 42u);
  // A pong needs all 16 bytes. Every shorter length fails, even 8, which would still hold the ping
  // time.
  for (size_t len = 8; len < 16; ++len) EXPECT_FALSE(kp::decode_pong(buf, len, &out)) << len;
}

TEST(WireRecordingNotice, AnyNonZeroByteIsOn) {
  uint8_t buf[1];
  ASSERT_EQ(kp::encode_recording_notice(true, buf, 1), 1u);
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(kp::encode_recording_notice(true, buf, 0), 0u);
  bool on = false;
  const uint8_t two = 0x02, zero = 0;
  // Encoding writes 1, but decoding treats any non-zero byte as on.
  EXPECT_TRUE(kp::decode_recording_notice(&two, 1, &on));
  EXPECT_TRUE(on);
  EXPECT_TRUE(kp::decode_recording_notice(&zero, 1, &on));
  EXPECT_FALSE(on);
  EXPECT_FALSE(kp::decode_recording_notice(&two, 0, &on));
}

// ---- Status -----------------------------------------------------------------

TEST(WireStatus, RoundTripAndLengths) {
  // A status report is two 4-byte floats, the mic-muted and charging bytes, then the flags byte:
  // 11 bytes.
  const kp::StatusReport s{0.5f, 0.25f, true, true, kp::kStatusFlagSpeakerMuted};
  uint8_t buf[11];
  ASSERT_EQ(kp::encode_status_report(s, buf, sizeof buf), 11u);
  EXPECT_EQ(kp::encode_status_report(s, buf, 10), 0u);
  kp::StatusReport out;
  ASSERT_TRUE(kp::decode_status_report(buf, 11, &out));
  EXPECT_EQ(out.battery, 0.5f);
  EXPECT_EQ(out.mic_peak, 0.25f);
  EXPECT_TRUE(out.mic_muted);
  EXPECT_TRUE(out.charging);
  EXPECT_EQ(out.flags, 1);

  // The flags byte is optional: 10 bytes decode with flags 0, while 9 bytes fail.
  ASSERT_TRUE(kp::decode_status_report(buf, 10, &out));
  EXPECT_EQ(out.flags, 0);
  EXPECT_FALSE(kp::decode_status_report(buf, 9, &out));
}

TEST(WireStatus, OutOfRangeLevelsBecomeUnknownOrSilent) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float battery, peak, want_battery, want_peak;
  };
  // A battery level outside 0..1 or NaN becomes -1, meaning unknown. A mic peak outside 0..1 or
  // NaN becomes 0. Both ends of the range, 0 and 1, are kept as they are.
  const Case cases[] = {
      {1.5f, 0.5f, -1.0f, 0.5f}, {nan, 0.5f, -1.0f, 0.5f},  {-0.5f, 0.5f, -1.0f, 0.5f},
      {1.0f, 0.0f, 1.0f, 0.0f},  {0.0f, 1.0f, 0.0f, 1.0f},  {0.5f, -0.1f, 0.5f, 0.0f},
      {0.5f, nan, 0.5f, 0.0f},   {0.5f, 1.01f, 0.5f, 0.0f},
  };
  for (const Case& c : cases) {
    uint8_t buf[11];
    ASSERT_EQ(kp::encode_status_report({c.battery, c.peak, false, false, 0}, buf, sizeof buf),
              sizeof buf);
    kp::StatusReport out;
    ASSERT_TRUE(kp::decode_status_report(buf, 11, &out));
    EXPECT_EQ(out.battery, c.want_battery) << c.battery;
    EXPECT_EQ(out.mic_peak, c.want_peak) << c.peak;
  }
}

// ---- Version negotiation ----------------------------------------------------

TEST(WireVersion, NegotiationTable) {
  struct Case {
    uint8_t pl, ph, ol, oh;
    bool ok;
    uint8_t result;
  };
  // The result is the highest version both ranges share. For 1..5 against 2..4 that is 4, and for
  // 3..9 against 1..4 it is also 4. Ranges that do not overlap (2..3 against 1..1) fail, as does a
  // range whose lowest exceeds its highest (2..1 or 3..2).
  const Case cases[] = {
      {1, 1, 1, 1, true, 1},  {1, 3, 1, 1, true, 1}, {2, 3, 1, 1, false, 0}, {1, 1, 2, 1, false, 0},
      {3, 2, 1, 5, false, 0}, {1, 5, 2, 4, true, 4}, {3, 9, 1, 4, true, 4},
  };
  for (const Case& c : cases) {
    uint8_t out = 0;
    EXPECT_EQ(kp::negotiate_version(c.pl, c.ph, c.ol, c.oh, &out), c.ok)
        << int(c.pl) << ".." << int(c.ph) << " vs " << int(c.ol) << ".." << int(c.oh);
    if (c.ok) {
      EXPECT_EQ(out, c.result);
    }
  }
  // A null output makes negotiation fail even when the ranges match.
  EXPECT_FALSE(kp::negotiate_version(1, 1, 1, 1, nullptr));
}

// ---- Arbitrary input --------------------------------------------------------

// Random datagrams through every decoder: nothing may crash or read out of
// bounds (the sanitizers watch), and whatever decodes must respect the bounds.
TEST(WireFuzz, RandomBytesDecodeSafely) {
  std::mt19937 rng(12345);
  std::vector<uint8_t> buf;
  for (int iter = 0; iter < 20000; ++iter) {
    // Lengths run from 0 to 119, so both empty and oversized inputs occur.
    const size_t len = rng() % 120;
    buf.assign(len, 0);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    // Make a valid header likely, so the payload decoders see real traffic.
    if (len >= 3 && (iter & 1)) {
      buf[0] = 0x52;
      buf[1] = 1;
      buf[2] = static_cast<uint8_t>(1 + rng() % 9);
    }
    // An exact-size heap copy lets ASan catch a read one past the end.
    std::vector<uint8_t> exact(buf);
    const uint8_t* d = exact.data();
    // Random bytes: any verdict will do, as long as nothing reads out of bounds.
    kp::MessageHeader h;
    (void)kp::parse_header(d, len, &h);
    kp::HelloPayload hello;
    // Whatever a decode accepts must meet the payload rules. The name is at most kMaxNameBytes and
    // valid UTF-8, and the versions form a range starting at 1 or higher.
    if (kp::decode_hello(d, len, &hello)) {
      EXPECT_LE(hello.name.size(), kp::kMaxNameBytes);
      EXPECT_TRUE(kp::is_valid_utf8(hello.name));
      EXPECT_GE(hello.lowest_version, 1);
      EXPECT_LE(hello.lowest_version, hello.highest_version);
    }
    kp::AcceptPayload accept;
    if (kp::decode_accept(d, len, &accept)) {
      // An Accept only decodes with version 1.
      EXPECT_EQ(accept.version, 1);
    }
    kp::RejectPayload reject;
    (void)kp::decode_reject(d, len, &reject);
    uint64_t t;
    (void)kp::decode_ping(d, len, &t);
    kp::PongPayload pong;
    (void)kp::decode_pong(d, len, &pong);
    bool on;
    (void)kp::decode_recording_notice(d, len, &on);
    kp::StatusReport status;
    if (kp::decode_status_report(d, len, &status)) {
      // After clamping, the battery is either -1 or within 0..1, and the peak is always within
      // 0..1.
      EXPECT_TRUE(status.battery == -1.0f || (status.battery >= 0.0f && status.battery <= 1.0f));
      EXPECT_TRUE(status.mic_peak >= 0.0f && status.mic_peak <= 1.0f);
    }
    const std::string s(exact.begin(), exact.end());
    const std::string clean = kp::sanitize_utf8(s);
    EXPECT_TRUE(kp::is_valid_utf8(clean));
    // Truncating an already clean string at any length from 0 to 69 must keep it valid.
    EXPECT_TRUE(kp::is_valid_utf8(kp::truncate_utf8(clean, rng() % 70)));
  }
}

// ---- Fixed byte vectors -----------------------------------------------------
// Written by hand from the wire layouts, not by the codec: both ends use this codec, so a
// field-order mistake made in both directions would still round-trip. Every field holds a
// distinct value, so a swap of two fields shows.

template <class Encode>
Bytes encoded(Encode encode) {
  // The encoder's return value is used as the length, so a failed encode returns 0 and yields an
  // empty vector that will not match the expected bytes.
  uint8_t buf[kp::kMaxDatagram];
  return Bytes(buf, buf + encode(buf, sizeof buf));
}

TEST(WireVectors, HelloMatchesItsLayoutBothWays) {
  kp::HelloPayload h;
  h.lowest_version = 1;
  h.highest_version = 2;
  for (size_t i = 0; i < h.device_id.size(); ++i) h.device_id[i] = static_cast<uint8_t>(0x10 + i);
  h.name = "Ann";
  h.reserved = 0x01020304;
  Bytes bytes{0x01, 0x02};
  for (uint8_t i = 0; i < 32; ++i) bytes.push_back(static_cast<uint8_t>(0x10 + i));
  // Then the name length 3, the text "Ann", and the reserved word in big-endian order.
  bytes.insert(bytes.end(), {0x03, 'A', 'n', 'n', 0x01, 0x02, 0x03, 0x04});

  EXPECT_EQ(encoded([&](uint8_t* b, size_t cap) { return kp::encode_hello(h, b, cap); }), bytes);
  kp::HelloPayload out;
  ASSERT_TRUE(kp::decode_hello(bytes.data(), bytes.size(), &out));
  EXPECT_EQ(out.lowest_version, 1);
  EXPECT_EQ(out.highest_version, 2);
  EXPECT_EQ(out.device_id, h.device_id);
  EXPECT_EQ(out.name, "Ann");
  EXPECT_EQ(out.reserved, 0x01020304u);
}

TEST(WireVectors, AcceptMatchesItsLayoutBothWays) {
  const kp::AcceptPayload a{1, 48000, 100, 24000, 0x0A0B0C0D};
  const Bytes bytes{0x01,                   // version
                    0x00, 0x00, 0xBB, 0x80, // sample rate 48000
                    0x00, 0x64,             // frame length 100
                    0x00, 0x00, 0x5D, 0xC0, // bitrate 24000
                    0x0A, 0x0B, 0x0C, 0x0D};
  EXPECT_EQ(encoded([&](uint8_t* b, size_t cap) { return kp::encode_accept(a, b, cap); }), bytes);
  kp::AcceptPayload out;
  ASSERT_TRUE(kp::decode_accept(bytes.data(), bytes.size(), &out));
  EXPECT_EQ(out.version, 1);
  EXPECT_EQ(out.sample_rate, 48000u);
  EXPECT_EQ(out.frame_length, 100u);
  EXPECT_EQ(out.bitrate, 24000u);
  EXPECT_EQ(out.peer_id, 0x0A0B0C0Du);
}

TEST(WireVectors, RejectPingPongAndNoticeMatchTheirLayoutsBothWays) {
  const Bytes reject{0x03, 0x01, 0x02}; // over capacity, versions 1..2
  EXPECT_EQ(encoded([](uint8_t* b, size_t cap) {
              return kp::encode_reject({3, 1, 2}, b, cap);
            }),
            reject);
  kp::RejectPayload r;
  ASSERT_TRUE(kp::decode_reject(reject.data(), reject.size(), &r));
  EXPECT_EQ(r.reason, 3);
  EXPECT_EQ(r.lowest_version, 1);
  EXPECT_EQ(r.highest_version, 2);

  const Bytes ping{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  EXPECT_EQ(encoded([](uint8_t* b, size_t cap) {
              return kp::encode_ping(0x0102030405060708ull, b, cap);
            }),
            ping);
  uint64_t t = 0;
  ASSERT_TRUE(kp::decode_ping(ping.data(), ping.size(), &t));
  EXPECT_EQ(t, 0x0102030405060708ull);

  const Bytes pong{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // ping time
                   0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18}; // responder time
  const kp::PongPayload p{0x0102030405060708ull, 0x1112131415161718ull};
  EXPECT_EQ(encoded([&](uint8_t* b, size_t cap) { return kp::encode_pong(p, b, cap); }), pong);
  kp::PongPayload po;
  ASSERT_TRUE(kp::decode_pong(pong.data(), pong.size(), &po));
  EXPECT_EQ(po.ping_time_ns, p.ping_time_ns);
  EXPECT_EQ(po.responder_time_ns, p.responder_time_ns);

  for (const bool on : {false, true}) {
    const Bytes notice{static_cast<uint8_t>(on)};
    EXPECT_EQ(
        encoded([&](uint8_t* b, size_t cap) { return kp::encode_recording_notice(on, b, cap); }),
        notice);
    // decoded starts as the opposite value, so a decode that wrote nothing would fail the check.
    bool decoded = !on;
    ASSERT_TRUE(kp::decode_recording_notice(notice.data(), notice.size(), &decoded));
    EXPECT_EQ(decoded, on);
  }
}

TEST(WireVectors, StatusMatchesItsLayoutBothWays) {
  const kp::StatusReport s{0.5f, 0.25f, true, false, kp::kStatusFlagSpeakerMuted};
  const Bytes bytes{0x3F, 0x00, 0x00, 0x00, // battery 0.5
                    0x3E, 0x80, 0x00, 0x00, // mic peak 0.25
                    0x01,                   // mic muted
                    0x00,                   // not charging
                    0x01};                  // loudspeaker muted
  EXPECT_EQ(encoded([&](uint8_t* b, size_t cap) { return kp::encode_status_report(s, b, cap); }),
            bytes);
  kp::StatusReport out;
  ASSERT_TRUE(kp::decode_status_report(bytes.data(), bytes.size(), &out));
  EXPECT_EQ(out.battery, 0.5f);
  EXPECT_EQ(out.mic_peak, 0.25f);
  EXPECT_TRUE(out.mic_muted);
  EXPECT_FALSE(out.charging);
  EXPECT_EQ(out.flags, kp::kStatusFlagSpeakerMuted);
}

TEST(WireSessionState, Names) {
  EXPECT_STREQ(kp::session_state_name(kp::SessionState::Idle), "idle");
  EXPECT_STREQ(kp::session_state_name(kp::SessionState::Handshaking), "handshaking");
  EXPECT_STREQ(kp::session_state_name(kp::SessionState::AwaitingApproval), "awaiting approval");
  EXPECT_STREQ(kp::session_state_name(kp::SessionState::Active), "active");
  EXPECT_STREQ(kp::session_state_name(kp::SessionState::Rejected), "rejected");
  EXPECT_STREQ(kp::session_state_name(kp::SessionState::Closed), "closed");
  // A value past the last state gets "?" instead of a name.
  EXPECT_STREQ(kp::session_state_name(static_cast<kp::SessionState>(6)), "?");
}

} // namespace
