#pragma once

// Real-time scheduling for a thread that must keep an audio clock's pace, as a sound server's
// threads have. A desktop user rarely has the privilege to take it directly (no RLIMIT_RTPRIO,
// no CAP_SYS_NICE); the desktop's sound servers then ask RealtimeKit, the system bus service
// that hands out bounded real-time priority, and so does this. Where that is refused too, the
// thread gets the lowest niceness it is allowed.

#include <cstdint>
#include <sys/types.h>

namespace hal {

// The audio I/O threads above the engine's tick, whose slots and rings they drain.
inline constexpr int kAudioIoPriority = 70;
inline constexpr int kTickPriority = 60;
// The niceness asked for when real-time is refused: the user-interactive class.
inline constexpr int kInteractiveNice = -10;

// What a thread got.
enum class Scheduling {
  RealTime,    // SCHED_FIFO, set directly
  RealTimeKit, // real-time as RealtimeKit grants it (its daemon's policy: round-robin by default)
  Nice,        // normal policy at a raised priority (niceness below 0)
  Unchanged,   // everything refused
};
const char* scheduling_name(Scheduling s);

struct SchedulingResult {
  Scheduling how = Scheduling::Unchanged;
  int priority = 0; // the real-time priority, or the niceness
};

// What the ladder of requests calls; the system's own calls unless a test replaces them. Each
// returns 0 or an errno value.
struct SchedulingCalls {
  int (*set_fifo)(int priority) = nullptr; // the calling thread
  int (*set_nice)(pid_t tid, int nice) = nullptr;
  int (*get_nice)(pid_t tid, int* nice) = nullptr;
  // RLIMIT_NICE's and RLIMIT_RTTIME's soft limits; set_rttime sets RLIMIT_RTTIME (soft and hard).
  uint64_t (*nice_limit)() = nullptr;
  uint64_t (*rttime_limit)() = nullptr;
  int (*set_rttime)(uint64_t usec) = nullptr;
  // RealtimeKit on the system bus. Its limits: the highest priority, the lowest niceness and
  // the largest RLIMIT_RTTIME (µs) it grants; 0 and an errno value when it cannot be asked.
  struct KitLimits {
    int max_priority = 0;
    int min_nice = 0;
    int64_t rttime_usec_max = 0;
  };
  int (*kit_limits)(KitLimits* out) = nullptr;
  int (*kit_realtime)(pid_t tid, int priority) = nullptr;
  int (*kit_high_priority)(pid_t tid, int nice) = nullptr;
};
SchedulingCalls system_scheduling_calls();

// Real-time for the calling thread at `priority` (or as high as RealtimeKit grants), else
// niceness `nice` or the lowest allowed above it.
SchedulingResult raise_thread(int priority, int nice = kInteractiveNice);
SchedulingResult raise_thread(int priority, int nice, const SchedulingCalls& calls, pid_t tid);

// Real-time for the calling thread, directly or through RealtimeKit; false when refused.
[[nodiscard]] inline bool request_realtime(int priority) {
  const Scheduling how = raise_thread(priority).how;
  return how == Scheduling::RealTime || how == Scheduling::RealTimeKit;
}

} // namespace hal
