// The stand-in server on real-time clocks: audio through both loopback pipes,
// synchronous stop, stalls, and property queries while I/O threads run (also
// under ThreadSanitizer). Waits have no deadline but the test program's own; nothing here
// measures speed.

#include "platform/audio/driver_interface.h"
#include "platform/audio/testing.h"
#include "platform/audio/tests/io_proc.h"
#include "testing/test_threads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr const char* kSpeakerUID = "nl.vardmoor.orvane.speaker";
constexpr const char* kMicUID = "nl.vardmoor.orvane.microphone";

AudioObjectPropertyAddress addr(AudioObjectPropertySelector s,
                                AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return {s, scope, kAudioObjectPropertyElementMain};
}

template <typename Pred>
bool eventually(Pred pred) {
  kp::test::wait_until(pred);
  return true;
}

float tone(double frequency, double amplitude, double sample_time, UInt32 channel) {
  double v = amplitude * std::sin(2.0 * M_PI * frequency * sample_time / 48000.0);
  return float(channel == 0 ? v : -v);
}

struct ToneWriter {
  double frequency, amplitude;
};

OSStatus tone_proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                   const AudioTimeStamp*, AudioBufferList* out, const AudioTimeStamp* out_time,
                   void* ctx) {
  auto* w = static_cast<ToneWriter*>(ctx);
  const AudioBuffer& b = out->mBuffers[0];
  auto* f = static_cast<float*>(b.mData);
  UInt32 frames = b.mDataByteSize / (4 * b.mNumberChannels);
  for (UInt32 i = 0; i < frames; ++i)
    for (UInt32 c = 0; c < b.mNumberChannels; ++c)
      f[i * b.mNumberChannels + c] = tone(w->frequency, w->amplitude, out_time->mSampleTime + i, c);
  return 0;
}

// Records input frames into storage sized up front: no allocation on the I/O thread.
struct Recorder {
  explicit Recorder(size_t frames) : times(frames), left(frames), right(frames) {}
  std::vector<double> times;
  std::vector<float> left, right;
  std::atomic<size_t> count{0};
};

OSStatus record_proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in,
                     const AudioTimeStamp* in_time, AudioBufferList*, const AudioTimeStamp*,
                     void* ctx) {
  auto* r = static_cast<Recorder*>(ctx);
  const AudioBuffer& b = in->mBuffers[0];
  auto* f = static_cast<const float*>(b.mData);
  UInt32 frames = b.mDataByteSize / (4 * b.mNumberChannels);
  size_t n = r->count.load(std::memory_order_relaxed);
  for (UInt32 i = 0; i < frames && n < r->times.size(); ++i, ++n) {
    r->times[n] = in_time->mSampleTime + i;
    r->left[n] = f[2 * i];
    r->right[n] = f[2 * i + 1];
  }
  r->count.store(n, std::memory_order_release);
  return 0;
}

using hal::testing::Proc;

void set_buffer_frames(AudioObjectID dev, UInt32 frames) {
  auto a = addr(kAudioDevicePropertyBufferFrameSize);
  ASSERT_EQ(AudioObjectSetPropertyData(dev, &a, 0, nullptr, sizeof frames, &frames), 0);
}

