#include "core/dsp/gain.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace kp {

ScopedFlushDenormals::ScopedFlushDenormals() {
#if defined(__x86_64__) || defined(__i386__)
  saved_ = _mm_getcsr();
  _mm_setcsr(static_cast<unsigned>(saved_) | 0x8040u); // FTZ | DAZ
#elif defined(__aarch64__)
  uint64_t fpcr;
  __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
  saved_ = fpcr;
  fpcr |= uint64_t{1} << 24; // FZ
  __asm__ __volatile__("msr fpcr, %0" : : "r"(fpcr));
#endif
}

ScopedFlushDenormals::~ScopedFlushDenormals() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_setcsr(static_cast<unsigned>(saved_));
#elif defined(__aarch64__)
  __asm__ __volatile__("msr fpcr, %0" : : "r"(saved_));
#endif
}

void GainRamp::init(float sample_rate, float ramp_ms, float initial_gain) {
  step = 1.0f / std::max(sample_rate * ramp_ms * 0.001f, 1.0f);
  current = target = initial_gain;
}

namespace {

inline float next_gain(float current, float target, float step) {
  if (current == target) return current;
  const float d = target - current;
  if (std::fabs(d) <= step) return target;
  return d > 0.0f ? current + step : current - step;
}

} // namespace

void GainRamp::apply(float* block, uint64_t count) {
  float g = current;
  const float t = target;
  uint64_t i = 0;
  for (; i < count && g != t; ++i) {
    g = next_gain(g, t, step);
    block[i] *= g;
  }
  for (; i < count; ++i) block[i] *= g;
  current = g;
}

void GainRamp::apply_add(const float* input, float* output, uint64_t count) {
  float g = current;
  const float t = target;
  uint64_t i = 0;
  for (; i < count && g != t; ++i) {
    g = next_gain(g, t, step);
    output[i] += input[i] * g;
  }
  for (; i < count; ++i) output[i] += input[i] * g;
  current = g;
}

void LevelMeter::init(float sample_rate, float decay_db_per_s, float rms_ms) {
  decay = std::pow(10.0f, -decay_db_per_s / (20.0f * sample_rate));
  coefficient = 1.0f - std::exp(-1.0f / std::max(rms_ms * sample_rate * 0.001f, 1.0f));
  reset();
}

void LevelMeter::reset() {
  peak_state = mean_square = peak = rms = 0.0f;
  clipped = 0;
}

void LevelMeter::process(const float* block, uint64_t count) {
  float ps = peak_state;
  float ms = mean_square;
  bool clip = false;
  for (uint64_t i = 0; i < count; ++i) {
    const float x = block[i];
    const float a = std::fabs(x);
    ps = std::max(a, ps * decay);
    clip |= a > 1.0f;
    ms += (x * x - ms) * coefficient;
  }
  if (ps < kFlushBelow) ps = 0.0f;
  if (ms < kFlushBelow) ms = 0.0f;
  peak_state = ps;
  mean_square = ms;
  peak = ps;
  rms = std::sqrt(std::max(ms, 0.0f));
  if (clip) clipped = 1;
}

void PeakLimiter::init(uint32_t window, float sample_rate, float threshold, float release_ms) {
  window_ = std::max<uint32_t>(window, 1);
  delay_ = std::make_unique<float[]>(window_);
  queue_capacity_ = window_ + 2;
  queue_value_ = std::make_unique<float[]>(queue_capacity_);
  queue_stamp_ = std::make_unique<uint64_t[]>(queue_capacity_);
  threshold_ = threshold;
  attack_step_ = 1.0f / static_cast<float>(window_);
  release_ = 1.0f - std::exp(-1.0f / std::max(sample_rate * release_ms * 0.001f, 1.0f));
  reset();
}

void PeakLimiter::reset() {
  if (delay_) std::memset(delay_.get(), 0, window_ * sizeof(float));
  write_index_ = 0;
  counter_ = 0;
  head_ = tail_ = 0;
  smoothed_ = last_gain_ = 1.0f;
}

void PeakLimiter::process(float* block, uint64_t count) {
  if (!delay_) return;
  const uint32_t cap = queue_capacity_;
  float s = smoothed_;
  float applied = last_gain_;
  for (uint64_t n = 0; n < count; ++n) {
    const float x = block[n];
    const float a = std::fabs(x);
    const uint64_t c = counter_;
    // Expire before pushing: the queue then never holds more than W + 1
    // entries, which its W + 2 slots can take on any falling run.
    while (head_ != tail_ && queue_stamp_[head_] + window_ < c)
      head_ = head_ + 1 == cap ? 0 : head_ + 1;
    while (head_ != tail_) {
      const uint32_t back = tail_ == 0 ? cap - 1 : tail_ - 1;
      if (queue_value_[back] > a) break;
      tail_ = back;
    }
    queue_value_[tail_] = a;
    queue_stamp_[tail_] = c;
    tail_ = tail_ + 1 == cap ? 0 : tail_ + 1;
    const float p = queue_value_[head_];
    counter_ = c + 1;

    const float g = p > threshold_ ? threshold_ / p : 1.0f;
    if (s > g) {
      s = std::max(s - attack_step_, g);
    } else {
      // In float the rise stalls below the target once a step rounds away
      // (about 1e-4 below 1.0 at 80 ms); snap there or once within 1e-6.
      const float next = s + (g - s) * release_;
      s = (next == s || g - next <= 1e-6f) ? g : next;
    }
    applied = std::min(g, s);
    const float out = delay_[write_index_] * applied;
    delay_[write_index_] = x;
    write_index_ = write_index_ + 1 == window_ ? 0 : write_index_ + 1;
    block[n] = out;
  }
  smoothed_ = s;
  last_gain_ = applied;
}

float PeakLimiter::gain_reduction_db() const {
  if (last_gain_ >= 1.0f) return 0.0f;
  return -20.0f * std::log10(std::max(last_gain_, 1e-6f));
}

} // namespace kp
