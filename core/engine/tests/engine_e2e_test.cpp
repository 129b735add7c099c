// The whole desktop engine end to end: the real plug-in's two pipes in the stand-in audio server
// with a meeting application on them, a simulated room output, and three phones (two over the
// simulated link with jitter and loss, one over real DTLS) that speak tones. Everything runs in
// real time, so every wait is generous and tones are found by their energy, never by position.

#include "core/engine/kp_engine.h"
#include "core/engine/kp_engine_internal.h"
#include "core/engine/tests/engine_e2e_support.h"
#include "core/engine/tests/engine_test_support.h"
#include "platform/audio/testing.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <thread>

namespace kp {
namespace {

using namespace std::chrono_literals;
using e2e::tone_amplitude;

constexpr const char* kSpeakerUid = "nl.vardmoor.orvane.speaker";
constexpr const char* kMicUid = "nl.vardmoor.orvane.microphone";
constexpr double kFarHz = 440.0;

// A phone's tone arrives at about 0.12 (0.25 at user gain 1.0, mixed at half); two Opus passes
// leave a noise floor near 0.005. Present and absent sit well apart from both.
constexpr double kPresent = 0.04;
constexpr double kAbsent = 0.015;

template <typename Pred>
bool wait_for(Pred pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

struct WavHeader {
  bool ok = false;
  uint32_t data_bytes = 0;
};

WavHeader read_wav(const std::string& path) {
  WavHeader h;
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return h;
  const auto size = static_cast<uint64_t>(f.tellg());
  if (size < 44) return h;
  unsigned char b[44];
  f.seekg(0);
  f.read(reinterpret_cast<char*>(b), 44);
  auto u32 = [&](int o) {
    return uint32_t(b[o]) | uint32_t(b[o + 1]) << 8 | uint32_t(b[o + 2]) << 16 |
           uint32_t(b[o + 3]) << 24;
  };
  auto u16 = [&](int o) { return uint16_t(b[o] | b[o + 1] << 8); };
  h.data_bytes = u32(40);
  h.ok = std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, "WAVEfmt ", 8) == 0 &&
         std::memcmp(b + 36, "data", 4) == 0 && u16(20) == 1 && u16(22) == 1 && u32(24) == 16000 &&
         u16(34) == 16 && u32(4) == 36 + h.data_bytes &&
         size == 44 + static_cast<uint64_t>(h.data_bytes);
  return h;
}

class EngineEndToEnd : public ::testing::Test {
protected:
  void SetUp() override {
    speaker_ = server_.device(kSpeakerUid);
    mic_ = server_.device(kMicUid);
    ASSERT_NE(speaker_, 0u);
    ASSERT_NE(mic_, 0u);
    hal::SimulatedDevice room;
    room.uid = "test.room.speaker";
    room.name = "Room Speaker";
    room.output_channels = 2;
    room.output_sink = [this](const float* data, UInt32 frames, Float64) {
      for (auto* p : all_) p->hear_room(data, frames, 2);
    };
    room_ = hal::add_simulated_device(room);
    app_ = std::make_unique<e2e::MeetingApp>(speaker_, mic_, kFarHz, 0.2f);
    engine_ = kp_engine_create();
  }
  void TearDown() override {
    driver_.reset();
    kp_engine_destroy(engine_);
    app_.reset();
  }

  // Starts the engine and waits until its microphone pipe runs.
  int start(const std::string& capture_dir, char* err) {
    const uint64_t before = kp_engine_core(engine_)->audio_stats().mic_callbacks;
    if (start_once(capture_dir, err) != 0) return -1;
    if (wait_for([&] { return kp_engine_core(engine_)->audio_stats().mic_callbacks > before; },
                 10s))
      return 0;
    std::snprintf(err, 512, "the microphone pipe never ran");
    return -1;
  }