// Each frame recorded from a pipe is its own tone at that sample time, never the other pipe's,
// and the tone is heard. Where cycles came on time (always on the manual clock; on real threads
// whenever the server skipped none, which it counts), also: silence only leads (the first cycles
// read input no cycle had written yet) and frames follow each other without a gap. A busy
// machine can run real threads late enough that the server skips cycles: the pipe then bridges
// the break with its own last audio, faded, for a few cycles after each jump of the sample
// time. Those frames are judged only by what the bridge may hold, never louder than the pipe's
// own tone; every other frame is judged as on time.
void expect_tone(const Recorder& r, const ToneWriter& w, UInt32 buffer, uint64_t skipped_cycles) {
  const size_t n = r.count.load(std::memory_order_acquire);
  // Reads that reach past the last write, then the crossfade back into fresh audio.
  const double bridge = 4.0 * buffer;
  size_t first_heard = n, silent_after = 0, gaps = 0, bridged = 0, exact = 0;
  double bridge_until = -1.0;
  for (size_t i = 0; i < n; ++i) {
    const double t = r.times[i];
    if (i > 0 && t != r.times[i - 1] + 1) {
      ++gaps;
      bridge_until = t + bridge;
    }
    if (r.left[i] == 0.0f && r.right[i] == 0.0f) {
      silent_after += first_heard < n;
      continue;
    }
    if (r.left[i] == tone(w.frequency, w.amplitude, t, 0) &&
        r.right[i] == tone(w.frequency, w.amplitude, t, 1)) {
      ++exact;
      first_heard = std::min(first_heard, i);
    } else if (t < bridge_until) {
      ++bridged;
      EXPECT_LE(std::fabs(r.left[i]), w.amplitude) << "frame " << t;
      EXPECT_LE(std::fabs(r.right[i]), w.amplitude) << "frame " << t;
    } else {
      EXPECT_EQ(r.left[i], tone(w.frequency, w.amplitude, t, 0)) << "frame " << t;
      EXPECT_EQ(r.right[i], tone(w.frequency, w.amplitude, t, 1)) << "frame " << t;
    }
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(exact, 0u) << "the tone never came through";
  if (skipped_cycles > 0) {
    // Each skip is one jump of the sample time, and only frames right after one are bridged.
    EXPECT_GE(gaps, 1u);
    EXPECT_LE(bridged, gaps * size_t(bridge));
    return;
  }
  EXPECT_LE(first_heard, 2u * buffer) << "the tone came late";
  EXPECT_EQ(silent_after, 0u) << "frames lost as silence";
  EXPECT_EQ(gaps, 0u) << "frames missing";
}

class ToneThroughEachPipe : public ::testing::TestWithParam<hal::ClockKind> {};

TEST_P(ToneThroughEachPipe, EachPipeCarriesItsOwnTone) {
  const bool manual = GetParam() == hal::ClockKind::Manual;
  hal::testing::AudioServerWithDriver server(GetParam());
  AudioObjectID speaker = server.device(kSpeakerUID), mic = server.device(kMicUID);
  set_buffer_frames(speaker, 128);
  set_buffer_frames(mic, 256);
  ToneWriter speaker_tone{440.0, 0.5}, mic_tone{1000.0, 0.25};
  Recorder from_speaker(48000), from_mic(48000);
  const uint64_t speaker_skipped = hal::device_counters(speaker).skipped_cycles;
  const uint64_t mic_skipped = hal::device_counters(mic).skipped_cycles;
  {
    Proc play_speaker(speaker, tone_proc, &speaker_tone);
    Proc play_mic(mic, tone_proc, &mic_tone);
    Proc rec_speaker(speaker, record_proc, &from_speaker);
    Proc rec_mic(mic, record_proc, &from_mic);
    for (Proc* p : {&play_speaker, &rec_speaker, &play_mic, &rec_mic})
      ASSERT_EQ(AudioDeviceStart(p->device, p->id), 0);
    if (manual) server.advance_frames(48000 + 256);
    ASSERT_TRUE(eventually(
        [&] { return from_speaker.count.load() == 48000 && from_mic.count.load() == 48000; }));
    for (Proc* p : {&play_speaker, &rec_speaker, &play_mic, &rec_mic})
      ASSERT_EQ(AudioDeviceStop(p->device, p->id), 0);
  }
  expect_tone(from_speaker, speaker_tone, 128,
              hal::device_counters(speaker).skipped_cycles - speaker_skipped);
  expect_tone(from_mic, mic_tone, 256, hal::device_counters(mic).skipped_cycles - mic_skipped);
}

// A stall long enough that the server skips cycles, on the manual clock where it comes at a
// known point: the frames after the jump are bridged from the pipe's own audio, and the rest
// still carry the exact tone.
TEST(ToneThroughAPipe, ASkipAheadIsBridgedWithThePipesOwnAudio) {
  hal::testing::AudioServerWithDriver server(hal::ClockKind::Manual);
  AudioObjectID mic = server.device(kMicUID);
  set_buffer_frames(mic, 256);
  ToneWriter mic_tone{1000.0, 0.25};
  Recorder from_mic(48000);
  {
    Proc play(mic, tone_proc, &mic_tone);
    Proc record(mic, record_proc, &from_mic);
    for (Proc* p : {&play, &record}) ASSERT_EQ(AudioDeviceStart(p->device, p->id), 0);
    server.advance_frames(12000);
    hal::inject_stall(mic, 300);
    server.advance_frames(48000);
    for (Proc* p : {&play, &record}) ASSERT_EQ(AudioDeviceStop(p->device, p->id), 0);
  }
  const uint64_t skipped = hal::device_counters(mic).skipped_cycles;
  ASSERT_GT(skipped, 0u);
  expect_tone(from_mic, mic_tone, 256, skipped);
}

INSTANTIATE_TEST_SUITE_P(Clocks, ToneThroughEachPipe,
                         ::testing::Values(hal::ClockKind::RealTime, hal::ClockKind::Manual),
                         [](const auto& info) {
                           return info.param == hal::ClockKind::Manual ? "Manual" : "RealTime";
                         });

struct Busy {
  std::atomic<bool> inside{false};
  std::atomic<int> calls{0};
};

OSStatus busy_proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                   const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*, void* ctx) {
  auto* b = static_cast<Busy*>(ctx);
  b->inside.store(true);
  // Work long enough that a stop often lands inside the call.
  auto until = std::chrono::steady_clock::now() + 500us;
  while (std::chrono::steady_clock::now() < until) {
  }
  b->calls.fetch_add(1);
  b->inside.store(false);
  return 0;
}

