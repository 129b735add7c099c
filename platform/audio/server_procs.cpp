// The stand-in audio server's I/O procedures: created, started, stopped and destroyed on client
// threads under the device's ctl_mu; a stop from inside the device's own cycle takes no lock
// and is settled after the cycle (server_io.cpp).

#include "platform/audio/server_state.h"

#include <chrono>
#include <thread>

namespace hal::server {
namespace {

// Waits until a cycle that may have seen a procedure as started is over.
void wait_for_cycle(Device& d) {
  uint64_t s = d.seq.load();
  if ((s & 1) == 0) return;
  while (d.seq.load() == s) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

} // namespace

OSStatus create_proc(Device& d, AudioDeviceIOProc proc, void* client_data,
                     AudioDeviceIOProcID* out_proc_id) {
  std::lock_guard lock(d.ctl_mu);
  for (ProcSlot& s : d.slots) {
    if (s.state.load() != kFree) continue;
    s.proc = proc;
    s.client_data = client_data;
    s.record = new AudioDeviceIOProcRecord{0};
    s.state.store(kCreated);
    *out_proc_id = s.record;
    return 0;
  }
  return kAudioHardwareIllegalOperationError;
}

OSStatus start_proc(Device& d, AudioDeviceIOProcID proc_id) {
  std::lock_guard lock(d.ctl_mu);
  for (ProcSlot& s : d.slots) {
    if (s.record != proc_id || s.state.load() == kFree) continue;
    if (s.state.load() == kStarted) return 0;
    const bool running = any_started(d);
    // Idle but not yet wound down (its last procedure stopped itself inside a cycle).
    if (!running && d.active) deactivate(d);
    if (!d.simulated) {
      OSStatus st = (*d.plugin->driver)->StartIO(d.plugin->driver, d.object, 0);
      if (st != 0) return st;
    }
    s.state.store(kStarted);
    if (!running) activate(d);
    return 0;
  }
  return kAudioHardwareIllegalOperationError;
}

OSStatus stop_proc(Device& d, AudioDeviceIOProcID proc_id) {
  if (in_cycle_of(d)) {
    // From inside one of this device's procedures: no lock, the cycle settles it.
    for (ProcSlot& s : d.slots) {
      int started = kStarted;
      if (s.record == proc_id && s.state.compare_exchange_strong(started, kCreated))
        d.deferred_stops.fetch_add(1);
    }
    return 0;
  }
  std::lock_guard lock(d.ctl_mu);
  for (ProcSlot& s : d.slots) {
    if (s.record != proc_id || s.state.load() == kFree) continue;
    if (s.state.load() != kStarted) {
      // It may have stopped itself and still be inside its call.
      wait_for_cycle(d);
      return 0;
    }
    s.state.store(kCreated);
    wait_for_cycle(d);
    if (!any_started(d)) deactivate(d);
    // StopIO's status is not looked at: the procedure has stopped either way.
    if (!d.simulated) (*d.plugin->driver)->StopIO(d.plugin->driver, d.object, 0);
    return 0;
  }
  return kAudioHardwareIllegalOperationError;
}

OSStatus destroy_proc(Device& d, AudioDeviceIOProcID proc_id) {
  std::lock_guard lock(d.ctl_mu);
  for (ProcSlot& s : d.slots) {
    if (s.record != proc_id || s.state.load() == kFree) continue;
    s.state.store(kFree);
    delete s.record;
    s.record = nullptr;
    return 0;
  }
  return kAudioHardwareIllegalOperationError;
}

void stop_all_io(Device& d) {
  std::lock_guard lock(d.ctl_mu);
  int running = 0;
  for (ProcSlot& s : d.slots) {
    if (s.state.load() == kStarted) ++running;
    if (s.state.load() != kFree) s.state.store(kFree);
    delete s.record;
    s.record = nullptr;
  }
  wait_for_cycle(d);
  deactivate(d);
  // As in stop_proc, StopIO's status is not looked at.
  if (!d.simulated)
    for (; running > 0; --running) (*d.plugin->driver)->StopIO(d.plugin->driver, d.object, 0);
}

} // namespace hal::server
