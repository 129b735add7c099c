// The loopback pipes and their clock: the plug-in's I/O operations called
// directly, and whole I/O cycles driven by the stand-in server on a manual clock.

#include "platform/audio/driver_interface.h"
#include "platform/audio/testing.h"
#include "platform/audio/tests/io_proc.h"
#include "platform/cf/host_clock.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

namespace {

constexpr AudioObjectID kSpeaker = 2, kMic = 5;
constexpr UInt32 kRead = FourCC("read"), kWrite = FourCC("rite");
// Host ticks (ns) of one 2048-frame period at 48 kHz, as the plug-in truncates it.
constexpr UInt64 kPeriod = UInt64(1e9 / 48000.0 * 2048.0);

// A 440 Hz tone at 0.5, continuous in the device's sample time (every channel alike).
float tone_at(double sample_time, UInt32 = 0, float = 1.0f) {
  return 0.5f * float(std::sin(2 * M_PI * 440.0 * sample_time / 48000.0));
}

class Loopback : public ::testing::Test {
protected:
  Loopback() : server_(hal::ClockKind::Manual) {
    ref_ = static_cast<AudioServerPlugInDriverRef>(server_.driver());
  }
  AudioServerPlugInDriverInterface* d() { return *ref_; }

  void write(AudioObjectID dev, double t, std::vector<float> frames) {
    AudioServerPlugInIOCycleInfo info{};
    info.mOutputTime.mSampleTime = t;
    d()->DoIOOperation(ref_, dev, 0, 0, kWrite, UInt32(frames.size() / 2), &info, frames.data(),
                       nullptr);
  }
  std::vector<float> read(AudioObjectID dev, double t, UInt32 n) {
    std::vector<float> out(2 * n, -9.0f);
    AudioServerPlugInIOCycleInfo info{};
    info.mInputTime.mSampleTime = t;
    d()->DoIOOperation(ref_, dev, 0, 0, kRead, n, &info, out.data(), nullptr);
    return out;
  }
  struct Stamp {
    Float64 sample;
    UInt64 host;
    UInt64 seed;
  };
  Stamp zero(AudioObjectID obj) {
    Stamp s{};
    EXPECT_EQ(d()->GetZeroTimeStamp(ref_, obj, 0, &s.sample, &s.host, &s.seed), 0);
    return s;
  }
  UInt32 running(AudioObjectID dev) {
    AudioObjectPropertyAddress a{kAudioDevicePropertyDeviceIsRunning,
                                 kAudioObjectPropertyScopeGlobal, 0};
    UInt32 v = 99, out = 0;
    d()->GetPropertyData(ref_, dev, 0, &a, 0, nullptr, 4, &out, &v);
    return v;
  }

