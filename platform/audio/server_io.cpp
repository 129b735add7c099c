// The stand-in audio server's I/O: each started device's cycles, and the clock that runs them.
//
// This is the only unit whose code runs on the I/O threads (io_thread and what it calls). The
// rules for a cycle (run_cycle and everything below it, the clients' procedures and the
// plug-in's I/O calls included): no lock, no allocation, no system call. It touches only its
// own device:
//   - the device's I/O state (input, mix, pos, cycle_counter, rng, the slots'
//     output buffers): the I/O thread's alone while the device is active;
//   - its atomics (buffer_frames, nominal_rate, run, seq, the slots' states, deferred_stops,
//     stall_ms, cycles, skipped, wakes);
//   - what is fixed once the device is published (its ids, channels, sim, plugin).
// Never ServerState and never Device::faults: they are under ServerState::mu.
// Before its first cycle the I/O thread names itself and asks for real-time priority; between
// cycles it waits once until the next is due (a futex wait a stop ends early) and settles the stops
// that procedures asked for inside the cycle with the plug-in's StopIO.
//
// With the manual clock, advance_manual_clock runs the same cycles on the caller's thread under
// the device's ctl_mu. activate and deactivate run on client threads under ctl_mu; activate reads
// the server's clock kind under ServerState::mu.

