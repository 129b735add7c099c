// The engine's resampler beside two reference resamplers (libsamplerate's
// SRC_SINC_FASTEST and speexdsp), all at a drift ratio of 1.001, 480 outputs
// per call: output samples per second and SNR of a 1 kHz and a 4 kHz sine.
// The references are only linked into this benchmark.
#include "core/dsp/rate_control.h"
#include "testing/bench_support.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cmath>
#include <ctime>
#include <memory>
#include <samplerate.h>
#include <speex/speex_resampler.h>
#include <string>
#include <vector>

namespace {

using kp::bench::median;
using kp::bench::thread_cpu_ns;

constexpr double kRatio = 1.001; // input samples per output sample
constexpr size_t kChunk = 480;
constexpr size_t kInput = 48000 * 4;

std::vector<float> sine(double freq) {
  std::vector<float> v(kInput);
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * freq * i / 48000.0));
  return v;
}

// Each converter turns a long input into outputs, kChunk at a time.
struct Converter {
  virtual ~Converter() = default;
  virtual void restart() = 0;
  // False at the end of the input.
  virtual bool chunk(const std::vector<float>& in, float* out) = 0;
};

struct Own : Converter {
  kp::Resampler rs;
  size_t pos = 0;
  void restart() override {
    rs.reset();
    pos = 0;
  }
  bool chunk(const std::vector<float>& in, float* out) override {
    const uint64_t need = kp::Resampler::max_output(kChunk, kRatio);
    if (pos + need > in.size()) return false;
    pos += rs.process(in.data() + pos, need, out, kChunk, nullptr, kRatio);
    return true;
  }
};

struct Src : Converter {
  SRC_STATE* st = nullptr;
  size_t pos = 0;
  Src() {
    int err = 0;
    st = src_new(SRC_SINC_FASTEST, 1, &err);
  }
  ~Src() override { src_delete(st); }
  void restart() override {
    src_reset(st);
    pos = 0;
  }
  bool chunk(const std::vector<float>& in, float* out) override {
    size_t made = 0;
    while (made < kChunk) {
      if (pos + kChunk > in.size()) return false;
      SRC_DATA d{};
      d.data_in = in.data() + pos;
      d.input_frames = static_cast<long>(std::ceil((kChunk - made) * kRatio)) + 1;
      d.data_out = out + made;
      d.output_frames = static_cast<long>(kChunk - made);
      d.src_ratio = 1.0 / kRatio;
      if (src_process(st, &d) != 0) return false;
      pos += static_cast<size_t>(d.input_frames_used);
      made += static_cast<size_t>(d.output_frames_gen);
    }
    return true;
  }
};

struct Speex : Converter {
  SpeexResamplerState* st = nullptr;
  size_t pos = 0;
  explicit Speex(int quality) {
    int err = 0;
    st = speex_resampler_init_frac(1, 1001, 1000, 48048, 48000, quality, &err);
  }
  ~Speex() override { speex_resampler_destroy(st); }
  void restart() override {
    speex_resampler_reset_mem(st);
    pos = 0;
  }
  bool chunk(const std::vector<float>& in, float* out) override {
    size_t made = 0;
    while (made < kChunk) {
      if (pos + kChunk > in.size()) return false;
      spx_uint32_t in_len = static_cast<spx_uint32_t>(std::ceil((kChunk - made) * kRatio)) + 1;
      spx_uint32_t out_len = static_cast<spx_uint32_t>(kChunk - made);
      speex_resampler_process_float(st, 0, in.data() + pos, &in_len, out + made, &out_len);
      pos += in_len;
      made += out_len;
    }
    return true;
  }
};

// SNR against the best-fitting sinusoid at the output frequency (so each
// converter's own delay does not count as error).
double snr_db(Converter& c, double freq) {
  const auto in = sine(freq);
  std::vector<float> out;
  std::vector<float> buf(kChunk);
  c.restart();
  while (c.chunk(in, buf.data())) out.insert(out.end(), buf.begin(), buf.end());
  const double w = 2 * M_PI * freq * kRatio / 48000.0;
  const size_t skip = 2000;
  double ss = 0, sc = 0, cc = 0, sy = 0, cy = 0;
  for (size_t k = skip; k < out.size(); ++k) {
    const double s = std::sin(w * k), co = std::cos(w * k);
    ss += s * s;
    sc += s * co;
    cc += co * co;
    sy += s * out[k];
    cy += co * out[k];
  }
  const double det = ss * cc - sc * sc;
  const double a = (sy * cc - cy * sc) / det;
  const double b = (cy * ss - sy * sc) / det;
  double sig = 0, err = 0;
  for (size_t k = skip; k < out.size(); ++k) {
    const double fit = a * std::sin(w * k) + b * std::cos(w * k);
    sig += fit * fit;
    err += (out[k] - fit) * (out[k] - fit);
  }
  return 10 * std::log10(sig / err);
}

// The four converters take turns, round by round, so that each ratio compares work done on the
// same machine at the same moment: a round is 100 chunks of each (a second of output), in an
// order that rotates, timed in the thread's CPU time. Each converter's rate is its median over
// the rounds; each ratio is the median of the rounds' ratios.
void BM_OwnCatmullRomVsReferences(benchmark::State& state) {
  Own own;
  Src src;
  Speex q3(SPEEX_RESAMPLER_QUALITY_VOIP), q5(SPEEX_RESAMPLER_QUALITY_DESKTOP);
  Converter* conv[] = {&own, &src, &q3, &q5};
  constexpr int kN = 4;
  constexpr int kRound = 100; // chunks
  const auto in = sine(1000);
  std::vector<float> out(kChunk);
  auto round = [&](Converter& c) {
    const double t0 = thread_cpu_ns();
    for (int i = 0; i < kRound; ++i) {
      if (!c.chunk(in, out.data())) {
        c.restart();
        c.chunk(in, out.data());
      }
      benchmark::DoNotOptimize(out.data());
    }
    return thread_cpu_ns() - t0;
  };
  for (Converter* c : conv) {
    c->restart();
    round(*c); // warm
  }
  std::vector<double> ns[kN], ratio[kN];
  size_t turn = 0;
  for (auto _ : state) {
    double t[kN];
    for (int k = 0; k < kN; ++k) {
      const size_t i = (turn + static_cast<size_t>(k)) % kN;
      t[i] = round(*conv[i]);
    }
    ++turn;
    for (int i = 0; i < kN; ++i) {
      ns[i].push_back(t[i]);
      ratio[i].push_back(t[i] / t[0]); // ours faster by this much
    }
  }
  const char* names[kN] = {"own", "src_sinc_fastest", "speex_q3", "speex_q5"};
  for (int i = 0; i < kN; ++i) {
    state.counters[std::string(names[i]) + "_msps"] = kRound * kChunk / median(ns[i]) * 1e3;
    if (i > 0) state.counters[std::string("own_over_") + names[i]] = median(ratio[i]);
  }
  state.counters["snr_1k_db"] = snr_db(own, 1000);
  state.counters["snr_4k_db"] = snr_db(own, 4000);
}
BENCHMARK(BM_OwnCatmullRomVsReferences)->MinTime(3.0)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
