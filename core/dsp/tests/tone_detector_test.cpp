#include "core/dsp/tone_detector.h"

#include <cmath>
#include <gtest/gtest.h>
#include <numbers>
#include <vector>

namespace kp {
namespace {

constexpr double kRate = 48000.0;

std::vector<float> sine(double hz, float amplitude, size_t n) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i)
    x[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * i / kRate));
  return x;
}

// The engine's four test tones, each played alone into four detectors: only the detector tuned
// to it answers, at the tone's amplitude. 0.25 s holds a whole number of cycles of each.
TEST(ToneDetector, AnswersOnlyToItsOwnToneAtItsAmplitude) {
  const float tones[4] = {550.0f, 700.0f, 850.0f, 1000.0f};
  for (float played : tones) {
    const std::vector<float> x = sine(played, 0.3f, 12000);
    for (float tuned : tones) {
      ToneDetector d;
      d.init(tuned, kRate);
      d.feed(x.data(), 5000); // in two runs: the state carries over
      d.feed(x.data() + 5000, x.size() - 5000);
      if (tuned == played) {
        EXPECT_NEAR(d.magnitude(), 0.3f, 0.003f) << tuned;
      } else {
        EXPECT_LT(d.magnitude(), 0.003f) << tuned << " hears " << played;
      }
    }
  }
}

TEST(ToneDetector, NothingBeforeTwoSamplesAndAfterAReset) {
  const std::vector<float> x = sine(1000.0, 0.5f, 4800);
  ToneDetector d;
  d.init(1000.0f, kRate);
  EXPECT_EQ(d.magnitude(), 0.0f);
  d.feed(x.data() + 1, 1);
  EXPECT_EQ(d.magnitude(), 0.0f) << "one sample is no measurement";
  d.feed(x.data(), x.size());
  EXPECT_GT(d.magnitude(), 0.1f);
  d.reset();
  EXPECT_EQ(d.magnitude(), 0.0f);
  EXPECT_EQ(d.frequency(), 1000.0f) << "a reset keeps the tuning";
  d.feed(x.data(), x.size());
  EXPECT_NEAR(d.magnitude(), 0.5f, 0.005f);
}

} // namespace
} // namespace kp
