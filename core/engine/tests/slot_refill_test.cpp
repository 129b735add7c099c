#include "core/engine/peer_mixer.h"
#include "core/engine/slot_refill.h"

#include <gtest/gtest.h>
#include <vector>

namespace kp {
namespace {

constexpr uint64_t kFrame = 480;
constexpr uint64_t kDeviceBlock = 128;
constexpr uint64_t kFill = 3 * kFrame;

// Phones whose slots a device drains in 128-sample blocks while a 10 ms tick refills them, all
// on one sample clock. A phone's receive stream decodes a frame whenever what the tick has
// taken from it runs past its last decoded frame.
struct Meeting {
  explicit Meeting(size_t phones, uint64_t block_phase) : mixer(config(phones)) {
    for (size_t i = 0; i < phones; ++i) handles.push_back(mixer.add_peer());
    refill.resize(phones);
    taken.resize(phones);
    next_block_end = kDeviceBlock + block_phase;
  }
  static PeerMixer::Config config(size_t phones) {
    PeerMixer::Config c;
    c.max_peers = phones;
    c.start_fill = kFill;
    return c;
  }
  // The tick that runs at sample time `now`; returns the frames decoded for all phones.
  uint64_t tick(uint64_t now) {
    for (; next_block_end <= now; next_block_end += kDeviceBlock) mixer.pull_block(kDeviceBlock);
    const SlotRefill::Levels levels{kFill, kFrame, kDeviceBlock};
    std::vector<float> voice(4 * kFrame, 0.25f);
    uint64_t decodes = 0;
    for (size_t i = 0; i < handles.size(); ++i) {
      SampleRing* ring = mixer.peer_ring(handles[i]);
      const uint64_t n = refill[i].take(ring->available(), voice.size(), levels);
      ring->write(voice.data(), n);
      const uint64_t before = (taken[i] + kFrame - 1) / kFrame;
      taken[i] += n;
      decodes += (taken[i] + kFrame - 1) / kFrame - before;
    }
    return decodes;
  }
  uint64_t underruns() const {
    uint64_t sum = 0;
    for (uint32_t h : handles) sum += mixer.peer_levels(h).underruns;
    return sum;
  }

  PeerMixer mixer;
  std::vector<uint32_t> handles;
  std::vector<SlotRefill> refill;
  std::vector<uint64_t> taken;
  uint64_t next_block_end = 0;
};

TEST(TickSlotRefill, DecodesAFramePerPhoneEveryTickWhenBlocksDoNotDivideTheFrame) {
  constexpr size_t kPhones = 32;
  for (uint64_t phase : {0u, 37u, 100u}) {
    Meeting m(kPhones, phase);
    for (uint64_t t = 0; t < 500; ++t) {
      const uint64_t decodes = m.tick(t * kFrame);
      // The start fills each slot at once; a one-off correction may follow.
      if (t >= 8) {
        EXPECT_EQ(decodes, kPhones) << "tick " << t << " phase " << phase;
      }
    }
    EXPECT_EQ(m.underruns(), 0u) << "phase " << phase;
  }
}

TEST(TickSlotRefill, MakesGoodALateTickWithoutCuttingAPhone) {
  Meeting m(4, 0);
  uint64_t late_decodes = 0;
  uint64_t steady_after = 0;
  for (uint64_t t = 0; t < 300; ++t) {
    // Tick 100 comes 17 ms late; the next ones are on time again.
    const uint64_t decodes = m.tick(t * kFrame + (t == 100 ? 816 : 0));
    if (t == 100) late_decodes = decodes;
    if (t >= 110 && decodes == 4) ++steady_after;
  }
  EXPECT_GT(late_decodes, 4u); // the lateness is made up on that tick, not spread out
  EXPECT_EQ(steady_after, 190u);
  EXPECT_EQ(m.underruns(), 0u);
}

} // namespace
} // namespace kp