  hal::testing::AudioServerWithDriver server_;
  AudioServerPlugInDriverRef ref_ = nullptr;
};

TEST_F(Loopback, ZeroTimeStampsAdvanceInWholePeriodsAndRestart) {
  HostClockAdvanceManual(12345);
  const UInt64 start = mach_absolute_time();
  ASSERT_EQ(d()->StartIO(ref_, kSpeaker, 0), 0);
  Stamp s = zero(kSpeaker);
  EXPECT_EQ(s.sample, 0.0);
  EXPECT_EQ(s.host, start);
  EXPECT_EQ(s.seed, 1u);

  HostClockAdvanceManual(kPeriod * 11 / 2); // 5.5 periods
  s = zero(kSpeaker);
  EXPECT_EQ(s.sample, 10240.0);
  EXPECT_EQ(s.host, start + 5 * kPeriod);
  // A stream id reaches the same clock.
  EXPECT_EQ(zero(4).sample, 10240.0);

  // Idle: the clock keeps running from its anchor.
  ASSERT_EQ(d()->StopIO(ref_, kSpeaker, 0), 0);
  HostClockAdvanceManual(kPeriod);
  EXPECT_EQ(zero(kSpeaker).sample, 12288.0);

  // A new first start begins a new timeline at 0.
  HostClockAdvanceManual(777);
  const UInt64 restart = mach_absolute_time();
  ASSERT_EQ(d()->StartIO(ref_, 3, 0), 0);
  s = zero(kSpeaker);
  EXPECT_EQ(s.sample, 0.0);
  EXPECT_EQ(s.host, restart);
  d()->StopIO(ref_, kSpeaker, 0);
}

TEST_F(Loopback, IdleClockFarFromItsAnchorIsCountedAtOnce) {
  // Never started: the anchor is still host time 0. Eleven days of host time
  // are 23 million periods.
  HostClockSetManual(1'000'000'000'000'000ull);
  Stamp s = zero(kMic);
  const UInt64 periods = 1'000'000'000'000'000ull / kPeriod;
  EXPECT_EQ(s.sample, double(periods) * 2048.0);
  EXPECT_EQ(s.host, periods * kPeriod);
}

TEST_F(Loopback, TwoClientsShareOneTimelineAndRing) {
  ASSERT_EQ(d()->StartIO(ref_, kSpeaker, 0), 0);
  const Stamp first = zero(kSpeaker);
  write(kSpeaker, 10, {0.5f, -0.5f});
  HostClockAdvanceManual(kPeriod * 2);

  ASSERT_EQ(d()->StartIO(ref_, kSpeaker, 1), 0); // neither moves the anchors nor clears
  EXPECT_EQ(zero(kSpeaker).host, first.host + 2 * kPeriod);
  EXPECT_EQ(read(kSpeaker, 10, 1), (std::vector<float>{0.5f, -0.5f}));

  EXPECT_EQ(d()->StopIO(ref_, kSpeaker, 1), 0);
  EXPECT_EQ(running(kSpeaker), 1u);
  EXPECT_EQ(d()->StopIO(ref_, kSpeaker, 0), 0);
  EXPECT_EQ(running(kSpeaker), 0u);
  // Surplus stops leave the count at 0: the next start is a first start again.
  EXPECT_EQ(d()->StopIO(ref_, kSpeaker, 0), 0);
  EXPECT_EQ(running(kSpeaker), 0u);
  ASSERT_EQ(d()->StartIO(ref_, kSpeaker, 0), 0);
  EXPECT_EQ(zero(kSpeaker).sample, 0.0);
  EXPECT_EQ(read(kSpeaker, 10, 1), (std::vector<float>{0.0f, 0.0f})) << "ring cleared";
  d()->StopIO(ref_, kSpeaker, 0);
}

TEST_F(Loopback, RingWrapsAndDoesNotLeakBetweenPipes) {
  ASSERT_EQ(d()->StartIO(ref_, 4, 0), 0); // the output stream selects the speaker pipe
  EXPECT_EQ(running(kSpeaker), 1u);
  EXPECT_EQ(running(kMic), 0u);
  ASSERT_EQ(d()->StartIO(ref_, kMic, 0), 0);

  write(kSpeaker, 16383, {1, 2, 3, 4}); // slots 16383 and 0
  EXPECT_EQ(read(kSpeaker, 16383, 2), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(read(kSpeaker, 16384, 1), (std::vector<float>{3, 4}));
  EXPECT_EQ(read(kSpeaker, 16383.75, 1), (std::vector<float>{1, 2})) << "fractions truncate";
  // Times that name no frame are skipped: the buffer stays as it was.
  for (double bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(), 1e30, -1e30}) {
    EXPECT_EQ(read(kSpeaker, bad, 1), (std::vector<float>{-9, -9})) << bad;
    write(kSpeaker, bad, {7, 7});
  }
  EXPECT_EQ(read(kSpeaker, 16383, 2), (std::vector<float>{1, 2, 3, 4}));

  // The microphone pipe has its own ring.
  EXPECT_EQ(read(kMic, 16383, 2), (std::vector<float>{0, 0, 0, 0}));
  write(kMic, 16383, {5, 6, 7, 8});
  EXPECT_EQ(read(kSpeaker, 16383, 2), (std::vector<float>{1, 2, 3, 4}));
  // Negative times name frames by the same masking.
  write(kMic, -1, {9, 10, 11, 12});
  EXPECT_EQ(read(kMic, -1, 2), (std::vector<float>{9, 10, 11, 12}));

  // Other operations are declined and ignored.
  Boolean will = true, in_place = false;
  for (UInt32 op : {kRead, kWrite}) {
    EXPECT_EQ(d()->WillDoIOOperation(ref_, kSpeaker, 0, op, &will, &in_place), 0);
    EXPECT_TRUE(will);
    EXPECT_TRUE(in_place);
  }
  EXPECT_EQ(d()->WillDoIOOperation(ref_, kSpeaker, 0, FourCC("mixo"), &will, &in_place), 0);
  EXPECT_FALSE(will);
  std::vector<float> buf{9, 9};
  AudioServerPlugInIOCycleInfo info{};
  info.mOutputTime.mSampleTime = 16383;
  info.mInputTime.mSampleTime = 16383;
  d()->DoIOOperation(ref_, kSpeaker, 0, 0, FourCC("mixo"), 1, &info, buf.data(), nullptr);
  EXPECT_EQ(buf, (std::vector<float>{9, 9}));
  EXPECT_EQ(read(kSpeaker, 16383, 1), (std::vector<float>{1, 2}));
  d()->StopIO(ref_, kSpeaker, 0);
  d()->StopIO(ref_, kMic, 0);
}

// Writes and reads of every length around the ring's end, up to longer than the ring: each frame
// lands in its own slot and comes back whole, and of a write longer than the ring only the last
// lap stays. A ring read before any write (the ring as it is) and one after (the written run)
// both see it.
TEST_F(Loopback, SpansAroundTheRingsEndComeBackFrameForFrame) {
  constexpr SInt64 kLap = 16384;
  // A distinct value for each frame and channel.
  auto frames = [](SInt64 from, UInt32 n) {
    std::vector<float> v(2 * n);
    for (UInt32 i = 0; i < n; ++i) {
      v[2 * i] = float(from + i);
      v[2 * i + 1] = -float(from + i) - 0.5f;
    }
    return v;
  };
  struct Case {
    SInt64 at;
    UInt32 n;
  } cases[] = {{kLap - 1, 1},        {kLap - 1, 2},        {kLap - 100, 128}, {kLap - 128, 128},
               {kLap, 128},          {2 * kLap - 5, 4096}, {-3, 7},           {kLap - 7, kLap},
               {kLap - 7, kLap + 9}, {5, 2 * kLap + 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "write of " << c.n << " frames at " << c.at);
    ASSERT_EQ(d()->StartIO(ref_, kMic, 0), 0); // a fresh ring, nothing written yet
    std::vector<float> zeros(2 * size_t(c.n), 0.0f);
    ASSERT_EQ(read(kMic, double(c.at), c.n), zeros);
    write(kMic, double(c.at), frames(c.at, c.n));
    const UInt32 lap = std::min<UInt32>(c.n, kLap);
    const SInt64 from = c.at + SInt64(c.n - lap);
    std::vector<float> got = read(kMic, double(from), lap);
    ASSERT_EQ(got, frames(from, lap));
    d()->StopIO(ref_, kMic, 0);
  }
}

// The writer skipped ahead, so a read finds frames nobody wrote: the last audio continues and
// fades instead of a step into silence, and the audio written after the gap is crossfaded in.
TEST_F(Loopback, FramesNobodyWroteAreBridgedThenCrossfadedBack) {
  ASSERT_EQ(d()->StartIO(ref_, kMic, 0), 0);
  auto tone = [](SInt64 from, UInt32 n) {
    std::vector<float> v(2 * n);
    for (UInt32 i = 0; i < n; ++i) v[2 * i] = v[2 * i + 1] = tone_at(double(from + i));
    return v;
  };
  auto largest_step = [](const std::vector<float>& x, float before) {
    float step = std::fabs(x[0] - before);
    for (size_t i = 2; i < x.size(); i += 2) step = std::max(step, std::fabs(x[i] - x[i - 2]));
    return step;
  };
  // A 440 Hz tone at 0.5 moves at most 0.03 a frame; a cut moves up to 0.5.
  constexpr float kSmooth = 0.08f;

  write(kMic, 0, tone(0, 1024));
  const std::vector<float> heard = read(kMic, 0, 1024);
  EXPECT_EQ(heard, tone(0, 1024)) << "what was written comes back as it was";

  const std::vector<float> bridged = read(kMic, 1024, 512);
  EXPECT_LT(largest_step(bridged, heard[2 * 1023]), kSmooth);
  for (UInt32 i = 0; i < 240; ++i) ASSERT_NE(bridged[2 * i], 0.0f) << "silence at frame " << i;
  auto level = [](const std::vector<float>& x, size_t from) {
    double e = 0;
    for (size_t i = from; i < from + 128; i += 2) e += x[i] * x[i];
    return e;
  };
  EXPECT_LT(level(bridged, 2 * 448), level(bridged, 0) * 0.25) << "the bridge fades";

  write(kMic, 2048, tone(2048, 512));
  const std::vector<float> back = read(kMic, 2048, 512);
  EXPECT_LT(largest_step(back, bridged[2 * 511]), kSmooth);
  const std::vector<float> want = tone(2048, 512);
  EXPECT_EQ(std::vector<float>(back.begin() + 2 * 64, back.end()),
            std::vector<float>(want.begin() + 2 * 64, want.end()))
      << "past the crossfade the written audio comes back as it was";
  d()->StopIO(ref_, kMic, 0);
}

// --- whole cycles through the server --------------------------------------------------

// A value unique to each frame and channel, exact in a float.
float marker(double sample_time, UInt32 ch, float tag) {
  return tag * float((int64_t(sample_time) % 100000) * 2 + ch + 1);
}

struct Writer {
  float tag = 1.0f;
  int cycles_to_write = 1 << 30; // then leaves its output as given (silent)
  int cycles = 0;
  float (*value)(double sample_time, UInt32 ch, float tag) = marker;
};

OSStatus write_proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                    const AudioTimeStamp*, AudioBufferList* out, const AudioTimeStamp* out_time,
                    void* ctx) {
  auto* w = static_cast<Writer*>(ctx);
  if (w->cycles++ >= w->cycles_to_write) return 0;
  const AudioBuffer& b = out->mBuffers[0];
  auto* f = static_cast<float*>(b.mData);
  UInt32 frames = b.mDataByteSize / (4 * b.mNumberChannels);
  for (UInt32 i = 0; i < frames; ++i)
    for (UInt32 c = 0; c < b.mNumberChannels; ++c)
      f[i * b.mNumberChannels + c] = w->value(out_time->mSampleTime + i, c, w->tag);
  return 0;
}

struct Reader {
  std::vector<float> samples; // interleaved stereo
  std::vector<double> times;  // input sample time of each frame
};

OSStatus read_proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in,
                   const AudioTimeStamp* in_time, AudioBufferList*, const AudioTimeStamp*,
                   void* ctx) {
  auto* r = static_cast<Reader*>(ctx);
  const AudioBuffer& b = in->mBuffers[0];
  auto* f = static_cast<const float*>(b.mData);
  UInt32 frames = b.mDataByteSize / (4 * b.mNumberChannels);
  for (UInt32 i = 0; i < frames; ++i) {
    r->times.push_back(in_time->mSampleTime + i);
    r->samples.push_back(f[2 * i]);
    r->samples.push_back(f[2 * i + 1]);
  }
  return 0;
}

