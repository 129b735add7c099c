#pragma once

#include <cstdint>

namespace kp {

// Turns a buffer's measured fill into a resampling ratio (input samples per
// output sample) with a PI loop, clamped in range and in slew. The defaults are the one tuning
// every user of it runs with; a user with a skew estimate of its own gives it as the ratio's
// base instead of integrating (see SkewEstimator).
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
  // The same with the integral term replaced by a skew learnt elsewhere, in ppm: the fill's
  // error only steers the ratio around it.
  double update(double fill, double dt, double skew_ppm);

  void set_target(double target) { config_.target = target; }
  const Config& config() const { return config_; }
  double ratio() const { return ratio_; }
  double integrator() const { return integrator_; }

private:
  Config config_{};
  double integrator_ = 0.0;
  double ratio_ = 1.0;
};

// Learns the skew between a buffer's producer and its consumer from what the buffer would hold
// had nothing but their clocks moved it: the samples put in less the samples taken out at the
// consumer's pace, read at the consumer's pulls. Both sides move in whole frames on paces of
// their own, so that count steps by a frame now and then and the skew shows only over many of
// its steps: the estimate is a least-squares slope whose memory grows with the time locked
// (the loop's bandwidth narrows), from kShortestS to kLongestS.
//
// A buffer moved by anything else (a stall its owner bridged, a trim, a restart) starts a new
// stretch: the slope is then learnt within stretches, each with a level of its own, and the
// estimate holds while a stall lasts.
class SkewEstimator {
public:
  static constexpr double kShortestS = 8.0;
  static constexpr double kLongestS = 600.0;
  // How often a user reads the buffer, about: once a codec frame.
  static constexpr double kReadingsPerS = 100.0;

  void reset() { *this = SkewEstimator{}; }
  // A reading of `count` samples at `t_s` seconds on the consumer's clock, which runs at
  // `rate` samples per second.
  void add(double t_s, double count, double rate);
  // What follows is no continuation of what came before.
  void new_stretch() { open_ = false; }
  // Parts per million the producer runs fast of the consumer; 0 until learnt.
  double ppm() const { return ppm_; }

private:
  bool open_ = false;
  double last_t_ = 0.0;
  double span_ = 0.0;
  double ppm_ = 0.0;
  // The current stretch: weight, mean time and count, centred sums.
  double w_ = 0.0, mt_ = 0.0, my_ = 0.0, ctt_ = 0.0, cty_ = 0.0;
  // Closed stretches' centred sums.
  double closed_tt_ = 0.0, closed_ty_ = 0.0;
};

// The lower edge of a sender's arrival times: the least of the last kWindow packets' offsets
// (arrival less send time on the sender's clock). A link's queues only ever add delay, so that
// edge follows the sender's clock closely however the link jitters, and a stall or a burst, which
// only comes late, never moves it.
class ArrivalFloor {
public:
  static constexpr uint32_t kWindow = 200;

  void reset() { *this = ArrivalFloor{}; }
  void add(double offset);
  bool known() const { return count_ > 0; }
  double floor() const { return known() ? kept_[head_ % kCapacity].offset : 0.0; }

private:
  static constexpr uint32_t kCapacity = 256; // a power of two above kWindow
  struct Kept {
    uint64_t index;
    double offset;
  };
  // The offsets that can still be the least, rising from head to tail (a monotonic queue).
  Kept kept_[kCapacity] = {};
  uint64_t head_ = 0, tail_ = 0; // kept_[head_, tail_), modulo kCapacity
  uint64_t count_ = 0;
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
