// Phones join and leave while the engine's audio runs in real time and the application polls
// and commands, over simulated links and over real DTLS through the listener while the engine
// starts and stops: run under ThreadSanitizer as well.

#include "core/dsp/voice_coder.h"
#include "core/engine/tests/dtls_phone.h"
#include "core/engine/tests/engine_test_support.h"
#include "core/link/callback_gate.h"
#include "core/link/dtls_transport.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace kp {
namespace {

using namespace std::chrono_literals;

// One encoded 10 ms frame of a tone: what every phone here sends, frame after frame.
std::vector<uint8_t> tone_packet() {
  VoiceEncoder enc;
  EXPECT_TRUE(enc.create(VoiceEncoder::Config{}));
  std::vector<float> tone(480);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.2f * std::sin(0.07f * float(i));
  std::vector<uint8_t> packet(kMaxAudioPayload);
  const int32_t len = enc.encode(tone.data(), 480, packet.data(), packet.size());
  EXPECT_GT(len, 0);
  packet.resize(static_cast<size_t>(std::max(len, 0)));
  return packet;
}

// What reached the microphone pipe from the phones: the far end is silent in these tests, so
// any level there is mixed phone audio.
struct MixedAudio {
  float peak = 0.0f;
  uint64_t frames_received = 0;
  void poll(DesktopEngine& engine) {
    peak = std::max(peak, engine.audio_stats().mic_peak);
    uint64_t frames = 0;
    for (const auto& p : engine.snapshot_peers()) frames += p.frames_received;
    frames_received = std::max(frames_received, frames);
  }
  bool heard() const { return peak > 0.01f && frames_received > 0; }
};

// These runs judge that audio flows, not how soon. Their length is counted in the engine's own
// ticks, not on the wall clock: a busy machine (or the sanitizers) only makes a run take longer.
// A run goes on past its planned length until a phone was heard, and fails only if none was by
// this many ticks (120 s of the engine's time).
constexpr uint64_t kHeardAtTheLatest = 12000;

TEST(EngineConcurrency, PhonesComeAndGoWhileAudioRuns) {
  test::SimulatedPipes pipes{hal::ClockKind::RealTime, true};
  test::TempDir notes("notes");
  DesktopEngine engine;
  EngineTestAccess::set_manual_listener(engine, true);
  auto cfg = test::test_config(6);
  cfg.capture_dir = notes.path();
  ASSERT_EQ(engine.start(cfg), "");
  // The mixing path must really run for this test to mean anything.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (engine.audio_stats().mic_callbacks == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_GT(engine.audio_stats().mic_callbacks, 0u) << "the microphone pipe never ran";

  const std::vector<uint8_t> packet = tone_packet();
  ASSERT_FALSE(packet.empty());

  std::atomic<bool> done{false};
  std::thread phones([&] {
    std::deque<std::unique_ptr<test::SimPhone>> live;
    uint64_t seed = 1;
    uint32_t ts = 0;
    auto next_change = std::chrono::steady_clock::now();
    while (!done.load()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_change) {
        next_change = now + 50ms;
        if (live.size() >= 5) {
          // Leave in turns: a Bye, a dropped link, or just silence.
          auto& old = live.front();
          if (seed % 3 == 0)
            old->session.close();
          else if (seed % 3 == 1)
            old->disconnect();
          live.pop_front();
        }
        auto p = std::make_unique<test::SimPhone>(seed, test::device_id(uint8_t(seed % 7 + 1)));
        ++seed;
        LoopbackLink::Settings s;
        s.jitter_ns = 3'000'000;
        s.loss_probability = 0.05;
        p->link().set_settings(s);
        (void)engine.add_peer(p->desktop_end()); // turned away when every slot is taken
        p->hello();
        live.push_back(std::move(p));
      }
      for (auto& p : live) {
        p->pump(10'000'000);
        p->session.tick();
        p->session.send_audio(packet.data(), packet.size(), ts, 0);
      }
      ts += 480;
      std::this_thread::sleep_for(10ms);
    }
  });