TEST(RealTimeAudio, StopAndDestroyAreSynchronous) {
  hal::testing::AudioServerWithDriver server;
  hal::SimulatedDevice room;
  room.uid = "sim.room";
  room.output_channels = 2;
  room.jitter_us = 500;
  AudioObjectID devs[] = {server.device(kMicUID), hal::add_simulated_device(room)};
  for (AudioObjectID dev : devs) {
    set_buffer_frames(dev, 64);
    Busy a, b;
    AudioDeviceIOProcID ia = nullptr, ib = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(dev, busy_proc, &a, &ia), 0);
    ASSERT_EQ(AudioDeviceCreateIOProcID(dev, busy_proc, &b, &ib), 0);
    ASSERT_EQ(AudioDeviceStart(dev, ia), 0);
    ASSERT_EQ(AudioDeviceStart(dev, ib), 0);
    for (int round = 0; round < 5; ++round) {
      ASSERT_TRUE(eventually([&] { return a.calls.load() > 3 * round && b.calls.load() > 0; }));
      ASSERT_EQ(AudioDeviceStop(dev, ia), 0); // b keeps the device running
      EXPECT_FALSE(a.inside.load());
      int calls = a.calls.load();
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(a.calls.load(), calls);
      ASSERT_EQ(AudioDeviceStart(dev, ia), 0);
    }
    ASSERT_EQ(AudioDeviceStop(dev, ia), 0);
    ASSERT_EQ(AudioDeviceDestroyIOProcID(dev, ib), 0); // the last one: the device stops
    EXPECT_FALSE(b.inside.load());
    int calls = b.calls.load();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(b.calls.load(), calls);
    ASSERT_EQ(AudioDeviceDestroyIOProcID(dev, ia), 0);
  }
}

