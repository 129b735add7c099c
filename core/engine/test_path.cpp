/*
 * Runs the engine's test path: each of the four test slots has its own tone frequency, bursted
 * into that slot's block on the microphone I/O thread, while on the tick thread each phone's
 * decoded samples pass an adaptive canceller fed with the delayed far-end reference, then four
 * detectors, one per slot frequency. The I/O thread writes the reference ring and publishes its
 * position with release order, which run reads with acquire. On every 300th tick a phone's
 * detector magnitudes and level go into its slot's row under the tone lock, and tone_matrix copies
 * all rows out under the same lock.
 */
#include "core/engine/test_path.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kp {

namespace {

// Slot i's burst and every phone's detector k use these, so row i, column k of the matrix is how
// strongly slot k's tone reached the phone in slot i.
constexpr float kToneFrequencies[kTestSlots] = {550.0f, 700.0f, 850.0f, 1000.0f};
// Tone figures are published every this many ticks (3 s).
constexpr uint64_t kTonePublishTicks = 300;

} // namespace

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
  // The position steps backwards, so history[(position + k) % taps] is the reference k samples
  // ago, newest at k = 0.
  position = (position != 0 ? position : taps) - 1;
  history[position] = r;
  float y = 0.0f;
  for (uint32_t k = 0; k < taps; ++k) y += weights[k] * history[(position + k) % taps];
  const float e = x - y;
  // Running mean of the reference's power over roughly the last thousand samples; it scales the
  // step below.
  power += (r * r - power) * 0.001f;
  peak = std::fabs(r) > peak ? std::fabs(r) : 0.9999f * peak;
  // Weights adapt only while the reference is present and the input is no louder than double_talk
  // times its peak: with a peak of 0.4, inputs up to 0.2 adapt, and anything louder leaves the
  // weights as they are.
  if (peak > 1e-6f && peak * double_talk >= std::fabs(x)) {
    const float g = step * e / (power * static_cast<float>(taps) + regulariser);
    for (uint32_t k = 0; k < taps; ++k) weights[k] += history[(position + k) % taps] * g;
  }
  return e;
}

// Each period starts with a Hann-windowed burst of burst_length samples; the phase runs on through
// the silence, so bursts need not start at the same phase.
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

// Input and output RMS as a ratio in dB: 0.1 in and 0.01 out give 20 dB.
double PeerTestPath::take_erle_db() {
  const double in = std::sqrt(echo_in_energy / static_cast<double>(echo_count));
  const double out = std::sqrt(echo_out_energy / static_cast<double>(echo_count));
  echo_in_energy = echo_out_energy = 0.0;
  echo_count = 0;
  return (in <= 1e-9 || out <= 1e-9) ? 0.0 : 20.0 * std::log10(in / out);
}

void EngineTestPath::reset() {
  const double rate = settings_.rate;
  // Half a second of far-end reference: 24000 samples at 48 kHz, which bounds the delay the
  // cancellers can reach.
  echo_reference_.assign(static_cast<size_t>(rate / 2), 0.0f);
  echo_position_.store(0);
  tone_schedule_ = 0;
  tone_slot_ids_.fill(0);
  for (auto& row : tone_magnitudes_) row.fill(0.0f);
  tone_slot_rms_.fill(0.0f);
  for (size_t i = 0; i < bursts_.size(); ++i) {
    ToneBurst& b = bursts_[i];
    b = ToneBurst{};
    if (!settings_.tone_test) continue;
    b.frequency = kToneFrequencies[i];
    b.increment = 2.0 * std::numbers::pi * kToneFrequencies[i] / rate;
    b.amplitude = settings_.tone_amplitude;
    // At 48 kHz: 12000 samples of tone every 144000, a quarter second every 3 s.
    b.burst_length = static_cast<uint64_t>(0.25 * rate);
    b.period = static_cast<uint64_t>(3.0 * rate);
  }
}

void EngineTestPath::init_phone(PeerTestPath& phone) const {
  if (!settings_.echo_cancel) return;
  phone.echo.init(static_cast<uint32_t>(settings_.echo_taps));
  // 20 ms at 48 kHz gives a delay of 960 samples.
  phone.echo_delay = static_cast<uint64_t>(settings_.echo_delay_ms * settings_.rate / 1000.0);
}