  uint32_t round = 0;
  size_t most = 0;
  MixedAudio mixed;
  auto enough = [&] {
    return mixed.heard() && engine.counters().ticks > 100 &&
           engine.audio_stats().mic_callbacks > 100;
  };
  for (uint64_t ticks = 0; ticks < kHeardAtTheLatest && (ticks < 400 || !enough());
       ticks = engine.counters().ticks) {
    const auto peers = engine.snapshot_peers();
    most = std::max(most, peers.size());
    mixed.poll(engine);
    // A phone of the snapshot may have left since: the commands then find nothing.
    for (const auto& p : peers) {
      if (p.state == SessionState::AwaitingApproval) (void)engine.approve_peer(p.peer_id);
      (void)engine.set_peer_gain(p.peer_id, 0.5f + float(round % 3) * 0.5f);
      (void)engine.set_peer_muted(p.peer_id, round % 5 == 0);
      (void)engine.set_peer_room_group(p.peer_id, round % 2);
    }
    if (round % 10 == 0) engine.set_recording_notice(round % 20 == 0);
    if (round % 7 == 0) engine.set_approved_devices({test::device_id(uint8_t(round % 7 + 1))});
    engine.set_accept_any(round % 4 == 0);
    (void)engine.audio_stats();
    (void)engine.counters();
    (void)engine.streaming_count();
    (void)engine.limiter_db();
    if (round % 25 == 0) {
      (void)engine.start_room_check(); // the concurrency is under test, not the check
      (void)engine.room_check_running();
    }
    ++round;
    std::this_thread::sleep_for(15ms);
  }
  done.store(true);
  phones.join();
  EXPECT_GT(most, 0u);
  EXPECT_TRUE(mixed.heard()) << "peak " << mixed.peak << ", frames " << mixed.frames_received;
  EXPECT_GT(engine.counters().ticks, 100u);
  EXPECT_GT(engine.audio_stats().mic_callbacks, 100u);
  engine.stop();
  EXPECT_EQ(engine.counters().phones, 0u);
  EXPECT_EQ(engine.streaming_count(), 0u);
}

// With no phone the tick thread sleeps: the tick count stands still over many cycles of the
// real-time pipes. A phone's arrival wakes it whenever it comes, one that races the tick's look
// at the phone list included (each round's phone arrives as the last one's leaving lets the
// tick go back to sleep); once a phone has left and is freed, the tick sleeps again.
TEST(EngineConcurrency, TheTickSleepsWhileNoPhoneIsThere) {
  test::SimulatedPipes pipes{hal::ClockKind::RealTime};
  DesktopEngine engine;
  EngineTestAccess::set_manual_listener(engine, true);
  ASSERT_EQ(engine.start(test::test_config(4)), "");
  auto ticks = [&] { return engine.counters().ticks; };
  // 400 cycles of 128 frames: a second of the pipes' clock, 100 ticks' worth.
  auto wait_cycles = [&](uint64_t n) {
    const uint64_t until = hal::device_counters(pipes.mic()).cycles + n;
    while (hal::device_counters(pipes.mic()).cycles < until) std::this_thread::sleep_for(5ms);
  };
  while (ticks() == 0) std::this_thread::sleep_for(1ms);
  wait_cycles(400);
  EXPECT_EQ(ticks(), 1u) << "ticked with no phone";

  for (uint8_t round = 1; round <= 30; ++round) {
    SCOPED_TRACE(int(round));
    test::SimPhone phone(round, test::device_id(round));
    const uint64_t before = ticks();
    ASSERT_TRUE(engine.add_peer(phone.desktop_end()));
    while (ticks() < before + 3) std::this_thread::sleep_for(1ms); // served
    phone.disconnect();
    while (engine.counters().phones > 0) std::this_thread::sleep_for(1ms);
  }
  wait_cycles(400); // the last phone freed
  const uint64_t resting = ticks();
  wait_cycles(400);
  EXPECT_EQ(ticks(), resting) << "ticked after the last phone left";
  engine.stop();
}