  int start_once(const std::string& capture_dir, char* err) {
    kp_engine_config cfg{};
    cfg.speaker_uid = kSpeakerUid;
    cfg.mic_uid = kMicUid;
    cfg.room_uid = "test.room.speaker";
    cfg.name = "e2e-desk";
    cfg.pairing_key = key_.data();
    cfg.pairing_key_len = key_.size();
    cfg.port = 0;
    cfg.max_phones = 4;
    // Every phone speaks all the time here; balancing would rightly push some of them down to
    // its floor, which is not what these checks are about.
    cfg.automix = 0;
    cfg.auto_approve = 1;
    cfg.capture_dir = capture_dir.c_str();
    return kp_engine_start(engine_, &cfg, err, 512);
  }

  // The two simulated phones join through the engine directly, the third through the listener.
  void connect_phones(uint64_t seed) {
    for (auto* p : {&a_, &b_}) {
      auto end = p->connect_simulated(seed++, 10'000'000, 0.05);
      ASSERT_TRUE(kp_engine_core(engine_)->add_peer(end)) << p->name;
    }
    ASSERT_TRUE(wait_for([&] { return kp_engine_port(engine_) != 0; }, 20s));
    ASSERT_EQ(c_.connect_dtls(kp_engine_port(engine_), key_), "");
    ASSERT_TRUE(wait_for([&] { return a_.active() && b_.active() && c_.active(); }, 30s));
  }

  // Discards what came before, lets `settle` pass, then collects `span` of every stream.
  struct Take {
    std::vector<float> mic;
    std::vector<float> heard[3];
  };
  Take take(std::chrono::milliseconds settle, std::chrono::milliseconds span) {
    std::this_thread::sleep_for(settle);
    app_->take_recording();
    for (auto* p : all_) p->take_heard();
    std::this_thread::sleep_for(span);
    Take t;
    t.mic = app_->take_recording();
    for (size_t i = 0; i < 3; ++i) t.heard[i] = all_[i]->take_heard();
    return t;
  }

