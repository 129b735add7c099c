/*
 * Tests LoopbackLink, a simulated datagram link between two endpoints that runs on a virtual
 * nanosecond clock. A send is queued with a due time of a 1 ms delay plus optional jitter, and
 * only pump, which advances the clock, delivers it. The tests cover the delay, the 1400-byte
 * limit, the down switch, missing receivers, loss, duplication and the reordering counter. They
 * also check that one seed reproduces the same draws and that a reply sent from inside a callback
 * arrives within the same pump. Receiver stamps each delivery with link->now(), so times compare
 * exactly.
 */
#include "core/link/loopback.h"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

// Nanoseconds per millisecond; link time is in nanoseconds, as the 999'999 + 1 pump below shows.
constexpr uint64_t kMs = 1'000'000;

// Collects what one endpoint receives, with the link time of each delivery.
struct Receiver {
  struct Got {
    uint64_t at;
    std::vector<uint8_t> bytes;
  };
  // Set by attach; on() dereferences it, so attach must come before any delivery.
  kp::LoopbackLink* link = nullptr;
  std::vector<Got> got;

  static void on(const uint8_t* d, size_t n, void* ctx) {
    auto* self = static_cast<Receiver*>(ctx);
    self->got.push_back({self->link->now(), std::vector<uint8_t>(d, d + n)});
  }
  void attach(kp::LoopbackLink& l, kp::LoopbackEndpoint& ep) {
    link = &l;
    ep.set_receive_callback(&Receiver::on, this);
  }
};

bool send_byte(kp::LoopbackEndpoint& ep, uint8_t b) { return ep.send(&b, 1); }