using hal::testing::Proc;

TEST_F(Loopback, CyclesCarryOutputBackToInputAcrossTheRingWrap) {
  AudioObjectID speaker = server_.device("nl.vardmoor.orvane.speaker");
  AudioObjectID mic = server_.device("nl.vardmoor.orvane.microphone");
  Writer w;
  Reader speaker_in, mic_in;
  Proc write(speaker, write_proc, &w), listen(speaker, read_proc, &speaker_in),
      listen_mic(mic, read_proc, &mic_in);
  ASSERT_EQ(write.start(), 0);
  ASSERT_EQ(listen.start(), 0);
  ASSERT_EQ(listen_mic.start(), 0);
  server_.advance_frames(40 * 512); // 20480 frames: past the 16384-frame ring

  ASSERT_GE(speaker_in.times.size(), 39u * 512);
  size_t checked = 0;
  for (size_t i = 0; i < speaker_in.times.size(); ++i) {
    double t = speaker_in.times[i];
    // The first cycle's input precedes anything written.
    float want0 = t < 512 ? 0.0f : marker(t, 0, 1), want1 = t < 512 ? 0.0f : marker(t, 1, 1);
    ASSERT_EQ(speaker_in.samples[2 * i], want0) << "frame " << t;
    ASSERT_EQ(speaker_in.samples[2 * i + 1], want1) << "frame " << t;
    checked += t >= 16384;
  }
  EXPECT_GT(checked, 3000u);
  for (float x : mic_in.samples) ASSERT_EQ(x, 0.0f) << "speaker audio reached the microphone pipe";
}