void EngineTestPath::claim_slot(size_t slot, uint32_t peer_id, PeerTestPath& phone) {
  if (slot >= kTestSlots || !settings_.tone_test) return;
  {
    std::lock_guard t(tone_mutex_);
    tone_slot_ids_[slot] = peer_id;
  }
  for (size_t k = 0; k < kTestSlots; ++k) phone.tones[k].init(kToneFrequencies[k], settings_.rate);
}

void EngineTestPath::set_echo_delay(PeerTestPath& phone, double ms) const {
  phone.echo_delay = static_cast<uint64_t>(ms * 0.001 * settings_.rate);
  // The canceller restarts from zero weights and history along with the new delay.
  phone.echo.clear();
}

bool EngineTestPath::next_tick() {
  if (!settings_.tone_test) return false;
  // True on ticks 299, 599 and so on, counting from zero after reset.
  return tone_schedule_++ % kTonePublishTicks == kTonePublishTicks - 1;
}

void EngineTestPath::run(PeerTestPath& p, float* x, uint64_t n) {
  if (settings_.echo_cancel && p.echo_delay != 0 && !echo_reference_.empty()) {
    const size_t size = echo_reference_.size();
    const uint64_t pos = echo_position_.load(std::memory_order_acquire);
    for (uint64_t i = 0; i < n; ++i) {
      // Adding four ring lengths keeps the unsigned sum from wrapping while pos is small: size
      // 24000, pos 100, delay 960 give index 23140, which is 960 samples before 100.
      const float r = echo_reference_[(pos + size * 4 + i - p.echo_delay % size) % size];
      const float in = x[i];
      const float e = p.echo.process(r, in);
      x[i] = e;
      p.echo_in_energy += static_cast<double>(in) * in;
      p.echo_out_energy += static_cast<double>(e) * e;
      ++p.echo_count;
    }
  }
  if (settings_.tone_test) {
    for (auto& d : p.tones) d.feed(x, n);
    for (uint64_t i = 0; i < n; ++i) p.tone_sum_squares += static_cast<double>(x[i]) * x[i];
    p.tone_count += n;
  }
}

void EngineTestPath::publish(size_t slot, PeerTestPath& p) {
  std::lock_guard t(tone_mutex_);
  for (size_t k = 0; k < kTestSlots; ++k) {
    tone_magnitudes_[slot][k] = p.tones[k].magnitude();
    p.tones[k].reset();
  }
  tone_slot_rms_[slot] =
      p.tone_count
          ? static_cast<float>(std::sqrt(p.tone_sum_squares / static_cast<double>(p.tone_count)))
          : 0.0f;
  p.tone_sum_squares = 0.0;
  p.tone_count = 0;
}

void EngineTestPath::record_far_end(const float* far_end, uint32_t n) {
  if (!settings_.echo_cancel || echo_reference_.empty()) return;
  const size_t size = echo_reference_.size();
  for (uint32_t i = 0; i < n; ++i) echo_reference_[(echo_position_ + i) % size] = far_end[i];
  // Release order makes the samples written above visible to run's acquire load before the new
  // position is.
  echo_position_.store(echo_position_ + n, std::memory_order_release);
}

void EngineTestPath::add_tone(size_t slot, float* block, uint32_t n) {
  if (settings_.tone_test && slot < kTestSlots) bursts_[slot].add_into(block, n);
}

ToneMatrix EngineTestPath::tone_matrix() {
  ToneMatrix m;
  std::lock_guard t(tone_mutex_);
  for (size_t i = 0; i < kTestSlots; ++i)
    if (tone_slot_ids_[i] != 0) m.slots = static_cast<uint32_t>(i + 1);
  m.peer_ids = tone_slot_ids_;
  for (size_t k = 0; k < kTestSlots; ++k) m.frequencies[k] = kToneFrequencies[k];
  m.magnitudes = tone_magnitudes_;
  m.rms = tone_slot_rms_;
  m.amplitude = settings_.tone_test ? settings_.tone_amplitude : 0.0f;
  const ToneBurst& b = bursts_[0];
  // Every burst shares the same length and period, so burst 0 stands for all; with tones off the
  // period is 0 and the duty cycle reads 1.
  m.duty_cycle =
      b.period == 0 ? 1.0f : static_cast<float>(b.burst_length) / static_cast<float>(b.period);
  return m;
}

} // namespace kp