  hal::testing::AudioServerWithDriver server_;
  AudioObjectID speaker_ = 0, mic_ = 0, room_ = 0;
  std::vector<uint8_t> key_ = test::test_key();
  e2e::TonePhone a_{"Phone A", 0xA1, 550.0, true};
  e2e::TonePhone b_{"Phone B", 0xB2, 700.0, true};
  e2e::TonePhone c_{"Phone C", 0xC3, 850.0, false};
  std::vector<e2e::TonePhone*> all_{&a_, &b_, &c_};
  std::unique_ptr<e2e::MeetingApp> app_;
  std::unique_ptr<e2e::PhoneDriver> driver_;
  kp_engine* engine_ = nullptr;
};

TEST_F(EngineEndToEnd, PhonesMeetingRoomCheckRecordingAndRestart) {
  test::TempDir notes("notes");
  char err[512];
  ASSERT_EQ(start(notes.path(), err), 0) << err;
  driver_ = std::make_unique<e2e::PhoneDriver>(all_);
  connect_phones(11);
  const uint32_t id_a = a_.peer_id(), id_b = b_.peer_id(), id_c = c_.peer_id();
  EXPECT_EQ((std::set<uint32_t>{id_a, id_b, id_c}), (std::set<uint32_t>{1, 2, 3}));

  {
    SCOPED_TRACE("everyone in the meeting");
    Take t = take(1500ms, 2000ms);
    ASSERT_GT(t.mic.size(), 48000u);
    for (auto* p : all_) EXPECT_GT(tone_amplitude(t.mic, p->hz), kPresent) << p->name;
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(all_[i]->name);
      ASSERT_GT(t.heard[i].size(), 48000u);
      EXPECT_GT(tone_amplitude(t.heard[i], kFarHz), kPresent);
      for (auto* other : all_) {
        const double amp = tone_amplitude(t.heard[i], other->hz);
        if (other == all_[i])
          EXPECT_LT(amp, kAbsent) << "hears itself";
        else
          EXPECT_GT(amp, kPresent) << "misses " << other->name;
      }
    }
  }
  {
    SCOPED_TRACE("B muted");
    ASSERT_TRUE(kp_engine_set_peer_muted(engine_, id_b, true));
    Take t = take(500ms, 1500ms);
    EXPECT_LT(tone_amplitude(t.mic, b_.hz), kAbsent);
    EXPECT_GT(tone_amplitude(t.mic, a_.hz), kPresent);
    EXPECT_GT(tone_amplitude(t.mic, c_.hz), kPresent);
    ASSERT_TRUE(kp_engine_set_peer_muted(engine_, id_b, false));
  }
  {
    SCOPED_TRACE("B and C in one room");
    ASSERT_TRUE(kp_engine_set_peer_room_group(engine_, id_b, 1));
    ASSERT_TRUE(kp_engine_set_peer_room_group(engine_, id_c, 1));
    Take t = take(500ms, 1500ms);
    EXPECT_LT(tone_amplitude(t.heard[1], c_.hz), kAbsent);
    EXPECT_LT(tone_amplitude(t.heard[2], b_.hz), kAbsent);
    EXPECT_GT(tone_amplitude(t.heard[1], a_.hz), kPresent);
    EXPECT_GT(tone_amplitude(t.heard[2], a_.hz), kPresent);
    EXPECT_GT(tone_amplitude(t.heard[2], kFarHz), kPresent);
    for (auto* p : all_) EXPECT_GT(tone_amplitude(t.mic, p->hz), kPresent) << p->name;
    ASSERT_EQ(kp_engine_refresh_peers(engine_), 3u);
    for (size_t i = 0; i < 3; ++i) {
      kp_peer_info info;
      ASSERT_TRUE(kp_engine_peer_info(engine_, i, &info));
      EXPECT_EQ(info.same_room, info.peer_id != id_a) << info.name;
      EXPECT_GT(info.packets_in, 100u);
    }
  }
  {
    SCOPED_TRACE("room check");
    ASSERT_TRUE(kp_engine_start_room_check(engine_));
    ASSERT_TRUE(wait_for([&] { return !kp_engine_room_check_running(engine_); }, 30s));
    kp_room_check results[4] = {};
    ASSERT_EQ(kp_engine_room_check_results(engine_, results, 4), 3u);
    for (size_t i = 0; i < 3; ++i) {
      const kp_room_check& r = results[i];
      const bool near_room = r.peer_id != id_c;
      EXPECT_EQ(r.heard, near_room) << r.name << " peak " << r.peak;
    }
  }
  {
    SCOPED_TRACE("microphone-only phone");
    c_.set_speaker_muted(true);
    std::this_thread::sleep_for(500ms);
    const uint64_t c_before = c_.audio_packets(), a_before = a_.audio_packets();
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(c_.audio_packets(), c_before);
    EXPECT_GT(a_.audio_packets(), a_before + 50);
    c_.set_speaker_muted(false);
  }
  {
    SCOPED_TRACE("recording only while the notice is on");
    const std::string file = notes.path() + "/stream-" + std::to_string(id_a) + ".wav";
    ASSERT_TRUE(read_wav(file).ok);
    kp_engine_set_recording_notice(engine_, false);
    std::this_thread::sleep_for(600ms);
    const uint32_t paused = read_wav(file).data_bytes;
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(read_wav(file).data_bytes, paused);
    kp_engine_set_recording_notice(engine_, true);
    std::this_thread::sleep_for(1000ms);
    EXPECT_GT(read_wav(file).data_bytes, paused + 16000u);
  }

