#pragma once

// The strength of one frequency in a run of samples (a Goertzel filter): cheaper than a
// transform when only a few known tones matter. Allocates nothing; one thread at a time.

#include <cstdint>

namespace kp {

class ToneDetector {
public:
  // Tunes to `frequency` at `rate` samples per second and clears the state.
  void init(float frequency, double rate);
  void feed(const float* samples, uint64_t count);
  // The amplitude of the tone in the samples fed since the last reset (a sine of amplitude a at
  // the tuned frequency gives about a); 0 with fewer than two samples.
  [[nodiscard]] float magnitude() const;
  void reset();
  float frequency() const { return frequency_; }

private:
  float coefficient_ = 0.0f;
  float s1_ = 0.0f;
  float s2_ = 0.0f;
  uint64_t count_ = 0;
  float frequency_ = 0.0f;
};

} // namespace kp
