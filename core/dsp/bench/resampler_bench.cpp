// The engine's resampler beside two reference resamplers (libsamplerate's
// SRC_SINC_FASTEST and speexdsp), all at a drift ratio of 1.001, 480 outputs
// per call: time per output sample and SNR of a 1 kHz and a 4 kHz sine.
// The references are only linked into this benchmark.
#include "core/dsp/rate_control.h"

#include <benchmark/benchmark.h>
#include <cmath>
#include <memory>
#include <samplerate.h>
#include <speex/speex_resampler.h>
#include <vector>

namespace {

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

template <typename C, typename... Args>
void BM_Resample(benchmark::State& state, Args... args) {
  C conv(args...);
  const auto in = sine(1000);
  std::vector<float> out(kChunk);
  conv.restart();
  for (auto _ : state) {
    if (!conv.chunk(in, out.data())) {
      conv.restart();
      conv.chunk(in, out.data());
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kChunk)); // output samples
  state.counters["snr_1k_db"] = snr_db(conv, 1000);
  state.counters["snr_4k_db"] = snr_db(conv, 4000);
}

void BM_OwnCatmullRom(benchmark::State& s) { BM_Resample<Own>(s); }
void BM_LibsamplerateSincFastest(benchmark::State& s) { BM_Resample<Src>(s); }
void BM_SpeexdspQ3Voip(benchmark::State& s) { BM_Resample<Speex>(s, SPEEX_RESAMPLER_QUALITY_VOIP); }
void BM_SpeexdspQ5Desktop(benchmark::State& s) {
  BM_Resample<Speex>(s, SPEEX_RESAMPLER_QUALITY_DESKTOP);
}

BENCHMARK(BM_OwnCatmullRom);
BENCHMARK(BM_LibsamplerateSincFastest);
BENCHMARK(BM_SpeexdspQ3Voip);
BENCHMARK(BM_SpeexdspQ5Desktop);

} // namespace

BENCHMARK_MAIN();