TEST_F(Loopback, TwoClientsMixAndOneStops) {
  AudioObjectID speaker = server_.device("nl.vardmoor.orvane.speaker");
  Writer a{1.0f}, b{1000.0f};
  Reader in;
  Proc pa(speaker, write_proc, &a), pb(speaker, write_proc, &b), listen(speaker, read_proc, &in);
  ASSERT_EQ(pa.start(), 0);
  ASSERT_EQ(pb.start(), 0);
  ASSERT_EQ(listen.start(), 0);
  server_.advance_frames(10 * 512);
  ASSERT_EQ(pb.stop(), 0);
  const double stopped_at = in.times.back() + 1; // b's last output was read up to here + 512
  server_.advance_frames(10 * 512);

  AudioObjectPropertyAddress running{kAudioDevicePropertyDeviceIsRunning,
                                     kAudioObjectPropertyScopeGlobal, 0};
  UInt32 v = 0, size = 4;
  EXPECT_EQ(AudioObjectGetPropertyData(speaker, &running, 0, nullptr, &size, &v), 0);
  EXPECT_EQ(v, 1u);
  for (size_t i = 0; i < in.times.size(); ++i) {
    double t = in.times[i];
    if (t < 512) continue;
    float want = t < stopped_at + 512 ? marker(t, 0, 1) + marker(t, 0, 1000) : marker(t, 0, 1);
    ASSERT_EQ(in.samples[2 * i], want) << "frame " << t;
  }
  ASSERT_EQ(pa.stop(), 0);
  ASSERT_EQ(listen.stop(), 0);
  EXPECT_EQ(AudioObjectGetPropertyData(speaker, &running, 0, nullptr, &size, &v), 0);
  EXPECT_EQ(v, 0u);
}

