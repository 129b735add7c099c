// The engine's costs: the tick per phone against the Opus work it contains, the microphone
// pipe's mixing step against its period, and the phone-to-microphone-pipe latency over the
// simulated link against the jitter buffer's own floor.

#include "core/dsp/voice_coder.h"
#include "core/engine/tests/engine_test_support.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <numbers>

namespace kp {
namespace {

constexpr uint32_t kFrame = 480;

std::vector<float> tone_frame(double hz, float amp, double& phase) {
  std::vector<float> f(kFrame);
  for (auto& v : f) {
    v = amp * static_cast<float>(std::sin(phase));
    phase += 2.0 * std::numbers::pi * hz / 48000.0;
  }
  return f;
}

// Bare Opus: one 10 ms encode and one decode, the codec work a tick does per phone, on the
// same signals as the tick benchmark (a 550 Hz voice decoded, a 440 Hz mix encoded).
double opus_pair_ns() {
  VoiceEncoder phone, enc;
  VoiceDecoder dec;
  phone.create(VoiceEncoder::Config{});
  enc.create(VoiceEncoder::Config{});
  dec.create(VoiceEncoder::Config{});
  double voice_phase = 0.0, mix_phase = 0.0;
  std::vector<std::vector<uint8_t>> packets;
  std::vector<std::vector<float>> mixes;
  for (int i = 0; i < 100; ++i) {
    const auto f = tone_frame(550.0, 0.3f, voice_phase);
    uint8_t p[1200];
    const int32_t len = phone.encode(f.data(), kFrame, p, sizeof p);
    packets.emplace_back(p, p + len);
    mixes.push_back(tone_frame(440.0, 0.2f, mix_phase));
  }
  uint8_t packet[1200];
  float out[kFrame];
  auto pair = [&](int i) {
    const auto& in = packets[i % 100];
    benchmark::DoNotOptimize(dec.decode(in.data(), int32_t(in.size()), out, kFrame));
    benchmark::DoNotOptimize(enc.encode(mixes[i % 100].data(), kFrame, packet, sizeof packet));
  };
  for (int i = 0; i < 200; ++i) pair(i); // warm up
  const int rounds = 3000;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) pair(i);
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / rounds;
}

void BM_OpusEncodeDecode(benchmark::State& state) {
  VoiceEncoder enc;
  VoiceDecoder dec;
  enc.create(VoiceEncoder::Config{});
  dec.create(VoiceEncoder::Config{});
  double phase = 0.0;
  const auto frame = tone_frame(440.0, 0.3f, phase);
  uint8_t packet[1200];
  float out[kFrame];
  for (auto _ : state) {
    const int32_t len = enc.encode(frame.data(), kFrame, packet, sizeof packet);
    benchmark::DoNotOptimize(dec.decode(packet, len, out, kFrame));
  }
}
BENCHMARK(BM_OpusEncodeDecode);

// A started engine on simulated pipes whose clocks never run, with N active phones.
struct Bench {
  explicit Bench(int phones) {
    engine.set_manual_tick(true);
    engine.set_manual_listener(true);
    auto c = test::test_config(32);
    c.accept_any = true;
    if (!engine.start(c).empty()) std::abort();
    for (int i = 0; i < phones; ++i) {
      auto p = std::make_unique<test::SimPhone>(i + 1, test::device_id(uint8_t(i + 1)));
      engine.add_peer(p->desktop_end());
      p->hello();
      p->pump();
      p->pump();
      list.push_back(std::move(p));
    }
    peers = EngineTestAccess::peers(engine);
  }
  ~Bench() { engine.stop(); }

