/*
 * Files packets in a ring of slot_count slots chosen by sequence modulo slot_count, each slot's
 * payload at index × max_payload in one flat array. insert drops late and duplicate packets,
 * resyncs when a packet lies a whole ring ahead, and feeds the jitter estimate that sets
 * target_ms_. pop holds playback until the stored frames cover that target, then returns packets
 * in sequence order, reports a missing one as lost while others are stored, and goes back to
 * buffering once the ring is empty.
 */
#include "core/dsp/jitter_buffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kp {

namespace {

// Wrap-aware distance: a 1 and b 0xFFFFFFFF give 2, so ordering holds across sequence wrap.
inline int32_t seq_diff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

} // namespace

bool JitterBuffer::init(const Config& config) {
  config_ = config;
  ready_ = config.slot_count > 0 && config.frame_samples > 0 && config.sample_rate > 0;
  if (!ready_) {
    slots_.reset();
    payloads_.reset();
    config_.slot_count = 1; // keeps every index computation defined
    reset();
    return false;
  }
  slots_ = std::make_unique<Slot[]>(config.slot_count);
  payloads_ = std::make_unique<uint8_t[]>(config.slot_count * config.max_payload);
  reset();
  return true;
}

void JitterBuffer::reset() {
  if (slots_) std::fill(slots_.get(), slots_.get() + config_.slot_count, Slot{});
  started_ = playing_ = false;
  next_ = highest_ = stored_ = 0;
  jitter_ = 0.0;
  has_previous_ = false;
  previous_timestamp_ = 0;
  previous_arrival_ = 0;
  target_ms_ = config_.min_delay_ms;
  counters_ = Stats{};
}

void JitterBuffer::resync(uint32_t sequence) {
  std::fill(slots_.get(), slots_.get() + config_.slot_count, Slot{});
  stored_ = 0;
  playing_ = false;
  next_ = highest_ = sequence;
  jitter_ = 0.0;
  has_previous_ = false;
  target_ms_ = config_.min_delay_ms;
  counters_.resyncs += 1;
}

void JitterBuffer::update_jitter(uint32_t timestamp, uint64_t arrival_ns) {
  const double rate = config_.sample_rate;
  if (has_previous_) {
    // Transit change in samples: the arrival gap turned into samples minus the timestamp gap;
    // packets 10 ms apart at 48 kHz with timestamps 480 apart give 0.
    const double d =
        (static_cast<double>(arrival_ns) - static_cast<double>(previous_arrival_)) * 1e-9 * rate -
        seq_diff(timestamp, previous_timestamp_);
    jitter_ += (std::fabs(d) - jitter_) * 0.0625;
  }
  previous_timestamp_ = timestamp;
  previous_arrival_ = arrival_ns;
  has_previous_ = true;

  // Target is jitter_factor times the jitter in ms plus one frame: 96 samples of jitter at 48 kHz
  // is 2 ms, times 3 is 6, plus 10 ms gives 16, raised to min_delay_ms.
  double t =
      jitter_ * 1000.0 / rate * config_.jitter_factor + config_.frame_samples * 1000.0 / rate;
  t = t < config_.min_delay_ms ? config_.min_delay_ms : std::min<double>(config_.max_delay_ms, t);
  const uint32_t target = static_cast<uint32_t>(t);
  const uint32_t current = target_ms_;
  if (target > current) {
    target_ms_ = target;
  } else if (target < current) {
    // Rises at once but falls by a sixteenth of the gap, rounded up, so at least 1 ms per packet:
    // 200 towards 40 becomes 190.
    target_ms_ = current - (current - target + 15) / 16;
  }
}

bool JitterBuffer::insert(uint32_t sequence, uint32_t timestamp, const uint8_t* payload,
                          uint64_t length, uint64_t arrival_ns) {
  if (!ready_ || length > config_.max_payload) return false;
  counters_.received += 1;
  if (!started_) {
    started_ = true;
    next_ = highest_ = sequence;
  }
  const int32_t d = seq_diff(sequence, next_);
  if (d < 0) {
    counters_.late += 1;
    return false;
  }
  // A packet a full ring ahead would land on slots still waiting; resync empties them and restarts
  // at this sequence.
  if (static_cast<uint32_t>(d) >= config_.slot_count) resync(sequence);

  update_jitter(timestamp, arrival_ns);

  const uint64_t index = slot_of(sequence);
  Slot& slot = slots_[index];
  if (slot.occupied && slot.sequence == sequence) {
    counters_.duplicates += 1;
    return false;
  }
  const int32_t ahead = seq_diff(sequence, highest_);
  if (ahead < 0) {
    counters_.reordered += 1;
  } else if (ahead > 0) {
    highest_ = sequence;
  }
  // stored_ counts occupied slots, so rewriting an occupied slot leaves it unchanged.
  if (!slot.occupied) stored_ += 1;
  slot.occupied = 1;
  slot.sequence = sequence;
  slot.length = static_cast<uint32_t>(length);
  if (length > 0) std::memcpy(payloads_.get() + index * config_.max_payload, payload, length);
  return true;
}

int JitterBuffer::pop(uint8_t* dest, uint64_t capacity, uint64_t* out_length) {
  if (out_length) *out_length = 0;
  if (!ready_ || !started_) {
    counters_.buffering += 1;
    return kBuffering;
  }
  if (!playing_) {
    // The 1e-9 lets an exact match start playback: four 480-sample frames at 48 kHz are 40 ms and
    // meet a 40 ms target.
    const double buffered_ms =
        static_cast<double>(config_.frame_samples * stored_) * 1000.0 / config_.sample_rate + 1e-9;
    if (target_ms_ > buffered_ms) {
      counters_.buffering += 1;
      return kBuffering;
    }
    playing_ = true;
  }
  const uint64_t index = slot_of(next_);
  Slot& slot = slots_[index];
  if (slot.occupied && slot.sequence == next_) {
    const uint64_t n = std::min<uint64_t>(capacity, slot.length);
    if (n > 0) std::memcpy(dest, payloads_.get() + index * config_.max_payload, n);
    if (out_length) *out_length = n;
    slot.occupied = 0;
    stored_ -= 1;
    next_ += 1;
    counters_.played += 1;
    return kPacket;
  }
  // A gap while later packets wait is skipped as lost; only an empty ring stops playback.
  if (stored_ > 0) {
    next_ += 1;
    counters_.lost += 1;
    return kLost;
  }
  playing_ = false;
  counters_.buffering += 1;
  return kBuffering;
}

JitterBuffer::Stats JitterBuffer::stats() const {
  Stats s = counters_;
  // A failed init can leave a zero rate, so the division is guarded.
  s.jitter_ms = config_.sample_rate ? jitter_ * 1000.0 / config_.sample_rate : 0.0;
  s.target_delay_ms = target_ms_;
  s.stored = stored_;
  return s;
}

double JitterBuffer::target_samples() const {
  // Truncates rate × ms to a whole number first: 48000 × 40 gives 1920 samples.
  return static_cast<uint32_t>(config_.sample_rate * target_ms_) / 1000.0;
}

double JitterBuffer::buffered_samples() const {
  return static_cast<double>(stored_) * config_.frame_samples;
}

} // namespace kp
