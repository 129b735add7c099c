// The engine end to end with three phones: meeting, muting, rooms, recording and a
// restart.

#include "core/engine/tests/engine_e2e_fixture.h"

#include <cstring>
#include <fstream>
#include <set>

namespace kp::e2e {
namespace {

struct WavHeader {
  bool ok = false;
  uint32_t data_bytes = 0;
};

// `complete`: the file is closed, so its size must be exactly what the header says. While the
// recorder writes, it appends the samples before it counts them in the header, so the file may
// then hold more than the header says, never less.
WavHeader read_wav(const std::string& path, bool complete = true) {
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
         (complete ? size == 44 + static_cast<uint64_t>(h.data_bytes)
                   : size >= 44 + static_cast<uint64_t>(h.data_bytes));
  return h;
}

// The room check is judged in simulated time (RoomCheckSim).
TEST_F(EngineEndToEnd, PhonesMeetingRecordingAndRestart) {
  test::TempDir notes("notes");
  char err[512];
  ASSERT_EQ(start(notes.path(), err), 0) << err;
  driver_ = std::make_unique<PhoneDriver>(all_);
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
    SCOPED_TRACE("microphone-only phone");
    c_.set_speaker_muted(true);
    // Judged by counts, not by time windows (the waits have no deadline): once the desktop
    // marks C microphone only and A has received a few more packets (what was on its way to C
    // has then arrived), C receives none while A receives its next 100.
    ASSERT_TRUE(wait_for([&] {
      kp_engine_refresh_peers(engine_);
      kp_peer_info info;
      for (size_t i = 0; kp_engine_peer_info(engine_, i, &info); ++i)
        if (info.peer_id == id_c) return info.mic_only != 0;
      return false;
    }));
    const uint64_t a_marked = a_.audio_packets();
    ASSERT_TRUE(wait_for([&] { return a_.audio_packets() >= a_marked + 10; }));
    const uint64_t c_before = c_.audio_packets(), a_before = a_.audio_packets();
    ASSERT_TRUE(wait_for([&] { return a_.audio_packets() >= a_before + 100; }));
    EXPECT_EQ(c_.audio_packets(), c_before);
    c_.set_speaker_muted(false);
  }
  {
    SCOPED_TRACE("recording only while the notice is on");
    const std::string file = notes.path() + "/stream-" + std::to_string(id_a) + ".wav";
    ASSERT_TRUE(read_wav(file, /*complete=*/false).ok);
    // Counted in the desktop's ticks (one downlink packet to A each), not on the wall clock.
    auto ticks = [&](uint64_t n) {
      const uint64_t from = a_.audio_packets();
      return wait_for([&] { return a_.audio_packets() >= from + n; });
    };
    kp_engine_set_recording_notice(engine_, false);
    ASSERT_TRUE(ticks(60));
    const uint32_t paused = read_wav(file, /*complete=*/false).data_bytes;
    ASSERT_TRUE(ticks(100));
    EXPECT_EQ(read_wav(file, /*complete=*/false).data_bytes, paused);
    kp_engine_set_recording_notice(engine_, true);
    // Half a second of 16 kHz 16-bit samples.
    EXPECT_TRUE(
        wait_for([&] { return read_wav(file, /*complete=*/false).data_bytes > paused + 16000u; }));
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
  driver_ = std::make_unique<PhoneDriver>(all_);
  connect_phones(21);
  for (auto* p : all_) EXPECT_GT(p->peer_id(), 3u) << p->name;
  Take t = take(1500ms, 1500ms);
  for (auto* p : all_) EXPECT_GT(tone_amplitude(t.mic, p->hz), kPresent) << p->name;
}

} // namespace
} // namespace kp::e2e
