// Cost of the loopback I/O path: the plug-in's copy in and out of its ring, and
// a whole server cycle with one client on a manual clock.

#include "platform/audio/driver_interface.h"
#include "platform/audio/testing.h"

#include <benchmark/benchmark.h>
#include <vector>

namespace {

// Calls the plug-in's I/O directly, bypassing the server's cycle: device 2 runs for client 0, and
// each iteration reads stream 3 and writes stream 4 through one interleaved stereo buffer of
// range(0) frames.
void BM_PlugInWriteAndRead(benchmark::State& state) {
  hal::testing::AudioServerWithDriver server(hal::ClockKind::Manual);
  auto drv = static_cast<AudioServerPlugInDriverRef>(server.driver());
  const UInt32 frames = UInt32(state.range(0));
  std::vector<float> buffer(2 * frames, 0.25f);
  AudioServerPlugInIOCycleInfo info{};
  double t = 0;
  (*drv)->StartIO(drv, 2, 0);
  for (auto _ : state) {
    // Writes land one buffer ahead of reads, so each read finds the previous write: with 128
    // frames, iteration one writes at 128 and iteration two reads at 128.
    info.mOutputTime.mSampleTime = t + frames;
    info.mInputTime.mSampleTime = t;
    (*drv)->DoIOOperation(drv, 2, 3, 0, FourCC("read"), frames, &info, buffer.data(), nullptr);
    (*drv)->DoIOOperation(drv, 2, 4, 0, FourCC("rite"), frames, &info, buffer.data(), nullptr);
    benchmark::DoNotOptimize(buffer.data());
    t += frames;
  }
  (*drv)->StopIO(drv, 2, 0);
  state.SetItemsProcessed(int64_t(state.iterations()) * frames);
}
BENCHMARK(BM_PlugInWriteAndRead)->Arg(128)->Arg(512);

// Halves the first input buffer into the first output buffer, one float for every 4 output bytes.
OSStatus pass_through(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in,
                      const AudioTimeStamp*, AudioBufferList* out, const AudioTimeStamp*, void*) {
  const auto* src = static_cast<const float*>(in->mBuffers[0].mData);
  auto* dst = static_cast<float*>(out->mBuffers[0].mData);
  for (UInt32 i = 0; i < out->mBuffers[0].mDataByteSize / 4; ++i) dst[i] = src[i] * 0.5f;
  return 0;
}

void BM_ServerCycle(benchmark::State& state) {
  hal::testing::AudioServerWithDriver server(hal::ClockKind::Manual, 128);
  AudioObjectID speaker = server.device("nl.vardmoor.orvane.speaker");
  AudioDeviceIOProcID id = nullptr;
  AudioDeviceCreateIOProcID(speaker, pass_through, nullptr, &id);
  AudioDeviceStart(speaker, id);
  // Each iteration advances the manual clock by 128 frames; items are counted in frames, as in the
  // direct benchmark.
  for (auto _ : state) server.advance_frames(128);
  AudioDeviceStop(speaker, id);
  AudioDeviceDestroyIOProcID(speaker, id);
  state.SetItemsProcessed(int64_t(state.iterations()) * 128);
}
BENCHMARK(BM_ServerCycle);

} // namespace

BENCHMARK_MAIN();
