#include "core/dsp/rate_control.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace kp {
namespace {

DriftController::Config engine_config(double target) {
  DriftController::Config c;
  c.target = target;
  return c;
}

TEST(DriftController, HoldsExactlyOneAtTarget) {
  DriftController dc;
  dc.init(engine_config(2400));
  for (int i = 0; i < 100000; ++i) ASSERT_EQ(dc.update(2400, 0.01), 1.0);
  EXPECT_EQ(dc.integrator(), 0.0);
}

TEST(DriftController, SlewAndRangeClampAFillAboveTarget) {
  DriftController dc;
  dc.init(engine_config(2400));
  double prev = 1.0;
  for (int i = 0; i < 100 * 120; ++i) { // two minutes of 10 ms updates, 24 ms too full
    const double r = dc.update(2400 + 1152, 0.01);
    ASSERT_LE(r - prev, 5e-6 + 1e-15);
    ASSERT_LE(r, 1.002);
    if (i == 99) {
      EXPECT_NEAR(r, 1.0005, 1e-9); // 500 ppm after one second
    }
    prev = r;
  }
  EXPECT_NEAR(prev, 1.002, 1e-12);
  EXPECT_LE(std::fabs(dc.integrator()), 0.2 + 1e-12);
}

TEST(DriftController, IntegratorRules) {
  DriftController dc;
  dc.init(engine_config(0));
  const double r = dc.update(2400, 0.01); // at the window: P only
  EXPECT_EQ(dc.integrator(), 0.0);
  EXPECT_GT(r, 1.0);
  dc.update(-5000, 0.01);
  EXPECT_EQ(dc.integrator(), 0.0);

  auto c = engine_config(0);
  c.ki = 0.0;
  dc.init(c);
  for (int i = 0; i < 100; ++i) dc.update(1000, 0.01);
  EXPECT_EQ(dc.integrator(), 0.0);

  dc.reset();
  EXPECT_EQ(dc.ratio(), 1.0);
}

TEST(DriftController, ZeroScaleHoldsTheRatio) {
  auto c = engine_config(100);
  c.scale = 0.0;
  DriftController dc;
  dc.init(c);
  EXPECT_EQ(dc.update(5000, 0.01), 1.0);
  EXPECT_FALSE(std::isnan(dc.integrator()));
}

// A buffer fed by a clock `ppm` off and drained at the controller's ratio.
TEST(DriftController, ClosesThousandPpmLoopBothWays) {
  for (double ppm : {1000.0, -1000.0}) {
    DriftController dc;
    dc.init(engine_config(2400));
    double fill = 2400;
    double ratio = 1.0;
    double max_dev = 0.0;
    for (int i = 0; i < 100 * 300; ++i) { // five minutes
      fill += 480.0 * (1.0 + ppm * 1e-6) - 480.0 * ratio;
      ratio = dc.update(fill, 0.01);
      if (i > 100 * 120) max_dev = std::max(max_dev, std::fabs(ratio - 1.0 - ppm * 1e-6));
    }
    EXPECT_LT(max_dev, 5e-6) << ppm;
    EXPECT_NEAR(fill, 2400, 2.0) << ppm;
  }
}

TEST(Resampler, MaxOutput) {
  EXPECT_EQ(Resampler::max_output(0, 1.0), 0u);
  EXPECT_EQ(Resampler::max_output(480, 1.0), 483u);
  EXPECT_EQ(Resampler::max_output(480, 1.002), 484u); // ceil(480.96) + 3
}

TEST(Resampler, IdentityAtRatioOne) {
  Resampler rs;
  rs.reset();
  std::vector<float> in(64), out(64);
  for (size_t i = 0; i < in.size(); ++i) in[i] = std::sin(0.3f * i) + 0.01f * i;
  bool starved = true;
  EXPECT_EQ(rs.process(in.data(), 64, out.data(), 61, &starved, 1.0), 61u);
  EXPECT_FALSE(starved);
  for (size_t k = 0; k < 61; ++k) ASSERT_EQ(out[k], in[k]) << k;
  EXPECT_EQ(rs.position(), 0.0);
}

TEST(Resampler, StarvationRepeatsTheLastSample) {
  Resampler rs;
  rs.reset();
  std::vector<float> in = {0.5f, 0.5f, 0.5f, 0.5f};
  std::vector<float> out(8);
  bool starved = false;
  EXPECT_EQ(rs.process(in.data(), 4, out.data(), 1, &starved, 1.0), 1u); // max_output(1) = 4
  EXPECT_FALSE(starved);
  EXPECT_EQ(rs.process(in.data(), 3, out.data(), 8, &starved, 1.0), 3u);
  EXPECT_TRUE(starved);
  for (float v : out) EXPECT_FLOAT_EQ(v, 0.5f);

  Resampler empty;
  empty.reset();
  float seed[3] = {0.f, 0.f, 0.25f};
  empty.process(seed, 3, out.data(), 3, nullptr, 1.0); // history becomes 0, 0, 0.25
  EXPECT_EQ(empty.process(nullptr, 0, out.data(), 4, &starved, 1.0), 0u);
  EXPECT_TRUE(starved);
  EXPECT_FLOAT_EQ(out[3], 0.25f);
}

TEST(Resampler, SplitCallsMatchOneCall) {
  for (double ratio : {0.998, 1.0, 1.002}) {
    std::vector<float> in(4000);
    for (size_t i = 0; i < in.size(); ++i)
      in[i] = std::sin(0.05 * i) * 0.7f + 0.1f * std::sin(1.3 * i);
    const uint64_t total = 3000;
    Resampler whole;
    whole.reset();
    std::vector<float> expect(total);
    ASSERT_EQ(whole.process(in.data(), in.size(), expect.data(), total, nullptr, ratio) > 0, true);

    Resampler split;
    split.reset();
    std::vector<float> got;
    std::vector<float> carry;
    size_t fed = 0;
    const uint64_t sizes[] = {1, 480, 7, 1000, 512, 1000};
    for (uint64_t n : sizes) {
      const uint64_t need = Resampler::max_output(n, ratio);
      while (carry.size() < need) carry.push_back(in[fed++]);
      std::vector<float> out(n);
      bool starved = true;
      const uint64_t used =
          split.process(carry.data(), carry.size(), out.data(), n, &starved, ratio);
      ASSERT_FALSE(starved);
      carry.erase(carry.begin(), carry.begin() + static_cast<long>(used));
      got.insert(got.end(), out.begin(), out.end());
    }
    ASSERT_EQ(got.size(), total);
    // Equal up to the rounding of the position kept relative to each call.
    for (size_t k = 0; k < total; ++k) ASSERT_NEAR(got[k], expect[k], 1e-6) << ratio << " at " << k;
  }
}

// With a skew learnt elsewhere, the ratio holds it at the target, the fill's error steering around
// it; both reached at no more than the slew, and never beyond the range.
TEST(DriftController, ASkewGivenRunsTheRatioAtItWithinRangeAndSlew) {
  struct Case {
    double skew_ppm, error_samples, settles_at_ppm;
  };
  for (const Case& c : {Case{300.0, 0.0, 300.0}, Case{-300.0, 480.0, -300.0 + 2000.0},
                        Case{1900.0, 480.0, 2000.0}, Case{-2500.0, 0.0, -2000.0}}) {
    DriftController dc;
    dc.init(engine_config(2400));
    double r = 1.0;
    for (int i = 0; i < 5; ++i) {
      const double before = r;
      r = dc.update(2400 + c.error_samples, 0.01, c.skew_ppm);
      EXPECT_LE(std::fabs(r - before), 5e-6 + 1e-12) << c.skew_ppm; // 500 ppm/s over 10 ms
    }
    for (int i = 0; i < 2000; ++i) r = dc.update(2400 + c.error_samples, 0.01, c.skew_ppm);
    EXPECT_NEAR((r - 1.0) * 1e6, c.settles_at_ppm, 1e-6) << c.skew_ppm;
  }
}

// A buffer between two 10 ms paces, one skew_ppm fast of the other: each side moves whole
// frames, so what it holds at each read steps by a frame once every 10 ms / skew and says
// nothing of the skew in between. Read every 10 ms for `seconds`; returns the worst estimate
// error over the last `judged` seconds.
double worst_learnt_error(double skew_ppm, double seconds, double judged, double step_at_s = -1.0,
                          bool new_stretch = true) {
  SkewEstimator est;
  const double period = 0.01;
  double worst = 0.0;
  double level = 0.0; // a level a stall left (a gap bridged and not made good)
  for (int k = 0; k * period < seconds; ++k) {
    const double t = k * period;
    const double put = std::floor(t * (1.0 + skew_ppm * 1e-6) / period + 0.37);
    const double taken = static_cast<double>(k);
    if (step_at_s >= 0.0 && t >= step_at_s && level == 0.0) {
      level = 3.0;
      if (new_stretch) est.new_stretch();
    }
    est.add(t, (put - taken + level) * 480.0, 48000.0);
    if (t >= seconds - judged) worst = std::max(worst, std::fabs(est.ppm() - skew_ppm));
  }
  return worst;
}

TEST(SkewEstimator, LearnsASkewFromWholeFramesOnceItHasSeenItsSteps) {
  struct Case {
    double skew_ppm;
    double within_ppm;
  };
  // Ten minutes: 30 steps of a frame at 500 ppm, three at 50 ppm.
  for (const Case& c :
       {Case{-500.0, 2.0}, Case{-50.0, 10.0}, Case{0.0, 0.5}, Case{50.0, 10.0}, Case{500.0, 2.0}})
    EXPECT_LE(worst_learnt_error(c.skew_ppm, 600.0, 60.0), c.within_ppm) << c.skew_ppm << " ppm";
}

TEST(SkewEstimator, AMoveAtOnceStartsAStretchAndIsNoSkew) {
  // Three frames left waiting at 200 s: in a new stretch the slope is learnt as before; taken
  // as one stretch, the step reads as skew.
  EXPECT_LE(worst_learnt_error(200.0, 400.0, 60.0), 5.0);
  EXPECT_LE(worst_learnt_error(200.0, 400.0, 60.0, 200.0, true), 10.0);
  EXPECT_GT(worst_learnt_error(200.0, 400.0, 60.0, 200.0, false), 50.0);
}

TEST(SkewEstimator, ReadingsApartOrOutOfOrderJoinNothing) {
  SkewEstimator est;
  for (int k = 0; k < 3000; ++k) est.add(k * 0.01, k * 0.01 * 4.8, 48000.0); // 100 ppm
  const double learnt = est.ppm();
  EXPECT_NEAR(learnt, 100.0, 5.0);
  // Two seconds of silence, then a level a frame lower: no slope between them.
  for (int k = 0; k < 3000; ++k) est.add(32.0 + k * 0.01, -480.0 + k * 0.01 * 4.8, 48000.0);
  EXPECT_NEAR(est.ppm(), 100.0, 5.0);
}

TEST(ArrivalFloor, IsTheLeastOfTheLastWindowOfOffsets) {
  ArrivalFloor floor;
  EXPECT_FALSE(floor.known());
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> late(0.0, 0.03);
  std::vector<double> offsets;
  for (int k = 0; k < 3000; ++k) {
    // An edge that falls (a fast sender), steps up by 8 ms once, and packets late on top of it.
    const double edge = -2e-6 * k + (k >= 1500 ? 0.008 : 0.0);
    offsets.push_back(edge + (k % 7 == 0 ? 0.0 : late(rng)));
    floor.add(offsets.back());
    const size_t from =
        offsets.size() > ArrivalFloor::kWindow ? offsets.size() - ArrivalFloor::kWindow : 0;
    ASSERT_EQ(floor.floor(), *std::min_element(offsets.begin() + from, offsets.end())) << k;
  }
}

double sine_snr_db(double freq, double ratio) {
  const double w = 2.0 * M_PI * freq / 48000.0;
  std::vector<float> in(48000);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(0.5 * std::sin(w * i));
  Resampler rs;
  rs.reset();
  const uint64_t n = 40000;
  std::vector<float> out(n);
  rs.process(in.data(), in.size(), out.data(), n, nullptr, ratio);
  double sig = 0, err = 0;
  for (uint64_t k = 16; k < n; ++k) {
    const double ideal = 0.5 * std::sin(w * static_cast<double>(k) * ratio);
    sig += ideal * ideal;
    err += (out[k] - ideal) * (out[k] - ideal);
  }
  return 10.0 * std::log10(sig / err);
}

TEST(Resampler, SineQuality) {
  for (double ratio : {0.998, 1.0013, 1.002}) {
    EXPECT_GE(sine_snr_db(1000, ratio), 85.0) << ratio;
    EXPECT_GE(sine_snr_db(4000, ratio), 50.0) << ratio;
  }
}

} // namespace
} // namespace kp
