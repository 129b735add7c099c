#pragma once

// The host clock: monotonic ticks and their timebase (ns = ticks * numer / denom).
// The audio server, its plug-ins and the audio clients all read time here, so a
// test can switch the whole process to a manual clock and step it.

#include <stdint.h>

extern "C" {

struct mach_timebase_info {
  uint32_t numer;
  uint32_t denom;
};
typedef struct mach_timebase_info* mach_timebase_info_t;
typedef struct mach_timebase_info mach_timebase_info_data_t;
typedef int kern_return_t;

// Ticks since an arbitrary origin; never goes back. Lock-free.
uint64_t mach_absolute_time(void);
// Always succeeds (returns 0).
kern_return_t mach_timebase_info(mach_timebase_info_t info);

// Test control. While manual, mach_absolute_time returns the manual value, which
// only HostClockSetManual/HostClockAdvanceManual move.
void HostClockSetManual(uint64_t ticks);
void HostClockAdvanceManual(uint64_t ticks);
void HostClockSetRealTime(void);
int HostClockIsManual(void);

} // extern "C"
