// Cost of one mixer block (pull, microphone mix, every mix-minus) at the engine's 128-frame
// device block and at one 480-frame codec frame, as a share of the block's real time.
#include "core/engine/peer_mixer.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr uint64_t kMaxFrames = 480;

struct Rig {
  Rig(uint64_t phones, uint64_t block)
      : frames(block), outs(phones, std::vector<float>(kMaxFrames)), ptrs(phones) {
    kp::PeerMixer::Config c;
    c.max_peers = phones;
    mixer = std::make_unique<kp::PeerMixer>(c);
    for (uint64_t i = 0; i < phones; ++i) {
      handles.push_back(mixer->add_peer());
      ptrs[i] = outs[i].data();
    }
    std::mt19937 rng(1);
    std::normal_distribution<float> n(0.0f, 0.1f);
    voice.resize(kMaxFrames);
    for (float& v : voice) v = n(rng);
    far.assign(kMaxFrames, 0.05f);
    mix.resize(kMaxFrames);
  }
  void block(const std::vector<float>& input, const std::vector<float>& far_end) {
    for (uint32_t h : handles) mixer->peer_ring(h)->write(input.data(), frames);
    mixer->pull_block(frames);
    mixer->mix_all(mix.data(), frames);
    mixer->mix_minus_all(far_end.data(), frames, ptrs.data(), ptrs.size(), frames);
  }
  void timed_block(const std::vector<float>& input, const std::vector<float>& far_end) {
    const auto t0 = std::chrono::steady_clock::now();
    block(input, far_end);
    busy_ns +=
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(mix.data());
  }
  // Percent of the block's real time at 48 kHz.
  void report(benchmark::State& state) const {
    const double period_ns = static_cast<double>(frames) / 48000.0 * 1e9;
    state.counters["real_time_pct"] =
        100.0 * busy_ns / static_cast<double>(state.iterations()) / period_ns;
  }
  double busy_ns = 0.0;
  uint64_t frames;
  std::unique_ptr<kp::PeerMixer> mixer;
  std::vector<uint32_t> handles;
  std::vector<std::vector<float>> outs;
  std::vector<float*> ptrs;
  std::vector<float> voice, far, mix;
};

void BM_MixerBlock(benchmark::State& state) {
  Rig rig(static_cast<uint64_t>(state.range(0)), static_cast<uint64_t>(state.range(1)));
  for (int i = 0; i < 200; ++i) rig.block(rig.voice, rig.far); // past the fade-in
  for (auto _ : state) rig.timed_block(rig.voice, rig.far);
  rig.report(state);
}

// The same after 60 s of silence, when meters and levels have decayed as far
// as they go (subnormal floats would make every sample slow).
void BM_MixerBlockAfterSilence(benchmark::State& state) {
  Rig rig(static_cast<uint64_t>(state.range(0)), static_cast<uint64_t>(state.range(1)));
  std::vector<float> zeros(kMaxFrames, 0.0f);
  for (int i = 0; i < 200; ++i) rig.block(rig.voice, rig.far);
  for (uint64_t i = 0; i < 48000 * 60 / rig.frames; ++i) rig.block(zeros, zeros);
  for (auto _ : state) rig.timed_block(zeros, zeros);
  rig.report(state);
}

BENCHMARK(BM_MixerBlock)
    ->ArgsProduct({{16, 32}, {128, 480}})
    ->ArgNames({"phones", "frames"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MixerBlockAfterSilence)
    ->ArgsProduct({{16, 32}, {128, 480}})
    ->ArgNames({"phones", "frames"})
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
