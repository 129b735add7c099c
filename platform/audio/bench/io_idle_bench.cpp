// What the stand-in server's I/O threads cost with nothing to do: both pipes running 128-frame
// cycles (2.67 ms) with one procedure each that only writes silence, as the engine's pipes run
// with no phone. The processor time of the whole process per second, with the threads waiting
// once per cycle against the same server waiting in 2 ms slices as it once did, in the same run.

#include "platform/audio/testing.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>
#include <sys/resource.h>
#include <thread>

namespace {

constexpr const char* kSpeakerUid = "nl.vardmoor.orvane.speaker";
constexpr const char* kMicUid = "nl.vardmoor.orvane.microphone";

OSStatus silence(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                 const AudioTimeStamp*, AudioBufferList* out, const AudioTimeStamp*, void*) {
  if (out && out->mNumberBuffers > 0 && out->mBuffers[0].mData)
    std::memset(out->mBuffers[0].mData, 0, out->mBuffers[0].mDataByteSize);
  return 0;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Percent of one core the running pipes cost over `seconds`, their wait cut into `slice_ns`.
double idle_cost(uint64_t slice_ns, double seconds) {
  hal::testing::set_io_wait_slice(slice_ns);
  hal::testing::AudioServerWithDriver server;
  AudioDeviceIOProcID procs[2] = {};
  const AudioObjectID pipes[2] = {server.device(kSpeakerUid), server.device(kMicUid)};
  for (int i = 0; i < 2; ++i) {
    UInt32 frames = 128;
    AudioObjectPropertyAddress a{kAudioDevicePropertyBufferFrameSize,
                                 kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    AudioObjectSetPropertyData(pipes[i], &a, 0, nullptr, sizeof frames, &frames);
    AudioDeviceCreateIOProcID(pipes[i], &silence, nullptr, &procs[i]);
    AudioDeviceStart(pipes[i], procs[i]);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200)); // started and settled
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  for (int i = 0; i < 2; ++i) {
    AudioDeviceStop(pipes[i], procs[i]);
    AudioDeviceDestroyIOProcID(pipes[i], procs[i]);
  }
  hal::testing::set_io_wait_slice(0);
  return 100.0 * cpu / wall;
}

// Alternating rounds of each, so that the machine's load falls on both alike.
void BM_IdlePipes(benchmark::State& state) {
  double once = 0.0, sliced = 0.0;
  int rounds = 0;
  for (auto _ : state) {
    for (int r = 0; r < 3; ++r, ++rounds) {
      sliced += idle_cost(2'000'000, 2.0);
      once += idle_cost(0, 2.0);
    }
  }
  state.counters["core_pct_one_wait"] = once / rounds;
  state.counters["core_pct_2ms_slices"] = sliced / rounds;
  state.counters["one_wait_over_slices"] = once / sliced;
}
BENCHMARK(BM_IdlePipes)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
