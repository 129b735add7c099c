// One 10 ms period of a receive stream (push a packet, pull, read a frame)
// against the bare opus_decode_float it wraps.
#include "core/dsp/receive_stream.h"
#include "core/dsp/voice_coder.h"
#include "testing/bench_support.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <opus/opus.h>
#include <random>
#include <vector>

namespace {

using kp::bench::median;
using kp::bench::thread_cpu_ns;

// A second of speech-like audio (a gliding tone with noise), encoded once.
const std::vector<std::vector<uint8_t>>& packets() {
  static const auto p = [] {
    std::vector<std::vector<uint8_t>> out;
    kp::VoiceEncoder enc;
    if (!enc.create(kp::VoiceEncoder::Config{})) std::abort(); // no packets, nothing to measure
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    double phase = 0;
    for (int f = 0; f < 100; ++f) {
      float pcm[480];
      for (int i = 0; i < 480; ++i) {
        phase += 2 * M_PI * (200 + 150 * std::sin(f * 0.1)) / 48000.0;
        pcm[i] = static_cast<float>(0.3 * std::sin(phase)) + noise(rng);
      }
      uint8_t buf[kp::kMaxAudioPayload];
      const int32_t n = enc.encode(pcm, 480, buf, sizeof buf);
      out.emplace_back(buf, buf + n);
    }
    return out;
  }();
  return p;
}

// The receive stream's period interleaved, round by round, with the bare decode of the same
// packets on a decoder of its own, so that both meet the same machine: each round is 100
// periods of one then 100 decodes of the other (in turn first), timed in the thread's CPU time.
// The figures are the medians over the rounds; the ratio is the median of the rounds' ratios.
void BM_ReceiveStreamPeriod(benchmark::State& state) {
  kp::ReceiveStream rs;
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 1, &err);
  if (!rs.init(kp::ReceiveStream::Config{}) || !dec) {
    state.SkipWithError("no receive stream or decoder");
    if (dec) opus_decoder_destroy(dec);
    return;
  }
  const auto& p = packets();
  uint32_t seq = 0, bare_seq = 0;
  uint64_t t = 1'000'000'000;
  float frame[480];
  constexpr int kRound = 100; // periods, a second of audio
  auto stream_round = [&] {
    const double t0 = thread_cpu_ns();
    for (int i = 0; i < kRound; ++i) {
      const auto& pkt = p[seq % p.size()];
      rs.push_packet(seq, seq * 480, 0, pkt.data(), pkt.size(), t);
      ++seq;
      t += 10'000'000;
      rs.pull();
      benchmark::DoNotOptimize(rs.output.read(frame, 480));
    }
    return thread_cpu_ns() - t0;
  };
  auto bare_round = [&] {
    const double t0 = thread_cpu_ns();
    for (int i = 0; i < kRound; ++i) {
      const auto& pkt = p[bare_seq++ % p.size()];
      benchmark::DoNotOptimize(
          opus_decode_float(dec, pkt.data(), static_cast<opus_int32>(pkt.size()), frame, 480, 0));
    }
    return thread_cpu_ns() - t0;
  };
  stream_round(); // the jitter buffer fills, the decoders warm up
  bare_round();
  std::vector<double> stream_ns, bare_ns, ratios;
  for (auto _ : state) {
    double s = 0.0, b = 0.0;
    if (ratios.size() % 2 == 0) {
      s = stream_round();
      b = bare_round();
    } else {
      b = bare_round();
      s = stream_round();
    }
    stream_ns.push_back(s);
    bare_ns.push_back(b);
    ratios.push_back(s / b);
  }
  opus_decoder_destroy(dec);
  state.counters["period_us"] = median(stream_ns) / kRound / 1000.0;
  state.counters["bare_decode_us"] = median(bare_ns) / kRound / 1000.0;
  state.counters["ratio"] = median(ratios);
}

BENCHMARK(BM_ReceiveStreamPeriod)->MinTime(2.0)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
