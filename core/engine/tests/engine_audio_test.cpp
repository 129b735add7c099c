// AudioEngine's I/O steps driven by hand with our own buffer lists; the devices come from the
// stand-in audio server on a manual clock, so none of their own cycles run. One test runs the
// pipes on the real clock to see when each started.

#include "core/engine/audio_engine.h"
#include "core/engine/tests/engine_test_support.h"
#include "testing/test_threads.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kp {
namespace {

// An AudioBufferList with `count` interleaved buffers of the given channels and frames.
class Buffers {
public:
  Buffers(std::vector<uint32_t> channels, std::vector<uint32_t> frames)
      : bytes_(AudioBufferListSize(static_cast<UInt32>(channels.size()))) {
    list()->mNumberBuffers = static_cast<UInt32>(channels.size());
    for (size_t b = 0; b < channels.size(); ++b) {
      data_.emplace_back(channels[b] * frames[b], 0.0f);
      list()->mBuffers[b].mNumberChannels = channels[b];
      list()->mBuffers[b].mDataByteSize = static_cast<UInt32>(data_[b].size() * sizeof(float));
      list()->mBuffers[b].mData = data_[b].data();
    }
  }
  AudioBufferList* list() { return reinterpret_cast<AudioBufferList*>(bytes_.data()); }
  std::vector<float>& data(size_t b) { return data_[b]; }

private:
  std::vector<unsigned char> bytes_;
  std::vector<std::vector<float>> data_;
};

void record_far_end(const float* far, float* out, uint32_t n, void* ctx) {
  auto* seen = static_cast<std::vector<float>*>(ctx);
  seen->insert(seen->end(), far, far + n);
  for (uint32_t i = 0; i < n; ++i) out[i] = 0.25f; // "the mix"
}

class AudioEngineTest : public ::testing::Test {
protected:
  AudioEngineSettings settings(const std::string& room = "") {
    AudioEngineSettings s;
    s.speaker_uid = "test.speaker";
    s.mic_uid = "test.mic";
    s.room_uid = room;
    return s;
  }
  // n frames of a constant stereo value into the speaker capture, in device-sized blocks.
  void speak(uint32_t n, float value) {
    while (n > 0) {
      const uint32_t m = std::min<uint32_t>(n, 512);
      Buffers in({2}, {m});
      std::fill(in.data(0).begin(), in.data(0).end(), value);
      audio.on_speaker_input(in.list(), m);
      n -= m;
    }
  }