TEST(LoopbackLink, DeliversAfterTheDelay) {
  kp::LoopbackLink link(1);
  Receiver r;
  r.attach(link, link.endpoint1);
  ASSERT_TRUE(send_byte(link.endpoint0, 7));
  // One nanosecond short of the delay, nothing is due; the next nanosecond reaches exactly 1 ms.
  link.pump(999'999);
  EXPECT_TRUE(r.got.empty());
  link.pump(1);
  ASSERT_EQ(r.got.size(), 1u);
  EXPECT_EQ(r.got[0].at, 1 * kMs);
  EXPECT_EQ(r.got[0].bytes, std::vector<uint8_t>{7});
  EXPECT_EQ(link.counters().delivered, 1u);
}

TEST(LoopbackLink, MtuDownAndMissingReceivers) {
  kp::LoopbackLink link(1);
  Receiver r;
  r.attach(link, link.endpoint1);
  std::vector<uint8_t> big(1401, 0);
  // 1401 bytes is one past the limit: the send is refused and counted as oversize, never queued.
  EXPECT_FALSE(link.endpoint0.send(big.data(), big.size()));
  EXPECT_EQ(link.counters().oversize, 1u);
  EXPECT_TRUE(link.endpoint0.send(big.data(), 1400));
  link.pump(kMs);
  ASSERT_EQ(r.got.size(), 1u);
  EXPECT_EQ(r.got[0].bytes.size(), 1400u);

  auto s = link.settings();
  s.down = true;
  link.set_settings(s);
  // A down link still accepts the send, then drops it and counts it in dropped_down.
  EXPECT_TRUE(send_byte(link.endpoint0, 1));
  link.pump(100 * kMs);
  EXPECT_EQ(r.got.size(), 1u);
  EXPECT_EQ(link.counters().dropped_down, 1u);
  s.down = false;
  link.set_settings(s);

  // No receiver, a null receiver, or a disconnected one: dropped.
  EXPECT_TRUE(send_byte(link.endpoint1, 2)); // endpoint0 has no callback
  link.endpoint1.set_receive_callback(nullptr, nullptr);
  EXPECT_TRUE(send_byte(link.endpoint0, 3));
  link.pump(10 * kMs);
  r.attach(link, link.endpoint1);
  // Once endpoint1 is disconnected its own sends fail and byte 5 sent to it is dropped. r keeps
  // only the 1400-byte datagram, and delivered stays 1.
  link.endpoint1.set_connected(false);
  EXPECT_FALSE(link.endpoint1.is_connected());
  EXPECT_FALSE(send_byte(link.endpoint1, 4)); // a disconnected endpoint does not send
  EXPECT_TRUE(send_byte(link.endpoint0, 5));
  link.pump(10 * kMs);
  EXPECT_EQ(r.got.size(), 1u);
  EXPECT_EQ(link.counters().delivered, 1u);
  // Nothing dropped is left waiting in the queue.
  EXPECT_EQ(link.in_flight(), 0u);
}

TEST(LoopbackLink, UniformDrawStaysBelowOne) {
  // These three checks pin the draw to [0, 1).
  EXPECT_EQ(kp::LoopbackLink::uniform_from(0, 0), 0.0);
  EXPECT_LT(kp::LoopbackLink::uniform_from(0xFFFFFFFFu, 0xFFFFFFFFu), 1.0);
  EXPECT_NEAR(kp::LoopbackLink::uniform_from(0, 0x80000000u), 0.5, 1e-12);

  // Loss probability 1.0 therefore loses every datagram.
  kp::LoopbackLink link(99);
  Receiver r;
  r.attach(link, link.endpoint1);
  auto s = link.settings();
  s.loss_probability = 1.0;
  link.set_settings(s);
  // Loss is silent to the sender: every send still reports success.
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(send_byte(link.endpoint0, 0));
  link.pump(10 * kMs);
  EXPECT_TRUE(r.got.empty());
  EXPECT_EQ(link.counters().lost, 1000u);
}

// Sends 200 datagrams 1 ms apart with jitter and returns their arrival order.
std::vector<Receiver::Got> jittered_run(uint64_t seed, double loss, double duplicate) {
  kp::LoopbackLink link(seed);
  Receiver r;
  r.attach(link, link.endpoint1);
  auto s = link.settings();
  s.jitter_ns = 20 * kMs;
  s.loss_probability = loss;
  s.duplicate_probability = duplicate;
  link.set_settings(s);
  // Sends go 1 ms apart. The final 100 ms pump flushes anything held back by up to 20 ms of
  // jitter.
  for (int i = 0; i < 200; ++i) {
    send_byte(link.endpoint0, static_cast<uint8_t>(i));
    link.pump(kMs);
  }
  link.pump(100 * kMs);
  return r.got;
}

TEST(LoopbackLink, JitterReordersAndCountsIt) {
  kp::LoopbackLink link(5);
  Receiver r;
  r.attach(link, link.endpoint1);
  auto s = link.settings();
  s.jitter_ns = 20 * kMs;
  link.set_settings(s);
  for (int i = 0; i < 100; ++i) {
    send_byte(link.endpoint0, static_cast<uint8_t>(i));
    link.pump(kMs);
  }
  link.pump(100 * kMs);
  ASSERT_EQ(r.got.size(), 100u);
  // A datagram is late when its byte is below the highest byte seen so far. Arrivals 0, 2, 1 count
  // one late datagram, and the link's reordered counter must agree with this rule.
  uint64_t late = 0, highest = 0, last_at = 0;
  for (const auto& g : r.got) {
    EXPECT_GE(g.at, last_at); // delivered in due-time order
    last_at = g.at;
    if (g.bytes[0] < highest) ++late;
    highest = std::max<uint64_t>(highest, g.bytes[0]);
  }
  EXPECT_GT(late, 0u);
  EXPECT_EQ(link.counters().reordered, late);
}

TEST(LoopbackLink, DuplicatesArriveSeparately) {
  kp::LoopbackLink link(3);
  Receiver r;
  r.attach(link, link.endpoint1);
  auto s = link.settings();
  s.duplicate_probability = 1.0;
  link.set_settings(s);
  send_byte(link.endpoint0, 42);
  link.pump(kMs);
  // With probability 1.0 the original and one copy both arrive within the 1 ms pump.
  ASSERT_EQ(r.got.size(), 2u);
  EXPECT_EQ(r.got[1].bytes, std::vector<uint8_t>{42});
  EXPECT_EQ(link.counters().duplicated, 1u);
  EXPECT_EQ(link.counters().reordered, 0u); // same sequence is not out of order
}

TEST(LoopbackLink, ZeroLossAndDuplicationDrawNothing) {
  // Every draw goes to the jitter, in the order an independent generator with
  // the same seed gives.
  kp::LoopbackLink link(11);
  Receiver r;
  r.attach(link, link.endpoint1);
  auto s = link.settings();
  s.jitter_ns = 20 * kMs;
  link.set_settings(s);
  std::mt19937 expected_rng(11);
  for (int i = 0; i < 50; ++i) {
    const uint64_t sent_at = link.now();
    send_byte(link.endpoint0, static_cast<uint8_t>(i));
    // 22 ms covers the 1 ms delay plus the 20 ms maximum jitter. Each datagram therefore arrives
    // before the next one is sent, and got.back() is always its own.
    link.pump(22 * kMs);
    ASSERT_EQ(r.got.size(), static_cast<size_t>(i + 1));
    // This mirrors the link's draw: an integer in [0, 20 ms], inclusive, from an mt19937 seeded
    // alike. Matching all 50 times shows that no other draw consumed numbers in between.
    const uint64_t jitter = std::uniform_int_distribution<uint64_t>(0, 20 * kMs)(expected_rng);
    EXPECT_EQ(r.got.back().at, sent_at + kMs + jitter);
  }
}

TEST(LoopbackLink, SameSeedSameDeliveries) {
  // Runs with the same seed must match in every time and byte. Seed 2025 must differ somewhere, in
  // count, time or content.
  const auto a = jittered_run(2024, 0.2, 0.1);
  const auto b = jittered_run(2024, 0.2, 0.1);
  const auto c = jittered_run(2025, 0.2, 0.1);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].at, b[i].at);
    EXPECT_EQ(a[i].bytes, b[i].bytes);
  }
  bool differs = a.size() != c.size();
  for (size_t i = 0; !differs && i < a.size(); ++i)
    differs = a[i].at != c[i].at || a[i].bytes != c[i].bytes;
  EXPECT_TRUE(differs);
}

TEST(LoopbackLink, ReplyFromInsideACallbackIsDeliveredInTheSamePump) {
  kp::LoopbackLink link(1);
  struct Echo {
    kp::LoopbackEndpoint* ep;
    static void on(const uint8_t* d, size_t n, void* ctx) {
      // Sending from inside the delivery callback queues the echo while pump is still running.
      static_cast<Echo*>(ctx)->ep->send(d, n);
    }
  } echo{&link.endpoint1};
  link.endpoint1.set_receive_callback(&Echo::on, &echo);
  Receiver r;
  r.attach(link, link.endpoint0);
  send_byte(link.endpoint0, 9);
  // The echo is queued at 1 ms with the 1 ms delay, so it falls due at 2 ms, still inside this
  // pump's window.
  link.pump(2 * kMs);
  ASSERT_EQ(r.got.size(), 1u);
  EXPECT_EQ(r.got[0].at, 2 * kMs); // sent back at 1 ms, the first delivery's time
}

} // namespace
