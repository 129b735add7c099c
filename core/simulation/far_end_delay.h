#pragma once

// The meeting's far end heard on a phone, timed in simulated time: the meeting application plays
// a 10 ms burst into the speaker pipe every half second, and each burst is timed from the cycle
// that handed it to the pipe to its onset on the phone's speaker, through the real engine and
// the real phone client.

#include "core/simulation/meeting_sim.h"

#include <cstdint>
#include <vector>

namespace kp::sim {

struct FarEndSetup {
  uint64_t seed = 5;
  uint64_t link_jitter_ns = 0;
  Trouble trouble{};
  double skew_ppm = 0.0;
  // The phone joins this long after the meeting began: its phase against the desktop's tick.
  uint64_t join_after_ns = 0;
  uint64_t run_ns = 60 * kSecond;
  // Bursts sent before this are not timed: the phone's start.
  uint64_t settle_ns = 10 * kSecond;
};

struct FarEndRun {
  struct Burst {
    double sent_s = 0.0; // since the phone joined
    double delay_ms = 0.0;
  };
  std::vector<Burst> bursts;
  // What the phone's receive path holds on purpose: the jitter buffer's target, the decoded
  // reserve beyond it, the frame the far end's audio is sent in, and one block of the pipe.
  double floor_ms = 0.0;
  uint64_t dry_pulls = 0;
  uint64_t concealed_frames = 0;

  // The q-quantile of the delays (0 with none).
  double pct(double q) const;
};

FarEndRun run_far_end(const FarEndSetup& setup);

} // namespace kp::sim
