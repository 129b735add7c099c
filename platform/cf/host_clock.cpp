/*
 * Provides the host clock as nanosecond ticks from CLOCK_MONOTONIC with a 1/1 timebase. It also
 * has a process-wide manual mode, in which mach_absolute_time returns a stored tick value that
 * test code sets and advances.
 */
#include "platform/cf/host_clock.h"

#include <atomic>
#include <ctime>

namespace {

std::atomic<bool> g_manual{false};
std::atomic<uint64_t> g_manual_ticks{0};

} // namespace

extern "C" {

// Ticks are nanoseconds of CLOCK_MONOTONIC (a vDSO read, no system call).
uint64_t mach_absolute_time(void) {
  if (g_manual.load(std::memory_order_acquire))
    return g_manual_ticks.load(std::memory_order_acquire);
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

kern_return_t mach_timebase_info(mach_timebase_info_t info) {
  if (info) {
    info->numer = 1;
    info->denom = 1;
  }
  return 0;
}

void HostClockSetManual(uint64_t ticks) {
  // Ticks are stored before the flag, both with release order, so a reader that sees the flag set
  // through an acquire load also sees the new ticks.
  g_manual_ticks.store(ticks, std::memory_order_release);
  g_manual.store(true, std::memory_order_release);
}

void HostClockAdvanceManual(uint64_t ticks) {
  // Moves the stored value even while the clock is real, although the value is read only in manual
  // mode.
  g_manual_ticks.fetch_add(ticks, std::memory_order_acq_rel);
}

void HostClockSetRealTime(void) { g_manual.store(false, std::memory_order_release); }

int HostClockIsManual(void) { return g_manual.load(std::memory_order_acquire) ? 1 : 0; }

} // extern "C"
