#include "core/dsp/receive_stream.h"

#include "core/dsp/gain.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kp {

bool ReceiveStream::init(const Config& config) {
  ready_ = false;
  config_ = config;
  if (!decoder_.create(config.codec)) return false;
  frame_ = static_cast<uint32_t>(decoder_.frame_size());
  rate_ = config.codec.sample_rate;

  JitterBuffer::Config jc;
  jc.slot_count = config.jitter_slots;
  jc.frame_samples = frame_;
  jc.sample_rate = static_cast<uint32_t>(config.codec.sample_rate);
  jc.max_payload = kPacketBytes;
  jc.min_delay_ms = config.min_delay_ms;
  jc.max_delay_ms = config.max_delay_ms;
  jc.jitter_factor = 3.0;
  if (!jitter_.init(jc)) return false;

  base_target_ = config.base_target_ms * 0.001 * rate_;
  DriftController::Config dc;
  dc.scale = rate_;
  dc.target = jitter_.target_samples() + base_target_;
  drift_.init(dc);

  output.init(config.ring_samples);
  packet_ = std::make_unique<uint8_t[]>(kPacketBytes);
  decode_scratch_ = std::make_unique<float[]>(frame_);
  pending_ = std::make_unique<float[]>(uint64_t{kPendingFrames} * frame_);
  out_scratch_ = std::make_unique<float[]>(uint64_t{kScratchFrames} * frame_);
  start_over();
  counters_ = Stats{};
  ready_ = true;
  return true;
}

void ReceiveStream::reset() {
  if (!ready_) return;
  jitter_.reset();
  decoder_.reset();
  drift_.reset();
  output.reset();
  start_over();
}

void ReceiveStream::start_over() {
  resampler_.reset();
  pending_count_ = 0;
  held_ = 0;
  playing_ = false;
  ratio_ = 1.0;
  latency_ = -1.0;
  level_ = -1.0;
  stall_left_ = 0;
  last_arrival_ns_ = 0;
  pulled_ns_ = 0;
  newest_due_ns_ = 0;
  late_in_a_row_ = 0;
  stall_target_ = 0.0;
  settle_left_ = 0;
  settle_sum_ = 0.0;
  start_offset_ = 0.0;
  skew_.reset();
  floor_.reset();
  floor_base_ns_ = 0;
  timed_reading_ = false;
  due_latency_ = 0.0;
  removed_ = 0.0;
  forgiven_ = 0.0;
  pulls_ = 0;
}

bool ReceiveStream::push_packet(uint32_t sequence, uint32_t timestamp, uint32_t /*flags*/,
                                const uint8_t* payload, uint64_t length, uint64_t arrival_ns) {
  if (!ready_) return false;
  counters_.packets += 1;
  const bool stored = jitter_.insert(sequence, timestamp, payload, length, arrival_ns);
  if (stored) {
    counters_.samples_received += frame_;
    // A packet this long after the last one, beyond what its timestamp and the link's jitter
    // explain, was held up: a sender, or a network, that stalled. A sender whose clock runs
    // slow skips a send now and then, which comes a frame late and is drift, not a stall.
    const auto ahead = static_cast<int32_t>(timestamp - last_timestamp_);
    const double gap_ns = static_cast<double>(arrival_ns - last_arrival_ns_) -
                          std::clamp<int32_t>(ahead, 0, static_cast<int32_t>(frame_)) * 1e9 / rate_;
    const double usual_ns = 1.5e9 * frame_ / rate_ + 3.0e6 * jitter_.stats().jitter_ms;
    if (last_arrival_ns_ != 0 && arrival_ns > last_arrival_ns_ && gap_ns > usual_ns) stalled();
    last_timestamp_ = timestamp;
    last_arrival_ns_ = arrival_ns;
    follow_arrivals(timestamp, arrival_ns);
    follow_floor(timestamp, arrival_ns);
  }
  return stored;
}

