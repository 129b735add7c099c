#pragma once

#include <cstdint>

namespace kp {

// Turns a buffer's measured fill into a resampling ratio (input samples per
// output sample) with a PI loop, clamped in range and in slew.
class DriftController {
public:
  struct Config {
    double scale = 48000.0;        // samples per second
    double target = 0.0;           // samples
    double kp = 0.2;               // 1/s
    double ki = 0.01;              // 1/s^2
    double max_ppm = 2000.0;       // largest deviation from 1
    double slew_ppm_per_s = 500.0; // largest change per second of audio
    double window = 2400.0;        // integrate only while |error| is below this
  };

  void init(const Config& config);
  void reset();
  double update(double fill, double dt);

  // Holds the ratio at the drift estimate alone, as if the fill were on target, and returns it.
  double hold();
  // The integral term: the clock skew the controller has learnt, in ppm.
  double drift_estimate_ppm() const { return config_.ki * integrator_ * 1e6; }

  void set_target(double target) { config_.target = target; }
  const Config& config() const { return config_; }
  double ratio() const { return ratio_; }
  double integrator() const { return integrator_; }

private:
  Config config_{};
  double integrator_ = 0.0;
  double ratio_ = 1.0;
};

// 4-point Catmull-Rom resampler that always produces exactly the requested
// number of outputs; the caller carries the unconsumed input to the next call.
class Resampler {
public:
  void reset();
  static uint64_t max_output(uint64_t n, double ratio);
  uint64_t process(const float* input, uint64_t input_count, float* output, uint64_t output_count,
                   bool* starved, double ratio);

  double position() const { return position_; }

private:
  float history_[3] = {0.0f, 0.0f, 0.0f};
  double position_ = 0.0;
};

} // namespace kp
