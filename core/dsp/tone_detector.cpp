/*
 * Runs a second-order recurrence over every fed sample, keeping only the last two outputs and the
 * running sample count, and turns them into an amplitude only when magnitude is asked. init
 * computes the coefficient that both the recurrence and the power formula use.
 */
#include "core/dsp/tone_detector.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kp {

void ToneDetector::init(float frequency, double rate) {
  *this = ToneDetector{};
  frequency_ = frequency;
  // For example, 1000 Hz at 48000 gives 2 cos(2π / 48) ≈ 1.983.
  coefficient_ = static_cast<float>(2.0 * std::cos(2.0 * std::numbers::pi * frequency_ / rate));
}

void ToneDetector::feed(const float* samples, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    const float s0 = samples[i] + coefficient_ * s1_ - s2_;
    s2_ = s1_;
    s1_ = s0;
  }
  count_ += count;
}

float ToneDetector::magnitude() const {
  if (count_ < 2) return 0.0f;
  const float power = s1_ * s1_ + s2_ * s2_ - coefficient_ * s1_ * s2_;
  // 2·√power / N scales the squared bin magnitude to a sine's amplitude; the max keeps a slightly
  // negative power from rounding out of sqrt.
  return 2.0f * std::sqrt(std::max(0.0f, power)) / static_cast<float>(count_);
}

void ToneDetector::reset() {
  // The coefficient and frequency are left alone, so the tuning survives a reset.
  s1_ = s2_ = 0.0f;
  count_ = 0;
}

} // namespace kp
