/*
 * Folds ping and pong times into moving averages of the round trip and of the remote-minus-local
 * clock offset. add_sample refuses round trips that are not positive or exceed the maximum, seeds
 * both averages from the first accepted sample, then blends each later one in with weight
 * smoothing and converts back through the saturating helpers.
 */
#include "core/link/clock_estimator.h"

namespace kp {
namespace {

// Truncating conversions that saturate instead of overflowing at the ends of
// the range (a blend of two extreme offsets can round past them).
int64_t to_i64(double v) {
  constexpr double kLimit = 9223372036854775808.0; // 2^63
  if (v >= kLimit) return std::numeric_limits<int64_t>::max();
  if (v < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

uint64_t to_u64(double v) {
  constexpr double kLimit = 18446744073709551616.0; // 2^64
  if (v >= kLimit) return std::numeric_limits<uint64_t>::max();
  // Also maps NaN and negative blends to 0.
  if (!(v > 0.0)) return 0;
  return static_cast<uint64_t>(v);
}

} // namespace

void ClockEstimator::init(const Config& cfg) {
  config = cfg;
  reset();
}

void ClockEstimator::reset() {
  smoothed_round_trip_ns = 0;
  min_round_trip_ns = std::numeric_limits<uint64_t>::max();
  smoothed_offset_ns = 0;
  accepted_samples = 0;
  rejected_samples = 0;
}

bool ClockEstimator::add_sample(uint64_t sent_ns, uint64_t remote_ns, uint64_t received_ns) {
  if (received_ns <= sent_ns || received_ns - sent_ns > config.max_round_trip_ns) {
    ++rejected_samples;
    return false;
  }
  const uint64_t round_trip = received_ns - sent_ns;
  // This assumes the remote stamped its time halfway through the round trip: sent 1000, received
  // 1200, remote 5100 gives round trip 200, midpoint 1100 and offset 4000. When the remote is
  // behind, the wrapped unsigned difference becomes a negative offset.
  const auto offset = static_cast<int64_t>(remote_ns - (sent_ns + round_trip / 2));

  if (accepted_samples == 0) {
    smoothed_round_trip_ns = round_trip;
    smoothed_offset_ns = offset;
  } else {
    const double a = config.smoothing;
    smoothed_round_trip_ns = to_u64((1.0 - a) * static_cast<double>(smoothed_round_trip_ns) +
                                    a * static_cast<double>(round_trip));
    smoothed_offset_ns = to_i64((1.0 - a) * static_cast<double>(smoothed_offset_ns) +
                                a * static_cast<double>(offset));
  }
  if (round_trip < min_round_trip_ns) min_round_trip_ns = round_trip;
  ++accepted_samples;
  return true;
}

} // namespace kp
