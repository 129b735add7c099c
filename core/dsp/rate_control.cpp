#include "core/dsp/rate_control.h"

#include <algorithm>
#include <cmath>

namespace kp {

void DriftController::init(const Config& config) {
  config_ = config;
  reset();
}

void DriftController::reset() {
  integrator_ = 0.0;
  ratio_ = 1.0;
}

double DriftController::update(double fill, double dt) {
  const Config& c = config_;
  const double err = fill - c.target;
  // A zero rate would turn every error into infinity; hold the ratio instead.
  if (!(c.scale > 0.0)) return ratio_;
  const double e = err / c.scale;
  if (std::fabs(err) < c.window) integrator_ += e * dt;
  const double lim = c.ki > 0.0 ? c.max_ppm * 1e-6 / c.ki : 0.0;
  integrator_ = integrator_ < -lim ? -lim : std::min(lim, integrator_);
  double r = 1.0 + c.kp * e + c.ki * integrator_;
  const double m = c.max_ppm * 1e-6;
  r = r < 1.0 - m ? 1.0 - m : std::min(1.0 + m, r);
  const double s = c.slew_ppm_per_s * 1e-6 * dt;
  r = r < ratio_ - s ? ratio_ - s : std::min(ratio_ + s, r);
  ratio_ = r;
  return r;
}

double DriftController::update(double fill, double dt, double skew_ppm) {
  const Config& c = config_;
  if (!(c.scale > 0.0)) return ratio_;
  const double e = (fill - c.target) / c.scale;
  const double m = c.max_ppm * 1e-6;
  double r = std::clamp(1.0 + skew_ppm * 1e-6 + c.kp * e, 1.0 - m, 1.0 + m);
  const double s = c.slew_ppm_per_s * 1e-6 * dt;
  ratio_ = std::clamp(r, ratio_ - s, ratio_ + s);
  return ratio_;
}

void SkewEstimator::add(double t_s, double count, double rate) {
  if (!(rate > 0.0)) return;
  // Readings a second or more apart, or out of order, have nothing between them to join them.
  if (open_ && (t_s < last_t_ || t_s - last_t_ >= 1.0)) new_stretch();
  if (open_ && t_s > last_t_) {
    const double dt = t_s - last_t_;
    span_ += dt;
    // Forgets over the time learnt so far, within its bounds: wide while it locks, then ever
    // narrower.
    const double memory = std::clamp(2.0 * span_, kShortestS, kLongestS);
    const double keep = std::exp(-dt / memory);
    w_ *= keep;
    ctt_ *= keep;
    cty_ *= keep;
    closed_tt_ *= keep;
    closed_ty_ *= keep;
  } else if (!open_) {
    closed_tt_ += ctt_;
    closed_ty_ += cty_;
    w_ = mt_ = my_ = ctt_ = cty_ = 0.0;
    open_ = true;
  } else {
    return; // no time has passed
  }
  last_t_ = t_s;
  const double w = w_ + 1.0;
  const double dt = t_s - mt_, dy = count - my_;
  if (w_ == 0.0) {
    mt_ = t_s;
    my_ = count;
  } else {
    mt_ += dt / w;
    my_ += dy / w;
    ctt_ += dt * dt * w_ / w;
    cty_ += dt * dy * w_ / w;
  }
  w_ = w;
  // Leans towards no skew at all as much as kShortestS of readings a frame apart would
  // (a ridge): the first seconds' few frame steps say little of the slope.
  const double lean = kReadingsPerS * kShortestS * kShortestS * kShortestS / 12.0;
  ppm_ = (cty_ + closed_ty_) / (ctt_ + closed_tt_ + lean) / rate * 1e6;
}

void ArrivalFloor::add(double offset) {
  while (tail_ > head_ && kept_[(tail_ - 1) % kCapacity].offset >= offset) --tail_;
  kept_[tail_++ % kCapacity] = {count_, offset};
  while (kept_[head_ % kCapacity].index + kWindow <= count_) ++head_;
  ++count_;
}

void Resampler::reset() {
  history_[0] = history_[1] = history_[2] = 0.0f;
  position_ = 0.0;
}

uint64_t Resampler::max_output(uint64_t n, double ratio) {
  if (n == 0) return 0;
  return static_cast<uint64_t>(std::ceil(static_cast<double>(n) * ratio)) + 3;
}

uint64_t Resampler::process(const float* input, uint64_t input_count, float* output,
                            uint64_t output_count, bool* starved, double ratio) {
  const int64_t count = static_cast<int64_t>(input_count);
  bool short_input = false;
  const float last = count > 0 ? input[count - 1] : history_[2];
  auto x = [&](int64_t j) -> float {
    if (j < -3) return history_[0];
    if (j < 0) return history_[j + 3];
    if (j < count) return input[j];
    short_input = true;
    return last;
  };

  double pos = position_;
  for (uint64_t k = 0; k < output_count; ++k) {
    const double fl = std::floor(pos);
    const int64_t i = static_cast<int64_t>(fl);
    const float t = static_cast<float>(pos - fl);
    float p0, p1, p2, p3;
    if (i >= 1 && i + 2 < count) { // the common case: all four points in this input
      p0 = input[i - 1];
      p1 = input[i];
      p2 = input[i + 1];
      p3 = input[i + 2];
    } else {
      p0 = x(i - 1);
      p1 = x(i);
      p2 = x(i + 1);
      p3 = x(i + 2);
    }
    output[k] = p1 + t * (0.5f * (p2 - p0) + t * ((p0 - 2.5f * p1 + 2.0f * p2 - 0.5f * p3) +
                                                  t * (0.5f * (p3 - p0) + 1.5f * (p1 - p2))));
    pos += ratio;
  }

  uint64_t consumed = 0;
  if (pos > 0.0) consumed = std::min(static_cast<uint64_t>(std::floor(pos)), input_count);
  pos -= static_cast<double>(consumed);
  position_ = pos;

  const int64_t c = static_cast<int64_t>(consumed);
  for (int64_t k = 0; k < 3; ++k) history_[k] = x(c - 3 + k);

  if (starved) *starved = short_input;
  return consumed;
}

} // namespace kp
