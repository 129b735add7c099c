// The engine's costs: a phone's whole 10 ms period against the bare Opus work it contains, the
// microphone pipe's mixing step against its period, and the phone-to-microphone-pipe latency
// over the simulated link against the floor the receive path holds on purpose.

#include "core/dsp/voice_coder.h"
#include "core/engine/tests/sim_room.h"
#include "testing/bench_support.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <ctime>
#include <numbers>

namespace kp {
namespace {

using kp::bench::median;
using kp::bench::thread_cpu_ns;

using test::kFrame;
using test::tone_frame;
using Bench = test::SimRoom;
using test::LinkRun;
using test::run_link;

// One 10 ms period of N phones on the simulated link, the whole desktop side: the datagrams
// delivered (session, jitter buffer), the microphone pipe's 128-frame blocks of the period (the
// mix and every mix-minus), and the tick (decode, resample, slot and send rings, encode, send).
// Interleaved with it, period by period, the bare Opus work it contains: one decode and one
// encode per phone, each phone on its own decoder and encoder. The tick runs on one thread here,
// so both sides measure work, not spread: the thread's CPU time, which a preemption on a busy
// machine does not stretch. The phones' own encodes are left out. The figures are medians over
// rounds of 8 periods (30 whole blocks each), so a round the machine disturbed does not move
// them; the ratio is the median of the rounds' ratios.
void BM_PhonePeriod(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Bench b(n, 0);
  VoiceEncoder phone_side;
  if (!phone_side.create(VoiceEncoder::Config{})) {
    state.SkipWithError("no Opus encoder");
    return;
  }
  double phase = 0.0, mix_phase = 0.0;
  std::vector<std::vector<uint8_t>> packets;
  std::vector<std::vector<float>> mixes;
  for (int i = 0; i < 100; ++i) {
    const auto f = tone_frame(550.0, 0.3f, phase);
    uint8_t p[kMaxAudioPayload];
    const int32_t len = phone_side.encode(f.data(), kFrame, p, sizeof p);
    packets.emplace_back(p, p + len);
    mixes.push_back(tone_frame(440.0, 0.2f, mix_phase));
  }
  std::vector<VoiceEncoder> bare_enc(n);
  std::vector<VoiceDecoder> bare_dec(n);
  for (int i = 0; i < n; ++i) {
    if (!bare_enc[i].create(VoiceEncoder::Config{}) ||
        !bare_dec[i].create(VoiceEncoder::Config{})) {
      state.SkipWithError("no Opus coder");
      return;
    }
  }
  std::vector<float> far(128, 0.05f), out(128), decoded(kFrame);
  uint8_t packet[kMaxAudioPayload];
  uint64_t period = 0;
  uint32_t ts = 0;
  auto engine_period = [&] {
    const auto& pkt = packets[period % packets.size()];
    for (auto& p : b.list) p->session.send_audio(pkt.data(), pkt.size(), ts, 0);
    const double t0 = thread_cpu_ns();
    for (auto& p : b.list) p->pump(10'000'000);
    const uint64_t blocks = (period + 1) * kFrame / 128 - period * kFrame / 128;
    for (uint64_t k = 0; k < blocks; ++k) b.engine.mix_for_test(far.data(), out.data(), 128);
    b.ticker->step();
    const double t1 = thread_cpu_ns();
    for (auto& p : b.list) p->audio_aux.clear();
    b.clock.advance(10'000'000);
    ts += kFrame;
    ++period;
    return t1 - t0;
  };
  auto bare_period = [&] {
    const auto& pkt = packets[period % packets.size()];
    const auto& mix = mixes[period % mixes.size()];
    const double t0 = thread_cpu_ns();
    for (int i = 0; i < n; ++i) {
      benchmark::DoNotOptimize(
          bare_dec[i].decode(pkt.data(), int32_t(pkt.size()), decoded.data(), kFrame));
      benchmark::DoNotOptimize(bare_enc[i].encode(mix.data(), kFrame, packet, sizeof packet));
    }
    return thread_cpu_ns() - t0;
  };
  for (int i = 0; i < 104; ++i) { // jitter buffers fill, fade-ins end, coders warm up
    engine_period();
    bare_period();
  }
  constexpr int kRound = 8; // periods: 8 * 480 frames are 30 blocks of 128
  std::vector<double> engine_rounds, bare_rounds, ratios;
  double engine_ns = 0.0, bare_ns = 0.0;
  for (auto _ : state) {
    if (period % 2 == 0) {
      engine_ns += engine_period();
      bare_ns += bare_period();
    } else {
      bare_ns += bare_period();
      engine_ns += engine_period();
    }
    if (period % kRound == 0) {
      engine_rounds.push_back(engine_ns);
      bare_rounds.push_back(bare_ns);
      ratios.push_back(engine_ns / bare_ns);
      engine_ns = bare_ns = 0.0;
    }
  }
  const double per = kRound * n * 1000.0;
  state.counters["rounds"] = static_cast<double>(ratios.size());
  state.counters["phone_period_us"] = median(engine_rounds) / per;
  state.counters["bare_opus_us"] = median(bare_rounds) / per;
  state.counters["ratio"] = median(ratios);
}
// Long enough for a median over rounds at 32 phones (about 10 ms a period there).
BENCHMARK(BM_PhonePeriod)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Arg(32)
    ->MinTime(3.0)
    ->Unit(benchmark::kMicrosecond);

void BM_MicPipeBlock(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Bench b(n);
  PeerMixer& mixer = *b.engine.mixer_for_test();
  double phase = 0.0;
  const auto voice = tone_frame(550.0, 0.3f, phase);
  std::vector<float> far(128, 0.1f), out(128);
  const double period_ns = 128.0 / 48000.0 * 1e9;
  double block_ns = 0.0;
  uint64_t over_budget = 0;
  for (auto _ : state) {
    for (auto& p : b.peers) {
      if (SampleRing* r = mixer.peer_ring(p->mixer_handle)) r->write(voice.data(), 128);
      p->send_ring.skip(p->send_ring.available());
    }
    const double cpu0 = thread_cpu_ns();
    const auto t0 = std::chrono::steady_clock::now();
    b.engine.mix_for_test(far.data(), out.data(), 128);
    block_ns +=
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    over_budget += thread_cpu_ns() - cpu0 > period_ns;
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["block_us"] = block_ns / static_cast<double>(state.iterations()) / 1000.0;
  state.counters["period_us"] = period_ns / 1000.0;
  state.counters["period_fraction"] =
      block_ns / static_cast<double>(state.iterations()) / period_ns;
  // The budget a block may hardly ever exceed: its own period, in the thread's CPU time (a
  // preempted call's wall time says nothing about the procedure; a guest's CPU clock still runs
  // while its host serves another, which can stretch an isolated call).
  state.counters["over_budget_per_10k"] =
      static_cast<double>(over_budget) * 1e4 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MicPipeBlock)->Arg(1)->Arg(4)->Arg(16)->Arg(32)->Unit(benchmark::kMicrosecond);

void BM_PhoneToMicLatency(benchmark::State& state) {
  const uint64_t jitter_ns = static_cast<uint64_t>(state.range(0)) * 1'000'000;
  LinkRun run;
  for (auto _ : state)
    run = run_link(
        jitter_ns, [] { return uint64_t{0}; }, 0.0);
  state.counters["p50_ms"] = run.pct(0.5);
  state.counters["p99_ms"] = run.pct(0.99);
  state.counters["floor_ms"] = run.floor_ms;
  state.counters["p50_over_floor"] = run.pct(0.5) / run.floor_ms;
  state.counters["p99_over_floor"] = run.pct(0.99) / run.floor_ms;
  state.counters["bursts"] = static_cast<double>(run.latencies.size());
  state.counters["concealed_frames"] = static_cast<double>(run.concealed_frames);
  state.counters["slot_underruns"] = static_cast<double>(run.slot_underruns);
}
BENCHMARK(BM_PhoneToMicLatency)
    ->Arg(0)
    ->Arg(10)
    ->Arg(30)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The same phone, no network jitter, with the tick of a busy machine: every tick a little late
// and about one a second stalled for 10 to 40 ms (seeded, so every run sees the same ticks).
// Counts the times the mixer slot ran short against the ticks later than its cover can bridge
// (17 ms), and how far the delay moves: the spread of the burst latencies, p99 minus p1.
void BM_SlotConcealmentBusyTick(benchmark::State& state) {
  LinkRun run;
  for (auto _ : state) {
    uint64_t rng = 0x9E3779B97F4A7C15ull;
    auto late_ms = [&rng] {
      rng ^= rng << 13;
      rng ^= rng >> 7;
      rng ^= rng << 17;
      if (rng % 100 == 0) return 10 + (rng >> 8) % 31;
      return (rng >> 8) % 3;
    };
    run = run_link(0, late_ms, 17.0);
  }
  state.counters["slot_underruns"] = static_cast<double>(run.slot_underruns);
  state.counters["late_ticks"] = static_cast<double>(run.late_ticks);
  state.counters["underruns_per_late_tick"] =
      static_cast<double>(run.slot_underruns) /
      static_cast<double>(std::max<uint64_t>(run.late_ticks, 1));
  state.counters["p50_ms"] = run.pct(0.5);
  state.counters["delay_spread_ms"] = run.pct(0.99) - run.pct(0.01);
  state.counters["concealed_frames"] = static_cast<double>(run.concealed_frames);
}
BENCHMARK(BM_SlotConcealmentBusyTick)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace kp

BENCHMARK_MAIN();
