// The engine's costs: a phone's whole 10 ms period against the bare Opus work it contains, the
// microphone pipe's mixing step against its period, and the phone-to-microphone-pipe latency
// over the simulated link against the floor the receive path holds on purpose.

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

// A started engine on simulated pipes whose clocks never run, with N active phones.
struct Bench {
  explicit Bench(int phones, size_t tick_helpers = default_tick_helpers()) {
    engine.set_manual_tick(true);
    engine.set_manual_listener(true);
    engine.set_tick_helpers(tick_helpers);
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

// One 10 ms period of N phones on the simulated link, the whole desktop side: the datagrams
// delivered (session, jitter buffer), the microphone pipe's 128-frame blocks of the period (the
// mix and every mix-minus), and the tick (decode, resample, slot and send rings, encode, send).
// Interleaved with it, period by period, the bare Opus work it contains: one decode and one
// encode per phone, each phone on its own decoder and encoder. The tick runs on one thread here,
// so both sides measure work, not spread. The phones' own encodes are left out.
void BM_PhonePeriod(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Bench b(n, 0);
  VoiceEncoder phone_side;
  phone_side.create(VoiceEncoder::Config{});
  double phase = 0.0, mix_phase = 0.0;
  std::vector<std::vector<uint8_t>> packets;
  std::vector<std::vector<float>> mixes;
  for (int i = 0; i < 100; ++i) {
    const auto f = tone_frame(550.0, 0.3f, phase);
    uint8_t p[1200];
    const int32_t len = phone_side.encode(f.data(), kFrame, p, sizeof p);
    packets.emplace_back(p, p + len);
    mixes.push_back(tone_frame(440.0, 0.2f, mix_phase));
  }
  std::vector<VoiceEncoder> bare_enc(n);
  std::vector<VoiceDecoder> bare_dec(n);
  for (int i = 0; i < n; ++i) {
    bare_enc[i].create(VoiceEncoder::Config{});
    bare_dec[i].create(VoiceEncoder::Config{});
  }
  std::vector<float> far(128, 0.05f), out(128), decoded(kFrame);
  uint8_t packet[1200];
  uint64_t period = 0;
  uint32_t ts = 0;
  using clock = std::chrono::steady_clock;
  auto engine_period = [&] {
    const auto& pkt = packets[period % packets.size()];
    for (auto& p : b.list) p->session.send_audio(pkt.data(), pkt.size(), ts, 0);
    const auto t0 = clock::now();
    for (auto& p : b.list) p->pump(10'000'000);
    const uint64_t blocks = (period + 1) * kFrame / 128 - period * kFrame / 128;
    for (uint64_t k = 0; k < blocks; ++k) b.engine.process_audio(far.data(), out.data(), 128);
    b.engine.tick();
    const auto t1 = clock::now();
    for (auto& p : b.list) p->audio_aux.clear();
    b.clock.advance(10'000'000);
    ts += kFrame;
    ++period;
    return std::chrono::duration<double, std::nano>(t1 - t0).count();
  };
  auto bare_period = [&] {
    const auto& pkt = packets[period % packets.size()];
    const auto& mix = mixes[period % mixes.size()];
    const auto t0 = clock::now();
    for (int i = 0; i < n; ++i) {
      benchmark::DoNotOptimize(
          bare_dec[i].decode(pkt.data(), int32_t(pkt.size()), decoded.data(), kFrame));
      benchmark::DoNotOptimize(bare_enc[i].encode(mix.data(), kFrame, packet, sizeof packet));
    }
    return std::chrono::duration<double, std::nano>(clock::now() - t0).count();
  };
  for (int i = 0; i < 100; ++i) { // jitter buffers fill, fade-ins end, coders warm up
    engine_period();
    bare_period();
  }
  double engine_ns = 0.0, bare_ns = 0.0;
  for (auto _ : state) {
    if (period % 2 == 0) {
      engine_ns += engine_period();
      bare_ns += bare_period();
    } else {
      bare_ns += bare_period();
      engine_ns += engine_period();
    }
  }
  const double per = static_cast<double>(state.iterations()) * n * 1000.0;
  state.counters["phone_period_us"] = engine_ns / per;
  state.counters["bare_opus_us"] = bare_ns / per;
  state.counters["ratio"] = engine_ns / bare_ns;
}
BENCHMARK(BM_PhonePeriod)->Arg(1)->Arg(4)->Arg(16)->Arg(32)->Unit(benchmark::kMicrosecond);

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
    // What the receive path holds on purpose: the jitter buffer's target plus the decoded audio
    // the receive stream keeps ready beyond it (its drift controller steers to their sum), what
    // the phone's mixer slot holds ahead of a new frame against the tick's lateness, and one
    // device block of the microphone pipe.
    floor_ms = b.engine.snapshot_peers()[0].target_ms + ReceiveStream::Config{}.base_target_ms +
               static_cast<double>(EngineTestAccess::slot_fill(b.engine) - kFrame) / 48.0 +
               128.0 / 48.0;
  }
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double q) {
    return latencies.empty() ? 0.0 : latencies[static_cast<size_t>(q * (latencies.size() - 1))];
  };
  state.counters["p50_ms"] = pct(0.5);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["floor_ms"] = floor_ms;
  state.counters["p50_over_floor"] = pct(0.5) / floor_ms;
  state.counters["p99_over_floor"] = pct(0.99) / floor_ms;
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
