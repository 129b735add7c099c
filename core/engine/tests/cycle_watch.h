#pragma once

// Watches the I/O cycles of the two pipes while the engine runs on them, to tell the engine's
// own faults apart from a machine that ran the pipes' threads late:
//  - every cycle's arrival lateness: how long after its input block was complete the cycle
//    began, from the time stamps the server hands each procedure (a skipped stretch counts as
//    lateness of the cycle after it);
//  - the engine's procedure on the microphone pipe, timed by a probe procedure right before it
//    and one right after it on the same thread: thread CPU time and voluntary context switches
//    (a lock that waits, a sleep, blocking file work);
//  - the microphone cycles in which the engine counted an underrun or a resync.
// The probes run on the I/O threads and only write preallocated arrays and atomics.

#include "core/engine/desktop_engine.h"
#include "platform/audio/hardware.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace kp::e2e {

class CycleWatch {
public:
  // A cycle's lateness or an engine event, in host nanoseconds.
  struct Late {
    uint64_t arrived_ns;
    uint64_t late_ns;
  };
  struct Event {
    uint64_t at_ns;
    bool resync; // else an underrun
  };
  struct Report {
    uint64_t span_ns = 0;
    uint64_t engine_calls = 0;    // microphone cycles with the engine's procedure between probes
    uint64_t unpaired_cycles = 0; // the engine's procedure was not seen between the probes
    uint64_t engine_cpu_max_ns = 0;
    uint64_t engine_cpu_total_ns = 0;
    uint64_t engine_over_budget = 0;  // calls above the CPU budget
    uint64_t engine_blocked = 0;      // calls that gave up the CPU of their own accord
    uint64_t late_max_ns[2] = {0, 0}; // speaker pipe, microphone pipe
    std::vector<Late> late;           // cycles of either pipe later than kLateNs
    std::vector<Event> events;
    bool overflowed = false; // more late cycles or events than the arrays hold
  };

  // A cycle this late may have let the 25 ms far-end fill run dry (the speaker pipe) or grow
  // past the 60 ms resync limit together with a stall (the microphone pipe); an underrun or
  // resync from then until kAfterLateNs after it arrived is put down to the machine.
  static constexpr uint64_t kLateNs = 15'000'000;
  static constexpr uint64_t kAfterLateNs = 100'000'000;

  // Must be made before the engine first creates its procedures on the pipes, so that the
  // probe before it runs ahead of the engine in every cycle.
  CycleWatch(AudioObjectID speaker_pipe, AudioObjectID mic_pipe);
  ~CycleWatch();
  CycleWatch(const CycleWatch&) = delete;
  CycleWatch& operator=(const CycleWatch&) = delete;

  // Once the engine runs: adds the probe after its procedure and starts measuring.
  void begin(const DesktopEngine* engine, uint64_t engine_budget_ns);
  // Stops measuring and reports everything since begin().
  Report end();

  // Underruns and resyncs that no late cycle explains, and how much of the span late cycles
  // excused.
  struct Verdict {
    uint64_t unexplained_underruns = 0;
    uint64_t unexplained_resyncs = 0;
    uint64_t explained = 0;
    double excused_fraction = 0.0;
  };
  static Verdict judge(const Report& report);

private:
  static constexpr size_t kCapacity = 4096;
  struct PipeState {
    CycleWatch* watch = nullptr;
    int index = 0;
    double next_in_sample = -1.0; // the input block the next cycle should begin with
    std::vector<Late> late = std::vector<Late>(kCapacity);
    std::atomic<size_t> late_count{0};
    std::atomic<uint64_t> late_max{0};
  };

  static OSStatus arrival_probe(AudioObjectID, const AudioTimeStamp* now, const AudioBufferList* in,
                                const AudioTimeStamp* in_time, AudioBufferList*,
                                const AudioTimeStamp*, void* ctx);
  static OSStatus after_engine_probe(AudioObjectID, const AudioTimeStamp* now,
                                     const AudioBufferList*, const AudioTimeStamp* in_time,
                                     AudioBufferList*, const AudioTimeStamp*, void* ctx);
  void note_arrival(PipeState& pipe, const AudioTimeStamp& now, const AudioTimeStamp& in_time,
                    uint32_t frames);

  AudioObjectID speaker_, mic_;
  AudioDeviceIOProcID speaker_probe_ = nullptr, before_probe_ = nullptr, after_probe_ = nullptr;
  PipeState pipes_[2];
  std::atomic<const DesktopEngine*> engine_{nullptr};
  uint64_t budget_ns_ = 0;
  uint64_t began_ns_ = 0;

  // Microphone pipe I/O thread only: what the probe before the engine saw.
  double before_cycle_ = -1.0;
  uint64_t before_cpu_ns_ = 0;
  long before_voluntary_ = 0;
  AudioEngineStats before_stats_{};

  std::atomic<uint64_t> engine_calls_{0}, unpaired_{0}, cpu_max_{0}, cpu_total_{0}, over_budget_{0},
      blocked_{0};
  std::vector<Event> events_ = std::vector<Event>(kCapacity);
  std::atomic<size_t> event_count_{0};
};

} // namespace kp::e2e
