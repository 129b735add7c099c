// The client-side audio hardware API against the stand-in server with the real
// plug-in bundle and simulated devices, on a manual clock.

#include "platform/audio/testing.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// UIDs of the two devices the driver bundle publishes.
constexpr const char* kSpeakerUID = "nl.vardmoor.orvane.speaker";
constexpr const char* kMicUID = "nl.vardmoor.orvane.microphone";

AudioObjectPropertyAddress addr(AudioObjectPropertySelector s,
                                AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return {s, scope, kAudioObjectPropertyElementMain};
}

// Asks for the size first, then fills a vector of that many ids; the second call reports the bytes
// it wrote, so the vector is cut to that.
std::vector<AudioObjectID> devices() {
  auto a = addr(kAudioHardwarePropertyDevices);
  UInt32 size = 0;
  EXPECT_EQ(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &a, 0, nullptr, &size), 0);
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, ids.data()),
            0);
  ids.resize(size / sizeof(AudioObjectID));
  return ids;
}

// The text of a string property, or nullopt with the status.
std::optional<std::string> text(AudioObjectID dev, AudioObjectPropertySelector sel,
                                OSStatus* status = nullptr) {
  // A failed read, or a read that gives no string, yields nullopt; the status is passed out either
  // way so a test can tell which error made the property missing.
  auto a = addr(sel);
  CFStringRef s = nullptr;
  UInt32 size = sizeof s;
  OSStatus st = AudioObjectGetPropertyData(dev, &a, 0, nullptr, &size, &s);
  if (status) *status = st;
  if (st != 0 || !s) return std::nullopt;
  std::string out = CFStringGetCStringPtr(s, kCFStringEncodingUTF8);
  // The test owns the string the property call handed back, so it releases it once the text is
  // copied out.
  CFRelease(s);
  return out;
}

// Total channels of one scope, summed over every buffer of the stream configuration; 0 when the
// size query fails or reports an empty list.
UInt32 channels(AudioObjectID dev, AudioObjectPropertyScope scope) {
  auto a = addr(kAudioDevicePropertyStreamConfiguration, scope);
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(dev, &a, 0, nullptr, &size) != 0 || size == 0) return 0;
  // An AudioBufferList has a variable number of buffers, so it is read into raw bytes of the
  // reported size.
  std::vector<unsigned char> buf(size);
  auto* list = reinterpret_cast<AudioBufferList*>(buf.data());
  if (AudioObjectGetPropertyData(dev, &a, 0, nullptr, &size, list) != 0) return 0;
  UInt32 total = 0;
  for (UInt32 i = 0; i < list->mNumberBuffers; ++i) total += list->mBuffers[i].mNumberChannels;
  return total;
}

Float64 rate(AudioObjectID dev) {
  auto a = addr(kAudioDevicePropertyNominalSampleRate);
  Float64 r = 0;
  UInt32 size = sizeof r;
  EXPECT_EQ(AudioObjectGetPropertyData(dev, &a, 0, nullptr, &size, &r), 0);
  return r;
}

OSStatus set_rate(AudioObjectID dev, Float64 r) {
  auto a = addr(kAudioDevicePropertyNominalSampleRate);
  return AudioObjectSetPropertyData(dev, &a, 0, nullptr, sizeof r, &r);
}

