#pragma once

#include "core/dsp/gain.h"
#include "core/dsp/gap_concealer.h"
#include "core/dsp/sample_ring.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kp {

// Mixes the phones' decoded voices: all of them for the microphone pipe, and
// for each phone a mix-minus (far end plus every other phone it may hear).
// Slots are claimed and released from control threads; the mixing calls run
// on one audio I/O thread and never lock or allocate.
struct PeerMixerTestAccess;

class PeerMixer {
public:
  // Each setting with its unit, range and default. Everything is sized from it at
  // construction.
  struct Config {
    // Hz, above 0; default 48000. Every time constant below is counted at this rate.
    float sample_rate = 48000.0f;
    // Samples, the longest block one mixing call takes (a longer one is cut to it), at least 1;
    // default 2048.
    uint64_t block_max = 2048;
    // Slots, 0 to kMaxSlots (more are cut to it); default 16.
    uint64_t max_peers = 16;
    // Samples each slot's input ring holds, at least a block; default 8192.
    uint64_t ring_samples = 8192;
    // Automatic balancing: the phones not speaking are turned down; default on.
    bool automix = true;
    // Fraction of full gain, 0 to 1, the least a phone not speaking keeps; default 0.05.
    float automix_floor = 0.05f;
    // ms, 0 or more, the time a balancing weight takes to move; default 25.
    float automix_ramp_ms = 25.0f;
    // ms, above 0, how fast a slot's tracked level rises and falls; defaults 8 and 180.
    float attack_ms = 8.0f;
    float release_ms = 180.0f;
    // Marking phones in one room from their levels' correlation; default off.
    bool same_room_detection = false;
    // Correlation, 0 to 1, above which a pair is marked, and below which it is let go;
    // defaults 0.85 and 0.65.
    float detection_on = 0.85f;
    float detection_off = 0.65f;
    // Seconds, the correlation's memory (at least 0.1 counts); default 3.
    float correlation_time_s = 3.0f;
    // Blocks a pair is watched before it can be marked; default 500 (5 s of 10 ms blocks).
    uint32_t detection_minimum = 500;
    // Level variance, 0 or more, below which a slot is too quiet to compare; default 1e-6.
    float variance_floor = 1e-6f;
    // ms, 0 or more, the time a user gain or mute takes to apply; default 15.
    float gain_ramp_ms = 15.0f;
    // Factor, 0 or more, between a user gain and the gain applied (1.0 from the user plays
    // at this); default 0.5, headroom for several phones at once.
    float gain_scale = 0.5f;
    // Samples a slot's ring must hold before the slot first plays: the cover for its producer's
    // lateness; 0 (the default) plays from the first sample.
    uint64_t start_fill = 0;
  };

  struct PeerLevels {
    float peak = 0.0f;
    float rms = 0.0f;
    float gain = 1.0f;
    uint8_t muted = 0;
    uint8_t active = 0;
    float automix_share = 1.0f;
    uint32_t same_room_mask = 0;
    uint64_t underruns = 0;
  };

  static constexpr uint64_t kMaxSlots = 32;
  // A handle names one claim of a slot: the slot's index in its low bits and the claim's
  // generation above them, so that a handle kept past its release finds nothing. 0 is no slot.
  static constexpr uint32_t kHandleIndexBits = 8;
  static_assert(kMaxSlots <= (1u << kHandleIndexBits));
  static constexpr size_t slot_of(uint32_t handle) {
    return handle & ((1u << kHandleIndexBits) - 1);
  }

  explicit PeerMixer(const Config& config);
  PeerMixer(const PeerMixer&) = delete;
  PeerMixer& operator=(const PeerMixer&) = delete;

