/*
 * Times the meeting's far end as heard on a simulated phone. BurstPlayer runs as a second output
 * callback on the speaker pipe, writing silence with a short tone burst every half second and
 * recording the host time of each burst's first sample. run_far_end builds the meeting, joins one
 * silent phone after the chosen phase and runs the scheduler. It then scans the phone's played
 * samples for onsets and pairs each onset with the latest burst sent before it. The result also
 * carries the receive path's floor and the phone client's dry and concealed counts.
 */
#include "core/simulation/far_end_delay.h"

#include "platform/audio/hardware.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kp::sim {

namespace {

// At 48 kHz, 24000 samples are 500 ms, and the 480-sample bursts are 10 ms of 1 kHz tone.
constexpr uint64_t kBurstEvery = 24000; // samples: half a second
constexpr uint32_t kBurstSamples = 480;
constexpr float kBurstAmplitude = 0.5f;
constexpr float kOnset = 0.05f;
// An onset needs this many samples at or below kOnset before it, so a burst's own zero crossings
// never start a second onset.
constexpr size_t kQuietBefore = 9600; // 200 ms of quiet before an onset counts

// A second meeting application on the speaker pipe: silence with a burst every half second.
// The pipe mixes it with the meeting's own (silent) one.
class BurstPlayer {
public:
  // Playing starts at once and stops in the destructor, so sent_ns grows only while the player
  // lives.
  explicit BurstPlayer(AudioObjectID pipe) : pipe_(pipe) {
    AudioDeviceCreateIOProcID(pipe_, &BurstPlayer::play, this, &proc_);
    AudioDeviceStart(pipe_, proc_);
  }
  ~BurstPlayer() {
    AudioDeviceStop(pipe_, proc_);
    AudioDeviceDestroyIOProcID(pipe_, proc_);
  }
  BurstPlayer(const BurstPlayer&) = delete;
  BurstPlayer& operator=(const BurstPlayer&) = delete;

  const std::vector<uint64_t>& sent_ns() const { return sent_; }
  uint32_t block() const { return block_; }

private:
  static OSStatus play(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                       const AudioTimeStamp*, AudioBufferList* out, const AudioTimeStamp*,
                       void* ctx) {
    auto* self = static_cast<BurstPlayer*>(ctx);
    if (!out || out->mNumberBuffers == 0 || !out->mBuffers[0].mData) return 0;
    AudioBuffer& b = out->mBuffers[0];
    const uint32_t ch = std::max<uint32_t>(b.mNumberChannels, 1);
    const uint32_t frames = b.mDataByteSize / (ch * sizeof(float));
    // Each callback overwrites block_, so block() reports the last cycle's frame count.
    self->block_ = frames;
    auto* data = static_cast<float*>(b.mData);
    // The cycle runs at its own host time: the moment the application hands the block over.
    const uint64_t now = hal::host_time_ns();
    for (uint32_t i = 0; i < frames; ++i, ++self->samples_) {
      const uint64_t in_burst = self->samples_ % kBurstEvery;
      // A burst's send time is the cycle's host time plus its offset in the block: for example,
      // sample 240 adds 5 ms.
      if (in_burst == 0) self->sent_.push_back(now + i * 1'000'000'000ull / 48000);
      const float v = in_burst < kBurstSamples
                          ? kBurstAmplitude * static_cast<float>(
                                                  std::sin(2.0 * std::numbers::pi * 1000.0 *
                                                           static_cast<double>(in_burst) / 48000.0))
                          : 0.0f;
      for (uint32_t c = 0; c < ch; ++c) data[i * ch + c] = v;
    }
    return 0;
  }

  AudioObjectID pipe_;
  AudioDeviceIOProcID proc_ = nullptr;
  uint64_t samples_ = 0;
  uint32_t block_ = 0;
  std::vector<uint64_t> sent_;
};

} // namespace

// Nearest-rank without interpolation: 5 delays at q = 0.99 give index 3 (0.99 × 4 = 3.96,
// truncated).
double FarEndRun::pct(double q) const {
  if (bursts.empty()) return 0.0;
  std::vector<double> d;
  for (const Burst& b : bursts) d.push_back(b.delay_ms);
  std::sort(d.begin(), d.end());
  return d[static_cast<size_t>(q * static_cast<double>(d.size() - 1))];
}

FarEndRun run_far_end(const FarEndSetup& setup) {
  Meeting m({.seed = setup.seed, .trouble = setup.trouble, .far_end_amplitude = 0.0f});
  BurstPlayer player(m.speaker_pipe());
  m.run_for(setup.join_after_ns);
  const uint64_t joined = m.scheduler().now();
  SimPhone& p = m.join({.name = "Listener",
                        .tone_amplitude = 0.0f,
                        .skew_ppm = setup.skew_ppm,
                        .link_jitter_ns = setup.link_jitter_ns});
  m.run_for(setup.run_ns);

  FarEndRun run;
  const std::vector<uint64_t>& sent = player.sent_ns();
  const std::vector<float>& x = p.played();
  // The phone's samples are spaced by its audio clock, which runs skew_ppm fast, so each sample
  // covers slightly less virtual time.
  const double ns_per_sample = 1e9 / 48000.0 / (1.0 + setup.skew_ppm * 1e-6);
  // Starting at the threshold lets the first loud sample count as an onset.
  size_t quiet = kQuietBefore;
  size_t next = 0; // the first burst not yet heard
  for (size_t i = 0; i < x.size(); ++i) {
    if (std::fabs(x[i]) <= kOnset) {
      ++quiet;
      continue;
    }
    const bool onset = quiet >= kQuietBefore;
    quiet = 0;
    if (!onset) continue;
    const double at = static_cast<double>(p.played_from()) + static_cast<double>(i) * ns_per_sample;
    // The latest burst sent before the onset is the one heard.
    while (next + 1 < sent.size() && static_cast<double>(sent[next + 1]) <= at) ++next;
    // An onset before the first burst, or after every burst has been matched, has no sender and is
    // dropped.
    if (next >= sent.size() || static_cast<double>(sent[next]) > at) continue;
    if (sent[next] >= joined + setup.settle_ns)
      run.bursts.push_back({static_cast<double>(sent[next] - joined) * 1e-9,
                            (at - static_cast<double>(sent[next])) / 1e6});
    // Each burst is matched at most once, even when it falls inside the settle time and is not
    // recorded.
    ++next;
  }

  kp_client_stats_info s{};
  p.client().stats(&s);
  run.dry_pulls = p.dry_pulls();
  run.concealed_frames = s.frames_lost;
  // block()/48 turns the pipe's block in frames into ms, so 480 frames add 10 ms.
  run.floor_ms = s.target_ms + ReceiveStream::Config{}.base_target_ms + 10.0 +
                 static_cast<double>(player.block()) / 48.0;
  return run;
}

} // namespace kp::sim