TEST(AudioClient, ListsPlugInAndSimulatedDevices) {
  hal::testing::AudioServerWithDriver server(hal::ClockKind::Manual);
  hal::SimulatedDevice room;
  room.uid = "sim.room";
  room.name = "Room Speaker";
  room.output_channels = 4;
  AudioObjectID room_id = hal::add_simulated_device(room);
  hal::SimulatedDevice nameless;
  nameless.uid = "sim.nameless";
  nameless.input_channels = 1;
  nameless.output_channels = 0;
  AudioObjectID nameless_id = hal::add_simulated_device(nameless);
  hal::SimulatedDevice no_uid;
  no_uid.name = "No UID";
  AudioObjectID no_uid_id = hal::add_simulated_device(no_uid);

  auto ids = devices();
  // Two plug-in devices come first, then the simulated ones in the order they were added;
  // plugin_object_id gives the plug-in's own id of a device, and 0 for a simulated one.
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ(ids[2], room_id);
  EXPECT_EQ(ids[3], nameless_id);
  EXPECT_EQ(ids[4], no_uid_id);
  EXPECT_EQ(hal::plugin_object_id(ids[0]), 2u);
  EXPECT_EQ(hal::plugin_object_id(ids[1]), 5u);
  EXPECT_EQ(hal::plugin_object_id(room_id), 0u);

  struct Want {
    std::optional<std::string> uid, name;
    UInt32 in, out;
  };
  // A simulated device with no name or no UID reports that property as unknown; with no channel
  // counts given it has no input and 2 outputs, as no_uid shows.
  const Want want[] = {{kSpeakerUID, "Orvane Speaker", 2, 2},
                       {kMicUID, "Orvane Microphone", 2, 2},
                       {"sim.room", "Room Speaker", 0, 4},
                       {"sim.nameless", std::nullopt, 1, 0},
                       {std::nullopt, "No UID", 0, 2}};
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    OSStatus st = 0;
    EXPECT_EQ(text(ids[i], kAudioDevicePropertyDeviceUID, &st), want[i].uid);
    if (!want[i].uid) {
      EXPECT_EQ(st, kAudioHardwareUnknownPropertyError);
    }
    EXPECT_EQ(text(ids[i], kAudioObjectPropertyName, &st), want[i].name);
    if (!want[i].name) {
      EXPECT_EQ(st, kAudioHardwareUnknownPropertyError);
    }
    EXPECT_EQ(channels(ids[i], kAudioObjectPropertyScopeInput), want[i].in);
    EXPECT_EQ(channels(ids[i], kAudioObjectPropertyScopeOutput), want[i].out);
  }
  EXPECT_EQ(server.device(kMicUID), ids[1]);
  EXPECT_EQ(server.device("sim.room"), room_id);
  // An unknown UID translates to 0.
  EXPECT_EQ(server.device("nope"), 0u);

  // A short buffer gets the ids that fit.
  auto a = addr(kAudioHardwarePropertyDevices);
  AudioObjectID two[2];
  // Seven bytes hold one whole 4-byte id: the server writes that one and reports 4 bytes, without
  // an error.
  UInt32 size = 7;
  EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, two), 0);
  EXPECT_EQ(size, 4u);

  // Removing a device drops it from the list, and its old id then answers
  // kAudioHardwareBadObjectError.
  hal::remove_simulated_device(room_id);
  EXPECT_EQ(devices().size(), 4u);
  OSStatus st = 0;
  EXPECT_FALSE(text(room_id, kAudioObjectPropertyName, &st));
  EXPECT_EQ(st, kAudioHardwareBadObjectError);
}