  // Control side (claims and releases serialised by the caller).
  [[nodiscard]] uint32_t add_peer();
  void remove_peer(uint32_t handle);
  [[nodiscard]] bool set_gain(uint32_t handle, float gain);
  [[nodiscard]] bool set_muted(uint32_t handle, bool muted);
  [[nodiscard]] bool set_room_group(uint32_t handle, uint32_t group);
  void set_master_gain(float gain);
  PeerLevels peer_levels(uint32_t handle) const;
  SampleRing* peer_ring(uint32_t handle);
  // Samples the slot has bridged since its claim, its ring having run short while it played:
  // the producer owes them, and skips as many of its own to keep the phone's delay.
  uint64_t concealed_samples(uint32_t handle) const;

  // Audio I/O thread, once per block in this order with the same frame count.
  // Frames beyond block_max are written as zeros.
  void pull_block(uint64_t frames);
  void mix_all(float* output, uint64_t frames);
  uint32_t mix_minus_all(const float* far_end, uint64_t far_count, float* const* outputs,
                         uint64_t output_count, uint64_t frames);

  float master_gain_reduction_db() const {
    return master_reduction_db_.load(std::memory_order_relaxed);
  }
  uint64_t slot_count() const { return count_; }
  const Config& config() const { return config_; }

private:
  friend struct PeerMixerTestAccess;
  struct Slot {
    // Crossing from control threads.
    // Generation << 1 | active, one word so that the I/O thread always sees
    // a claim's generation together with its active flag.
    std::atomic<uint32_t> state{0};
    std::atomic<uint8_t> muted{0};
    std::atomic<float> user_gain{1.0f};
    std::atomic<float> user_target{0.0f};
    std::atomic<uint32_t> room_group{0};
    // Published by the I/O thread: the generation it has seen released and
    // faded out; it touches the slot again only once a new claim is published.
    std::atomic<uint32_t> idle_generation{0};
    std::atomic<float> peak{0.0f};
    std::atomic<float> rms{0.0f};
    std::atomic<float> share{1.0f};
    std::atomic<uint32_t> mask{0};
    std::atomic<uint64_t> underruns{0};
    std::atomic<uint64_t> concealed{0};
    SampleRing ring;
    // Owned by the I/O thread.
    uint32_t seen_generation = 0;
    bool live = false;      // this block: not silent
    bool is_active = false; // this block: active flag as loaded
    GainRamp user_ramp;
    GainRamp balance_ramp;
    float level = 0.0f;
    uint32_t io_mask = 0;
    uint32_t io_group = 0; // this block's room group (0 when inactive)
    LevelMeter meter;
    PeakLimiter limiter;
    bool playing = false; // the ring has reached the start fill
    bool short_ = false;  // the last block ran short
    GapConcealer concealer;
    std::unique_ptr<float[]> block;
  };

  struct Pair {
    double mean_x = 0.0, mean_y = 0.0, xy = 0.0, xx = 0.0, yy = 0.0;
    uint32_t count = 0;
    bool detected = false;
  };

  Slot* resolve(uint32_t handle) const;
  // The steps of pull_block: a slot's state for this block (false: silent, left alone), its
  // ring's block with meter and level, and after the same-room detection the balance and the
  // user gain over every live slot.
  bool begin_block(Slot& s);
  void read_block(Slot& s, uint64_t n);
  void apply_gains(double sum, uint32_t counted, uint64_t n);
  void detect_same_room();
  Pair& pair(uint64_t i, uint64_t j) { return pairs_[i * count_ + j]; }
  void mix_minus_grouped(const float* far_end, uint64_t far_count, float* const* outputs,
                         uint64_t slots, uint64_t n);

  Config config_;
  uint64_t count_ = 0;
  std::unique_ptr<Slot[]> slots_;
  std::unique_ptr<Pair[]> pairs_;
  uint64_t block_len_ = 0;
  GainRamp master_ramp_;
  std::atomic<float> master_target_{1.0f};
  PeakLimiter master_limiter_;
  std::unique_ptr<float[]> before_; // mix-minus scratch: far end + earlier listeners' units
  std::unique_ptr<float[]> after_;  // later units
  std::atomic<float> master_reduction_db_{0.0f};
  float attack_coef_ = 0.0f;
  float release_coef_ = 0.0f;
  double alpha_ = 0.0;
};

} // namespace kp
