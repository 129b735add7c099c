#include "core/engine/peer_mixer.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace kp {
namespace {

constexpr uint64_t kBlock = 480;

PeerMixer::Config mixer_config(bool automix, uint64_t peers = 4) {
  PeerMixer::Config c;
  c.automix = automix;
  c.max_peers = peers;
  return c;
}

// Runs whole engine-style blocks: pull, mix, mix-minus for every slot.
struct Bench {
  explicit Bench(const PeerMixer::Config& c) : mixer(c), outs(c.max_peers), ptrs(c.max_peers) {
    for (size_t i = 0; i < outs.size(); ++i) {
      outs[i].assign(kBlock, 0.0f);
      ptrs[i] = outs[i].data();
    }
    mix.assign(kBlock, 0.0f);
  }
  // Each handle gets `kBlock` samples of its constant, then one block runs.
  uint32_t block(const std::vector<std::pair<uint32_t, float>>& feeds, float far = 0.0f) {
    std::vector<float> buf(kBlock);
    for (auto [h, v] : feeds) {
      std::fill(buf.begin(), buf.end(), v);
      if (SampleRing* r = mixer.peer_ring(h)) r->write(buf.data(), kBlock);
    }
    std::vector<float> far_end(kBlock, far);
    mixer.pull_block(kBlock);
    mixer.mix_all(mix.data(), kBlock);
    return mixer.mix_minus_all(far_end.data(), kBlock, ptrs.data(), ptrs.size(), kBlock);
  }
  uint32_t run(int blocks, const std::vector<std::pair<uint32_t, float>>& feeds, float far = 0) {
    uint32_t m = 0;
    for (int i = 0; i < blocks; ++i) m = block(feeds, far);
    return m;
  }
  uint32_t index(uint32_t handle) const { return handle & 0xFF; }