  test::SimulatedPipes pipes{hal::ClockKind::Manual, true};
  AudioEngine audio;
};

TEST_F(AudioEngineTest, OpenErrors) {
  auto s = settings();
  s.mic_uid = "test.speaker";
  EXPECT_EQ(audio.open(s),
            "speaker and mic pipes are the same device; one virtual device is one loopback pipe "
            "and cannot serve as both");
  s = settings("missing.room");
  EXPECT_EQ(audio.open(s), "room output not found: missing.room");
  s = settings();
  s.speaker_uid = "none";
  EXPECT_EQ(audio.open(s), "speaker pipe not found: none");
  s = settings();
  s.block_frames = 1024;
  EXPECT_EQ(audio.open(s), "in engine mode target_fill_ms must cover the engine's tick "
                           "granularity and scheduler jitter, not just one device block");
  s.block_frames = 128;
  EXPECT_EQ(audio.open(s), "");
}

TEST(AudioEngineRates, RefusedRateFailsUnlessAlreadyClose) {
  test::TempDir root("hal");
  hal::ServerConfig sc;
  sc.system_root = root.path();
  sc.clock = hal::ClockKind::Manual;
  ASSERT_EQ(hal::start_server(sc), "");
  hal::SimulatedDevice speaker;
  speaker.uid = "slow.speaker";
  speaker.input_channels = 2;
  speaker.sample_rate = 44100.0;
  speaker.available_rates = {44100.0, 48000.0};
  const auto sp = hal::add_simulated_device(speaker);
  hal::SimulatedDevice mic;
  mic.uid = "close.mic";
  mic.sample_rate = 48000.5;
  const auto mc = hal::add_simulated_device(mic);
  hal::Faults refuse;
  refuse.refuse_rate = true;
  hal::set_faults(sp, refuse);
  hal::set_faults(mc, refuse);
  AudioEngine audio;
  AudioEngineSettings s;
  s.speaker_uid = "slow.speaker";
  s.mic_uid = "close.mic";
  EXPECT_EQ(audio.open(s),
            "speaker pipe is at 44100.000000 Hz and would not switch to 48000.000000");
  hal::set_faults(sp, hal::Faults{});
  EXPECT_EQ(audio.open(s), ""); // the mic refuses but is within 1 Hz
  audio.close();
  hal::stop_server();
}

TEST_F(AudioEngineTest, FailedMicStartStopsTheOthers) {
  ASSERT_EQ(audio.open(settings("test.room")), "");
  hal::Faults f;
  f.refuse_start = true;
  hal::set_faults(pipes.mic(), f);
  EXPECT_EQ(audio.start(), "could not start mic pipe");
  EXPECT_FALSE(audio.started());
  UInt32 running = 1, size = sizeof running;
  const AudioObjectPropertyAddress goin{kAudioDevicePropertyDeviceIsRunning,
                                        kAudioObjectPropertyScopeGlobal,
                                        kAudioObjectPropertyElementMain};
  ASSERT_EQ(AudioObjectGetPropertyData(pipes.speaker(), &goin, 0, nullptr, &size, &running), 0);
  EXPECT_EQ(running, 0u);
  ASSERT_EQ(AudioObjectGetPropertyData(pipes.room(), &goin, 0, nullptr, &size, &running), 0);
  EXPECT_EQ(running, 0u);
}

TEST_F(AudioEngineTest, MicPathPrimesThenResyncsOnlyWhenFarOff) {
  std::vector<float> far;
  audio.set_engine_callback(record_far_end, &far);
  ASSERT_EQ(audio.open(settings()), "");
  Buffers out({2}, {128});
  // Below the 1200-sample target the far end counts as silence; the phones' mix still goes out.
  speak(1000, 0.5f);
  audio.render_mic(out.list(), 128);
  EXPECT_EQ(far, std::vector<float>(128, 0.0f));
  EXPECT_EQ(out.data(0)[0], 0.25f);
  EXPECT_FALSE(audio.stats().primed);

  far.clear();
  speak(1000, 0.5f); // 2000: primes, 800 dropped
  audio.render_mic(out.list(), 128);
  EXPECT_TRUE(audio.stats().primed);
  EXPECT_EQ(far.size(), 128u);
  EXPECT_EQ(out.data(0)[0], 0.25f);
  EXPECT_EQ(out.data(0)[1], 0.25f);
  EXPECT_NEAR(audio.stats().fill, 2000.0, 1e-9);
  EXPECT_EQ(audio.stats().resyncs, 0u);

  // Back near the target, then 50 ms above it: no resync; 100 ms above: one.
  for (int i = 0; i < 20; ++i) {
    speak(128, 0.5f);
    audio.render_mic(out.list(), 128);
  }
  speak(2400, 0.5f);
  audio.render_mic(out.list(), 128);
  EXPECT_EQ(audio.stats().resyncs, 0u);
  speak(4800, 0.5f);
  audio.render_mic(out.list(), 128);
  EXPECT_EQ(audio.stats().resyncs, 1u);
  EXPECT_EQ(audio.stats().mic_underruns, 0u);

  // Running dry counts one underrun and primes again: the far end fades out, then stays silent
  // until the fill is back, for as long as that takes, under an unbroken mix.
  for (int i = 0; i < 40; ++i) audio.render_mic(out.list(), 128);
  EXPECT_EQ(audio.stats().mic_underruns, 1u);
  EXPECT_FALSE(audio.stats().primed);
  far.clear();
  for (int i = 0; i < 400; ++i) audio.render_mic(out.list(), 128);
  EXPECT_LT(*std::max_element(far.begin(), far.end()), 1e-3f);
  EXPECT_EQ(far.back(), 0.0f);
  EXPECT_EQ(out.data(0)[127], 0.25f);
  EXPECT_EQ(audio.stats().mic_underruns, 1u);
  far.clear();
  speak(1300, 0.5f);
  audio.render_mic(out.list(), 128);
  EXPECT_TRUE(audio.stats().primed);
  EXPECT_EQ(far.size(), 128u);

  // A restart begins with an empty ring and primes again rather than reading it dry.
  audio.close();
  ASSERT_EQ(audio.open(settings()), "");
  EXPECT_FALSE(audio.stats().primed);
  const uint64_t underruns = audio.stats().mic_underruns;
  speak(128, 0.5f);
  audio.render_mic(out.list(), 128);
  EXPECT_EQ(audio.stats().mic_underruns, underruns);
}

// A far end that runs dry is continued and fades out instead of stepping to silence, and is
// crossfaded back in when it returns: the phones hear no cut in it either way.
TEST_F(AudioEngineTest, AFarEndThatRunsDryFadesOutAndBackIn) {
  std::vector<float> far;
  audio.set_engine_callback(record_far_end, &far);
  ASSERT_EQ(audio.open(settings()), "");
  Buffers out({2}, {128});
  double phase = 0.0;
  auto speak_tone = [&](uint32_t n) {
    Buffers in({2}, {n});
    for (uint32_t i = 0; i < n; ++i, phase += 2.0 * M_PI * 300.0 / 48000.0)
      in.data(0)[2 * i] = in.data(0)[2 * i + 1] = 0.5f * static_cast<float>(std::sin(phase));
    audio.on_speaker_input(in.list(), n);
  };
  speak_tone(1300);
  for (int i = 0; i < 20; ++i) {
    audio.render_mic(out.list(), 128);
    speak_tone(128);
  }
  size_t dry_at = 0;
  for (int i = 0; i < 20; ++i) {
    const size_t before = far.size();
    audio.render_mic(out.list(), 128);
    if (dry_at == 0 && audio.stats().mic_underruns == 1) dry_at = before;
  }
  ASSERT_GT(dry_at, 0u) << "the far end never ran dry";
  for (int i = 0; i < 40; ++i) {
    speak_tone(128);
    audio.render_mic(out.list(), 128);
  }
  ASSERT_TRUE(audio.stats().primed);
  for (size_t i = dry_at; i < dry_at + 480; ++i) ASSERT_NE(far[i], 0.0f) << "cut at sample " << i;
  float step = 0.0f;
  for (size_t i = 1; i < far.size(); ++i) step = std::max(step, std::fabs(far[i] - far[i - 1]));
  EXPECT_LT(step, 0.05f) << "a tone step is 0.02, a cut up to 0.5";
}

// The I/O steps make no system call, not even a report that the far end ran dry.
TEST_F(AudioEngineTest, TheIoStepsWriteNothingWhenTheFarEndRunsDry) {
  ASSERT_EQ(audio.open(settings()), "");
  Buffers out({2}, {128});
  ::testing::internal::CaptureStderr();
  speak(1300, 0.5f);
  for (int i = 0; i < 40; ++i) audio.render_mic(out.list(), 128);
  const std::string written = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(audio.stats().mic_underruns, 1u);
  EXPECT_EQ(written, "");
}

TEST_F(AudioEngineTest, SpeakerFoldsToMonoAndMeters) {
  std::vector<float> far;
  audio.set_engine_callback(record_far_end, &far);
  ASSERT_EQ(audio.open(settings()), "");
  Buffers stereo({2}, {650});
  for (size_t i = 0; i < 650; ++i) { // left 1, right -0.5
    stereo.data(0)[2 * i] = 1.0f;
    stereo.data(0)[2 * i + 1] = -0.5f;
  }
  audio.on_speaker_input(stereo.list(), 650);
  audio.on_speaker_input(stereo.list(), 650);
  float levels[16];
  ASSERT_EQ(audio.channel_levels(levels, 16), 16u);
  EXPECT_NEAR(levels[0], 1.0f, 1e-6);
  EXPECT_NEAR(levels[1], 0.5f, 1e-6);
  EXPECT_EQ(audio.channel_levels(levels, 0), 0u);
  EXPECT_NEAR(audio.stats().speaker_peak, 0.25f, 1e-6);

  Buffers out({2}, {128});
  audio.render_mic(out.list(), 128);
  ASSERT_EQ(far.size(), 128u);
  EXPECT_NEAR(far[100], 0.25f, 1e-6);

  // Two non-interleaved mono buffers are averaged the same way; a buffer shorter than the
  // frame count is read only as far as it goes.
  Buffers split({1, 1}, {128, 64});
  std::fill(split.data(0).begin(), split.data(0).end(), 1.0f);
  audio.on_speaker_input(split.list(), 128);
  EXPECT_EQ(audio.stats().speaker_overflows, 0u);
}

// Silence after sound reads as levels of exactly 0 and a silent far end; one sample in the last
// frame's right channel is not silence.
TEST_F(AudioEngineTest, SpeakerSilenceMetersZeroAndOneSampleShows) {
  ASSERT_EQ(audio.open(settings()), "");
  Buffers stereo({2}, {131});
  std::fill(stereo.data(0).begin(), stereo.data(0).end(), 0.5f);
  audio.on_speaker_input(stereo.list(), 131);
  std::fill(stereo.data(0).begin(), stereo.data(0).end(), 0.0f);
  audio.on_speaker_input(stereo.list(), 131);
  float levels[16];
  ASSERT_EQ(audio.channel_levels(levels, 16), 16u);
  EXPECT_EQ(levels[0], 0.0f);
  EXPECT_EQ(levels[1], 0.0f);
  stereo.data(0)[2 * 130 + 1] = -0.25f;
  audio.on_speaker_input(stereo.list(), 131);
  ASSERT_EQ(audio.channel_levels(levels, 16), 16u);
  EXPECT_EQ(levels[0], 0.0f);
  EXPECT_NEAR(levels[1], 0.25f / std::sqrt(131.0f), 1e-6);
}

TEST_F(AudioEngineTest, FanOutRespectsEachBuffer) {
  Buffers out({2, 1, 3}, {128, 32, 128});
  out.list()->mBuffers[2].mData = nullptr; // skipped
  std::fill(out.data(0).begin(), out.data(0).end(), 9.0f);
  std::fill(out.data(1).begin(), out.data(1).end(), 9.0f);
  std::vector<float> mono(64, 0.5f);
  fan_out_mono(out.list(), 64, mono.data());
  EXPECT_EQ(out.data(0)[0], 0.5f);
  EXPECT_EQ(out.data(0)[127], 0.5f);
  EXPECT_EQ(out.data(0)[128], 0.0f); // frames beyond the count are zeroed
  EXPECT_EQ(out.data(0)[255], 0.0f);
  EXPECT_EQ(out.data(1)[31], 0.5f); // 32 frames fit, no more written
  EXPECT_EQ(out.data(2)[0], 0.0f);
}

TEST_F(AudioEngineTest, RoomOutputPlaysFarEndOnEveryChannelAndTheChirpOnce) {
  ASSERT_EQ(audio.open(settings("test.room")), "");
  ASSERT_TRUE(audio.has_room_output());
  Buffers room({4}, {128});
  speak(1300, 0.1f);
  audio.render_room(room.list(), 128);
  for (int c = 0; c < 4; ++c) EXPECT_NEAR(room.data(0)[4 * 50 + c], 0.1f, 1e-6);

  audio.trigger_chirp();
  double chirp_energy = 0.0;
  for (int block = 0; block < 100; ++block) {
    speak(128, 0.0f);
    audio.render_room(room.list(), 128);
    for (size_t i = 0; i < 128; ++i) {
      const float v = room.data(0)[4 * i];
      EXPECT_EQ(v, room.data(0)[4 * i + 3]);
      if (block * 128 + int(i) >= 9600 + 128) {
        EXPECT_NEAR(v, 0.0f, 1e-6);
      }
      chirp_energy += v * v;
    }
  }
  EXPECT_GT(chirp_energy, 10.0);
  audio.close();
  EXPECT_FALSE(audio.has_room_output());
}

// Where a pipe's sample time 0 fell on the host clock (nanoseconds), from a cycle's input time.
OSStatus note_timeline_start(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                             const AudioTimeStamp* input_time, AudioBufferList*,
                             const AudioTimeStamp*, void* start_ns) {
  static_cast<std::atomic<double>*>(start_ns)->store(static_cast<double>(input_time->mHostTime) -
                                                     input_time->mSampleTime * 1e9 / 48000.0);
  return kAudioHardwareNoError;
}

// A pipe's note_timeline_start, stopped and destroyed however the test ends, before the value it
// writes to goes out of scope.
class TimelineNote {
public:
  TimelineNote(AudioObjectID pipe, std::atomic<double>* start_ns) : pipe_(pipe) {
    if (AudioDeviceCreateIOProcID(pipe, note_timeline_start, start_ns, &proc_) != 0)
      proc_ = nullptr;
  }
  ~TimelineNote() {
    if (!proc_) return;
    AudioDeviceStop(pipe_, proc_);
    AudioDeviceDestroyIOProcID(pipe_, proc_);
  }
  TimelineNote(const TimelineNote&) = delete;
  TimelineNote& operator=(const TimelineNote&) = delete;
  bool start() { return proc_ && AudioDeviceStart(pipe_, proc_) == 0; }

private:
  AudioObjectID pipe_;
  AudioDeviceIOProcID proc_ = nullptr;
};

// Pipes started together would wake together, and which of them runs first in a cycle would be
// the scheduler's choice; half a cycle apart, the far end the microphone pipe reads was always
// written half a cycle before. Sleeps only ever run long, so the gap is never shorter under load.
TEST(AudioEngineRealClock, TheMicrophonePipeStartsHalfACycleAfterTheSpeakerPipe) {
  test::SimulatedPipes pipes{hal::ClockKind::RealTime};
  AudioEngine audio;
  AudioEngineSettings s;
  s.speaker_uid = "test.speaker";
  s.mic_uid = "test.mic";
  ASSERT_EQ(audio.open(s), "");
  ASSERT_EQ(audio.start(), "");
  std::atomic<double> speaker_start{-1.0}, mic_start{-1.0};
  TimelineNote speaker_note(pipes.speaker(), &speaker_start), mic_note(pipes.mic(), &mic_start);
  ASSERT_TRUE(speaker_note.start());
  ASSERT_TRUE(mic_note.start());
  // Each pipe's next cycle, however long a loaded machine holds it up.
  test::wait_until([&] { return speaker_start.load() >= 0.0 && mic_start.load() >= 0.0; });
  EXPECT_GE(mic_start.load() - speaker_start.load(), 0.5 * s.block_frames / s.sample_rate * 1e9);
}

} // namespace
} // namespace kp
