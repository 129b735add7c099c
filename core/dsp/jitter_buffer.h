#pragma once

#include "core/dsp/voice_coder.h"

#include <cstdint>
#include <memory>

namespace kp {

// Files one sender's packets by sequence number and hands them back in order,
// reporting gaps as lost, once enough audio is buffered to ride out the
// measured jitter (RFC 3550 interarrival estimate).
class JitterBuffer {
public:
  struct Config {
    uint64_t slot_count = 64;
    uint32_t frame_samples = 480;
    uint32_t sample_rate = 48000;
    uint64_t max_payload = kMaxAudioPayload;
    uint32_t min_delay_ms = 40;
    uint32_t max_delay_ms = 200;
    double jitter_factor = 3.0;
  };

  struct Stats {
    uint64_t received = 0;
    uint64_t duplicates = 0;
    uint64_t late = 0;
    uint64_t reordered = 0;
    uint64_t lost = 0;
    uint64_t played = 0;
    uint64_t buffering = 0;
    uint64_t resyncs = 0;
    double jitter_ms = 0.0;
    uint32_t target_delay_ms = 0;
    uint32_t stored = 0;
  };

  enum PopResult : int { kPacket = 0, kLost = 1, kBuffering = 2 };

  // False (and an unusable buffer) for a zero slot count, frame or rate.
  [[nodiscard]] bool init(const Config& config);
  void reset();
  bool insert(uint32_t sequence, uint32_t timestamp, const uint8_t* payload, uint64_t length,
              uint64_t arrival_ns);
  [[nodiscard]] int pop(uint8_t* dest, uint64_t capacity, uint64_t* out_length);
  Stats stats() const;
  double target_samples() const;
  double buffered_samples() const;

  bool playing() const { return playing_; }
  uint32_t next_sequence() const { return next_; }

private:
  struct Slot {
    uint8_t occupied = 0;
    uint32_t sequence = 0;
    uint32_t length = 0;
  };

  void resync(uint32_t sequence);
  void update_jitter(uint32_t timestamp, uint64_t arrival_ns);
  uint64_t slot_of(uint32_t sequence) const { return sequence % config_.slot_count; }

  Config config_{};
  bool ready_ = false;
  std::unique_ptr<Slot[]> slots_;
  std::unique_ptr<uint8_t[]> payloads_;
  bool started_ = false;
  bool playing_ = false;
  uint32_t next_ = 0;
  uint32_t highest_ = 0;
  uint32_t stored_ = 0;
  double jitter_ = 0.0;
  bool has_previous_ = false;
  uint32_t previous_timestamp_ = 0;
  uint64_t previous_arrival_ = 0;
  uint32_t target_ms_ = 0;
  Stats counters_{};
};

} // namespace kp
