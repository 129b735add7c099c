#include "core/dsp/gain.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace kp {
namespace {

TEST(GainRamp, ReachesTargetExactlyWithoutOvershoot) {
  GainRamp r;
  r.init(48000, 15, 0.0f);
  EXPECT_FLOAT_EQ(r.step, 1.0f / 720.0f);
  r.target = 0.5f;
  std::vector<float> ones(400, 1.0f);
  r.apply(ones.data(), ones.size());
  int first_at_target = -1;
  for (int i = 0; i < 400; ++i) {
    ASSERT_LE(ones[i], 0.5f);
    if (first_at_target < 0 && ones[i] == 0.5f) first_at_target = i;
  }
  EXPECT_NEAR(first_at_target, 359, 1);
  EXPECT_EQ(r.current, 0.5f);

  // A target change mid-way continues from the current gain.
  r.target = 0.0f;
  std::vector<float> a(10, 1.0f);
  r.apply(a.data(), a.size());
  EXPECT_NEAR(a[0], 0.5f - r.step, 1e-6);
  r.target = 1.0f;
  std::vector<float> b(1, 1.0f);
  const float before = r.current;
  r.apply(b.data(), 1);
  EXPECT_NEAR(b[0], before + r.step, 1e-6);

  std::vector<float> in(4, 2.0f), out(4, 1.0f);
  GainRamp steady;
  steady.init(48000, 15, 0.25f);
  steady.apply_add(in.data(), out.data(), 4);
  EXPECT_EQ(out[3], 1.5f);
}

TEST(LevelMeter, PeakDecayRmsAndStickyClip) {
  LevelMeter m;
  m.init(48000, 20, 300);
  std::vector<float> block(48000, 0.0f);
  block[0] = 1.0f;
  m.process(block.data(), block.size());
  EXPECT_NEAR(20 * std::log10(m.peak), -20.0, 0.05); // one second later
  EXPECT_EQ(m.clipped, 0);
  const float rms_after_1s = m.rms;
  m.process(block.data() + 1, 14400);
  EXPECT_NEAR(m.rms / rms_after_1s, std::exp(-0.5 * 14400.0 / 14400.0),
              0.01); // 300 ms time constant

  float over = 1.01f;
  m.process(&over, 1);
  m.process(block.data() + 1, 100);
  EXPECT_EQ(m.clipped, 1);
  m.reset();
  EXPECT_EQ(m.clipped, 0);
  EXPECT_EQ(m.peak, 0.0f);
}

TEST(LevelMeter, LongSilenceNeverLeavesSubnormalState) {
  LevelMeter m;
  m.init(48000, 20, 300);
  std::vector<float> block(480, 0.0f);
  block[0] = 1.0f;
  m.process(block.data(), block.size());
  block[0] = 0.0f;
  for (int i = 0; i < 100 * 120; ++i) {
    m.process(block.data(), block.size());
    ASSERT_NE(std::fpclassify(m.peak_state), FP_SUBNORMAL) << i;
    ASSERT_NE(std::fpclassify(m.mean_square), FP_SUBNORMAL) << i;
  }
  EXPECT_EQ(m.peak_state, 0.0f);
  EXPECT_EQ(m.mean_square, 0.0f);
}

// Only +0.0f is silence: a negative zero, a subnormal or a sample anywhere in the block, in the
// wide part or the tail, is not.
TEST(AllZeroBits, OnlyPositiveZerosAreSilence) {
  for (size_t size : {0u, 1u, 7u, 8u, 9u, 128u, 131u}) {
    std::vector<float> x(size, 0.0f);
    EXPECT_TRUE(all_zero_bits(x.data(), x.size())) << size;
    for (size_t at = 0; at < size; ++at)
      for (float v : {-0.0f, 1e-40f, 0.5f}) {
        x[at] = v;
        ASSERT_FALSE(all_zero_bits(x.data(), x.size())) << size << " at " << at << ": " << v;
        x[at] = 0.0f;
      }
  }
}

// From rest, silence leaves the levels at exactly 0 without a pass over it; the first sample
// after it shows wherever it falls, and silence after sound still decays the levels.
TEST(LevelMeter, SilenceAtRestStaysAtZeroAndSoundAfterItShows) {
  for (size_t size : {1u, 7u, 64u, 128u, 131u}) {
    for (size_t at : {size_t{0}, size / 2, size - 1}) {
      LevelMeter m;
      m.init(48000, 20, 300);
      std::vector<float> block(size, 0.0f);
      m.process(block.data(), size);
      ASSERT_EQ(m.peak, 0.0f);
      ASSERT_EQ(m.rms, 0.0f);
      block[at] = -0.5f;
      m.process(block.data(), size);
      ASSERT_GT(m.peak, 0.0f) << size << " at " << at;
      ASSERT_GT(m.rms, 0.0f) << size << " at " << at;
      const float peak = m.peak, rms = m.rms;
      block[at] = 0.0f;
      m.process(block.data(), size);
      EXPECT_TRUE(m.peak > 0.0f && m.peak < peak) << size << " at " << at;
      EXPECT_TRUE(m.rms > 0.0f && m.rms < rms) << size << " at " << at;
    }
  }
}

TEST(PeakLimiter, SpikeIsHeldToThresholdAndReleases) {
  PeakLimiter lim;
  lim.init(64, 48000, 0.891f, 80);
  std::vector<float> x(200, 0.0f);
  x[0] = 2.0f;
  lim.process(x.data(), 65);
  EXPECT_NEAR(x[64], 0.891f, 1e-6);
  EXPECT_NEAR(lim.gain_reduction_db(), 7.0, 0.05);
  lim.process(x.data() + 65, 135);
  for (float v : x) EXPECT_LE(std::fabs(v), 0.891f + 1e-6f);
  EXPECT_LT(lim.gain_reduction_db(), 7.0);

  std::vector<float> silence(48000 * 2, 0.0f);
  lim.process(silence.data(), silence.size());
  EXPECT_EQ(lim.last_gain(), 1.0f); // the release does not stall below 1
  EXPECT_EQ(lim.gain_reduction_db(), 0.0f);
}

TEST(PeakLimiter, LowTonesAboveThresholdNeverExceedIt) {
  // Falling runs longer than the window (tones below ~180 Hz) once overflowed
  // the window-maximum queue and let peaks through.
  for (double freq : {30.0, 100.0, 440.0, 3000.0}) {
    PeakLimiter lim;
    lim.init(64, 48000, 0.891f, 80);
    std::vector<float> x(48000);
    for (size_t i = 0; i < x.size(); ++i)
      x[i] = static_cast<float>(1.5 * std::sin(2 * M_PI * freq * i / 48000));
    lim.process(x.data(), x.size());
    float peak = 0;
    for (float v : x) peak = std::max(peak, std::fabs(v));
    EXPECT_LE(peak, 0.891f + 1e-6f) << freq;
    EXPECT_GT(peak, 0.85f) << freq;
  }
}

// A limiter at rest meets a tone whose peak lies near its threshold, a block at a time as the
// mixer feeds it: above the threshold the tone is held to it (also between the threshold and full
// scale, where a block at rest must not be waved through), at or below it only delayed.
TEST(PeakLimiter, PeaksAcrossTheThreshold) {
  constexpr float kThreshold = 0.891f;
  struct Row {
    const char* name;
    float peak;
  };
  const Row rows[] = {{"well below", 0.5f},
                      {"just below", 0.89f},
                      {"at", kThreshold},
                      {"just above", 0.892f},
                      {"between it and full scale", 0.95f},
                      {"just below full scale", 0.999f},
                      {"at full scale", 1.0f},
                      {"above full scale", 1.3f}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PeakLimiter lim;
    lim.init(64, 48000, kThreshold, 80);
    std::vector<float> in(4800);
    for (size_t i = 0; i < in.size(); ++i)
      in[i] = row.peak * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / 48000));
    in[100] = row.peak; // the peak itself, in the first block
    std::vector<float> x = in;
    for (size_t i = 0; i < x.size(); i += 128)
      lim.process(x.data() + i, std::min<size_t>(128, x.size() - i));
    float out_peak = 0;
    for (float v : x) out_peak = std::max(out_peak, std::fabs(v));
    if (row.peak <= kThreshold) {
      for (size_t i = 64; i < x.size(); ++i) ASSERT_EQ(x[i], in[i - 64]) << i;
    } else {
      EXPECT_LE(out_peak, kThreshold + 1e-6f);
      EXPECT_LT(lim.last_gain(), 1.0f);
    }
  }
}