void ReceiveStream::follow_floor(uint32_t timestamp, uint64_t arrival_ns) {
  const auto ahead = static_cast<int32_t>(timestamp - floor_last_timestamp_);
  const auto far = static_cast<int32_t>(config_.jitter_slots * frame_);
  if (!floor_.known() || ahead > far || ahead < -far) { // a first packet, or a new sender
    floor_.reset();
    floor_base_ns_ = arrival_ns;
    floor_timestamp_ = 0;
    skew_.new_stretch();
  } else {
    floor_timestamp_ += ahead;
  }
  floor_last_timestamp_ = timestamp;
  floor_.add(1e-9 * (static_cast<double>(arrival_ns) - static_cast<double>(floor_base_ns_)) -
             static_cast<double>(floor_timestamp_) / rate_);
}

void ReceiveStream::stalled() {
  if (stall_left_ == 0) stall_target_ = drift_target();
  stall_left_ = kStallMemory;
}

void ReceiveStream::follow_arrivals(uint32_t timestamp, uint64_t arrival_ns) {
  const auto ahead = static_cast<int32_t>(timestamp - newest_timestamp_);
  const auto far = static_cast<int32_t>(config_.jitter_slots * frame_);
  if (newest_due_ns_ == 0 || ahead > far || ahead < -far) { // a first packet, or a new sender
    newest_due_ns_ = arrival_ns;
    newest_timestamp_ = timestamp;
    arrivals_averaged_ = 1;
    return;
  }
  if (ahead <= 0) return; // late or reordered: the newest is still due when it was
  const double due = static_cast<double>(newest_due_ns_) + ahead * 1e9 / rate_;
  // A packet held up beyond the link's jitter (a stall, and the burst after it) says nothing of
  // when packets are due, unless they keep coming that late.
  const double late_ns = static_cast<double>(arrival_ns) - due;
  if (late_ns > 1.5e9 * frame_ / rate_ + 3.0e6 * jitter_.stats().jitter_ms &&
      ++late_in_a_row_ < kArrivalsAveraged) {
    newest_due_ns_ = static_cast<uint64_t>(due);
    newest_timestamp_ = timestamp;
    return;
  }
  late_in_a_row_ = 0;
  arrivals_averaged_ = std::min(arrivals_averaged_ + 1, kArrivalsAveraged);
  newest_due_ns_ =
      static_cast<uint64_t>(due + (static_cast<double>(arrival_ns) - due) / arrivals_averaged_);
  newest_timestamp_ = timestamp;
}

double ReceiveStream::since_due(uint64_t t_ns) const {
  if (t_ns == 0 || newest_due_ns_ == 0) return 0.0;
  const double since = static_cast<double>(t_ns) - static_cast<double>(newest_due_ns_);
  const double f = frame_;
  return std::clamp(rate_ * 1e-9 * since, -f, f);
}

double ReceiveStream::measured_latency() const {
  return buffered_samples() + since_due(pulled_ns_);
}

double ReceiveStream::drift_target() const { return jitter_.target_samples() + base_target_; }

double ReceiveStream::buffered_samples() const {
  return jitter_.buffered_samples() + static_cast<double>(output.available()) +
         static_cast<double>(pending_count_) + static_cast<double>(held_);
}

void ReceiveStream::drop_pending_front(uint64_t n) {
  n = std::min(n, pending_count_);
  if (n == 0) return;
  std::memmove(pending_.get(), pending_.get() + n, (pending_count_ - n) * sizeof(float));
  pending_count_ -= n;
}

