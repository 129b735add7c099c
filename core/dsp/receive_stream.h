#pragma once

#include "core/dsp/jitter_buffer.h"
#include "core/dsp/rate_control.h"
#include "core/dsp/sample_ring.h"
#include "core/dsp/voice_coder.h"

#include <cstdint>
#include <memory>

namespace kp {

struct ReceiveStreamTestAccess;

// One sender's Opus packets in, a steady drift-corrected stream of decoded
// samples out (into `output`, read by the owner on the pulling thread).
class ReceiveStream {
public:
  // The buffers' defaults are the voice link's receive profile (see voice_profile).
  struct Config {
    VoiceEncoder::Config codec{};
    uint32_t jitter_slots = 64;
    uint32_t min_delay_ms = 40;
    uint32_t max_delay_ms = 200;
    double base_target_ms = 30.0;
    double trim_margin_ms = 100.0;
    uint64_t ring_samples = 24000;
  };

  struct Stats {
    uint64_t packets = 0;
    uint64_t decoded = 0;
    uint64_t lost = 0;
    uint64_t underruns = 0;
    uint64_t decode_errors = 0;
    uint64_t overflows = 0;
    uint64_t trims = 0;
    uint64_t samples_received = 0;
    uint64_t samples_decoded = 0;
    uint64_t samples_trimmed = 0;
    uint64_t samples_out = 0;
    double effective_ratio = 1.0;
    double jitter_ms = 0.0;
    double target_ms = 0.0;
    double decoded_buffered_ms = 0.0;
    double packets_buffered_ms = 0.0;
    double total_buffered_ms = 0.0;
    // The same at the last pull as at the newest packet's due time, where the pull's time was
    // given: the wait ahead of the audio now arriving, which the pulls' phase against the
    // arrivals does not move by a frame as total_buffered_ms does.
    double due_buffered_ms = 0.0;
    double drift_ppm = 0.0;
    double drift_estimate_ppm = 0.0; // the sender's clock skew against the pulls', learnt
    uint64_t resettles = 0;          // sudden moves of the latency taken as gaps, not drift
    JitterBuffer::Stats jitter_buffer{};
  };

  static constexpr uint64_t kPacketBytes = kMaxAudioPayload;
  static constexpr uint32_t kPendingFrames = 8;
  static constexpr uint32_t kScratchFrames = 4;
  static constexpr uint32_t kMaxPulls = 8;
  static constexpr uint32_t kMaxTrimSteps = 64;
  // Pulls after a start during which the ratio holds; the stream learns where the start put
  // its latency from the last kSettleAveraged of them, once the playout has found its pace.
  static constexpr uint32_t kSettlePulls = 150;
  static constexpr uint32_t kSettleAveraged = 100;
  // How fast the short view of the latency follows it (per pull); when it strays from the long
  // one by a third of a packet, the latency has moved at once rather than drifted. The stream
  // then learns where it now is over fewer pulls than after a start: the swing is known by then.
  static constexpr double kLevelFollow = 0.2;
  static constexpr double kMovedAtOnce = 0.35;
  static constexpr uint32_t kResettlePulls = 50;
  static constexpr uint32_t kResettleAveraged = 30;
  // Only a move that follows a stall is taken as one: a sender's drift moves the count of
  // packets by a whole one now and then too. Pulls for which a stall counts.
  static constexpr uint32_t kStallMemory = 50;
  // Arrivals over which the time a packet is due is averaged: a link's jitter hardly moves it,
  // a sender's drift does within a second.
  static constexpr uint32_t kArrivalsAveraged = 64;
  // How far the lower edge of the arrivals may move between two pulls before it is taken for a
  // step (a sender that changed its pace) rather than the edge's own scatter or a skew, which
  // moves it some microseconds a second.
  static constexpr double kFloorStepS = 0.002;

  // What both ends of the voice link receive a sender's audio with: that sender's codec and
  // the default buffers.
  static Config voice_profile(const VoiceEncoder::Config& codec) {
    Config config;
    config.codec = codec;
    return config;
  }

  [[nodiscard]] bool init(const Config& config);
  void reset();
  bool push_packet(uint32_t sequence, uint32_t timestamp, uint32_t flags, const uint8_t* payload,
                   uint64_t length, uint64_t arrival_ns);
  // One period: the output ring topped up to the base target and a frame, which the owner then
  // reads from on this thread.
  uint64_t pull();
  // The same for an owner that moves decoded audio on into a buffer of its own (the desktop's
  // mixer slot) and keeps the reserve there: `held` is what that buffer holds now, counted with
  // the stream's own audio wherever the drift loop and the start measure it; the output ring is
  // topped up to `want`. An owner whose pulls may come at any point of the packets' period
  // (a tick whose pace restarted after it came late) gives `now_ns`, on the clock of the
  // arrival times: the stream then measures its latency as at the newest packet's due time,
  // which a late or moved pull does not change.
  uint64_t pull(uint64_t held, uint64_t want, uint64_t now_ns = 0);
  // pull() at `now_ns` on the clock of the arrival times, for an owner that keeps no reserve of
  // its own (a phone's worker): the latency, a start included, is measured as at the newest
  // packet's due time, so the pulls' phase against the arrivals is not kept as delay, and the
  // skew is learnt from the arrivals' lower edge.
  uint64_t pull_at(uint64_t now_ns);
  Stats stats() const;
  // The owner's thread came late to this pull (the stream sees late senders itself).
  void note_stall() { stalled(); }
  // The owner's consumer played `n` samples with nothing from the stream and will not make them
  // good by skipping: its pace no longer matches what it read, which the skew estimate allows for.
  void note_forgiven(uint64_t n) { forgiven_ += static_cast<double>(n); }