TEST(PeakLimiter, BelowThresholdIsAPureDelay) {
  for (uint32_t window : {0u, 1u, 64u}) {
    PeakLimiter lim;
    lim.init(window, 48000, 0.891f, 80);
    const uint32_t w = std::max(window, 1u);
    EXPECT_EQ(lim.window(), w);
    std::vector<float> x(300), in(300);
    for (size_t i = 0; i < x.size(); ++i) in[i] = x[i] = 0.8f * std::sin(0.1f * i);
    lim.process(x.data(), 100);
    lim.process(x.data() + 100, 200); // block boundaries do not matter
    for (size_t i = 0; i < w; ++i) EXPECT_EQ(x[i], 0.0f);
    for (size_t i = w; i < x.size(); ++i) ASSERT_EQ(x[i], in[i - w]) << i;
  }
}

// A voice-like test signal: quiet and loud stretches, bursts above full scale, and silence.
std::vector<float> varied_signal(size_t samples) {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> x(samples);
  for (size_t i = 0; i < samples; ++i) {
    const size_t stretch = i / 4800 % 5; // 100 ms stretches
    const float level = stretch == 0 ? 0.05f : stretch == 1 ? 0.6f : stretch == 2 ? 1.3f : 0.0f;
    x[i] = level * noise(rng);
  }
  return x;
}