TEST(EngineConcurrency, RealPhonesJoinAndLeaveWhileTheEngineStartsAndStops) {
  test::SimulatedPipes pipes{hal::ClockKind::RealTime};
  DesktopEngine engine;
  auto cfg = test::test_config(4);
  cfg.accept_any = true;
  const std::vector<uint8_t> packet = tone_packet();
  ASSERT_FALSE(packet.empty());

  // Three phones, each on its own thread, join through the listener whenever it listens,
  // stream for a while and leave (with a Bye or without), also across a stop.
  std::atomic<bool> done{false};
  std::vector<std::thread> phones;
  for (uint8_t n = 1; n <= 3; ++n)
    phones.emplace_back([&, n] {
      for (int round = 0; !done.load(); ++round) {
        const uint16_t port = engine.listen_port();
        if (port == 0) {
          std::this_thread::sleep_for(10ms);
          continue;
        }
        test::DtlsPhone phone(test::device_id(n));
        if (!phone.join(port)) continue;
        const auto leave_at = std::chrono::steady_clock::now() + 300ms * (1 + (round + n) % 3);
        while (!done.load() && std::chrono::steady_clock::now() < leave_at && phone.step(packet))
          std::this_thread::sleep_for(10ms);
        phone.leave(round % 2 == 0);
      }
    });

  for (int start = 0; start < 3; ++start) {
    SCOPED_TRACE(start);
    ASSERT_EQ(engine.start(cfg), "");
    MixedAudio mixed;
    const uint64_t first = engine.counters().ticks;
    for (uint64_t ticks = 0; ticks < kHeardAtTheLatest && (ticks < 300 || !mixed.heard());
         ticks = engine.counters().ticks - first) {
      mixed.poll(engine);
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(mixed.heard()) << "peak " << mixed.peak << ", frames " << mixed.frames_received;
    engine.stop();
    EXPECT_EQ(engine.counters().phones, 0u);
    std::this_thread::sleep_for(100ms);
  }
  done.store(true);
  for (auto& t : phones) t.join();
}

// With the tick's per-phone work spread over helper threads, each phone still hears its frames
// in order, with its own timestamps, while the next phones' work runs beside it.
TEST(EngineConcurrency, SpreadTickKeepsEachPhonesOrder) {
  test::SimulatedPipes pipes{hal::ClockKind::Manual};
  DesktopEngine engine;
  EngineTestAccess::set_manual_tick(engine, true);
  EngineTestAccess::set_manual_listener(engine, true);
  EngineTestAccess::set_tick_helpers(engine, 3);
  auto cfg = test::test_config(8);
  cfg.accept_any = true;
  ASSERT_EQ(engine.start(cfg), "");
  std::vector<std::unique_ptr<test::SimPhone>> phones;
  for (uint8_t i = 1; i <= 8; ++i) {
    phones.push_back(std::make_unique<test::SimPhone>(i, test::device_id(i)));
    ASSERT_TRUE(engine.add_peer(phones.back()->desktop_end()));
    phones.back()->hello();
    phones.back()->pump();
    phones.back()->pump();
  }
  const auto peers = EngineTestAccess::peers(engine);
  ASSERT_EQ(peers.size(), 8u);
  const std::vector<float> frame(480, 0.1f);
  for (int t = 0; t < 50; ++t) {
    for (auto& p : peers) p->send_ring.write(frame.data(), frame.size());
    EngineTestAccess::tick(engine);
    for (auto& p : phones) p->pump();
  }
  for (auto& p : phones) {
    ASSERT_EQ(p->audio_aux.size(), 50u);
    for (size_t k = 0; k < p->audio_aux.size(); ++k) ASSERT_EQ(p->audio_aux[k], k * 480);
  }
  engine.stop();
}

} // namespace
} // namespace kp