uint64_t ReceiveStream::decode_until(uint64_t n) {
  const uint64_t pending_size = uint64_t{kPendingFrames} * frame_;
  while (pending_count_ < n) {
    if (pending_count_ + frame_ > pending_size) break;
    uint64_t length = 0;
    const int r = jitter_.pop(packet_.get(), kPacketBytes, &length);
    if (r == JitterBuffer::kBuffering) {
      counters_.underruns += 1;
      break;
    }
    int32_t produced = 0;
    bool conceal = true;
    if (r == JitterBuffer::kLost) {
      counters_.lost += 1;
    } else {
      produced = decoder_.decode(packet_.get(), static_cast<int32_t>(length), decode_scratch_.get(),
                                 static_cast<int32_t>(frame_));
      if (produced > 0) {
        counters_.decoded += 1;
        conceal = false;
      } else {
        counters_.decode_errors += 1;
      }
    }
    if (conceal) {
      produced = decoder_.conceal(decode_scratch_.get(), static_cast<int32_t>(frame_));
      if (produced < 1) break;
    }
    std::memcpy(pending_.get() + pending_count_, decode_scratch_.get(), produced * sizeof(float));
    pending_count_ += static_cast<uint64_t>(produced);
    counters_.samples_decoded += static_cast<uint64_t>(produced);
  }
  return pending_count_;
}

uint64_t ReceiveStream::skip_to(double goal) {
  uint64_t skipped = 0;
  for (uint32_t step = 0; step < kMaxTrimSteps; ++step) {
    const double excess = buffered_samples() - goal;
    if (excess < 1.0) break;
    const uint64_t e = static_cast<uint64_t>(excess);
    const uint64_t in_ring = output.available();
    uint64_t k = 0;
    if (in_ring > 0) {
      k = std::min(in_ring, e);
      output.skip(k);
    } else if (pending_count_ > 0) {
      k = std::min(pending_count_, e);
      drop_pending_front(k);
    } else {
      uint64_t length = 0;
      const int r = jitter_.pop(packet_.get(), kPacketBytes, &length);
      if (r == JitterBuffer::kBuffering) break;
      // Decoded and thrown away so that the decoder's state stays continuous.
      int32_t produced = -1;
      if (r == JitterBuffer::kPacket) {
        produced = decoder_.decode(packet_.get(), static_cast<int32_t>(length),
                                   decode_scratch_.get(), static_cast<int32_t>(frame_));
      }
      if (produced < 1) decoder_.conceal(decode_scratch_.get(), static_cast<int32_t>(frame_));
      counters_.samples_decoded += frame_;
      k = frame_;
    }
    counters_.samples_trimmed += k;
    skipped += k;
  }
  removed_ += static_cast<double>(skipped);
  return skipped;
}

void ReceiveStream::trim_latency() {
  skip_to(drift_target() + frame_);
  resampler_.reset();
  removed_ += static_cast<double>(pending_count_);
  pending_count_ = 0;
  drift_.reset();
  latency_ = level_ = measured_latency();
  counters_.trims += 1;
}

uint64_t ReceiveStream::pull() { return pull(0, static_cast<uint64_t>(base_target_) + frame_); }

uint64_t ReceiveStream::pull_at(uint64_t now_ns) {
  return pull(0, static_cast<uint64_t>(base_target_) + frame_, now_ns);
}

uint64_t ReceiveStream::pull(uint64_t owner_holds, uint64_t want, uint64_t now_ns) {
  if (!ready_) return 0;
  pulled_ns_ = now_ns;
  held_ = owner_holds;
  const ScopedFlushDenormals ftz; // concealment fades out through subnormals

  if (counters_.packets > 0 && latency_ >= 0.0 &&
      latency_ > drift_target() + rate_ * config_.trim_margin_ms * 0.001) {
    trim_latency();
  }

  // Output starts (and, once everything decoded has been played out, starts again) only when
  // the whole stream holds the drift target. Started any earlier, the audio the jitter buffer
  // releases into the ring would leave the latency a base target short, and the drift
  // controller would spend the first seconds of every call stretching speech to win it back.
  // A jitter buffer that runs dry while decoded audio still plays is only waited for: the late
  // packets it then receives bring the latency back by themselves.
  const bool was_empty = output.available() == 0 && pending_count_ == 0 && held_ == 0;
  if (was_empty) playing_ = false;
  const double held = buffered_samples();
  uint64_t drop = 0;
  bool starting = false;
  if (!playing_) {
    if (counters_.packets == 0 || held < drift_target()) {
      counters_.underruns += 1;
      return 0;
    }
    playing_ = starting = true;
    // Packets come a frame at a time (and after a stall in a burst), so a start overshoots the
    // target. Nothing plays, so the overshoot goes now, from the oldest decoded audio, rather
    // than being stretched away over seconds. Counted as at the newest packet's due time: what
    // the pull's phase adds waiting for it would otherwise be held as delay from then on.
    const double since = since_due(pulled_ns_);
    drop = static_cast<uint64_t>(std::max(0.0, held + since - drift_target()));
  }

  const uint64_t available = output.available();
  const uint64_t result = available < want ? produce(want - available, drop) : 0;
  follow_latency(starting);
  return result;
}

