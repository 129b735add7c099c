/*
 * Counts, for each microphone cycle, whether the engine's procedure ran between two probe
 * procedures and whether it gave up the processor of its own accord. The constructor starts the
 * probe before the engine. begin() adds the probe after it and publishes the engine pointer, which
 * turns counting on. end() clears the pointer and stops both probes before reading the totals. The
 * before probe leaves its readings in plain fields that only the after probe of the same cycle
 * reads.
 */
#include "core/engine/tests/cycle_watch.h"

#include <sys/resource.h>

namespace kp::e2e {

namespace {

// The calling thread's voluntary switches so far; only the difference between two readings is
// used.
long voluntary_switches() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_nvcsw;
}

} // namespace

CycleWatch::CycleWatch(AudioObjectID mic_pipe) : mic_(mic_pipe) {
  AudioDeviceCreateIOProcID(mic_, &CycleWatch::before_engine_probe, this, &before_probe_);
  AudioDeviceStart(mic_, before_probe_);
}

CycleWatch::~CycleWatch() {
  if (after_probe_) AudioDeviceDestroyIOProcID(mic_, after_probe_);
  AudioDeviceDestroyIOProcID(mic_, before_probe_);
}

void CycleWatch::begin(const DesktopEngine* engine) {
  if (!after_probe_) {
    AudioDeviceCreateIOProcID(mic_, &CycleWatch::after_engine_probe, this, &after_probe_);
    AudioDeviceStart(mic_, after_probe_);
  }
  engine_.store(engine, std::memory_order_release);
}

CycleWatch::Report CycleWatch::end() {
  engine_.store(nullptr, std::memory_order_release);
  // Stopping waits for a cycle in progress, so nothing counts after this.
  AudioDeviceStop(mic_, after_probe_);
  AudioDeviceStop(mic_, before_probe_);
  return {engine_calls_.load(), unpaired_.load(), blocked_.load()};
}

OSStatus CycleWatch::before_engine_probe(AudioObjectID, const AudioTimeStamp*,
                                         const AudioBufferList*, const AudioTimeStamp* in_time,
                                         AudioBufferList*, const AudioTimeStamp*, void* ctx) {
  auto& self = *static_cast<CycleWatch*>(ctx);
  const DesktopEngine* engine = self.engine_.load(std::memory_order_acquire);
  if (!engine || !in_time) return 0;
  // Right before the engine's procedure: the reading closest to it comes last.
  self.before_mic_callbacks_ = engine->audio_stats().mic_callbacks;
  self.before_cycle_ = in_time->mSampleTime;
  self.before_voluntary_ = voluntary_switches();
  return 0;
}

OSStatus CycleWatch::after_engine_probe(AudioObjectID, const AudioTimeStamp*,
                                        const AudioBufferList*, const AudioTimeStamp* in_time,
                                        AudioBufferList*, const AudioTimeStamp*, void* ctx) {
  const long voluntary = voluntary_switches();
  auto& self = *static_cast<CycleWatch*>(ctx);
  const DesktopEngine* engine = self.engine_.load(std::memory_order_acquire);
  if (!engine || !in_time) return 0;
  // Paired only if the before probe saw this cycle's sample time and the engine's mic callback
  // count rose by exactly one, e.g. 7 before, 8 after.
  const bool paired = self.before_cycle_ == in_time->mSampleTime &&
                      engine->audio_stats().mic_callbacks == self.before_mic_callbacks_ + 1;
  // Reset so a later cycle whose before probe returned early cannot pair with this reading.
  self.before_cycle_ = -1.0;
  if (!paired) {
    self.unpaired_.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  self.engine_calls_.fetch_add(1, std::memory_order_relaxed);
  // Any voluntary switch between the two probes is charged to the engine's procedure.
  if (voluntary != self.before_voluntary_) self.blocked_.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

} // namespace kp::e2e