#include "platform/audio/realtime.h"
#include "platform/audio/server_state.h"
#include "platform/audio/testing.h"
#include "platform/cf/host_clock.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace hal::server {
namespace {

// A real-time device later than this many cycles, and at least this many
// frames, skips ahead instead of catching up.
constexpr uint64_t kMaxCatchUpCycles = 8;
constexpr double kMaxCatchUpFrames = 4800;

thread_local Device* t_cycle_device = nullptr;

// The longest single wait between cycles; 0: the whole way to the next cycle. Benchmarks set it
// to measure the slices the I/O threads once slept in.
std::atomic<uint64_t> g_wait_slice_ns{0};

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex word");

// Host ticks per device frame.
double ticks_per_frame(const Device& d) {
  double rate = d.nominal_rate.load(std::memory_order_relaxed);
  if (d.simulated) rate *= 1.0 + d.sim.skew_ppm * 1e-6;
  return 1e9 * ticks_per_ns() / rate;
}

// The device's timeline reference: (sample time, host time).
void timeline(Device& d, Float64* sample, UInt64* host) {
  if (d.simulated) {
    *sample = 0;
    *host = d.start_host;
    return;
  }
  UInt64 seed = 0;
  AudioServerPlugInDriverRef drv = d.plugin->driver;
  if ((*drv)->GetZeroTimeStamp(drv, d.object, 0, sample, host, &seed) != 0) {
    *sample = 0;
    *host = d.start_host;
  }
}

uint64_t host_of_sample(Device& d, int64_t sample) {
  Float64 s0;
  UInt64 h0;
  timeline(d, &s0, &h0);
  double h = double(h0) + (double(sample) - s0) * ticks_per_frame(d);
  return h <= 0 ? 0 : uint64_t(h);
}

double sample_of_host(Device& d, uint64_t host) {
  Float64 s0;
  UInt64 h0;
  timeline(d, &s0, &h0);
  return s0 + (double(host) - double(h0)) / ticks_per_frame(d);
}

AudioTimeStamp stamp(double sample, uint64_t host) {
  AudioTimeStamp t{};
  t.mSampleTime = sample;
  t.mHostTime = host;
  t.mRateScalar = 1.0;
  t.mFlags = kAudioTimeStampSampleHostTimeValid | kAudioTimeStampRateScalarValid;
  return t;
}

UInt32 cycle_frames(const Device& d) {
  return std::clamp(d.buffer_frames.load(std::memory_order_relaxed), kMinBufferFrames,
                    kMaxBufferFrames);
}

uint64_t stall_ticks(uint32_t ms) { return uint64_t(ms * 1e6 * ticks_per_ns()); }

// The times of the cycle whose input starts at d.pos.
AudioServerPlugInIOCycleInfo cycle_info(Device& d, UInt32 frames) {
  const double tpf = ticks_per_frame(d);
  const uint64_t now_host = mach_absolute_time();
  Float64 zs;
  UInt64 zh;
  timeline(d, &zs, &zh);
  const double in_time = double(d.pos);
  const double out_time = double(d.pos + frames);
  AudioServerPlugInIOCycleInfo info{};
  info.mIOCycleCounter = d.cycle_counter++;
  info.mNominalIOBufferFrameSize = frames;
  info.mCurrentTime = stamp(out_time, now_host);
  info.mInputTime = stamp(in_time, uint64_t(double(zh) + (in_time - zs) * tpf));
  info.mOutputTime = stamp(out_time, uint64_t(double(zh) + (out_time - zs) * tpf));
  info.mMainHostTicksPerFrame = UInt64(tpf);
  info.mDeviceHostTicksPerFrame = UInt64(tpf);
  return info;
}

// Plug-in devices only.
bool will_do(Device& d, UInt32 op) {
  AudioServerPlugInDriverRef drv = d.plugin->driver;
  Boolean will = false, in_place = true;
  return (*drv)->WillDoIOOperation(drv, d.object, 0, op, &will, &in_place) == 0 && will;
}

// One I/O operation of a plug-in device, begun and ended. The plug-in's statuses are not
// looked at: a cycle has no one to report them to and runs on either way.
void plugin_io(Device& d, UInt32 op, AudioObjectID stream, UInt32 frames,
               const AudioServerPlugInIOCycleInfo& at, float* buffer) {
  AudioServerPlugInDriverRef drv = d.plugin->driver;
  (*drv)->BeginIOOperation(drv, d.object, 0, op, frames, &at);
  (*drv)->DoIOOperation(drv, d.object, stream, 0, op, frames, &at, buffer, nullptr);
  (*drv)->EndIOOperation(drv, d.object, 0, op, frames, &at);
}

void read_input(Device& d, UInt32 frames, const AudioServerPlugInIOCycleInfo& info) {
  if (d.input_channels == 0) return;
  std::fill_n(d.input.data(), size_t(frames) * d.input_channels, 0.0f);
  if (d.simulated) {
    if (d.sim.input_source) d.sim.input_source(d.input.data(), frames, info.mInputTime.mSampleTime);
  } else if (will_do(d, kAudioServerPlugInIOOperationReadInput)) {
    plugin_io(d, kAudioServerPlugInIOOperationReadInput, d.input_stream, frames, info,
              d.input.data());
  }
}

// The started procedures, then the mix of all of them into d.mix: zeros when none
// writes, so the device never replays what it was given in an earlier cycle.
void run_procs(Device& d, UInt32 frames, const AudioServerPlugInIOCycleInfo& info) {
  const size_t in_samples = size_t(frames) * d.input_channels;
  const size_t out_samples = size_t(frames) * d.output_channels;
  AudioBufferList in_list{};
  if (d.input_channels > 0) {
    in_list.mNumberBuffers = 1;
    in_list.mBuffers[0] = {d.input_channels, UInt32(in_samples * sizeof(float)), d.input.data()};
  }
  std::fill_n(d.mix.data(), out_samples, 0.0f);
  for (ProcSlot& s : d.slots) {
    if (s.state.load() != kStarted) continue;
    AudioBufferList out_list{};
    if (d.output_channels > 0) {
      std::fill_n(s.output.data(), out_samples, 0.0f);
      out_list.mNumberBuffers = 1;
      out_list.mBuffers[0] = {d.output_channels, UInt32(out_samples * sizeof(float)),
                              s.output.data()};
    }
    // The procedure's status is not looked at: the platform's own server ignores it too.
    s.proc(d.id, &info.mCurrentTime, &in_list, &info.mInputTime, &out_list, &info.mOutputTime,
           s.client_data);
    if (d.output_channels > 0)
      for (size_t i = 0; i < out_samples; ++i) d.mix[i] += s.output[i];
  }
}

void write_output(Device& d, UInt32 frames, const AudioServerPlugInIOCycleInfo& info) {
  if (d.output_channels == 0) return;
  if (d.simulated) {
    if (d.sim.output_sink) d.sim.output_sink(d.mix.data(), frames, info.mOutputTime.mSampleTime);
  } else if (will_do(d, kAudioServerPlugInIOOperationWriteMix)) {
    plugin_io(d, kAudioServerPlugInIOOperationWriteMix, d.output_stream, frames, info,
              d.mix.data());
  }
}

// One I/O cycle: input [pos, pos + frames), output at pos + frames.
void run_cycle(Device& d) {
  const UInt32 frames = cycle_frames(d);
  d.seq.fetch_add(1); // odd: procedures may run
  t_cycle_device = &d;
  const AudioServerPlugInIOCycleInfo info = cycle_info(d, frames);
  read_input(d, frames, info);
  run_procs(d, frames, info);
  write_output(d, frames, info);
  d.pos += frames;
  d.cycles.fetch_add(1, std::memory_order_relaxed);
  t_cycle_device = nullptr;
  d.seq.fetch_add(1); // even: no procedure runs
}

void sleep_until_host(Device& d, uint64_t host) {
  // One wait per cycle, up to the cycle's host time (nanoseconds of CLOCK_MONOTONIC); a stop
  // bumps d.wake and ends it at once. Woken early otherwise (a signal), it waits again.
  for (;;) {
    const uint32_t seen = d.wake.load(std::memory_order_acquire);
    if (!d.run.load(std::memory_order_relaxed)) return;
    if (mach_absolute_time() >= host) return;
    auto ns = uint64_t(double(host) / ticks_per_ns());
    if (const uint64_t slice = g_wait_slice_ns.load(std::memory_order_relaxed); slice > 0)
      ns = std::min(ns, uint64_t(double(mach_absolute_time()) / ticks_per_ns()) + slice);
    const timespec at{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&d.wake), FUTEX_WAIT_BITSET_PRIVATE, seen, &at,
            nullptr, FUTEX_BITSET_MATCH_ANY);
    d.wakes.fetch_add(1, std::memory_order_relaxed);
  }
}

