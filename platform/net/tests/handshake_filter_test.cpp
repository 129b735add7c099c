// Which datagrams reach OpenSSL while a handshake is under way.

#include "platform/net/handshake_filter.h"

#include <gtest/gtest.h>
#include <vector>

namespace kp::net::detail {
namespace {

using Bytes = std::vector<uint8_t>;

// Takes the left side by value, so each chained + appends to a fresh copy and never changes named
// constants such as kRandom that appear on the left.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Puts a 13-byte header ahead of body: the type, two fixed version bytes, the epoch big-endian,
// six sequence bytes ending in 9, then the body's length in two bytes, so a 2-byte body gives a
// 15-byte record.
Bytes record(uint8_t type, uint16_t epoch, const Bytes& body) {
  return Bytes{type, 0xFE, 0xFD, uint8_t(epoch >> 8),       uint8_t(epoch),      0, 0, 0,
               0,    0,    9,    uint8_t(body.size() >> 8), uint8_t(body.size())} +
         body;
}

// Three big-endian bytes, the width of a handshake length or offset: u24(200) is {0, 0, 200} and
// u24(100000) is {1, 0x86, 0xA0}.
Bytes u24(size_t v) { return {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// One fragment: the message's declared length, and the part of it that is here.
Bytes fragment(uint8_t type, size_t length, size_t offset, const Bytes& part) {
  // A 12-byte header (type, declared length, a fixed message sequence of {0, 2}, offset, part
  // length) and then the part, so a case can declare a message far longer than the bytes it
  // carries.
  return Bytes{type} + u24(length) + Bytes{0, 2} + u24(offset) + u24(part.size()) + part;
}
// A whole message is the single fragment at offset 0 whose part is the full declared length.
Bytes message(uint8_t type, const Bytes& body) { return fragment(type, body.size(), 0, body); }

const Bytes kRandom(32, 0x5A);
// Fixed hello bodies shared by several cases; the malformed server hellos are spelled out in place
// instead, keeping the same prefix and changing only what follows it.
const Bytes kClientHello = Bytes{0xFE, 0xFD} + kRandom + Bytes{0} + Bytes{4, 1, 2, 3, 4} +
                           Bytes{0, 2, 0x00, 0xA8} + Bytes{1, 0} + Bytes{0, 4, 0x00, 0x17, 0, 0};
const Bytes kServerHello =
    Bytes{0xFE, 0xFD} + kRandom + Bytes{0} + Bytes{0x00, 0xA8, 0} + Bytes{0, 4, 0x00, 0x17, 0, 0};
// A two-byte length of 6 followed by exactly six bytes, so its length field agrees with the bytes
// present.
const Bytes kIdentity = {0, 6, 'o', 'r', 'v', 'a', 'n', 'e'};

// Each case is a whole datagram, possibly several records, so one bad record behind a good one
// refuses all of it.
TEST(HandshakeFilter, DropsWhatAnyoneCouldForgeInTheClear) {
  struct Case {
    const char* what;
    bool server; // the receiving end
    Bytes datagram;
    bool admitted;
  };
  // The same message can be admitted at one end and refused at the other, as the hellos sent to
  // the wrong end show. Bounds are checked on the numbers: the fragment at offset 90 with 20 bytes
  // ends at 110, past its declared 100.
  const Case cases[] = {
      // What each end really receives.
      {"client hello", true, record(22, 0, message(1, kClientHello)), true},
      {"client key exchange, cipher change and finished", true,
       record(22, 0, message(16, kIdentity)) + record(20, 0, {1}) + record(22, 1, Bytes(40, 7)),
       true},
      {"a fragment of a client hello", true, record(22, 0, fragment(1, 200, 100, Bytes(50, 1))),
       true},
      {"hello verify request", false, record(22, 0, message(3, Bytes{0xFE, 0xFF, 2, 9, 9})), true},
      {"server hello and done", false,
       record(22, 0, message(2, kServerHello)) + record(22, 0, message(14, {})), true},
      {"server hello, identity hint and done in one record", false,
       record(22, 0, message(2, kServerHello) + message(12, kIdentity) + message(14, {})), true},
      {"any protected record", false, record(21, 1, Bytes(26, 3)), true},
      {"a fragment of the longest message a handshake may need", true,
       record(22, 0, fragment(1, kMaxHandshakeMessage, 0, Bytes(100, 1))), true},
      // Alerts in the clear.
      {"fatal alert", false, record(21, 0, {2, 40}), false},
      {"warning alert", false, record(21, 0, {1, 90}), false},
      {"close notify", true, record(21, 0, {1, 0}), false},
      {"an alert behind a real hello", false,
       record(22, 0, message(2, kServerHello)) + record(21, 0, {2, 40}), false},
      // Messages longer than a handshake needs: OpenSSL would set their length aside.
      {"a byte of a 100 kB message", true, record(22, 0, fragment(16, 100000, 0, {1})), false},
      {"a byte of a message one byte too long", true,
       record(22, 0, fragment(1, kMaxHandshakeMessage + 1, 5, {1})), false},
      // Malformed or out of place.
      {"garbage server hello", false, record(22, 0, message(2, Bytes(60, 0xC3))), false},
      {"server hello with another cipher suite", false,
       record(22, 0,
              message(2, Bytes{0xFE, 0xFD} + kRandom + Bytes{0} + Bytes{0x00, 0x2F, 0, 0, 0})),
       false},
      {"server hello whose extensions overrun it", false,
       record(22, 0, message(2, Bytes{0xFE, 0xFD} + kRandom + Bytes{0, 0x00, 0xA8, 0, 0, 9})),
       false},
      {"hello done with a body", false, record(22, 0, message(14, {0})), false},
      {"a server's message sent to the server", true, record(22, 0, message(2, kServerHello)),
       false},
      {"a client's message sent to the client", false, record(22, 0, message(1, kClientHello)),
       false},
      {"a certificate", false, record(22, 0, message(11, Bytes(30, 0))), false},
      {"a fragment beyond its message's end", true,
       record(22, 0, fragment(1, 100, 90, Bytes(20, 1))), false},
      {"a fragment longer than its record", true,
       record(22, 0, Bytes{1} + u24(100) + Bytes{0, 2} + u24(0) + u24(100) + Bytes(10, 1)), false},
      {"a record longer than the datagram", true,
       Bytes{22, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 200} + message(1, kClientHello), false},
      {"a cipher change of another value", false, record(20, 0, {2}), false},
      {"application data in the clear", false, record(23, 0, Bytes(30, 1)), false},
      {"an empty handshake record", true, record(22, 0, {}), false},
  };
  // The case's description is printed on a mismatch, so a failing line names which datagram broke.
  for (const auto& c : cases)
    EXPECT_EQ(admissible_in_handshake(c.datagram.data(), c.datagram.size(), c.server), c.admitted)
        << c.what;
}

} // namespace
} // namespace kp::net::detail