  SampleRing output;

  bool ready() const { return ready_; }
  double ratio() const { return ratio_; }
  double latency() const { return latency_; }
  // Samples held now (the owner's included) beyond the drift target; negative when short of it.
  double excess() const { return buffered_samples() - drift_target() - start_offset_; }
  // Samples by which the latency held differs from the drift target (set once a start settled).
  double start_offset() const { return start_offset_; }
  uint32_t frame_size() const { return frame_; }

private:
  friend struct ReceiveStreamTestAccess;
  // The steps of a pull: up to `need` samples resampled into the output ring, the first `drop`
  // decoded ones thrown away; then the latency measured and the drift controller's ratio set.
  uint64_t produce(uint64_t need, uint64_t drop);
  // The playout as a new stream has it: at init and after a reset.
  void start_over();
  void follow_latency(bool starting);
  // What the stream would hold had nothing but the two clocks moved it, for the skew estimate.
  void follow_skew(bool starting);
  // Throws away the oldest audio until the stream holds `goal` (or nothing is left to take);
  // returns what went.
  uint64_t skip_to(double goal);
  // A stall began or goes on.
  void stalled();
  void follow_arrivals(uint32_t timestamp, uint64_t arrival_ns);
  // Each stored packet's offset against the sender's clock, for the skew estimate.
  void follow_floor(uint32_t timestamp, uint64_t arrival_ns);
  // What the stream holds counted at a pull drops as the period goes on and jumps as a packet
  // comes in; with the pull's time known, it is taken back to when the newest packet was due.
  double measured_latency() const;
  // Samples since the newest packet was due at `t_ns` (within a frame either way); 0 unknown.
  double since_due(uint64_t t_ns) const;
  uint64_t decode_until(uint64_t n);
  void trim_latency();
  void drop_pending_front(uint64_t n);
  double drift_target() const;
  // Jitter buffer, pending decoded audio, output ring and what the owner holds beyond it: what
  // the drift controller holds.
  double buffered_samples() const;

  Config config_{};
  bool ready_ = false;
  JitterBuffer jitter_;
  VoiceDecoder decoder_;
  Resampler resampler_;
  DriftController drift_;
  SkewEstimator skew_;
  // The sender's clock as the lower edge of its arrivals shows it: offsets in seconds from the
  // first packet's arrival and timestamp, the timestamps unwrapped.
  ArrivalFloor floor_;
  uint64_t floor_base_ns_ = 0;
  int64_t floor_timestamp_ = 0;
  uint32_t floor_last_timestamp_ = 0;
  bool timed_reading_ = false; // the skew's last reading was made at a known time
  double reading_floor_ = 0.0; // the edge at that reading
  double due_latency_ = 0.0;   // what the last pull held, as at the newest packet's due time
  // Samples taken out other than at the pulls' pace: what the resampler consumed beyond what it
  // made, and what trims and starts threw away.
  double removed_ = 0.0;
  double forgiven_ = 0.0;
  uint64_t pulls_ = 0;
  std::unique_ptr<uint8_t[]> packet_;
  std::unique_ptr<float[]> decode_scratch_;
  std::unique_ptr<float[]> pending_;
  uint64_t pending_count_ = 0;
  uint64_t held_ = 0;    // the owner's, as given to the last pull
  bool playing_ = false; // started at the drift target and not played out since
  std::unique_ptr<float[]> out_scratch_;
  uint32_t frame_ = 0;
  double rate_ = 0.0;
  double base_target_ = 0.0;
  double ratio_ = 1.0;
  double latency_ = -1.0;
  double level_ = -1.0; // the latency's short view
  uint32_t settle_left_ = 0;
  uint32_t settle_averaged_ = 0; // of the settle under way
  uint32_t stall_left_ = 0;      // pulls for which the last stall counts
  // The drift target as a stall found it: the burst after it moves the jitter buffer's target
  // up for a moment, which the audio the stall left waiting is no part of.
  double stall_target_ = 0.0;
  uint64_t last_arrival_ns_ = 0; // of the last packet stored
  uint32_t last_timestamp_ = 0;  // of the same
  uint64_t pulled_ns_ = 0;       // the owner's time of the last pull; 0 when not given
  uint64_t newest_due_ns_ = 0;   // when the newest packet was due, at the arrivals' average pace
  uint32_t newest_timestamp_ = 0;
  uint32_t arrivals_averaged_ = 0;
  uint32_t late_in_a_row_ = 0; // arrivals held up beyond the link's jitter, in a row
  double settle_sum_ = 0.0;
  double start_offset_ = 0.0;
  Stats counters_{};
};

} // namespace kp