TEST(AudioClient, NominalRateAndBufferSize) {
  hal::testing::AudioServerWithDriver server(hal::ClockKind::Manual);
  AudioObjectID speaker = server.device(kSpeakerUID);
  // A plug-in device takes only the rate it already has: setting 48000 succeeds, another rate is
  // an unsupported operation.
  EXPECT_EQ(set_rate(speaker, 48000.0), 0) << "the rate it already has";
  EXPECT_EQ(set_rate(speaker, 44100.0), kAudioHardwareUnsupportedOperationError);
  EXPECT_EQ(rate(speaker), 48000.0);

  hal::SimulatedDevice fixed;
  fixed.uid = "sim.44k";
  fixed.sample_rate = 44100.0;
  AudioObjectID fixed_id = hal::add_simulated_device(fixed);
  // A simulated device with no available_rates keeps its fixed rate and refuses any other as an
  // unsupported format.
  EXPECT_EQ(set_rate(fixed_id, 48000.0), kAudioDeviceUnsupportedFormatError);
  EXPECT_EQ(rate(fixed_id), 44100.0);

  hal::SimulatedDevice flexible;
  flexible.uid = "sim.flexible";
  flexible.sample_rate = 44100.0;
  flexible.available_rates = {44100.0, 48000.0};
  AudioObjectID flexible_id = hal::add_simulated_device(flexible);
  Boolean settable = false;
  auto nsrt = addr(kAudioDevicePropertyNominalSampleRate);
  EXPECT_EQ(AudioObjectIsPropertySettable(flexible_id, &nsrt, &settable), 0);
  EXPECT_TRUE(settable);
  EXPECT_EQ(AudioObjectIsPropertySettable(speaker, &nsrt, &settable), 0);
  EXPECT_FALSE(settable);
  EXPECT_EQ(set_rate(flexible_id, 48000.0), 0);
  EXPECT_EQ(rate(flexible_id), 48000.0);
  // The refuse_rate fault makes a rate the device lists fail anyway, and the rate stays as it was.
  hal::set_faults(flexible_id, {.refuse_rate = true});
  EXPECT_EQ(set_rate(flexible_id, 44100.0), kAudioDeviceUnsupportedFormatError);
  EXPECT_EQ(rate(flexible_id), 48000.0);

  auto fsiz = addr(kAudioDevicePropertyBufferFrameSize);
  UInt32 frames = 0, size = sizeof frames;
  EXPECT_EQ(AudioObjectGetPropertyData(speaker, &fsiz, 0, nullptr, &size, &frames), 0);
  EXPECT_EQ(frames, 512u);
  struct Case {
    UInt32 set, got;
  };
  // Requested sizes are clamped to the range 16 to 4096 frames, so 1 becomes 16 and 100000 becomes
  // 4096; each set still returns 0.
  for (Case c : {Case{128, 128}, Case{1, 16}, Case{100000, 4096}}) {
    EXPECT_EQ(AudioObjectSetPropertyData(speaker, &fsiz, 0, nullptr, sizeof c.set, &c.set), 0);
    size = sizeof frames;
    EXPECT_EQ(AudioObjectGetPropertyData(speaker, &fsiz, 0, nullptr, &size, &frames), 0);
    EXPECT_EQ(frames, c.got);
  }
  // A value narrower than a UInt32 is refused by its size before it is read.
  uint16_t small = 64;
  EXPECT_EQ(AudioObjectSetPropertyData(speaker, &fsiz, 0, nullptr, sizeof small, &small),
            kAudioHardwareBadPropertySizeError);
}

// What count_proc saw last; last_input_time starts at -1 so a test can tell that no input ever
// arrived.
struct Counter {
  int calls = 0;
  UInt32 last_frames = 0;
  double last_input_time = -1;
  float last_input = 0;
};

// Counts calls and derives frames from the output byte size: 4 bytes per float sample times the
// channels, so 1920 bytes of one channel give 480. It records the sample time and first sample of
// the input.
OSStatus count_proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in,
                    const AudioTimeStamp* in_time, AudioBufferList* out, const AudioTimeStamp*,
                    void* ctx) {
  auto* c = static_cast<Counter*>(ctx);
  ++c->calls;
  if (out->mNumberBuffers > 0) {
    const AudioBuffer& b = out->mBuffers[0];
    c->last_frames = b.mDataByteSize / (4 * b.mNumberChannels);
    // Pass the input through when there is one.
    if (in->mNumberBuffers > 0)
      for (UInt32 i = 0; i < c->last_frames * b.mNumberChannels; ++i)
        static_cast<float*>(b.mData)[i] = static_cast<const float*>(in->mBuffers[0].mData)[i];
  }
  if (in->mNumberBuffers > 0) {
    c->last_input_time = in_time->mSampleTime;
    c->last_input = static_cast<const float*>(in->mBuffers[0].mData)[0];
  }
  return 0;
}

