// Cost of one mixer block (pull, microphone mix, every mix-minus) at the engine's 128-frame
// device block and at one 480-frame codec frame, as a share of the block's real time.
#include "core/engine/peer_mixer.h"
#include "testing/bench_support.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cmath>
#include <ctime>
#include <memory>
#include <random>
#include <vector>

namespace {

using kp::bench::thread_cpu_ns;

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
  // A round of blocks in the thread's CPU time (a preemption on a busy machine does not stretch
  // it); the figure is the median round, so a round the machine disturbed does not move it.
  void timed_round(const std::vector<float>& input, const std::vector<float>& far_end) {
    const double t0 = thread_cpu_ns();
    for (int i = 0; i < kRound; ++i) {
      block(input, far_end);
      benchmark::DoNotOptimize(mix.data());
    }
    rounds.push_back(thread_cpu_ns() - t0);
  }
  // Percent of the block's real time at 48 kHz.
  void report(benchmark::State& state) {
    const double period_ns = static_cast<double>(frames) / 48000.0 * 1e9;
    const auto mid = rounds.begin() + static_cast<std::ptrdiff_t>(rounds.size() / 2);
    std::nth_element(rounds.begin(), mid, rounds.end());
    state.counters["real_time_pct"] = 100.0 * *mid / kRound / period_ns;
  }
  static constexpr int kRound = 64;
  std::vector<double> rounds;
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
  for (auto _ : state) rig.timed_round(rig.voice, rig.far);
  rig.report(state);
}

// The same after 60 s of silence, when meters and levels have decayed as far
// as they go (subnormal floats would make every sample slow).
void BM_MixerBlockAfterSilence(benchmark::State& state) {
  Rig rig(static_cast<uint64_t>(state.range(0)), static_cast<uint64_t>(state.range(1)));
  std::vector<float> zeros(kMaxFrames, 0.0f);
  for (int i = 0; i < 200; ++i) rig.block(rig.voice, rig.far);
  for (uint64_t i = 0; i < 48000 * 60 / rig.frames; ++i) rig.block(zeros, zeros);
  for (auto _ : state) rig.timed_round(zeros, zeros);
  rig.report(state);
}

BENCHMARK(BM_MixerBlock)
    ->ArgsProduct({{16, 32}, {128, 480}})
    ->ArgNames({"phones", "frames"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MixerBlockAfterSilence)
    ->ArgsProduct({{16, 32}, {128, 480}})
    ->ArgNames({"phones", "frames"})
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