TEST_F(Loopback, SilentClientsOverwriteOldAudio) {
  AudioObjectID mic = server_.device("nl.vardmoor.orvane.microphone");
  Writer w;
  w.cycles_to_write = 4;
  Reader in;
  Proc write(mic, write_proc, &w), listen(mic, read_proc, &in);
  ASSERT_EQ(write.start(), 0);
  ASSERT_EQ(listen.start(), 0);
  server_.advance_frames(50 * 512);
  size_t late = 0;
  for (size_t i = 0; i < in.times.size(); ++i) {
    if (in.times[i] < 16384) continue;
    ++late;
    ASSERT_EQ(in.samples[2 * i], 0.0f) << "stale audio replayed at frame " << in.times[i];
  }
  EXPECT_GT(late, 5000u);
}

TEST_F(Loopback, GrowingBufferNeverReadsALapOld) {
  AudioObjectID speaker = server_.device("nl.vardmoor.orvane.speaker");
  auto fsiz = AudioObjectPropertyAddress{kAudioDevicePropertyBufferFrameSize,
                                         kAudioObjectPropertyScopeGlobal, 0};
  UInt32 frames = 128;
  ASSERT_EQ(AudioObjectSetPropertyData(speaker, &fsiz, 0, nullptr, 4, &frames), 0);
  Writer w;
  Reader in;
  Proc write(speaker, write_proc, &w), listen(speaker, read_proc, &in);
  ASSERT_EQ(write.start(), 0);
  ASSERT_EQ(listen.start(), 0);
  server_.advance_frames(20000); // more than a ring of 128-frame cycles
  frames = 4096;
  ASSERT_EQ(AudioObjectSetPropertyData(speaker, &fsiz, 0, nullptr, 4, &frames), 0);
  server_.advance_frames(3 * 4096);
  // What the larger cycles read past the last write is bridged from the audio before it.
  size_t heard = 0;
  for (size_t i = 0; i < in.times.size(); ++i) {
    const double t = in.times[i];
    const float x = in.samples[2 * i];
    ASSERT_NE(x, marker(t - 16384, 0, 1)) << "a lap old at frame " << t;
    heard += x == marker(t, 0, 1);
  }
  EXPECT_GT(heard, 20000u);
}

// The writer's cycles came so late that the server skipped ahead past them: the cycle after the
// skip reads frames nobody wrote, which continue the tone before the gap and fade, and the tone
// written after it is crossfaded in. No run of silence, no step.
TEST_F(Loopback, ACycleSkippedAheadIsBridgedNotCut) {
  AudioObjectID mic = server_.device("nl.vardmoor.orvane.microphone");
  auto fsiz = AudioObjectPropertyAddress{kAudioDevicePropertyBufferFrameSize,
                                         kAudioObjectPropertyScopeGlobal, 0};
  UInt32 frames = 128;
  ASSERT_EQ(AudioObjectSetPropertyData(mic, &fsiz, 0, nullptr, 4, &frames), 0);
  Writer tone;
  tone.value = tone_at;
  Reader in;
  Proc speak(mic, write_proc, &tone), listen(mic, read_proc, &in);
  ASSERT_EQ(speak.start(), 0);
  ASSERT_EQ(listen.start(), 0);
  server_.advance_frames(48000 / 2);
  hal::inject_stall(mic, 200);
  server_.advance_frames(48000);
  ASSERT_GT(hal::device_counters(mic).skipped_cycles, 0u);

  size_t first = 0;
  while (first < in.times.size() && in.samples[2 * first] == 0.0f) ++first;
  ASSERT_LT(first, 1024u) << "the tone never came back";
  float step = 0.0f;
  for (size_t i = first; i < in.times.size(); ++i) {
    ASSERT_NE(in.samples[2 * i], 0.0f) << "silence at frame " << in.times[i];
    if (i > first) step = std::max(step, std::fabs(in.samples[2 * i] - in.samples[2 * i - 2]));
  }
  // The tone moves at most 0.03 a frame; a cut or a jump to another phase moves up to 0.5.
  EXPECT_LT(step, 0.08f);
}

} // namespace