uint64_t ReceiveStream::produce(uint64_t need, uint64_t drop) {
  uint64_t result = 0;
  const uint64_t scratch_size = uint64_t{kScratchFrames} * frame_;
  const uint64_t pending_size = uint64_t{kPendingFrames} * frame_;
  for (uint32_t pass = 0; pass < kMaxPulls && need > 0; ++pass) {
    const uint64_t n = std::min(need, scratch_size);
    decode_until(std::min(pending_size, Resampler::max_output(n, ratio_) + drop));
    if (drop > 0) {
      const uint64_t k = std::min(drop, pending_count_);
      drop_pending_front(k);
      counters_.samples_trimmed += k;
      removed_ += static_cast<double>(k);
      drop -= k;
    }
    if (pending_count_ < 4) {
      if (drop > 0) continue; // a burst at the start: keep dropping from the next packets
      break;
    }
    const uint64_t outs = std::min(
        n, static_cast<uint64_t>(std::floor(static_cast<double>(pending_count_ - 3) / ratio_)));
    if (outs == 0) break;
    const uint64_t consumed = resampler_.process(pending_.get(), pending_count_, out_scratch_.get(),
                                                 outs, nullptr, ratio_);
    drop_pending_front(consumed);
    removed_ += static_cast<double>(consumed) - static_cast<double>(outs);
    const uint64_t w = output.write(out_scratch_.get(), outs);
    if (w < outs) counters_.overflows += 1;
    counters_.samples_out += w;
    result += w;
    need -= outs;
  }
  return result;
}

void ReceiveStream::follow_skew(bool starting) {
  ++pulls_;
  const bool timed = pulled_ns_ != 0 && floor_.known();
  if (starting || timed != timed_reading_) skew_.new_stretch();
  timed_reading_ = timed;
  // Frozen while a stall lasts: the gap it leaves is bridged and made good, not drift.
  if (stall_left_ > 0) return;
  if (timed) {
    // Where the sender's clock is now, by its arrivals' lower edge, less what the consumer has
    // taken (what the stream gave out and no longer holds, and what its consumer played without
    // it): neither moves by a frame as a packet or a pull comes, so the skew shows at once.
    const double t = 1e-9 * (static_cast<double>(pulled_ns_) - static_cast<double>(floor_base_ns_));
    const double sent = (t - floor_.floor()) * rate_;
    const double taken = static_cast<double>(counters_.samples_out) -
                         static_cast<double>(output.available()) - static_cast<double>(held_) +
                         forgiven_;
    // The edge moved at once (the sender changed its pace, or the route changed): no skew does
    // that, so the slope is learnt on from here with a level of its own.
    if (std::fabs(floor_.floor() - reading_floor_) > kFloorStepS) skew_.new_stretch();
    reading_floor_ = floor_.floor();
    skew_.add(t, sent - taken, rate_);
    return;
  }
  // Without the pull's time: what the stream holds, counted at the pulls.
  skew_.add(static_cast<double>(pulls_) * frame_ / rate_, measured_latency() + removed_ - forgiven_,
            rate_);
}

