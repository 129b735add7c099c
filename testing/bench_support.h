#pragma once

// What the benchmarks share: the calling thread's processor time, and the median a figure is
// taken as over rounds, so that a round that met a busy machine does not move it.

#include <algorithm>
#include <cstddef>
#include <ctime>
#include <vector>

namespace kp::bench {

// Nanoseconds of processor time the calling thread has used.
inline double thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// The middle value (of an even count, the mean of the middle two); 0 of none.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

} // namespace kp::bench