  PeerMixer mixer;
  std::vector<std::vector<float>> outs;
  std::vector<float*> ptrs;
  std::vector<float> mix;
};

TEST(PeerMixer, FadeInGainMuteAndUnmute) {
  Bench b(mixer_config(false));
  const uint32_t a = b.mixer.add_peer();
  ASSERT_NE(a, 0u);
  b.block({{a, 1.0f}});
  EXPECT_LT(b.mix[100], 0.2f); // still fading in (and 64 samples late)
  b.run(2, {{a, 1.0f}});
  EXPECT_FLOAT_EQ(b.mix.back(), 0.5f);

  EXPECT_TRUE(b.mixer.set_gain(a, NAN));
  EXPECT_EQ(b.mixer.peer_levels(a).gain, 0.0f);
  EXPECT_TRUE(b.mixer.set_gain(a, -1.0f));
  EXPECT_EQ(b.mixer.peer_levels(a).gain, 0.0f);
  b.run(3, {{a, 1.0f}});
  EXPECT_EQ(b.mix.back(), 0.0f);

  EXPECT_TRUE(b.mixer.set_gain(a, 1.0f));
  EXPECT_TRUE(b.mixer.set_muted(a, true));
  b.run(3, {{a, 1.0f}});
  EXPECT_EQ(b.mix.back(), 0.0f);
  EXPECT_EQ(b.mixer.peer_levels(a).muted, 1);
  EXPECT_TRUE(b.mixer.set_muted(a, false));
  b.run(3, {{a, 1.0f}});
  EXPECT_FLOAT_EQ(b.mix.back(), 0.5f);

  b.mixer.set_master_gain(0.5f);
  b.run(3, {{a, 1.0f}});
  EXPECT_FLOAT_EQ(b.mix.back(), 0.25f);
}

TEST(PeerMixer, SlotsHandlesAndReclaim) {
  Bench b(mixer_config(false, 2));
  const uint32_t h0 = b.mixer.add_peer();
  const uint32_t h1 = b.mixer.add_peer();
  ASSERT_NE(h0, 0u);
  ASSERT_NE(h1, 0u);
  EXPECT_EQ(b.mixer.add_peer(), 0u);
  b.run(2, {{h0, 0.5f}, {h1, 0.5f}});

  b.mixer.remove_peer(h0);
  // A late setter after the release neither succeeds nor revives the slot.
  EXPECT_FALSE(b.mixer.set_gain(h0, 2.0f));
  EXPECT_FALSE(b.mixer.set_muted(h0, false));
  EXPECT_EQ(b.mixer.add_peer(), 0u); // still fading out
  b.run(2, {{h1, 0.5f}});
  const uint32_t again = b.mixer.add_peer();
  ASSERT_NE(again, 0u);
  EXPECT_EQ(again & 0xFF, h0 & 0xFF);
  EXPECT_NE(again, h0);

  // The old handle is absent everywhere.
  EXPECT_FALSE(b.mixer.set_gain(h0, 1.0f));
  EXPECT_FALSE(b.mixer.set_muted(h0, true));
  EXPECT_FALSE(b.mixer.set_room_group(h0, 3));
  EXPECT_EQ(b.mixer.peer_ring(h0), nullptr);
  const auto l = b.mixer.peer_levels(h0);
  EXPECT_EQ(l.active, 0);
  EXPECT_EQ(l.gain, 1.0f);
  EXPECT_EQ(l.automix_share, 1.0f);
  EXPECT_EQ(l.peak, 0.0f);
  EXPECT_EQ(b.mixer.peer_ring(0), nullptr);
  EXPECT_EQ(b.mixer.peer_ring(0x1234567), nullptr);
}

// Largest change between neighbouring samples: a cut into silence, or back, is a step of the
// signal's whole level.
float largest_step(const std::vector<float>& x) {
  float step = 0.0f;
  for (size_t i = 1; i < x.size(); ++i) step = std::max(step, std::fabs(x[i] - x[i - 1]));
  return step;
}

TEST(PeerMixer, AShortRingIsBridgedNotCutAndCountsOneUnderrun) {
  Bench b(mixer_config(false));
  const uint32_t a = b.mixer.add_peer();
  b.run(3, {{a, 1.0f}});
  std::vector<float> heard = b.mix;
  std::vector<float> part(200, 1.0f);
  b.mixer.peer_ring(a)->write(part.data(), part.size());
  b.block({});
  EXPECT_EQ(b.mixer.peer_levels(a).underruns, 1u);
  heard.insert(heard.end(), b.mix.begin(), b.mix.end());
  // 64 samples of limiter delay: the gap begins at 264 and fades from the level it had.
  EXPECT_FLOAT_EQ(b.mix[200 + 63], 0.5f);
  EXPECT_GT(b.mix.back(), 0.05f);
  EXPECT_LT(b.mix.back(), 0.5f);
  for (float v : b.mix) ASSERT_NE(v, 0.0f);
  // The phone comes back (at another level) and takes over within a few samples.
  b.run(2, {{a, 0.6f}});
  heard.insert(heard.end(), b.mix.begin(), b.mix.end());
  EXPECT_FLOAT_EQ(b.mix.back(), 0.3f);
  EXPECT_LT(largest_step(heard), 0.02f);
  EXPECT_EQ(b.mixer.peer_levels(a).underruns, 1u);
}

// The producer's lateness is covered by a start fill: the slot waits for it at the start
// (silent, and no underrun). Once playing, a short ring is bridged and counted, and the slot plays
// on as soon as audio is back: waiting for the fill again would add the wait to the delay.
TEST(PeerMixer, ASlotPlaysOnceItsRingHoldsTheStartFill) {
  auto c = mixer_config(false);
  c.start_fill = 1000;
  Bench b(c);
  const uint32_t a = b.mixer.add_peer();
  SampleRing* ring = b.mixer.peer_ring(a);
  std::vector<float> chunk(kBlock, 1.0f);
  ring->write(chunk.data(), kBlock);
  b.block({});
  ring->write(chunk.data(), kBlock);
  b.block({});
  EXPECT_EQ(b.mix.back(), 0.0f) << "played before the start fill";
  EXPECT_EQ(ring->available(), 2 * kBlock);
  ring->write(chunk.data(), kBlock);
  b.run(3, {});
  EXPECT_FLOAT_EQ(b.mix[100], 0.5f);
  EXPECT_EQ(ring->available(), 0u);
  EXPECT_EQ(b.mixer.peer_levels(a).underruns, 0u);
  EXPECT_EQ(b.mixer.concealed_samples(a), 0u) << "waiting for the start fill bridges nothing";

  b.block({});
  b.block({});
  EXPECT_EQ(b.mixer.peer_levels(a).underruns, 1u) << "one gap, however long";
  EXPECT_EQ(b.mixer.concealed_samples(a), 2 * kBlock);
  ring->write(chunk.data(), kBlock / 2);
  b.block({});
  EXPECT_EQ(ring->available(), 0u) << "waited for the start fill again";
  EXPECT_EQ(b.mixer.peer_levels(a).underruns, 1u) << "the gap went on: it is still the one";
  EXPECT_EQ(b.mixer.concealed_samples(a), 2 * kBlock + kBlock / 2);
}

TEST(PeerMixer, AutomixWeights) {
  struct Case {
    float a, b;
    bool mute_b;
    float share_a, share_b;
  } cases[] = {
      {0.09f, 0.01f, false, 0.9f, 0.1f},
      {0.099f, 0.001f, false, 0.99f, 0.05f},
      {0.09f, 0.01f, true, 1.0f, 1.0f},
  };
  for (const Case& c : cases) {
    Bench b(mixer_config(true));
    const uint32_t ha = b.mixer.add_peer();
    const uint32_t hb = b.mixer.add_peer();
    if (c.mute_b) {
      ASSERT_TRUE(b.mixer.set_muted(hb, true));
    }
    b.run(200, {{ha, c.a}, {hb, c.b}});
    EXPECT_NEAR(b.mixer.peer_levels(ha).automix_share, c.share_a, 1e-3) << c.a << "/" << c.b;
    EXPECT_NEAR(b.mixer.peer_levels(hb).automix_share, c.share_b, 1e-3) << c.a << "/" << c.b;
  }
  Bench one(mixer_config(true));
  const uint32_t h = one.mixer.add_peer();
  one.run(20, {{h, 0.3f}});
  EXPECT_EQ(one.mixer.peer_levels(h).automix_share, 1.0f);
  EXPECT_FLOAT_EQ(one.mix.back(), 0.15f);
}

TEST(PeerMixer, BalancingStopsAndResumesFromItsRampValue) {
  Bench b(mixer_config(true));
  const uint32_t loud = b.mixer.add_peer();
  const uint32_t quiet = b.mixer.add_peer();
  b.run(200, {{loud, 0.099f}, {quiet, 0.001f}});
  // The quiet phone's mix-minus holds the loud one; the loud one's holds the
  // quiet one at the floor: 0.001 × 0.5 × 0.05.
  EXPECT_NEAR(b.outs[b.index(loud)].back(), 0.001f * 0.5f * 0.05f, 1e-7);
  b.mixer.remove_peer(loud);
  b.block({{quiet, 0.001f}});
  b.block({{quiet, 0.001f}});
  // Fewer than two phones count: the quiet one is at its full user gain at once.
  EXPECT_FLOAT_EQ(b.mix.back(), 0.0005f);
  EXPECT_EQ(b.mixer.peer_levels(quiet).automix_share, 1.0f);
}

TEST(PeerMixer, RoomGroupsAndMixMinus) {
  Bench b(mixer_config(false));
  const uint32_t a = b.mixer.add_peer();
  const uint32_t c = b.mixer.add_peer();
  const uint32_t d = b.mixer.add_peer();
  ASSERT_TRUE(b.mixer.set_room_group(a, 1));
  ASSERT_TRUE(b.mixer.set_room_group(c, 1));
  const float far = 0.1f;
  const uint32_t filled = b.run(5, {{a, 0.02f}, {c, 0.04f}, {d, 0.08f}}, far);
  EXPECT_EQ(filled, 0b111u);
  // User gain 1.0 enters at 0.5.
  EXPECT_FLOAT_EQ(b.outs[b.index(a)].back(), far + 0.04f);
  EXPECT_FLOAT_EQ(b.outs[b.index(c)].back(), far + 0.04f);
  EXPECT_FLOAT_EQ(b.outs[b.index(d)].back(), far + 0.01f + 0.02f);
  EXPECT_FLOAT_EQ(b.mix.back(), 0.07f); // the pipe's mix always holds everyone
  EXPECT_EQ(b.mixer.peer_levels(a).same_room_mask, 1u << b.index(c));
  EXPECT_EQ(b.mixer.peer_levels(d).same_room_mask, 0u);
}

TEST(PeerMixer, NoPhoneEverHearsItself) {
  // Phone a speaks loud noise; the others are silent. Its mix-minus must be
  // the far end exactly (64 samples late), with no residue of its own voice.
  Bench b(mixer_config(true));
  const uint32_t a = b.mixer.add_peer();
  const uint32_t o1 = b.mixer.add_peer();
  const uint32_t o2 = b.mixer.add_peer();
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-0.8f, 0.8f);
  std::vector<float> noise(kBlock), far(kBlock), zeros(kBlock, 0.0f);
  for (float& v : far) v = 0.3f;
  for (int blk = 0; blk < 30; ++blk) {
    for (float& v : noise) v = u(rng);
    b.mixer.peer_ring(a)->write(noise.data(), kBlock);
    b.mixer.peer_ring(o1)->write(zeros.data(), kBlock);
    b.mixer.peer_ring(o2)->write(zeros.data(), kBlock);
    b.mixer.pull_block(kBlock);
    b.mixer.mix_all(b.mix.data(), kBlock);
    b.mixer.mix_minus_all(far.data(), kBlock, b.ptrs.data(), b.ptrs.size(), kBlock);
    const auto& own = b.outs[b.index(a)];
    for (size_t k = blk == 0 ? 64 : 0; k < kBlock; ++k) ASSERT_EQ(own[k], 0.3f) << blk << "/" << k;
  }
}

