#pragma once

// Smoothed round-trip time and remote-minus-local clock offset from ping and
// pong times. A plain value without locks; readers use the fields directly.

#include <cstdint>
#include <limits>

namespace kp {

struct ClockEstimator {
  struct Config {
    // A new sample's weight: TCP's 1/8 (RFC 6298), steady over a few pings, yet quick to follow.
    double smoothing = 0.125;
    // A longer round trip measures a stall, not the link, and is refused.
    uint64_t max_round_trip_ns = 2'000'000'000ull;
  };

  Config config{};
  uint64_t smoothed_round_trip_ns = 0;
  uint64_t min_round_trip_ns = std::numeric_limits<uint64_t>::max();
  int64_t smoothed_offset_ns = 0; // remote clock minus local clock
  uint64_t accepted_samples = 0;
  uint64_t rejected_samples = 0;

  void init(const Config& cfg);
  void reset();
  // sent_ns: local time in the Ping; remote_ns: the responder's time from the
  // Pong; received_ns: local time the Pong arrived. False when the sample is
  // refused (no positive round trip, or longer than the maximum).
  bool add_sample(uint64_t sent_ns, uint64_t remote_ns, uint64_t received_ns);

  // The smoothed round trip in milliseconds, 0 before the first sample.
  double round_trip_ms() const {
    return accepted_samples > 0 ? static_cast<double>(smoothed_round_trip_ns) / 1e6 : 0.0;
  }
};

} // namespace kp
