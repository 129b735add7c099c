// The mixer's cross-thread contract: slots claimed, fed, retuned and released
// on control threads while an I/O thread mixes; run under TSan too.
#include "core/engine/peer_mixer.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace kp {
namespace {

TEST(PeerMixerStress, ClaimFeedReleaseWhileMixing) {
  PeerMixer::Config cfg;
  cfg.max_peers = 4;
  PeerMixer mixer(cfg);
  std::atomic<bool> stop{false};
  std::atomic<bool> bad_output{false};
  std::atomic<uint64_t> blocks{0};

  std::thread io([&] {
    std::vector<float> mix(480), far(480, 0.1f);
    std::vector<std::vector<float>> outs(4, std::vector<float>(480));
    float* ptrs[4] = {outs[0].data(), outs[1].data(), outs[2].data(), outs[3].data()};
    while (!stop.load(std::memory_order_relaxed)) {
      mixer.pull_block(480);
      mixer.mix_all(mix.data(), 480);
      mixer.mix_minus_all(far.data(), 480, ptrs, 4, 480);
      for (float v : mix) {
        if (!std::isfinite(v) || std::fabs(v) > 0.892f) bad_output = true;
      }
      blocks.fetch_add(1, std::memory_order_relaxed);
    }
  });

  std::thread reader([&] { // the snapshot side
    while (!stop.load(std::memory_order_relaxed)) {
      for (uint32_t h = 0; h < 4096; h += 97) (void)mixer.peer_levels(h);
      (void)mixer.master_gain_reduction_db();
    }
  });

  // The control thread doubles as the tick: it feeds the rings of its handles
  // and stops feeding a slot before releasing it, as the engine does.
  std::vector<float> audio(480, 0.6f);
  std::vector<uint32_t> handles;
  uint32_t claims = 0;
  // Runs until enough slots were recycled under a running I/O thread, however long that takes.
  for (int round = 0; claims < 40 || blocks.load() < 400; ++round) {
    if (handles.size() < 4) {
      const uint32_t h = mixer.add_peer();
      if (h != 0) {
        handles.push_back(h);
        ++claims;
      }
    }
    for (uint32_t h : handles) {
      if (SampleRing* r = mixer.peer_ring(h)) r->write(audio.data(), 480);
      EXPECT_TRUE(mixer.set_gain(h, static_cast<float>(round % 3)));
      EXPECT_TRUE(mixer.set_muted(h, round % 5 == 0));
      EXPECT_TRUE(mixer.set_room_group(h, round % 2));
    }
    if (round % 7 == 0 && !handles.empty()) {
      mixer.remove_peer(handles.front());
      EXPECT_FALSE(mixer.set_gain(handles.front(), 2.0f)); // late setter: must not revive it
      handles.erase(handles.begin());
    }
    mixer.set_master_gain(round % 11 == 0 ? 0.5f : 1.0f);
    std::this_thread::yield();
  }
  stop = true;
  io.join();
  reader.join();
  EXPECT_FALSE(bad_output.load());
  EXPECT_GE(claims, 40u); // released slots were claimed again
  EXPECT_GE(blocks.load(), 400u);
}

} // namespace
} // namespace kp
