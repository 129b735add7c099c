/*
 * Test doubles for Transport and builders for wire datagrams. Linking two DirectTransports through
 * peer makes a send run the other side's receiver synchronously on the caller's stack.
 * RecordingTransport stores each accepted send for inspection, and deliver lets a test inject
 * inbound datagrams. The builders write a kHeaderSize-byte MessageHeader followed by a payload
 * from the wire encoders. The fixed-size builders fail the current test through EXPECT_EQ when an
 * encoder returns a different length.
 */
#pragma once

// Small helpers shared by the session tests: a transport that records what is
// sent, one that hands datagrams straight across, and builders for datagrams.

#include "core/link/transport.h"
#include "core/link/wire.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

namespace kp::test {

using Bytes = std::vector<uint8_t>;

// Hands every datagram straight to the other side's registered receiver, without
// copying or queueing.
class DirectTransport : public Transport {
public:
  DirectTransport* peer = nullptr;
  DatagramCallback fn = nullptr;
  void* ctx = nullptr;
  bool send(const uint8_t* data, size_t len) override {
    // peer must be set before the first send. Without a receiver on the peer the datagram is
    // dropped, yet send still reports success.
    if (peer->fn != nullptr) peer->fn(data, len, peer->ctx);
    return true;
  }
  void set_receive_callback(DatagramCallback f, void* c) override {
    fn = f;
    ctx = c;
  }
  bool is_connected() const override { return true; }
};

// Records every datagram; refuses sends while `refuse` is set.
class RecordingTransport : public Transport {
public:
  bool send(const uint8_t* data, size_t len) override {
    // attempts also counts refused sends, so a test can tell retries apart from the stored
    // datagrams in sent.
    ++attempts;
    if (refuse) return false;
    sent.emplace_back(data, data + len);
    return true;
  }
  void set_receive_callback(DatagramCallback f, void* c) override {
    fn = f;
    ctx = c;
  }
  // refuse also acts as the disconnect switch that is_connected reports.
  bool is_connected() const override { return !refuse; }

  // Hands one datagram to whoever registered.
  void deliver(const Bytes& datagram) const {
    if (fn != nullptr) fn(datagram.data(), datagram.size(), ctx);
  }

  MessageHeader header(size_t i) const {
    MessageHeader h;
    // at() throws for an index past the recorded sends. A header that fails to parse fails the
    // test, and the partly filled header is returned anyway.
    EXPECT_TRUE(parse_header(sent.at(i).data(), sent.at(i).size(), &h));
    return h;
  }
  Bytes payload(size_t i) const {
    // sent[i] is assumed to hold at least kHeaderSize bytes.
    return Bytes(sent.at(i).begin() + kHeaderSize, sent.at(i).end());
  }
  MessageType type(size_t i) const { return header(i).type; }

  std::vector<Bytes> sent;
  int attempts = 0;
  bool refuse = false;
  DatagramCallback fn = nullptr;
  void* ctx = nullptr;
};

inline Bytes datagram(MessageType type, const Bytes& payload = {}, uint32_t seq = 0,
                      uint32_t aux = 0, uint8_t flags = 0) {
  MessageHeader h;
  h.type = type;
  h.seq = seq;
  h.aux = aux;
  h.flags = flags;
  Bytes out(kHeaderSize);
  write_header(h, out.data());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline Bytes hello_payload(const DeviceId& id, const std::string& name, uint8_t lo = 1,
                           uint8_t hi = 1) {
  HelloPayload h;
  h.lowest_version = lo;
  h.highest_version = hi;
  h.device_id = id;
  h.name = name;
  Bytes out(512);
  // The 512-byte scratch buffer shrinks to whatever length encode_hello reports.
  out.resize(encode_hello(h, out.data(), out.size()));
  return out;
}

inline Bytes accept_payload(const AcceptPayload& a) {
  Bytes out(kAcceptPayloadSize);
  EXPECT_EQ(encode_accept(a, out.data(), out.size()), out.size());
  return out;
}

inline Bytes ping_payload(uint64_t t) {
  Bytes out(kPingPayloadSize);
  EXPECT_EQ(encode_ping(t, out.data(), out.size()), out.size());
  return out;
}

inline Bytes pong_payload(uint64_t ping, uint64_t responder) {
  Bytes out(kPongPayloadSize);
  EXPECT_EQ(encode_pong({ping, responder}, out.data(), out.size()), out.size());
  return out;
}

inline Bytes status_payload(const StatusReport& s) {
  Bytes out(kStatusPayloadSize);
  EXPECT_EQ(encode_status_report(s, out.data(), out.size()), out.size());
  return out;
}

inline DeviceId device(uint8_t fill) {
  DeviceId id;
  // Every byte of the id equals fill: device(3) is all 3s, which gives each test distinct ids.
  id.fill(fill);
  return id;
}

} // namespace kp::test