// Bad arguments fail before any state changes, while stopping a procedure that never started and
// starting one twice both succeed.
TEST(AudioClient, ProcedureErrorsAndInjectedFailures) {
  hal::testing::AudioServerWithDriver server(hal::ClockKind::Manual);
  AudioObjectID mic = server.device(kMicUID);
  Counter c;
  AudioDeviceIOProcID id = nullptr;
  EXPECT_EQ(AudioDeviceCreateIOProcID(12345, count_proc, &c, &id), kAudioHardwareBadDeviceError);
  EXPECT_EQ(AudioDeviceCreateIOProcID(mic, nullptr, &c, &id), kAudioHardwareIllegalOperationError);
  ASSERT_EQ(AudioDeviceCreateIOProcID(mic, count_proc, &c, &id), 0);
  EXPECT_EQ(AudioDeviceStop(mic, id), 0) << "not started";
  EXPECT_EQ(AudioDeviceStart(mic, id), 0);
  EXPECT_EQ(AudioDeviceStart(mic, id), 0) << "already started";
  EXPECT_EQ(AudioDeviceStart(mic, nullptr), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(AudioDeviceStart(server.device(kSpeakerUID), id), kAudioHardwareIllegalOperationError)
      << "another device's procedure";
  // 512 frames at the default buffer size of 512 make exactly one cycle due.
  server.advance_frames(512);
  EXPECT_EQ(c.calls, 1);
  // Destroying a started procedure stops it first; no cycle runs afterwards, and a second destroy
  // fails because the slot is free again.
  EXPECT_EQ(AudioDeviceDestroyIOProcID(mic, id), 0) << "stops first";
  server.advance_frames(4 * 512);
  EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(mic, id), kAudioHardwareIllegalOperationError);

  hal::SimulatedDevice sim;
  sim.uid = "sim.faulty";
  AudioObjectID sim_id = hal::add_simulated_device(sim);
  // Each set_faults call replaces the whole set: after the next call creation works again and only
  // start is refused.
  hal::set_faults(sim_id, {.refuse_create_ioproc = true});
  EXPECT_EQ(AudioDeviceCreateIOProcID(sim_id, count_proc, &c, &id),
            kAudioHardwareIllegalOperationError);
  hal::set_faults(sim_id, {.refuse_start = true});
  ASSERT_EQ(AudioDeviceCreateIOProcID(sim_id, count_proc, &c, &id), 0);
  EXPECT_EQ(AudioDeviceStart(sim_id, id), kAudioHardwareNotRunningError);
  hal::set_faults(sim_id, {.fail_property_reads = true});
  OSStatus st = 0;
  EXPECT_FALSE(text(sim_id, kAudioDevicePropertyDeviceUID, &st));
  EXPECT_EQ(st, kAudioHardwareUnspecifiedError);
  // An empty set clears every fault, so reads succeed again.
  hal::set_faults(sim_id, {});
  EXPECT_EQ(text(sim_id, kAudioDevicePropertyDeviceUID), "sim.faulty");
  EXPECT_EQ(AudioDeviceDestroyIOProcID(sim_id, id), 0);
}

TEST(AudioClient, SimulatedDeviceRunsOnItsOwnSkewedClock) {
  hal::testing::AudioServerWithDriver server(hal::ClockKind::Manual);
  struct Sink {
    double last_out_time = -1;
    float last_value = 0;
    UInt32 frames = 0;
  } sink;
  hal::SimulatedDevice fast;
  fast.uid = "sim.fast";
  fast.input_channels = 1;
  fast.output_channels = 1;
  // 1000 ppm fast: the device's clock runs 1.001 times host time.
  fast.skew_ppm = 1000;
  fast.input_source = [](float* f, UInt32 n, Float64 t) {
    for (UInt32 i = 0; i < n; ++i) f[i] = float(t + i);
  };
  fast.output_sink = [&sink](const float* f, UInt32 n, Float64 t) {
    sink.last_out_time = t;
    sink.last_value = f[0];
    sink.frames = n;
  };
  AudioObjectID dev = hal::add_simulated_device(fast);
  UInt32 frames = 480;
  auto fsiz = addr(kAudioDevicePropertyBufferFrameSize);
  ASSERT_EQ(AudioObjectSetPropertyData(dev, &fsiz, 0, nullptr, sizeof frames, &frames), 0);
  Counter c;
  AudioDeviceIOProcID id = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(dev, count_proc, &c, &id), 0);
  ASSERT_EQ(AudioDeviceStart(dev, id), 0);
  // 480000 host frames give 480480 device frames, which is 1001 cycles of 480.
  server.advance_frames(480000); // ten seconds of host time

  // 1000 ppm fast: 480480 frames in ten seconds, in 480-frame cycles.
  EXPECT_EQ(c.calls, 1001);
  EXPECT_EQ(c.last_frames, 480u);
  EXPECT_EQ(sink.frames, 480u);
  // Output time runs one buffer ahead of input time: the 1001st cycle reads input at 1000 × 480
  // and writes output at 1001 × 480.
  EXPECT_EQ(sink.last_out_time, 1001.0 * 480);
  EXPECT_EQ(c.last_input_time, 1000.0 * 480);
  // The input source writes t + i, so the first sample equals the block's sample time, and
  // count_proc copies it to the output that reaches the sink.
  EXPECT_EQ(c.last_input, float(1000 * 480)) << "the input source feeds the procedures";
  EXPECT_EQ(sink.last_value, float(1000 * 480)) << "the procedure's output reaches the sink";
  EXPECT_EQ(hal::device_counters(dev).cycles, 1001u);
  AudioDeviceDestroyIOProcID(dev, id);
}

