// One 10 ms period of a receive stream (push a packet, pull, read a frame)
// against the bare opus_decode_float it wraps.
#include "core/dsp/receive_stream.h"
#include "core/dsp/voice_coder.h"

#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdlib>
#include <opus/opus.h>
#include <random>
#include <vector>

namespace {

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

void BM_ReceiveStreamPeriod(benchmark::State& state) {
  kp::ReceiveStream rs;
  if (!rs.init(kp::ReceiveStream::Config{})) {
    state.SkipWithError("no receive stream");
    return;
  }
  const auto& p = packets();
  uint32_t seq = 0;
  uint64_t t = 1'000'000'000;
  float frame[480];
  for (auto _ : state) {
    const auto& pkt = p[seq % p.size()];
    rs.push_packet(seq, seq * 480, 0, pkt.data(), pkt.size(), t);
    ++seq;
    t += 10'000'000;
    rs.pull();
    benchmark::DoNotOptimize(rs.output.read(frame, 480));
  }
}

void BM_BareOpusDecode(benchmark::State& state) {
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 1, &err);
  const auto& p = packets();
  uint32_t seq = 0;
  float frame[480];
  for (auto _ : state) {
    const auto& pkt = p[seq++ % p.size()];
    benchmark::DoNotOptimize(
        opus_decode_float(dec, pkt.data(), static_cast<opus_int32>(pkt.size()), frame, 480, 0));
  }
  opus_decoder_destroy(dec);
}

BENCHMARK(BM_ReceiveStreamPeriod)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareOpusDecode)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
