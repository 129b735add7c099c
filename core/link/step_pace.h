#pragma once

// The pace of a loop that takes one step a period: each step is due a period after the one
// before it was due. The real loops sleep until the time it gives; the simulated meeting
// schedules the next step then, so both run at one pace.

#include <cstdint>

namespace kp {

class StepPace {
public:
  // What a step that ends past its successor's due time does to the schedule.
  enum class Behind {
    // Moves it to its end: the next step starts at once, the missed ones are dropped.
    Restart,
    // Keeps it: the missed steps run back to back until it is met again.
    CatchUp,
  };

  StepPace(uint64_t period_ns, uint64_t start_ns, Behind behind)
      : period_(period_ns), due_(start_ns), behind_(behind) {}

  // A step has ended at `now`: when the next is due (at or before `now`: at once).
  uint64_t next(uint64_t now) {
    due_ += period_;
    late_ = now > due_;
    if (late_ && behind_ == Behind::Restart) due_ = now;
    return due_;
  }
  // Whether the step that ended last ran past its successor's due time.
  bool late() const { return late_; }
  uint64_t period_ns() const { return period_; }

private:
  uint64_t period_;
  uint64_t due_;
  Behind behind_;
  bool late_ = false;
};

} // namespace kp