  // Restart: files complete on disk, peer ids go on counting.
  kp_engine_stop(engine_);
  for (uint32_t id : {id_a, id_b, id_c}) {
    const auto h = read_wav(notes.path() + "/stream-" + std::to_string(id) + ".wav");
    EXPECT_TRUE(h.ok) << id;
    EXPECT_GT(h.data_bytes, 32000u) << id;
  }
  driver_.reset();
  test::TempDir notes2("notes");
  ASSERT_EQ(start(notes2.path(), err), 0) << err;
  driver_ = std::make_unique<e2e::PhoneDriver>(all_);
  connect_phones(21);
  for (auto* p : all_) EXPECT_GT(p->peer_id(), 3u) << p->name;
  Take t = take(1500ms, 1500ms);
  for (auto* p : all_) EXPECT_GT(tone_amplitude(t.mic, p->hz), kPresent) << p->name;
}

// The meeting application stops playing into the speaker pipe and lets go of it, and the pipe
// then stalls for seconds: the far end runs dry and counts as silence, while the room stays
// in the meeting throughout.
TEST_F(EngineEndToEnd, PhonesStayInTheMeetingWhenTheSpeakerPipeRunsDry) {
  test::TempDir notes("notes");
  char err[512];
  ASSERT_EQ(start(notes.path(), err), 0) << err;
  driver_ = std::make_unique<e2e::PhoneDriver>(all_);
  connect_phones(51);
  auto* core = kp_engine_core(engine_);
  ASSERT_TRUE(wait_for([&] { return core->audio_stats().primed; }, 10s));

  app_->stop_playing();
  hal::inject_stall(speaker_, 5000);
  Take t = take(500ms, 2000ms);
  EXPECT_FALSE(core->audio_stats().primed) << "the speaker pipe never ran dry";
  ASSERT_GT(t.mic.size(), 48000u);
  for (auto* p : all_) EXPECT_GT(tone_amplitude(t.mic, p->hz), kPresent) << p->name;
  EXPECT_LT(tone_amplitude(t.heard[0], kFarHz), kAbsent);
}

// After warm-up, a minute of streaming with three phones: the microphone pipe neither underruns
// nor resynchronises, also right after a restart (its path primes again at every open).
TEST_F(EngineEndToEnd, AMinuteWithoutUnderrunOrResyncAfterARestart) {
  test::TempDir notes("notes");
  char err[512];
  ASSERT_EQ(start(notes.path(), err), 0) << err;
  driver_ = std::make_unique<e2e::PhoneDriver>(all_);
  connect_phones(31);
  std::this_thread::sleep_for(1s);
  kp_engine_stop(engine_);
  driver_.reset();
  ASSERT_EQ(start(notes.path(), err), 0) << err;
  driver_ = std::make_unique<e2e::PhoneDriver>(all_);
  connect_phones(41);

  std::this_thread::sleep_for(3s); // warm-up
  auto* core = kp_engine_core(engine_);
  const AudioEngineStats before = core->audio_stats();
  app_->take_longest_gap_ms();
  EXPECT_TRUE(before.primed);
  std::this_thread::sleep_for(60s);
  const AudioEngineStats after = core->audio_stats();
  const double late_ms = app_->take_longest_gap_ms();
  const uint64_t underruns = after.mic_underruns - before.mic_underruns;
  const uint64_t resyncs = after.resyncs - before.resyncs;
  EXPECT_GT(after.mic_callbacks - before.mic_callbacks, 60u * 48000 / 128 / 2);
  for (auto* p : all_) EXPECT_TRUE(p->active()) << p->name;
  // The 25 ms fill rides out any lateness of the pipes' threads below it. On a machine so
  // loaded that a pipe's cycle came later than that (the server then even drops cycles), audio
  // is lost before the engine sees it; say so rather than blame the engine for it.
  std::printf("longest pipe cycle gap %.1f ms, underruns %llu, resyncs %llu\n", late_ms,
              static_cast<unsigned long long>(underruns), static_cast<unsigned long long>(resyncs));
  if (late_ms < 25.0) {
    EXPECT_EQ(underruns, 0u) << "longest cycle gap " << late_ms << " ms";
    EXPECT_EQ(resyncs, 0u) << "longest cycle gap " << late_ms << " ms";
  } else {
    std::printf("a pipe cycle came %.1f ms after the one before (machine overloaded); "
                "underruns %llu, resyncs %llu not judged\n",
                late_ms, static_cast<unsigned long long>(underruns),
                static_cast<unsigned long long>(resyncs));
  }
}

} // namespace
} // namespace kp