// A stalled cycle runs late on the manual clock too: the ones it held up follow back to back, and
// a stall past the catch-up limit skips to the present and counts what it skipped.
TEST(AudioClient, AStalledCycleComesLateOnTheManualClock) {
  hal::testing::AudioServerWithDriver server(hal::ClockKind::Manual);
  hal::SimulatedDevice sim;
  sim.uid = "sim.stalling";
  sim.input_channels = 1;
  sim.output_channels = 1;
  AudioObjectID dev = hal::add_simulated_device(sim);
  // 480 frames at 48 kHz are 10 ms, so a cycle is due every 10 ms.
  UInt32 frames = 480; // 10 ms
  auto fsiz = addr(kAudioDevicePropertyBufferFrameSize);
  ASSERT_EQ(AudioObjectSetPropertyData(dev, &fsiz, 0, nullptr, sizeof frames, &frames), 0);
  Counter c;
  AudioDeviceIOProcID id = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(dev, count_proc, &c, &id), 0);
  ASSERT_EQ(AudioDeviceStart(dev, id), 0);
  // At 50 ms five cycles have run, the one at time T reading the input block of T − 10 ms.
  server.advance_frames(5 * 480);
  EXPECT_EQ(c.calls, 5);

  hal::inject_stall(dev, 25); // the cycle due at 60 ms starts at 85 ms
  server.advance_frames(3 * 480);
  EXPECT_EQ(c.calls, 5) << "at 80 ms";
  server.advance_frames(480);
  // The late cycles run in order as soon as the stall ends, so the ninth call reads input 8 × 480,
  // which is 80 ms.
  EXPECT_EQ(c.calls, 9) << "at 90 ms: 60, 70 and 80 ms back to back, then 90 ms on time";
  EXPECT_EQ(c.last_input_time, 8.0 * 480);

  hal::inject_stall(dev, 200); // the cycle due at 100 ms starts at 300 ms
  server.advance_frames(21 * 480);
  EXPECT_EQ(c.calls, 10);
  // The input time jumps from 8 × 480 to 29 × 480; the 20 blocks between, 9 × 480 through 28 ×
  // 480, are the ones counted as skipped.
  EXPECT_EQ(hal::device_counters(dev).skipped_cycles, 20u);
  EXPECT_EQ(c.last_input_time, 29.0 * 480) << "the input just before the present";
  AudioDeviceDestroyIOProcID(dev, id);
}

