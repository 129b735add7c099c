// Jitter buffer behaviour on a simulated link: one minute of real Opus
// packets through a receive stream, with uniform extra delay and random loss.
// Reports the latency held (jitter buffer target and total buffered audio) and
// the fraction of frames concealed; the time figure is the simulation's cost.
#include "core/dsp/receive_stream.h"
#include "core/dsp/voice_coder.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

struct Arrival {
  uint64_t at_ns;
  uint32_t seq;
  const std::vector<uint8_t>* bytes;
};

const std::vector<std::vector<uint8_t>>& packets() {
  static const auto p = [] {
    std::vector<std::vector<uint8_t>> out;
    kp::VoiceEncoder enc;
    if (!enc.create(kp::VoiceEncoder::Config{})) std::abort(); // no packets, nothing to measure
    for (int f = 0; f < 100; ++f) {
      float pcm[480];
      for (int i = 0; i < 480; ++i)
        pcm[i] = 0.3f * std::sin(2 * M_PI * 220 * (f * 480 + i) / 48000.0);
      uint8_t buf[kp::kMaxAudioPayload];
      const int32_t n = enc.encode(pcm, 480, buf, sizeof buf);
      out.emplace_back(buf, buf + n);
    }
    return out;
  }();
  return p;
}

// Args: loss in percent, jitter span in ms (extra delay uniform in [5, 5 + span]).
void BM_JitterLink(benchmark::State& state) {
  const double loss = state.range(0) / 100.0;
  const double span_ms = static_cast<double>(state.range(1));
  const uint32_t frames = 6000; // one minute
  double target_ms = 0, total_ms = 0, concealed = 0, late = 0, samples = 0;
  uint32_t seed = 1;
  for (auto _ : state) {
    std::mt19937 rng(seed++);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<Arrival> link;
    for (uint32_t k = 0; k < frames; ++k) {
      if (u(rng) < loss) continue;
      const double delay_ms = 5 + u(rng) * span_ms;
      link.push_back({static_cast<uint64_t>((k * 10.0 + delay_ms) * 1e6), k,
                      &packets()[k % packets().size()]});
    }
    std::stable_sort(link.begin(), link.end(),
                     [](const Arrival& a, const Arrival& b) { return a.at_ns < b.at_ns; });
    kp::ReceiveStream rs;
    if (!rs.init(kp::ReceiveStream::Config{})) {
      state.SkipWithError("no receive stream");
      break;
    }
    size_t next = 0;
    float frame[480];
    double tsum = 0, bsum = 0;
    uint32_t measured = 0;
    for (uint32_t tick = 0; tick < frames; ++tick) {
      const uint64_t now = tick * 10'000'000ull;
      while (next < link.size() && link[next].at_ns <= now) {
        const Arrival& a = link[next++];
        rs.push_packet(a.seq, a.seq * 480, 0, a.bytes->data(), a.bytes->size(), a.at_ns);
      }
      rs.pull();
      rs.output.read(frame, 480);
      if (tick >= 1000) { // after the first 10 s
        const auto s = rs.stats();
        tsum += s.target_ms;
        bsum += s.total_buffered_ms;
        ++measured;
      }
    }
    const auto s = rs.stats();
    target_ms += tsum / measured;
    total_ms += bsum / measured;
    concealed += static_cast<double>(s.lost) / static_cast<double>(s.decoded + s.lost);
    late += static_cast<double>(s.jitter_buffer.late) / frames;
    samples += 1;
  }
  state.counters["jb_target_ms"] = target_ms / samples;
  state.counters["latency_ms"] = total_ms / samples;
  state.counters["concealed_pct"] = 100 * concealed / samples;
  state.counters["late_pct"] = 100 * late / samples;
}

BENCHMARK(BM_JitterLink)
    ->ArgNames({"loss_pct", "jitter_ms"})
    ->Args({1, 5})
    ->Args({1, 20})
    ->Args({5, 5})
    ->Args({5, 20})
    ->Args({10, 5})
    ->Args({10, 20})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

} // namespace

BENCHMARK_MAIN();
