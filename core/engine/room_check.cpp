/*
 * Generates a Hann-windowed linear sweep, records what a phone sends back after it, and finds the
 * sweep's delay by normalised cross-correlation. arm sizes the buffer and leaves it disarmed, push
 * fills it while armed, and detect_chirp correlates the recorded part against the sweep
 * regenerated sample by sample.
 */
#include "core/engine/room_check.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kp {

Chirp& Chirp::operator=(const Chirp& o) {
  start_hz = o.start_hz;
  end_hz = o.end_hz;
  duration_s = o.duration_s;
  rate = o.rate;
  amplitude = o.amplitude;
  position = o.position;
  // std::atomic cannot be copied, so the trigger's value is copied by hand.
  trigger.store(o.trigger.load(std::memory_order_relaxed), std::memory_order_relaxed);
  return *this;
}

uint64_t Chirp::length() const {
  const double n = duration_s * rate;
  // A non-positive product gives an empty sweep, and sample then returns 0 for every n.
  return n > 0.0 ? static_cast<uint64_t>(n) : 0;
}

float Chirp::sample(uint64_t n) const {
  const uint64_t len = length();
  if (n >= len) return 0.0f;
  constexpr double two_pi = 2.0 * std::numbers::pi;
  const double t = static_cast<double>(n) / rate;
  // Sweep rate in Hz per second; the frequency at time t is start_hz + k*t, and the defaults give
  // k = 2700/0.2 = 13500.
  const double k = (end_hz - start_hz) / duration_s;
  const double phase = two_pi * (start_hz * t + 0.5 * k * t * t);
  const double window =
      0.5 * (1.0 - std::cos(two_pi * static_cast<double>(n) / static_cast<double>(len)));
  return static_cast<float>(std::sin(phase) * amplitude * window);
}

void Chirp::add_into(float* block, size_t count) {
  const uint64_t len = length();
  for (size_t i = 0; i < count && position < len; ++i, ++position) block[i] += sample(position);
}

void RoomCheckCapture::arm(const Chirp& settings, double extra_s) {
  chirp = settings;
  const double extra = extra_s * settings.rate;
  // Defaults: 0.2 s at 48000 Hz is 9600 samples; with extra_s 0.5 the buffer holds 9600 + 24000 =
  // 33600.
  const size_t size =
      static_cast<size_t>(settings.length()) + (extra > 0.0 ? static_cast<size_t>(extra) : 0);
  buffer.assign(size, 0.0f);
  position = 0;
  armed = false;
}

void RoomCheckCapture::push(const float* samples, size_t count) {
  if (!armed) return;
  // Copies only into the room left; the rest of the block is dropped and the capture disarms once
  // full.
  const size_t room = buffer.size() - std::min<size_t>(position, buffer.size());
  const size_t n = std::min(count, room);
  std::copy(samples, samples + n, buffer.begin() + static_cast<std::ptrdiff_t>(position));
  position += n;
  if (position >= buffer.size()) armed = false;
}

ChirpDetection detect_chirp(const RoomCheckCapture& capture) {
  ChirpDetection d;
  const uint64_t n = capture.chirp.length();
  const uint64_t captured = std::min<uint64_t>(capture.position, capture.buffer.size());
  if (n == 0 || captured < n + 1) return d;

  std::vector<double> ref(n);
  double energy = 0.0;
  for (uint64_t i = 0; i < n; ++i) {
    ref[i] = capture.chirp.sample(i);
    energy += ref[i] * ref[i];
  }
  if (energy <= 0.0) return d;

  const float* x = capture.buffer.data();
  // One lag per start of a full chirp-length window: 33600 captured against 9600 gives 24001 lags.
  const uint64_t lags = captured - n + 1;
  std::vector<double> ncc(lags, 0.0);
  // The window energy slides; it is recomputed exactly every so often so that rounding
  // cannot accumulate into a false peak over a quiet stretch.
  double sxx = 0.0;
  for (uint64_t lag = 0; lag < lags; ++lag) {
    if (lag % 1024 == 0) {
      sxx = 0.0;
      for (uint64_t i = 0; i < n; ++i) sxx += static_cast<double>(x[lag + i]) * x[lag + i];
    } else {
      const double out = x[lag - 1];
      const double in = x[lag + n - 1];
      sxx += in * in - out * out;
    }
    // A silent window keeps ncc at 0 instead of dividing by zero.
    if (sxx <= 0.0) continue;
    double sxc = 0.0;
    for (uint64_t i = 0; i < n; ++i) sxc += static_cast<double>(x[lag + i]) * ref[i];
    ncc[lag] = sxc / std::sqrt(energy * sxx);
  }

  double best = 0.0;
  uint64_t best_lag = 0;
  for (uint64_t lag = 0; lag < lags; ++lag) {
    if (ncc[lag] > best) {
      best = ncc[lag];
      best_lag = lag;
    }
  }
  // Lags within 5 ms of the best (240 samples at 48000 Hz) count as the same peak and are kept out
  // of second.
  const auto guard = static_cast<uint64_t>(capture.chirp.rate * 0.005);
  double second = 0.0;
  for (uint64_t lag = 0; lag < lags; ++lag) {
    const bool near = lag + guard >= best_lag && lag <= best_lag + guard;
    if (!near && ncc[lag] > second) second = ncc[lag];
  }
  d.valid = best > 0.0;
  d.delay_ms = static_cast<double>(best_lag) * 1000.0 / capture.chirp.rate;
  d.peak = best;
  d.second_peak = second;
  // Shrinks with the chirp's length: 4/sqrt(9600) is about 0.041.
  d.floor = 4.0 / std::sqrt(static_cast<double>(n));
  return d;
}

bool chirp_heard(const ChirpDetection& d) {
  // With the defaults, heard needs a peak above about 0.082 and above 1.4 times any peak outside
  // the guard.
  return d.valid && d.peak > 2.0 * d.floor && d.peak > 1.4 * d.second_peak;
}

} // namespace kp
