#pragma once

#include <cstdint>
#include <memory>

namespace kp {

// Sets flush-to-zero and denormals-are-zero on the calling thread for the life
// of the object. Decaying meters and levels in long silence would otherwise
// reach subnormal floats, which cost tens of cycles each on x86.
class ScopedFlushDenormals {
public:
  ScopedFlushDenormals();
  ~ScopedFlushDenormals();
  ScopedFlushDenormals(const ScopedFlushDenormals&) = delete;
  ScopedFlushDenormals& operator=(const ScopedFlushDenormals&) = delete;

private:
  uint64_t saved_ = 0;
};

// Values this small are inaudible; state below it is flushed to exact zero so
// that it never decays into subnormals, whatever the thread's FP mode.
inline constexpr float kFlushBelow = 1e-30f;

// Whether every sample is +0.0f, bit for bit: silence whose processing is known without doing it.
[[nodiscard]] bool all_zero_bits(const float* x, uint64_t count);

// Moves a gain linearly towards its target; the owner writes `target` directly.
struct GainRamp {
  float current = 0.0f;
  float target = 0.0f;
  float step = 1.0f;

  void init(float sample_rate, float ramp_ms, float initial_gain);
  void apply(float* block, uint64_t count);
  void apply_add(const float* input, float* output, uint64_t count);
};

// Decaying peak, smoothed RMS and a sticky clip flag. Only the state at the end of a block is
// published, so a block is taken in chunks whose per-sample recurrences are unrolled into
// weighted sums and maxima: independent lanes instead of a serial chain per sample.
struct LevelMeter {
  static constexpr uint32_t kChunk = 64;
  // The levels the window shows. A peak falling 20 dB a second still shows at the window's
  // next redraw; 300 ms is a VU meter's integration time, so the RMS follows loudness rather
  // than each syllable.
  static constexpr float kShownDecayDbPerS = 20.0f;
  static constexpr float kShownRmsMs = 300.0f;

  float peak = 0.0f;
  float rms = 0.0f;
  uint8_t clipped = 0;
  float peak_state = 0.0f;
  float mean_square = 0.0f;
  float decay = 1.0f;
  float coefficient = 1.0f;
  // Element j holds decay^(kChunk - j) and (1 - coefficient)^(kChunk - j).
  float decay_powers[kChunk + 1] = {};
  float keep_powers[kChunk + 1] = {};

  void init(float sample_rate, float decay_db_per_s = kShownDecayDbPerS,
            float rms_ms = kShownRmsMs);
  void reset();
  void process(const float* block, uint64_t count);

private:
  [[nodiscard]] bool process_chunk(const float* x, uint32_t count);
};

// Look-ahead brick-wall limiter: the output is the input delayed by W samples,
// scaled so that no output sample exceeds the threshold. A block that finds the
// gain at rest and stays below the threshold is only delayed, without the
// per-sample window search.
class PeakLimiter {
public:
  void init(uint32_t window, float sample_rate, float threshold, float release_ms);
  void reset();
  void process(float* block, uint64_t count);
  float gain_reduction_db() const;
  float last_gain() const { return last_gain_; }
  uint32_t window() const { return window_; }

private:
  [[nodiscard]] bool delay_only(float* block, uint64_t count);

  std::unique_ptr<float[]> delay_;
  uint32_t write_index_ = 0;
  uint32_t window_ = 1;
  std::unique_ptr<float[]> queue_value_;
  std::unique_ptr<uint64_t[]> queue_stamp_;
  uint32_t head_ = 0;
  uint32_t tail_ = 0;
  uint32_t queue_capacity_ = 0;
  uint64_t counter_ = 0;
  float threshold_ = 1.0f;
  float attack_step_ = 1.0f;
  float release_ = 1.0f;
  float smoothed_ = 1.0f;
  float last_gain_ = 1.0f;
};

} // namespace kp