// A procedure that stops itself runs on to the end of its call; destroying it
// from another thread meanwhile must still wait for that call to end.
TEST(RealTimeAudio, DestroyWaitsForAProcedureThatStoppedItself) {
  hal::testing::AudioServerWithDriver server;
  AudioObjectID speaker = server.device(kSpeakerUID);
  struct Self {
    AudioObjectID dev = 0;
    AudioDeviceIOProcID id = nullptr;
    std::atomic<bool> stopped{false}, destroying{false}, left{false};
  } self;
  self.dev = speaker;
  auto proc = [](AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                 const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*,
                 void* ctx) -> OSStatus {
    auto* s = static_cast<Self*>(ctx);
    if (s->stopped.load()) return 0;
    AudioDeviceStop(s->dev, s->id);
    s->stopped.store(true);
    auto until = std::chrono::steady_clock::now() + 30s;
    while (!s->destroying.load() && std::chrono::steady_clock::now() < until) {
    }
    std::this_thread::sleep_for(50ms); // still inside when a destroy returns early
    s->left.store(true);
    return 0;
  };
  ASSERT_EQ(AudioDeviceCreateIOProcID(speaker, proc, &self, &self.id), 0);
  ASSERT_EQ(AudioDeviceStart(speaker, self.id), 0);
  ASSERT_TRUE(eventually([&] { return self.stopped.load(); }));
  self.destroying.store(true);
  ASSERT_EQ(AudioDeviceDestroyIOProcID(speaker, self.id), 0);
  EXPECT_TRUE(self.left.load());
  ASSERT_TRUE(eventually([&] { return self.left.load(); })); // self outlives the call
}

TEST(RealTimeAudio, LongStallSkipsAhead) {
  hal::testing::AudioServerWithDriver server;
  hal::SimulatedDevice dev;
  dev.uid = "sim.stall";
  AudioObjectID id = hal::add_simulated_device(dev);
  set_buffer_frames(id, 256);
  Busy b;
  Proc p(id, busy_proc, &b);
  ASSERT_EQ(AudioDeviceStart(id, p.id), 0);
  ASSERT_TRUE(eventually([&] { return b.calls.load() > 2; }));
  hal::inject_stall(id, 300); // 56 cycles of 256 frames
  ASSERT_TRUE(eventually([&] { return hal::device_counters(id).skipped_cycles > 0; }));
  int calls = b.calls.load();
  ASSERT_TRUE(eventually([&] { return b.calls.load() > calls + 2; })) << "runs on after the stall";
  ASSERT_EQ(AudioDeviceStop(id, p.id), 0);
}

OSStatus idle_proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                   const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*, void*) {
  return 0;
}

// At rest an I/O thread wakes once a cycle, whatever the device's clock: its wait ends at the
// cycle's time, never short of it to wait again. Judged by count over many cycles of all of
// them running at once (a late cycle runs at once, with no wait; the last wake may be the stop's).
TEST(RealTimeAudio, EachCycleWakesItsThreadOnce) {
  hal::testing::AudioServerWithDriver server;
  struct Case {
    const char* name;
    AudioObjectID device;
    UInt32 frames;
  };
  auto simulated = [](const char* uid, double skew_ppm, uint32_t jitter_us) {
    hal::SimulatedDevice d;
    d.uid = uid;
    d.skew_ppm = skew_ppm;
    d.jitter_us = jitter_us;
    return hal::add_simulated_device(d);
  };
  const Case cases[] = {
      {"speaker pipe, 128 frames", server.device(kSpeakerUID), 128},
      {"microphone pipe, 256 frames", server.device(kMicUID), 256},
      {"simulated, 500 ppm fast, 128 frames", simulated("sim.fast", 500, 0), 128},
      {"simulated, 300 ppm slow, 1 ms late at most, 480 frames", simulated("sim.late", -300, 1000),
       480},
  };
  std::vector<std::unique_ptr<Proc>> procs;
  for (const Case& c : cases) {
    set_buffer_frames(c.device, c.frames);
    procs.push_back(std::make_unique<Proc>(c.device, idle_proc, nullptr));
    ASSERT_EQ(procs.back()->start(), 0) << c.name;
  }
  constexpr uint64_t kCycles = 400;
  for (const Case& c : cases)
    while (hal::device_counters(c.device).cycles < kCycles) std::this_thread::sleep_for(10ms);
  for (size_t i = 0; i < procs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_EQ(procs[i]->stop(), 0);
    const hal::DeviceCounters n = hal::device_counters(cases[i].device);
    EXPECT_GE(n.cycles, kCycles);
    EXPECT_LE(n.wakes, n.cycles + 1) << n.cycles << " cycles";
  }
}

