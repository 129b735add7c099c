#include "core/dsp/gain.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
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

float max_abs(const float* x, uint64_t count) {
  float top = 0.0f;
  uint64_t k = 0;
#if defined(__SSE2__)
  const __m128 sign = _mm_set1_ps(-0.0f);
  __m128 vt = _mm_setzero_ps();
  for (; k + 4 <= count; k += 4) vt = _mm_max_ps(vt, _mm_andnot_ps(sign, _mm_loadu_ps(x + k)));
  float lanes[4];
  _mm_storeu_ps(lanes, vt);
  top = std::max({lanes[0], lanes[1], lanes[2], lanes[3]});
#endif
  for (; k < count; ++k) top = std::max(top, std::fabs(x[k]));
  return top;
}

} // namespace

bool all_zero_bits(const float* x, uint64_t count) {
  uint64_t k = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; k + 8 <= count; k += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + k));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + k + 4));
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_or_si128(a, b), zero)) != 0xFFFF) return false;
  }
#endif
  for (; k < count; ++k) {
    uint32_t bits;
    std::memcpy(&bits, x + k, sizeof bits);
    if (bits != 0) return false;
  }
  return true;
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
  const double keep = 1.0 - static_cast<double>(coefficient);
  for (uint32_t j = 0; j <= kChunk; ++j) {
    const double e = static_cast<double>(kChunk - j);
    decay_powers[j] = static_cast<float>(std::pow(static_cast<double>(decay), e));
    keep_powers[j] = static_cast<float>(std::pow(keep, e));
  }
  reset();
}

void LevelMeter::reset() {
  peak_state = mean_square = peak = rms = 0.0f;
  clipped = 0;
}

// Over a chunk of L samples the per-sample steps peak = max(|x|, peak × decay) and
// ms += (x² - ms) × c unroll to
//   peak_L = max(peak_0 × decay^L, max_k |x_k| × decay^(L-1-k))
//   ms_L   = ms_0 × (1-c)^L + c × sum_k x_k² × (1-c)^(L-1-k),
// which equal them within float rounding.
bool LevelMeter::process_chunk(const float* x, uint32_t count) {
  const float* dw = decay_powers + (kChunk + 1 - count); // dw[k] = decay^(L-1-k)
  const float* kw = keep_powers + (kChunk + 1 - count);
  float p = peak_state * dw[-1];
  float s = 0.0f, top = 0.0f;
  uint32_t k = 0;
#if defined(__SSE2__)
  const __m128 sign = _mm_set1_ps(-0.0f);
  __m128 vp = _mm_setzero_ps(), vs = _mm_setzero_ps(), vt = _mm_setzero_ps();
  for (; k + 4 <= count; k += 4) {
    const __m128 v = _mm_loadu_ps(x + k);
    const __m128 a = _mm_andnot_ps(sign, v);
    vp = _mm_max_ps(vp, _mm_mul_ps(a, _mm_loadu_ps(dw + k)));
    vt = _mm_max_ps(vt, a);
    vs = _mm_add_ps(vs, _mm_mul_ps(_mm_mul_ps(v, v), _mm_loadu_ps(kw + k)));
  }
  float lanes[3][4];
  _mm_storeu_ps(lanes[0], vp);
  _mm_storeu_ps(lanes[1], vt);
  _mm_storeu_ps(lanes[2], vs);
  for (uint32_t j = 0; j < 4; ++j) {
    p = std::max(p, lanes[0][j]);
    top = std::max(top, lanes[1][j]);
    s += lanes[2][j];
  }
#endif
  for (; k < count; ++k) {
    const float a = std::fabs(x[k]);
    p = std::max(p, a * dw[k]);
    top = std::max(top, a);
    s += x[k] * x[k] * kw[k];
  }
  peak_state = p;
  mean_square = mean_square * kw[-1] + coefficient * s;
  return top > 1.0f;
}

void LevelMeter::process(const float* block, uint64_t count) {
  // At rest, silence leaves every level at exactly 0.
  if (peak_state == 0.0f && mean_square == 0.0f && all_zero_bits(block, count)) {
    peak = rms = 0.0f;
    return;
  }
  bool clip = false;
  for (uint64_t i = 0; i < count; i += kChunk) {
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(kChunk, count - i));
    clip |= process_chunk(block + i, n);
  }
  if (peak_state < kFlushBelow) peak_state = 0.0f;
  if (mean_square < kFlushBelow) mean_square = 0.0f;
  peak = peak_state;
  rms = std::sqrt(std::max(mean_square, 0.0f));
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

// With the smoothed gain at 1.0 and no window entry or input sample above the threshold, every
// sample's target gain is 1.0 and the smoothed gain stays there: the block is only delayed.
// Entries at or below the threshold never change a later target gain (it depends on the window
// peak only when that peak is above the threshold), so the queue can be emptied.
bool PeakLimiter::delay_only(float* block, uint64_t count) {
  if (smoothed_ != 1.0f || last_gain_ != 1.0f) return false;
  if (head_ != tail_ && queue_value_[head_] > threshold_) return false;
  if (max_abs(block, count) > threshold_) return false;
  for (uint64_t n = 0; n < count;) {
    const uint64_t run = std::min<uint64_t>(window_ - write_index_, count - n);
    std::swap_ranges(block + n, block + n + run, delay_.get() + write_index_);
    n += run;
    write_index_ = static_cast<uint32_t>((write_index_ + run) % window_);
  }
  counter_ += count;
  head_ = tail_ = 0;
  return true;
}

void PeakLimiter::process(float* block, uint64_t count) {
  if (!delay_) return;
  if (delay_only(block, count)) return;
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