TEST(AudioClient, StopFromInsideItsOwnProcedure) {
  hal::testing::AudioServerWithDriver server(hal::ClockKind::Manual);
  AudioObjectID speaker = server.device(kSpeakerUID);
  struct Self {
    AudioObjectID dev;
    AudioDeviceIOProcID id;
    int calls = 0;
  } self{speaker, nullptr};
  auto proc = [](AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                 const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*,
                 void* ctx) -> OSStatus {
    auto* s = static_cast<Self*>(ctx);
    if (++s->calls == 3) {
      // The stop is asked for from inside the cycle, so it must not wait for that cycle; it takes
      // effect once the cycle is over.
      EXPECT_EQ(AudioDeviceStop(s->dev, s->id), 0);
    }
    return 0;
  };
  ASSERT_EQ(AudioDeviceCreateIOProcID(speaker, proc, &self, &self.id), 0);
  ASSERT_EQ(AudioDeviceStart(speaker, self.id), 0);
  server.advance_frames(10 * 512);
  // No cycle runs after the third, though ten were due.
  EXPECT_EQ(self.calls, 3);
  auto goin = addr(kAudioDevicePropertyDeviceIsRunning);
  // running starts at 1, so a 0 proves the property was written.
  UInt32 running = 1, size = 4;
  EXPECT_EQ(AudioObjectGetPropertyData(speaker, &goin, 0, nullptr, &size, &running), 0);
  EXPECT_EQ(running, 0u) << "the plug-in was told to stop";
  // It can start again, on a fresh timeline.
  ASSERT_EQ(AudioDeviceStart(speaker, self.id), 0);
  server.advance_frames(2 * 512);
  // The restart runs the next two due cycles, from the fresh timeline.
  EXPECT_EQ(self.calls, 5);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(speaker, self.id), 0);
}

TEST(AudioServer, SkipsBundlesItCannotLoad) {
  namespace fs = std::filesystem;
  // The probe only supplies a fresh temporary root, and deleting that root when the test ends also
  // removes other-root inside it.
  hal::testing::AudioServerWithDriver probe(hal::ClockKind::Manual); // only for a fresh root name
  std::string root = probe.root() + "/other-root";
  // The probe's server is stopped so a second server can start on the other root.
  hal::stop_server();
  hal::testing::install_bundle(root, hal::testing::built_driver_bundle());
  fs::path hal_dir = fs::path(root) / "Library/Audio/Plug-Ins/HAL";
  auto bundle = [&](const std::string& name, const std::string& plist) {
    fs::create_directories(hal_dir / name / "Contents");
    std::ofstream(hal_dir / name / "Contents/Info.plist") << plist;
  };
  // An unparsable Info.plist, a plug-in whose executable is missing, and a bundle with no audio
  // server plug-in type each give one load error.
  bundle("Broken.driver", "<plist><dict>");
  bundle("Missing.driver",
         "<plist><dict><key>CFBundleExecutable</key><string>Missing</string>"
         "<key>CFPlugInTypes</key><dict><key>443abab8-e7b3-491a-b985-beb9187030db</key>"
         "<array><string>F</string></array></dict>"
         "<key>CFPlugInFactories</key><dict><key>F</key><string>Factory</string></dict>"
         "</dict></plist>");
  bundle("Other.driver", "<plist><dict><key>CFBundleExecutable</key><string>X</string>"
                         "<key>CFPlugInTypes</key><dict/></dict></plist>");
  // A folder without an Info.plist adds no load error, since exactly three errors are expected.
  fs::create_directories(hal_dir / "NotABundle");

  ASSERT_EQ(hal::start_server({root, hal::ClockKind::Manual}), "");
  // A second start while running fails with a message and leaves the running server as it is.
  EXPECT_EQ(hal::start_server({root, hal::ClockKind::Manual}),
            "the audio server is already running");
  auto errors = hal::load_errors();
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_NE(errors[0].find("Broken.driver"), std::string::npos);
  EXPECT_NE(errors[1].find("Missing.driver"), std::string::npos);
  EXPECT_NE(errors[2].find("Other.driver: not an audio server plug-in"), std::string::npos);
  // Only the real driver loads, and it publishes its two devices.
  EXPECT_EQ(hal::loaded_plugins().size(), 1u);
  EXPECT_EQ(devices().size(), 2u);

  // A restart in the same process reuses the loaded plug-in.
  hal::stop_server();
  // The plug-in stays loaded for the life of the process, so the restart publishes the same two
  // devices without loading the bundle again.
  ASSERT_EQ(hal::start_server({root, hal::ClockKind::Manual}), "");
  EXPECT_EQ(devices().size(), 2u);
  EXPECT_EQ(text(devices()[0], kAudioDevicePropertyDeviceUID), kSpeakerUID);
}

} // namespace