void ReceiveStream::follow_latency(bool starting) {
  follow_skew(starting);
  due_latency_ = buffered_samples() + since_due(pulled_ns_);
  const double x = measured_latency();
  latency_ = latency_ < 0.0 || starting ? x : latency_ + 0.01 * (x - latency_);
  level_ = level_ < 0.0 || starting ? x : level_ + kLevelFollow * (x - level_);
  if (stall_left_ > 0) --stall_left_;
  // The latency is counted in whole packets at each pull. When packets arrive in pairs (or
  // bursts) it swings by a packet from pull to pull, and a start sees one side of the swing:
  // up to half a packet from its middle, which the controller would spend seconds stretching
  // speech to move. So for a moment after a start the ratio holds while the stream averages
  // where the start really put the latency, and from then on the controller holds that place
  // (within a packet of the target) rather than the target itself.
  bool resettling = false;
  if (starting) {
    settle_left_ = kSettlePulls;
    settle_averaged_ = kSettleAveraged;
    settle_sum_ = 0.0;
    start_offset_ = 0.0;
  } else if (settle_left_ == 0 && stall_left_ > 0 &&
             std::fabs(level_ - latency_) > kMovedAtOnce * frame_) {
    // The latency moved at once after a stall: a thread that came late (the sender's, or the
    // owner's) left a gap that was bridged, or audio that waits a packet longer. That is no
    // drift of the sender's clock; chased, it would drive the ratio to its limit for seconds and
    // move the delay as far the other way. So the ratio holds at the skew learnt so far while
    // the stream learns where the latency now is.
    settle_left_ = kResettlePulls;
    settle_averaged_ = kResettleAveraged;
    settle_sum_ = 0.0;
    const double m = drift_.config().max_ppm * 1e-6;
    ratio_ = std::clamp(1.0 + skew_.ppm() * 1e-6, 1.0 - m, 1.0 + m);
    skew_.new_stretch();
    counters_.resettles += 1;
  }
  resettling = settle_left_ > 0 && settle_averaged_ == kResettleAveraged;
  if (settle_left_ > 0) {
    if (settle_left_ <= settle_averaged_) settle_sum_ += x - drift_target();
    if (--settle_left_ > 0) return;
    const double mean = settle_sum_ / settle_averaged_;
    const double f = static_cast<double>(frame_);
    // What the stall left waiting, as averaged and as it is now (a burst may still have been
    // coming in while the average was taken, or the owner may have made good a gap since).
    const double before =
        stall_target_ > 0.0 ? std::min(drift_target(), stall_target_) : drift_target();
    const double now = x - before - start_offset_;
    const double moved = resettling ? std::min(mean - start_offset_, now) : mean;
    if (resettling && moved > 0.5 * f) {
      // Skipped at once, from the oldest audio, back to the place held before the stall rather
      // than stretched away over the seconds the drift loop would take.
      skip_to(buffered_samples() - now);
      latency_ = level_ = drift_target() + start_offset_;
    } else {
      const double place = resettling ? start_offset_ + moved : mean;
      start_offset_ = std::clamp(place, -f, f);
      latency_ = level_ = drift_target() + place;
    }
  }
  drift_.set_target(drift_target() + start_offset_);
  ratio_ = drift_.update(latency_, static_cast<double>(frame_) / rate_, skew_.ppm());
}

ReceiveStream::Stats ReceiveStream::stats() const {
  Stats s = counters_;
  if (!ready_) return s;
  s.effective_ratio = s.samples_out == 0
                          ? 1.0
                          : static_cast<double>(frame_) * static_cast<double>(s.decoded + s.lost) /
                                static_cast<double>(s.samples_out);
  s.jitter_buffer = jitter_.stats();
  const double to_ms = 1000.0 / rate_;
  s.jitter_ms = s.jitter_buffer.jitter_ms;
  s.target_ms = s.jitter_buffer.target_delay_ms;
  const double decoded = static_cast<double>(output.available() + pending_count_ + held_);
  const double packets = jitter_.buffered_samples();
  s.decoded_buffered_ms = decoded * to_ms;
  s.packets_buffered_ms = packets * to_ms;
  s.total_buffered_ms = (decoded + packets) * to_ms;
  s.due_buffered_ms = due_latency_ * to_ms;
  s.drift_ppm = (ratio_ - 1.0) * 1e6;
  s.drift_estimate_ppm = skew_.ppm();
  return s;
}

} // namespace kp
