#include "core/engine/test_path.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kp {

void EchoCanceller::init(uint32_t tap_count) {
  taps = tap_count;
  weights.assign(taps, 0.0f);
  history.assign(taps, 0.0f);
  clear();
}

void EchoCanceller::clear() {
  std::fill(weights.begin(), weights.end(), 0.0f);
  std::fill(history.begin(), history.end(), 0.0f);
  position = 0;
  power = 0.0f;
  peak = 0.0f;
}

float EchoCanceller::process(float r, float x) {
  if (taps == 0) return x;
  position = (position != 0 ? position : taps) - 1;
  history[position] = r;
  float y = 0.0f;
  for (uint32_t k = 0; k < taps; ++k) y += weights[k] * history[(position + k) % taps];
  const float e = x - y;
  power += (r * r - power) * 0.001f;
  peak = std::fabs(r) > peak ? std::fabs(r) : 0.9999f * peak;
  if (peak > 1e-6f && peak * double_talk >= std::fabs(x)) {
    const float g = step * e / (power * static_cast<float>(taps) + regulariser);
    for (uint32_t k = 0; k < taps; ++k) weights[k] += history[(position + k) % taps] * g;
  }
  return e;
}

void ToneBurst::add_into(float* block, size_t count) {
  constexpr double two_pi = 2.0 * std::numbers::pi;
  for (size_t i = 0; i < count; ++i) {
    if (position < burst_length) {
      const double window = 0.5 * (1.0 - std::cos(two_pi * static_cast<double>(position) /
                                                  static_cast<double>(burst_length)));
      block[i] += static_cast<float>(std::sin(phase) * window) * amplitude;
    }
    phase += increment;
    if (phase > two_pi) phase -= two_pi;
    if (++position >= period) position = 0;
  }
}

} // namespace kp
