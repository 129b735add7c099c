#pragma once

// The engine's test path, idle unless its test options are on: tone bursts added to the phones'
// mixes on the microphone I/O thread, and a tone detector and echo canceller per phone on the
// tick thread. None allocates once initialised.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kp {

// Four-tap-group echo canceller of the engine's test path (off unless configured).
struct EchoCanceller {
  uint32_t taps = 0;
  float step = 0.3f;
  float regulariser = 1e-6f;
  float double_talk = 0.5f;
  std::vector<float> weights;
  std::vector<float> history;
  uint32_t position = 0;
  float power = 0.0f;
  float peak = 0.0f;

  void init(uint32_t tap_count);
  void clear();
  float process(float reference, float x);
};

struct ToneDetector {
  float coefficient = 0.0f;
  float s1 = 0.0f;
  float s2 = 0.0f;
  uint64_t count = 0;
  float frequency = 0.0f;
};

struct ToneBurst {
  double increment = 0.0;
  double phase = 0.0;
  float frequency = 0.0f;
  float amplitude = 0.0f;
  uint64_t burst_length = 0;
  uint64_t period = 0;
  uint64_t position = 0;

  void add_into(float* block, size_t count);
};

} // namespace kp
