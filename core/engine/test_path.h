#pragma once

// The engine's test path, idle unless its test options are on: tone bursts added to the phones'
// mixes on the microphone I/O thread, and a tone detector and echo canceller per phone on the
// tick thread. None allocates once initialised.

#include "core/dsp/tone_detector.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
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

// The test path covers the phones in mixer slots 0 to 3.
inline constexpr size_t kTestSlots = 4;

struct EchoStats {
  uint32_t count = 0;
  std::array<uint32_t, kTestSlots> peer_ids{};
  std::array<double, kTestSlots> erle_db{};
};

struct ToneMatrix {
  uint32_t slots = 0;
  std::array<uint32_t, kTestSlots> peer_ids{};
  std::array<float, kTestSlots> frequencies{};
  std::array<std::array<float, kTestSlots>, kTestSlots> magnitudes{};
  std::array<float, kTestSlots> rms{};
  float amplitude = 0.0f;
  float duty_cycle = 0.0f;
};

// One phone's half, guarded by the phone's mutex.
struct PeerTestPath {
  std::array<ToneDetector, kTestSlots> tones{};
  double tone_sum_squares = 0.0;
  uint64_t tone_count = 0;
  EchoCanceller echo;
  uint64_t echo_delay = 0;
  double echo_in_energy = 0.0;
  double echo_out_energy = 0.0;
  uint64_t echo_count = 0;

  // The echo return loss enhancement since the last call, in dB; the sums start again.
  double take_erle_db();
};

// The engine's half: the tone bursts, the far-end reference the cancellers subtract, and the
// published tone matrix.
class EngineTestPath {
public:
  struct Settings {
    double rate = 48000.0;
    bool tone_test = false;
    float tone_amplitude = 0.0f;
    bool echo_cancel = false;
    uint64_t echo_taps = 0;
    double echo_delay_ms = 0.0;
  };

  // At start: the settings before the microphone I/O thread runs, the reset before the tick.
  void configure(const Settings& settings) { settings_ = settings; }
  void reset();
  bool on() const { return settings_.tone_test || settings_.echo_cancel; }
  bool tone_test() const { return settings_.tone_test; }

  // A phone joins (before it can be reached from any other thread); then, under the engine's
  // slot lock, it takes a mixer slot.
  void init_phone(PeerTestPath& phone) const;
  void claim_slot(size_t slot, uint32_t peer_id, PeerTestPath& phone);
  // Under the phone's mutex.
  void set_echo_delay(PeerTestPath& phone, double ms) const;

  // Tick thread. True on the tick whose tone figures are to be published (every 300th).
  bool next_tick();
  // Under the phone's mutex: runs the canceller and the detectors over its n decoded samples.
  void run(PeerTestPath& phone, float* x, uint64_t n);
  // Under the phone's mutex: its detectors' figures into its slot's row; takes the tone lock.
  void publish(size_t slot, PeerTestPath& phone);

  // Microphone I/O thread; no lock.
  void record_far_end(const float* far_end, uint32_t n);
  void add_tone(size_t slot, float* block, uint32_t n);

  // Any thread; takes the tone lock.
  ToneMatrix tone_matrix();

private:
  Settings settings_;
  std::array<ToneBurst, kTestSlots> bursts_{};
  std::array<uint32_t, kTestSlots> tone_slot_ids_{};
  std::array<std::array<float, kTestSlots>, kTestSlots> tone_magnitudes_{};
  std::array<float, kTestSlots> tone_slot_rms_{};
  std::vector<float> echo_reference_;
  std::atomic<uint64_t> echo_position_{0};
  std::mutex tone_mutex_;
  uint64_t tone_schedule_ = 0;
};

} // namespace kp
