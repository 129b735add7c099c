// Cost of one 480-frame mixer block (pull, microphone mix, every mix-minus).
#include "core/engine/peer_mixer.h"

#include <benchmark/benchmark.h>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr uint64_t kFrames = 480;

struct Rig {
  explicit Rig(uint64_t phones) : outs(phones, std::vector<float>(kFrames)), ptrs(phones) {
    kp::PeerMixer::Config c;
    c.max_peers = phones;
    mixer = std::make_unique<kp::PeerMixer>(c);
    for (uint64_t i = 0; i < phones; ++i) {
      handles.push_back(mixer->add_peer());
      ptrs[i] = outs[i].data();
    }
    std::mt19937 rng(1);
    std::normal_distribution<float> n(0.0f, 0.1f);
    voice.resize(kFrames);
    for (float& v : voice) v = n(rng);
    far.assign(kFrames, 0.05f);
    mix.resize(kFrames);
  }
  void block(const std::vector<float>& input, const std::vector<float>& far_end) {
    for (uint32_t h : handles) mixer->peer_ring(h)->write(input.data(), kFrames);
    mixer->pull_block(kFrames);
    mixer->mix_all(mix.data(), kFrames);
    mixer->mix_minus_all(far_end.data(), kFrames, ptrs.data(), ptrs.size(), kFrames);
  }
  std::unique_ptr<kp::PeerMixer> mixer;
  std::vector<uint32_t> handles;
  std::vector<std::vector<float>> outs;
  std::vector<float*> ptrs;
  std::vector<float> voice, far, mix;
};

void BM_MixerBlock(benchmark::State& state) {
  Rig rig(static_cast<uint64_t>(state.range(0)));
  for (int i = 0; i < 50; ++i) rig.block(rig.voice, rig.far); // past the fade-in
  for (auto _ : state) {
    rig.block(rig.voice, rig.far);
    benchmark::DoNotOptimize(rig.mix.data());
  }
}

// The same after 60 s of silence, when meters and levels have decayed as far
// as they go (subnormal floats would make every sample slow).
void BM_MixerBlockAfterSilence(benchmark::State& state) {
  Rig rig(static_cast<uint64_t>(state.range(0)));
  std::vector<float> zeros(kFrames, 0.0f);
  for (int i = 0; i < 50; ++i) rig.block(rig.voice, rig.far);
  for (int i = 0; i < 100 * 60; ++i) rig.block(zeros, zeros);
  for (auto _ : state) {
    rig.block(zeros, zeros);
    benchmark::DoNotOptimize(rig.mix.data());
  }
}

BENCHMARK(BM_MixerBlock)->Arg(16)->Arg(32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MixerBlockAfterSilence)->Arg(16)->Arg(32)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
