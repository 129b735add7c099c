#include "core/dsp/gain.h"

#include <cmath>
#include <gtest/gtest.h>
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
