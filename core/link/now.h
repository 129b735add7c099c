#pragma once

#include <cstdint>

namespace kp {

// Monotonic clock in nanoseconds: the time base of the engine, the sessions'
// clock callbacks and the phone client.
uint64_t now_ns();

namespace testing {

// While one of these lives, now_ns() returns its manual time instead of the
// host clock, so timeouts of seconds can be tested without sleeping.
// Not nestable; meant for tests only.
class ManualClock {
public:
  explicit ManualClock(uint64_t start_ns = 1'000'000'000);
  ~ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  void advance(uint64_t ns);
  void set(uint64_t ns);
  uint64_t now() const;
};

} // namespace testing
} // namespace kp