  testing::ManualClock clock{1'000'000'000};
  test::SimulatedPipes pipes{hal::ClockKind::Manual};
  DesktopEngine engine;
  std::vector<std::unique_ptr<test::SimPhone>> list;
  std::vector<std::shared_ptr<DesktopEngine::Peer>> peers;
};

void BM_TickPerPhone(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Bench b(n);
  VoiceEncoder enc;
  enc.create(VoiceEncoder::Config{});
  double phase = 0.0;
  std::vector<std::vector<uint8_t>> packets;
  for (int i = 0; i < 100; ++i) {
    const auto f = tone_frame(550.0, 0.3f, phase);
    uint8_t p[1200];
    const int32_t len = enc.encode(f.data(), kFrame, p, sizeof p);
    packets.emplace_back(p, p + len);
  }
  const auto mix = tone_frame(440.0, 0.2f, phase);
  uint32_t ts = 0;
  size_t k = 0;
  // One frame in, one frame out per phone per tick: a decode and an encode each.
  auto feed = [&] {
    const auto& pkt = packets[k++ % packets.size()];
    for (auto& p : b.list) {
      p->session.send_audio(pkt.data(), pkt.size(), ts, 0);
      p->pump(10'000'000);
    }
    for (auto& p : b.peers) p->send_ring.write(mix.data(), kFrame);
    ts += kFrame;
    b.clock.advance(10'000'000);
  };
  for (int i = 0; i < 30; ++i) {
    feed();
    b.engine.tick();
  }
  double tick_ns = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    feed();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    b.engine.tick();
    tick_ns +=
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  }
  static const double opus_ns = opus_pair_ns();
  const double per_phone_ns = tick_ns / static_cast<double>(state.iterations()) / n;
  state.counters["per_phone_us"] = per_phone_ns / 1000.0;
  state.counters["opus_pair_us"] = opus_ns / 1000.0;
  state.counters["overhead_ratio"] = per_phone_ns / opus_ns;
}
BENCHMARK(BM_TickPerPhone)->Arg(1)->Arg(4)->Arg(16)->Arg(32)->Unit(benchmark::kMicrosecond);

void BM_MicPipeBlock(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Bench b(n);
  PeerMixer& mixer = EngineTestAccess::mixer(b.engine);
  double phase = 0.0;
  const auto voice = tone_frame(550.0, 0.3f, phase);
  std::vector<float> far(128, 0.1f), out(128);
  double block_ns = 0.0;
  for (auto _ : state) {
    for (auto& p : b.peers) {
      if (SampleRing* r = mixer.peer_ring(p->mixer_handle)) r->write(voice.data(), 128);
      p->send_ring.skip(p->send_ring.available());
    }
    const auto t0 = std::chrono::steady_clock::now();
    b.engine.process_audio(far.data(), out.data(), 128);
    block_ns +=
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(out.data());
  }
  const double period_ns = 128.0 / 48000.0 * 1e9;
  state.counters["block_us"] = block_ns / static_cast<double>(state.iterations()) / 1000.0;
  state.counters["period_us"] = period_ns / 1000.0;
  state.counters["period_fraction"] =
      block_ns / static_cast<double>(state.iterations()) / period_ns;
}
BENCHMARK(BM_MicPipeBlock)->Arg(1)->Arg(4)->Arg(16)->Arg(32)->Unit(benchmark::kMicrosecond);

// Simulated time only: a phone sends a 10 ms burst every half second over a link with the
// given jitter; the latency is from the burst's send to its onset in the microphone pipe.
void BM_PhoneToMicLatency(benchmark::State& state) {
  const uint64_t jitter_ns = static_cast<uint64_t>(state.range(0)) * 1'000'000;
  std::vector<double> latencies;
  double floor_ms = 0.0;
  for (auto _ : state) {
    Bench b(1);
    auto& phone = *b.list[0];
    LoopbackLink::Settings s = phone.link().settings();
    s.jitter_ns = jitter_ns;
    phone.link().set_settings(s);
    VoiceEncoder enc;
    enc.create(VoiceEncoder::Config{});
    double phase = 0.0;
    const auto burst = tone_frame(1000.0, 0.5f, phase);
    const std::vector<float> silence(kFrame, 0.0f);
    std::vector<float> far(128, 0.0f), out(128);
    const uint64_t start = b.clock.now();
    uint64_t frame = 0, audio_samples = 0, last_burst_ns = 0;
    bool waiting = false;
    uint8_t packet[1200];
    for (uint64_t ms = 0; ms < 60'000; ++ms) {
      const uint64_t now = start + ms * 1'000'000;
      b.clock.set(now);
      if (ms % 10 == 0) {
        const bool is_burst = frame % 50 == 25;
        const int32_t len =
            enc.encode((is_burst ? burst : silence).data(), kFrame, packet, sizeof packet);
        phone.session.send_audio(packet, static_cast<size_t>(len), uint32_t(frame * kFrame), 0);
        if (is_burst) {
          last_burst_ns = now;
          waiting = true;
        }
        ++frame;
      }
      phone.pump(1'000'000);
      if (ms % 10 == 5) b.engine.tick();
      while ((audio_samples + 128) * 1'000'000'000ull / 48000 <= (ms + 1) * 1'000'000) {
        b.engine.process_audio(far.data(), out.data(), 128);
        for (size_t i = 0; i < 128 && waiting; ++i) {
          if (std::fabs(out[i]) > 0.05f) {
            const double at_ns = static_cast<double>(audio_samples + i) * 1e9 / 48000.0;
            latencies.push_back((at_ns - static_cast<double>(last_burst_ns - start)) / 1e6);
            waiting = false;
          }
        }
        audio_samples += 128;
      }
    }
    floor_ms = b.engine.snapshot_peers()[0].target_ms + 10.0;
  }
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double q) {
    return latencies.empty() ? 0.0 : latencies[static_cast<size_t>(q * (latencies.size() - 1))];
  };
  state.counters["p50_ms"] = pct(0.5);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["floor_ms"] = floor_ms;
  state.counters["bursts"] = static_cast<double>(latencies.size());
}
BENCHMARK(BM_PhoneToMicLatency)
    ->Arg(0)
    ->Arg(10)
    ->Arg(30)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace
} // namespace kp

BENCHMARK_MAIN();
