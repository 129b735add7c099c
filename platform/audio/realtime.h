#pragma once

// Real-time scheduling for a thread that must keep an audio clock's pace, as a sound server's
// threads have. Without the privilege (no RLIMIT_RTPRIO, no CAP_SYS_NICE) the request is refused
// and the thread keeps its normal policy: the caller falls back quietly.

#include <pthread.h>
#include <sched.h>

namespace hal {

// The audio I/O threads above the engine's tick, whose slots and rings they drain.
inline constexpr int kAudioIoPriority = 70;
inline constexpr int kTickPriority = 60;

// First-in-first-out real-time scheduling for the calling thread; false when refused.
[[nodiscard]] inline bool request_realtime(int priority) {
  sched_param param{};
  param.sched_priority = priority;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

} // namespace hal