// Control threads ask for properties while the I/O threads of both pipes and a
// simulated device run cycles.
TEST(RealTimeAudio, PropertyQueriesDuringIO) {
  hal::testing::AudioServerWithDriver server;
  hal::SimulatedDevice sim;
  sim.uid = "sim.out";
  sim.name = "Simulated Out";
  sim.output_channels = 4;
  sim.skew_ppm = -150;
  sim.jitter_us = 200;
  AudioObjectID devs[] = {server.device(kSpeakerUID), server.device(kMicUID),
                          hal::add_simulated_device(sim)};
  auto* drv = static_cast<AudioServerPlugInDriverRef>(server.driver());
  Busy busy[3];
  std::vector<std::unique_ptr<Proc>> procs;
  for (int i = 0; i < 3; ++i) {
    set_buffer_frames(devs[i], 128);
    procs.push_back(std::make_unique<Proc>(devs[i], busy_proc, &busy[i]));
    ASSERT_EQ(AudioDeviceStart(devs[i], procs.back()->id), 0);
  }

  auto query = [&](int seed) {
    for (int round = 0; round < 200; ++round) {
      for (AudioObjectID dev : devs) {
        for (AudioObjectPropertySelector sel :
             {UInt32(kAudioDevicePropertyDeviceUID), UInt32(kAudioObjectPropertyName)}) {
          auto a = addr(sel);
          CFStringRef s = nullptr;
          UInt32 size = sizeof s;
          ASSERT_EQ(AudioObjectGetPropertyData(dev, &a, 0, nullptr, &size, &s), 0);
          CFRelease(s);
        }
        auto slay = addr(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeOutput);
        alignas(8) unsigned char list[64];
        UInt32 size = sizeof list;
        ASSERT_EQ(AudioObjectGetPropertyData(dev, &slay, 0, nullptr, &size, list), 0);
        auto goin = addr(kAudioDevicePropertyDeviceIsRunning);
        UInt32 running = 0;
        size = 4;
        ASSERT_EQ(AudioObjectGetPropertyData(dev, &goin, 0, nullptr, &size, &running), 0);
        EXPECT_EQ(running, 1u);
        Float64 rate = 48000.0;
        auto nsrt = addr(kAudioDevicePropertyNominalSampleRate);
        ASSERT_EQ(AudioObjectSetPropertyData(dev, &nsrt, 0, nullptr, sizeof rate, &rate), 0);
        UInt32 frames = (round + seed) % 2 ? 128 : 256;
        auto fsiz = addr(kAudioDevicePropertyBufferFrameSize);
        ASSERT_EQ(AudioObjectSetPropertyData(dev, &fsiz, 0, nullptr, sizeof frames, &frames), 0);
      }
      // The plug-in itself, as the server calls it.
      Float64 sample;
      UInt64 host, seed_out;
      ASSERT_EQ((*drv)->GetZeroTimeStamp(drv, 2, 0, &sample, &host, &seed_out), 0);
      auto devices = addr(kAudioHardwarePropertyDevices);
      AudioObjectID ids[8];
      UInt32 size = sizeof ids;
      ASSERT_EQ(
          AudioObjectGetPropertyData(kAudioObjectSystemObject, &devices, 0, nullptr, &size, ids),
          0);
      EXPECT_EQ(size, 12u);
    }
  };
  std::thread other(query, 1);
  query(0);
  other.join();
  for (Busy& b : busy) EXPECT_TRUE(eventually([&] { return b.calls.load() > 10; }));
  for (auto& p : procs) ASSERT_EQ(AudioDeviceStop(p->device, p->id), 0);
}

} // namespace