// The running-sum mix-minus (exclusions from room groups only) against the
// plain per-listener sum, which the same-room detection path still uses: no
// pair gets detected in fewer than `detection minimum` blocks.
TEST(PeerMixer, GroupedMixMinusMatchesThePlainSum) {
  auto fast_cfg = mixer_config(true, 12);
  auto plain_cfg = fast_cfg;
  plain_cfg.same_room_detection = true;
  PeerMixer fast(fast_cfg), plain(plain_cfg);
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-0.3f, 0.3f);
  std::vector<uint32_t> hf, hp;
  for (int i = 0; i < 12; ++i) {
    hf.push_back(fast.add_peer());
    hp.push_back(plain.add_peer());
  }
  const uint32_t groups[12] = {1, 0, 1, 2, 0, 2, 2, 7, 0, 0, 1, 9};
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(fast.set_room_group(hf[i], groups[i]));
    ASSERT_TRUE(plain.set_room_group(hp[i], groups[i]));
  }
  ASSERT_TRUE(fast.set_muted(hf[4], true));
  ASSERT_TRUE(plain.set_muted(hp[4], true));
  std::vector<std::vector<float>> of(12, std::vector<float>(kBlock)), op = of;
  std::vector<float*> pf(12), pp(12);
  for (int i = 0; i < 12; ++i) {
    pf[i] = i == 5 ? nullptr : of[i].data(); // a slot without a buffer is skipped
    pp[i] = i == 5 ? nullptr : op[i].data();
  }
  std::vector<float> far(kBlock), voice(kBlock), mix(kBlock);
  for (int blk = 0; blk < 40; ++blk) {
    if (blk == 20) { // one phone leaves and fades out while the others go on
      fast.remove_peer(hf[3]);
      plain.remove_peer(hp[3]);
    }
    for (int i = 0; i < 12; ++i) {
      for (float& v : voice) v = u(rng);
      if (SampleRing* r = fast.peer_ring(hf[i])) r->write(voice.data(), kBlock);
      if (SampleRing* r = plain.peer_ring(hp[i])) r->write(voice.data(), kBlock);
    }
    for (float& v : far) v = u(rng);
    fast.pull_block(kBlock);
    plain.pull_block(kBlock);
    fast.mix_all(mix.data(), kBlock);
    plain.mix_all(mix.data(), kBlock);
    const uint32_t mf = fast.mix_minus_all(far.data(), 300, pf.data(), 11, kBlock);
    const uint32_t mp = plain.mix_minus_all(far.data(), 300, pp.data(), 11, kBlock);
    ASSERT_EQ(mf, mp);
    for (int i = 0; i < 11; ++i) {
      if (!pf[i]) continue;
      for (size_t k = 0; k < kBlock; ++k) ASSERT_NEAR(of[i][k], op[i][k], 2e-6) << blk << "/" << i;
    }
  }
}