// Far behind (a stall): skip to the present rather than replay it all.
void skip_if_far_behind(Device& d, UInt32 frames) {
  double now_sample = sample_of_host(d, mach_absolute_time());
  if (now_sample - double(d.pos + frames) >
      std::max(double(kMaxCatchUpCycles * frames), kMaxCatchUpFrames)) {
    int64_t target = int64_t(std::floor(now_sample)) - frames;
    d.skipped.fetch_add(uint64_t((target - d.pos) / frames), std::memory_order_relaxed);
    d.pos = target;
  }
}

void io_thread(Device* d) {
  pthread_setname_np(pthread_self(), "kp-audio-io"); // a name for debuggers only
  (void)request_realtime(kAudioIoPriority); // as a sound server's I/O threads run, where allowed
  while (d->run.load()) {
    const UInt32 frames = cycle_frames(*d);
    uint64_t wake = host_of_sample(*d, d->pos + frames);
    if (d->simulated && d->sim.jitter_us > 0) {
      d->rng ^= d->rng << 13;
      d->rng ^= d->rng >> 7;
      d->rng ^= d->rng << 17;
      wake += uint64_t(double(d->rng % (uint64_t(d->sim.jitter_us) * 1000 + 1)) * ticks_per_ns());
    }
    wake += stall_ticks(d->stall_ms.exchange(0));
    sleep_until_host(*d, wake);
    if (!d->run.load()) break;
    skip_if_far_behind(*d, frames);
    run_cycle(*d);
    settle_deferred_stops(*d);
    if (!any_started(*d)) break;
  }
  d->thread_done.store(true);
}

} // namespace

double ticks_per_ns() {
  static const double r = [] {
    mach_timebase_info_data_t tb{};
    mach_timebase_info(&tb); // always succeeds
    return double(tb.denom) / double(tb.numer);
  }();
  return r;
}

bool in_cycle_of(const Device& d) { return t_cycle_device == &d; }

void settle_deferred_stops(Device& d) {
  // StopIO's status is not looked at: the procedure has stopped either way.
  for (int n = d.deferred_stops.exchange(0); n > 0; --n) {
    if (!d.simulated) (*d.plugin->driver)->StopIO(d.plugin->driver, d.object, 0);
  }
}

void deactivate(Device& d) {
  d.run.store(false);
  d.wake.fetch_add(1, std::memory_order_release);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&d.wake), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr,
          nullptr, 0);
  if (d.thread.joinable()) d.thread.join();
  d.active = false;
  settle_deferred_stops(d);
}

void activate(Device& d) {
  d.pos = 0;
  d.cycle_counter = 0;
  d.start_host = mach_absolute_time();
  if (!d.simulated) {
    // The first start of the plug-in device restarted its timeline; take up where it is.
    d.pos = int64_t(std::floor(sample_of_host(d, mach_absolute_time())));
  }
  d.active = true;
  bool real_time;
  {
    // A restart on another thread writes the configuration.
    std::lock_guard lock(state().mu);
    real_time = state().config.clock == ClockKind::RealTime;
  }
  if (real_time) {
    d.run.store(true);
    d.thread_done.store(false);
    d.thread = std::thread(io_thread, &d);
  }
}

} // namespace hal::server

namespace hal {

using namespace server;

void testing::set_io_wait_slice(uint64_t ns) { g_wait_slice_ns.store(ns); }

uint64_t host_time_ns() { return uint64_t(double(mach_absolute_time()) / ticks_per_ns()); }

void advance_manual_clock(uint64_t ns) {
  ServerState& s = state();
  std::lock_guard manual(s.manual_mu);
  std::vector<std::shared_ptr<Device>> devices;
  {
    std::lock_guard lock(s.mu);
    if (!s.running || s.config.clock != ClockKind::Manual) return;
    devices = s.devices;
  }
  const uint64_t target = mach_absolute_time() + uint64_t(double(ns) * ticks_per_ns());
  for (;;) {
    // The device whose next cycle is due first.
    Device* next = nullptr;
    uint64_t next_wake = 0;
    for (auto& d : devices) {
      std::lock_guard lock(d->ctl_mu);
      if (!d->active || !any_started(*d)) continue;
      uint64_t wake =
          host_of_sample(*d, d->pos + cycle_frames(*d)) + stall_ticks(d->stall_ms.load());
      if (wake <= target && (!next || wake < next_wake)) {
        next = d.get();
        next_wake = wake;
      }
    }
    if (!next) break;
    if (next_wake > mach_absolute_time()) HostClockSetManual(next_wake);
    std::lock_guard lock(next->ctl_mu);
    if (!next->active || !any_started(*next)) continue;
    next->stall_ms.store(0);
    skip_if_far_behind(*next, cycle_frames(*next));
    run_cycle(*next);
    settle_deferred_stops(*next);
    if (!any_started(*next)) deactivate(*next);
  }
  if (target > mach_absolute_time()) HostClockSetManual(target);
}

} // namespace hal
