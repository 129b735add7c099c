#pragma once

// Watches the engine's procedure on the microphone pipe while the engine runs on it, from a
// probe procedure right before it and one right after it on the same I/O thread: whether the
// engine's procedure gave up the processor of its own accord (a lock that waits, a sleep,
// blocking file work), counted as voluntary context switches between the probes. The probes
// only write atomics.

#include "core/engine/desktop_engine.h"
#include "platform/audio/hardware.h"

#include <atomic>
#include <cstdint>

namespace kp::e2e {

class CycleWatch {
public:
  struct Report {
    uint64_t engine_calls = 0;    // microphone cycles with the engine's procedure between probes
    uint64_t unpaired_cycles = 0; // the engine's procedure was not seen between the probes
    uint64_t engine_blocked = 0;  // calls that gave up the processor of their own accord
  };

  // Must be made before the engine first creates its procedure on the pipe, so that the probe
  // before it runs ahead of the engine in every cycle.
  explicit CycleWatch(AudioObjectID mic_pipe);
  ~CycleWatch();
  CycleWatch(const CycleWatch&) = delete;
  CycleWatch& operator=(const CycleWatch&) = delete;

  // Once the engine runs: adds the probe after its procedure and starts counting.
  void begin(const DesktopEngine* engine);
  // Stops counting and reports everything since begin().
  Report end();
  // Engine calls counted so far.
  uint64_t engine_calls() const { return engine_calls_.load(); }

private:
  static OSStatus before_engine_probe(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                                      const AudioTimeStamp* in_time, AudioBufferList*,
                                      const AudioTimeStamp*, void* ctx);
  static OSStatus after_engine_probe(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                                     const AudioTimeStamp* in_time, AudioBufferList*,
                                     const AudioTimeStamp*, void* ctx);

  AudioObjectID mic_;
  AudioDeviceIOProcID before_probe_ = nullptr, after_probe_ = nullptr;
  std::atomic<const DesktopEngine*> engine_{nullptr};

  // Microphone pipe I/O thread only: what the probe before the engine saw.
  double before_cycle_ = -1.0;
  long before_voluntary_ = 0;
  uint64_t before_mic_callbacks_ = 0;

  std::atomic<uint64_t> engine_calls_{0}, unpaired_{0}, blocked_{0};
};

} // namespace kp::e2e