TEST(PeerMixer, BlocksLargerThanTheScratchAreZeroFilledBeyondIt) {
  auto cfg = mixer_config(false);
  cfg.block_max = 256;
  PeerMixer m(cfg);
  const uint32_t a = m.add_peer();
  const uint32_t c = m.add_peer();
  std::vector<float> ones(4096, 1.0f);
  m.peer_ring(a)->write(ones.data(), 4096);
  m.peer_ring(c)->write(ones.data(), 4096);
  std::vector<float> out(480, NAN), o0(480, NAN), o1(480, NAN);
  float* outs[2] = {o0.data(), o1.data()};
  std::vector<float> far(480, 0.2f);
  m.pull_block(480);
  m.mix_all(out.data(), 480);
  m.mix_minus_all(far.data(), 480, outs, 2, 480);
  for (const auto* v : {&out, &o0, &o1}) {
    for (size_t k = 0; k < 480; ++k) ASSERT_FALSE(std::isnan((*v)[k])) << k;
    for (size_t k = 256; k < 480; ++k) ASSERT_EQ((*v)[k], 0.0f) << k;
  }
}

TEST(PeerMixer, LongSilenceKeepsLevelsOutOfSubnormals) {
  Bench b(mixer_config(true));
  const uint32_t a = b.mixer.add_peer();
  const uint32_t c = b.mixer.add_peer();
  b.run(50, {{a, 0.5f}, {c, 0.2f}});
  for (int i = 0; i < 100 * 60; ++i) {
    b.block({{a, 0.0f}, {c, 0.0f}});
    for (uint32_t h : {a, c}) {
      const auto l = b.mixer.peer_levels(h);
      ASSERT_NE(std::fpclassify(l.peak), FP_SUBNORMAL) << i;
      ASSERT_NE(std::fpclassify(l.rms), FP_SUBNORMAL) << i;
    }
  }
  EXPECT_EQ(b.mixer.peer_levels(a).peak, 0.0f);
}

TEST(PeerMixer, GuardsOnSizes) {
  auto cfg = mixer_config(false, 100);
  PeerMixer big(cfg);
  EXPECT_EQ(big.slot_count(), PeerMixer::kMaxSlots);
  cfg.max_peers = 0;
  cfg.sample_rate = 0.0f;
  PeerMixer none(cfg);
  EXPECT_EQ(none.add_peer(), 0u);
  float out[16];
  none.pull_block(16);
  none.mix_all(out, 16);
  EXPECT_EQ(out[15], 0.0f);
}

} // namespace
} // namespace kp
