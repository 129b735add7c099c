#pragma once

// Bridges a gap in a stream of audio on the thread that plays it (a phone's mixer slot and the
// far end on the microphone pipe's I/O thread, the phone's playback): the samples last heard,
// mirrored back and forth and fading out, instead of a step into silence; then a short
// crossfade back into the audio when it resumes. Runs on audio I/O threads: no lock, no
// allocation, no system call.

#include <array>
#include <cstdint>

namespace kp {

class GapConcealer {
public:
  // Long enough to carry a voice's waveform, short enough to stay close to its last sound.
  static constexpr uint32_t kHistory = 128;
  // Resumed audio takes over within this many samples, so its first sample is no step either.
  static constexpr uint32_t kCrossfade = 64;
  // What its users fade by: a few milliseconds of lateness are bridged near full level, a
  // stream that stopped fades out within a few tens of milliseconds.
  static constexpr float kFadeMs = 10.0f;

  // The continuation falls by 1/e every fade_ms.
  void init(float sample_rate, float fade_ms);
  void reset();
  // block[0, fresh) holds fresh samples, crossfaded in when they end a gap; block[fresh, n)
  // gets the continuation of the last fresh samples.
  void process(float* block, uint64_t fresh, uint64_t n);

private:
  float next();

  std::array<float, kHistory> history_{}; // oldest first
  uint64_t position_ = 0;                 // samples continued since the last fresh one
  float gain_ = 1.0f;
  float decay_ = 1.0f;
};

} // namespace kp
