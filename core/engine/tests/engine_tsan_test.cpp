// Phones join and leave every 50 ms while the engine's audio runs in real time and the
// application polls and commands: run under ThreadSanitizer as well.

#include "core/dsp/voice_coder.h"
#include "core/engine/tests/engine_test_support.h"

#include <chrono>
#include <deque>
#include <gtest/gtest.h>
#include <thread>

namespace kp {
namespace {

using namespace std::chrono_literals;

TEST(EngineConcurrency, PhonesComeAndGoWhileAudioRuns) {
  test::SimulatedPipes pipes{hal::ClockKind::RealTime, true};
  test::TempDir notes("notes");
  DesktopEngine engine;
  engine.set_manual_listener(true);
  auto cfg = test::test_config(6);
  cfg.capture_dir = notes.path();
  ASSERT_EQ(engine.start(cfg), "");
  // The mixing path must really run for this test to mean anything.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (engine.audio_stats().mic_callbacks == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_GT(engine.audio_stats().mic_callbacks, 0u) << "the microphone pipe never ran";

  // One encoded frame of a tone, sent by every phone every step.
  VoiceEncoder enc;
  ASSERT_TRUE(enc.create(VoiceEncoder::Config{}));
  std::vector<float> tone(480);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.2f * std::sin(0.07f * float(i));
  uint8_t packet[1200];
  const int32_t len = enc.encode(tone.data(), 480, packet, sizeof packet);
  ASSERT_GT(len, 0);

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
        engine.add_peer(p->desktop_end());
        p->hello();
        live.push_back(std::move(p));
      }
      for (auto& p : live) {
        p->pump(10'000'000);
        p->session.tick();
        p->session.send_audio(packet, static_cast<size_t>(len), ts, 0);
      }
      ts += 480;
      std::this_thread::sleep_for(10ms);
    }
  });

  const auto end = std::chrono::steady_clock::now() + 4s;
  uint32_t round = 0;
  size_t most = 0;
  while (std::chrono::steady_clock::now() < end) {
    const auto peers = engine.snapshot_peers();
    most = std::max(most, peers.size());
    for (const auto& p : peers) {
      if (p.state == SessionState::AwaitingApproval) engine.approve_peer(p.peer_id);
      engine.set_peer_gain(p.peer_id, 0.5f + float(round % 3) * 0.5f);
      engine.set_peer_muted(p.peer_id, round % 5 == 0);
      engine.set_peer_room_group(p.peer_id, round % 2);
    }
    if (round % 10 == 0) engine.set_recording_notice(round % 20 == 0);
    if (round % 7 == 0) engine.set_approved_devices({test::device_id(uint8_t(round % 7 + 1))});
    engine.set_accept_any(round % 4 == 0);
    (void)engine.audio_stats();
    (void)engine.counters();
    (void)engine.streaming_count();
    (void)engine.limiter_db();
    if (round % 25 == 0) {
      engine.start_room_check();
      (void)engine.room_check_running();
    }
    ++round;
    std::this_thread::sleep_for(15ms);
  }
  done.store(true);
  phones.join();
  EXPECT_GT(most, 0u);
  EXPECT_GT(engine.counters().ticks, 100u);
  EXPECT_GT(engine.audio_stats().mic_callbacks, 100u);
  engine.stop();
  EXPECT_EQ(engine.counters().phones, 0u);
  EXPECT_EQ(engine.streaming_count(), 0u);
}

} // namespace
} // namespace kp
