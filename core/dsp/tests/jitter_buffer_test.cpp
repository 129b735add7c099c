#include "core/dsp/jitter_buffer.h"

#include <gtest/gtest.h>
#include <vector>

namespace kp {
namespace {

constexpr uint64_t kFrameNs = 10'000'000;

struct Jb : ::testing::Test {
  void SetUp() override { ASSERT_TRUE(jb.init(JitterBuffer::Config{})); }
  // Packet `seq` carries its own sequence number as one payload byte.
  bool put(uint32_t seq, uint64_t at_ns, uint32_t ts = ~0u) {
    const uint8_t b = static_cast<uint8_t>(seq);
    return jb.insert(seq, ts == ~0u ? seq * 480u : ts, &b, 1, at_ns);
  }
  int pop(int* byte = nullptr) {
    uint8_t buf[kMaxAudioPayload];
    uint64_t len = 99;
    const int r = jb.pop(buf, sizeof buf, &len);
    if (byte) *byte = r == 0 && len > 0 ? buf[0] : -1;
    return r;
  }
  JitterBuffer jb;
};

TEST_F(Jb, StartsAfterFourPacketsOfTenMs) {
  EXPECT_EQ(pop(), 2); // not started
  for (uint32_t s = 0; s < 3; ++s) {
    ASSERT_TRUE(put(s, s * kFrameNs));
    EXPECT_EQ(pop(), 2);
  }
  EXPECT_EQ(jb.stats().jitter_ms, 0.0);
  EXPECT_EQ(jb.stats().target_delay_ms, 40u);
  ASSERT_TRUE(put(3, 3 * kFrameNs));
  int byte;
  EXPECT_EQ(pop(&byte), 0);
  EXPECT_EQ(byte, 0);
  EXPECT_EQ(jb.stats().buffering, 4u);
}

// Each script: a list of (sequence, arrival in frames) inserts and pops ("P");
// checked against the pop results and the counters.
TEST_F(Jb, SequenceScripts) {
  struct Step {
    char op; // 'i' insert, 'p' pop
    uint32_t seq;
    int expect; // insert: 1 stored / 0 refused; pop: result code
  };
  struct Script {
    const char* name;
    uint32_t first;
    std::vector<Step> steps;
    JitterBuffer::Stats counts;
  };
  const uint32_t W = 4294967294u; // just before the wrap
  std::vector<Script> scripts = {
      {"wrap",
       W,
       {{'i', W, 1},
        {'i', W + 1, 1},
        {'i', 0, 1},
        {'i', 1, 1},
        {'p', 0, 0},
        {'p', 0, 0},
        {'p', 0, 0},
        {'p', 0, 0}},
       {.received = 4, .played = 4}},
      {"duplicate",
       10,
       {{'i', 10, 1}, {'i', 10, 0}, {'i', 10, 0}, {'i', 11, 1}},
       {.received = 4, .duplicates = 2}},
      {"late and reorder",
       10,
       {{'i', 10, 1},
        {'i', 13, 1},
        {'i', 12, 1},
        {'i', 11, 1},
        {'p', 0, 0},
        {'i', 10, 0},
        {'i', 5, 0}},
       {.received = 6, .late = 2, .reordered = 2, .played = 1}},
      {"loss then dry",
       0,
       {{'i', 0, 1},
        {'i', 1, 1},
        {'i', 3, 1},
        {'i', 4, 1},
        {'p', 0, 0},
        {'p', 0, 0},
        {'p', 0, 1},
        {'p', 0, 0},
        {'p', 0, 0},
        {'p', 0, 2},
        {'p', 0, 2}},
       {.received = 4, .lost = 1, .played = 4, .buffering = 2}},
      {"resync far ahead",
       100,
       {{'i', 100, 1}, {'i', 101, 1}, {'i', 164, 1}, {'i', 163, 0}, {'i', 165, 1}},
       {.received = 5, .late = 1, .resyncs = 1}},
      {"just inside the window", 100, {{'i', 100, 1}, {'i', 163, 1}}, {.received = 2}},
  };
  for (const Script& sc : scripts) {
    jb.reset();
    uint64_t t = 0;
    for (const Step& st : sc.steps) {
      if (st.op == 'i') {
        EXPECT_EQ(put(st.seq, t), st.expect == 1) << sc.name << " insert " << st.seq;
        t += kFrameNs;
      } else {
        EXPECT_EQ(pop(), st.expect) << sc.name;
      }
    }
    const auto s = jb.stats();
    EXPECT_EQ(s.received, sc.counts.received) << sc.name;
    EXPECT_EQ(s.duplicates, sc.counts.duplicates) << sc.name;
    EXPECT_EQ(s.late, sc.counts.late) << sc.name;
    EXPECT_EQ(s.reordered, sc.counts.reordered) << sc.name;
    EXPECT_EQ(s.lost, sc.counts.lost) << sc.name;
    EXPECT_EQ(s.played, sc.counts.played) << sc.name;
    EXPECT_EQ(s.resyncs, sc.counts.resyncs) << sc.name;
    if (sc.counts.buffering) {
      EXPECT_EQ(s.buffering, sc.counts.buffering) << sc.name;
    }
  }
}

TEST_F(Jb, ResyncStoresTheNewPacketAsNext) {
  put(100, 0);
  put(101, kFrameNs);
  put(200, 2 * kFrameNs);
  EXPECT_EQ(jb.stats().stored, 1u);
  EXPECT_EQ(jb.next_sequence(), 200u);
  EXPECT_EQ(jb.stats().target_delay_ms, 40u);
}

TEST_F(Jb, JitterEstimateAndTarget) {
  // Steady arrivals with a constant offset: no jitter.
  for (uint32_t s = 0; s < 50; ++s) put(s, 5'000'000 + s * kFrameNs);
  EXPECT_EQ(jb.stats().jitter_ms, 0.0);
  // Duplicates feed the estimate too.
  put(49, 49 * kFrameNs + 5'000'000 + 30'000'000);
  EXPECT_GT(jb.stats().jitter_ms, 0.0);
  EXPECT_EQ(jb.stats().duplicates, 1u);

  // A burst raises the target at once, then it falls by at most 1/16 of the gap.
  JitterBuffer b;
  ASSERT_TRUE(b.init(JitterBuffer::Config{}));
  uint8_t x = 0;
  b.insert(0, 0, &x, 1, 0);
  b.insert(1, 480, &x, 1, 400'000'000); // 390 ms late: J = (19200 - 480) / 16
  const uint32_t peak = b.stats().target_delay_ms;
  EXPECT_EQ(peak, 83u); // 3 × 24.375 + 10, truncated
  uint32_t prev = peak;
  for (uint32_t s = 2; s < 200; ++s) {
    b.insert(s, s * 480, &x, 1, 400'000'000 + (s - 1) * kFrameNs);
    const uint32_t now = b.stats().target_delay_ms;
    ASSERT_LE(now, prev);
    if (prev > 40) {
      ASSERT_GE(now + 0u, prev - ((prev - 40) + 15) / 16 - 1);
    }
    prev = now;
    (void)b.pop(&x, 1, nullptr); // only keeps the buffer moving; the target is under test
  }
  EXPECT_LT(prev, 60u);
}

// After a jitter rise, steady arrivals bring the target all the way back to its floor: each
// fall is a sixteenth of the gap rounded up, so the last few milliseconds go one a packet. A fall
// rounded down would stall up to 15 ms above the floor for the rest of the call.
TEST(JitterBufferTarget, FallsBackToItsFloorAfterAnyRise) {
  struct Rise {
    uint32_t floor_ms;
    uint64_t late_ms; // how late one packet arrives
    uint32_t peak_ms; // the target right after it
  };
  // One packet L ms late from a zero estimate: J = L / 16, the target 3 J + 10 ms.
  const Rise rises[] = {
      {40, 100, 40},                                                  // within the floor: no rise
      {40, 200, 47}, {40, 390, 83}, {40, 1000, 197}, {40, 1100, 200}, // the last one clamped
      {20, 120, 32}, {20, 390, 83}, {60, 250, 60},   {60, 390, 83},
  };

  for (const Rise& r : rises) {
    SCOPED_TRACE(::testing::Message()
                 << "floor " << r.floor_ms << " ms, " << r.late_ms << " ms late");
    JitterBuffer::Config cfg;
    cfg.min_delay_ms = r.floor_ms;
    JitterBuffer b;
    ASSERT_TRUE(b.init(cfg));
    uint8_t x = 0;
    b.insert(0, 0, &x, 1, 0);
    const uint64_t late = r.late_ms * 1'000'000;
    b.insert(1, 480, &x, 1, kFrameNs + late);
    EXPECT_EQ(b.stats().target_delay_ms, r.peak_ms);
    // The estimate decays by 15/16 a packet: within 300 packets it is far below a millisecond.
    for (uint32_t s = 2; s < 300; ++s) {
      b.insert(s, s * 480, &x, 1, s * kFrameNs + late);
      (void)b.pop(&x, 1, nullptr);
    }
    EXPECT_EQ(b.stats().target_delay_ms, r.floor_ms);
  }
}

TEST(JitterBufferTarget, ClampedFromTheEstimate) {
  // J = 3360 samples (70 ms): 3 × 70 + 10 = 220 -> 200; J = 2400 (50 ms): 160.
  // One arrival with |D| = 16 J from a zero estimate sets J exactly.
  for (auto [d_samples, target] : {std::pair{3360.0 * 16, 200u}, std::pair{2400.0 * 16, 160u}}) {
    JitterBuffer b;
    ASSERT_TRUE(b.init(JitterBuffer::Config{}));
    uint8_t x = 0;
    b.insert(0, 0, &x, 1, 0);
    b.insert(1, 0, &x, 1, static_cast<uint64_t>(d_samples / 48000.0 * 1e9));
    EXPECT_NEAR(b.stats().jitter_ms, d_samples / 16 / 48.0, 1e-6);
    EXPECT_EQ(b.stats().target_delay_ms, target);
    EXPECT_EQ(b.target_samples(), target * 48.0);
  }
}

TEST_F(Jb, OversizeShortCapacityAndEmptyPayload) {
  std::vector<uint8_t> big(kMaxAudioPayload + 1, 7);
  EXPECT_FALSE(jb.insert(0, 0, big.data(), big.size(), 0));
  EXPECT_EQ(jb.stats().received, 0u);
  EXPECT_TRUE(jb.insert(0, 0, big.data(), kMaxAudioPayload, 0));
  EXPECT_TRUE(jb.insert(1, 480, nullptr, 0, kFrameNs));
  jb.insert(2, 960, big.data(), 3, 2 * kFrameNs);
  jb.insert(3, 1440, big.data(), 3, 3 * kFrameNs);
  uint8_t small[10];
  uint64_t len = 0;
  EXPECT_EQ(jb.pop(small, sizeof small, &len), 0);
  EXPECT_EQ(len, 10u);
  EXPECT_EQ(jb.pop(small, sizeof small, &len), 0);
  EXPECT_EQ(len, 0u);
}

TEST(JitterBufferGuards, ZeroSizesFailCleanly) {
  for (int field = 0; field < 3; ++field) {
    JitterBuffer::Config c;
    if (field == 0) c.slot_count = 0;
    if (field == 1) c.sample_rate = 0;
    if (field == 2) c.frame_samples = 0;
    JitterBuffer b;
    EXPECT_FALSE(b.init(c));
    uint8_t x = 0;
    uint64_t len = 5;
    EXPECT_FALSE(b.insert(0, 0, &x, 1, 0));
    EXPECT_EQ(b.pop(&x, 1, &len), 2);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(b.stats().jitter_ms, 0.0);
  }
}

} // namespace
} // namespace kp