// Block sizes that do not line up with the meter's chunks or the limiter's window.
const std::vector<size_t> kBlockSizes = {1, 7, 64, 128, 129, 480, 1000};

TEST(LevelMeter, BlockResultsMatchThePerSampleDefinition) {
  const std::vector<float> x = varied_signal(48000 * 2);
  for (size_t block : kBlockSizes) {
    LevelMeter m;
    m.init(48000, 20, 300);
    float ps = 0.0f, ms = 0.0f;
    bool clip = false;
    for (size_t at = 0; at < x.size(); at += block) {
      const size_t n = std::min(block, x.size() - at);
      m.process(x.data() + at, n);
      for (size_t i = at; i < at + n; ++i) {
        ps = std::max(std::fabs(x[i]), ps * m.decay);
        clip |= std::fabs(x[i]) > 1.0f;
        ms += (x[i] * x[i] - ms) * m.coefficient;
      }
      ASSERT_NEAR(m.peak, ps, 1e-4f * ps + 1e-30f) << block << " at " << at;
      ASSERT_NEAR(m.rms, std::sqrt(ms), 1e-4f * std::sqrt(ms) + 1e-30f) << block << " at " << at;
      ASSERT_EQ(m.clipped != 0, clip) << block << " at " << at;
    }
  }
}

// The limiter as defined sample by sample, with the release snapping to its target once a step
// rounds away or comes within 1e-6.
struct ReferenceLimiter {
  uint32_t w = 64;
  float threshold = 0.891f, release = 0.0f, s = 1.0f, last = 1.0f;
  uint64_t c = 0;
  std::deque<std::pair<float, uint64_t>> queue;
  std::vector<float> delay = std::vector<float>(w, 0.0f);
  uint32_t write = 0;

  float process(float x) {
    const float a = std::fabs(x);
    while (!queue.empty() && queue.back().first <= a) queue.pop_back();
    queue.emplace_back(a, c);
    while (!queue.empty() && queue.front().second + w < c) queue.pop_front();
    const float p = queue.empty() ? 0.0f : queue.front().first;
    ++c;
    const float g = p > threshold ? threshold / p : 1.0f;
    if (s > g) {
      s = std::max(s - 1.0f / static_cast<float>(w), g);
    } else {
      const float next = s + (g - s) * release;
      s = (next == s || g - next <= 1e-6f) ? g : next;
    }
    last = std::min(g, s);
    const float out = delay[write] * last;
    delay[write] = x;
    write = (write + 1) % w;
    return out;
  }
};

TEST(PeakLimiter, BlockOutputMatchesThePerSampleDefinition) {
  std::vector<float> x = varied_signal(48000 * 2);
  for (size_t i = 60000; i < 90000; ++i) x[i] *= 0.01f; // a long quiet stretch after limiting
  for (size_t block : kBlockSizes) {
    PeakLimiter lim;
    lim.init(64, 48000, 0.891f, 80);
    ReferenceLimiter ref;
    ref.release = 1.0f - std::exp(-1.0f / (48000.0f * 80.0f * 0.001f));
    std::vector<float> y = x;
    for (size_t at = 0; at < y.size(); at += block) {
      const size_t n = std::min(block, y.size() - at);
      lim.process(y.data() + at, n);
      for (size_t i = at; i < at + n; ++i)
        ASSERT_EQ(y[i], ref.process(x[i])) << "block " << block << " sample " << i;
      ASSERT_EQ(lim.last_gain(), ref.last) << block;
    }
  }
}

TEST(ScopedFlushDenormals, FlushesOnlyWhileAlive) {
  volatile float tiny = 1e-38f;
  {
    ScopedFlushDenormals guard;
    volatile float r = tiny * 0.01f;
    EXPECT_EQ(r, 0.0f);
  }
  volatile float r = tiny * 0.01f;
  EXPECT_NE(r, 0.0f);
}

} // namespace
} // namespace kp
