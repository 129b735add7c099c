// Phones join and leave while the engine's audio runs in real time and the application polls
// and commands, over simulated links and over real DTLS through the listener while the engine
// starts and stops: run under ThreadSanitizer as well.

#include "core/dsp/voice_coder.h"
#include "core/engine/tests/dtls_phone.h"
#include "core/engine/tests/engine_test_support.h"
#include "core/link/callback_gate.h"
#include "core/link/dtls_transport.h"
#include "testing/test_threads.h"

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

// These runs judge that audio flows, not how soon. Their length is counted in what the phones
// did, never on the wall clock: a busy machine (or the sanitizers) only makes a run take longer.
// A run goes on past its planned length until a phone was heard, and fails only if none was
// after this many phones had each streamed their whole stay.
constexpr uint64_t kHeardAtTheLatest = 400;
// A phone's stay, in its own 10 ms steps; a new phone arrives every kStepsPerArrival steps.
constexpr uint64_t kStepsPerArrival = 5;
// Frames the real phones send, counted over all three, before one must have been heard.
constexpr uint64_t kSentAtTheLatest = 12000;

TEST(EngineConcurrency, PhonesComeAndGoWhileAudioRuns) {
  test::SimulatedPipes pipes{hal::ClockKind::RealTime, true};
  test::TempDir notes("notes");
  DesktopEngine engine(test_parts(nullptr));
  auto cfg = test::test_config(6);
  cfg.capture_dir = notes.path();
  ASSERT_EQ(engine.start(cfg), "");
  // The mixing path must really run for this test to mean anything.
  test::wait_until([&] { return engine.audio_stats().mic_callbacks > 0; });

  const std::vector<uint8_t> packet = tone_packet();
  ASSERT_FALSE(packet.empty());

  // Phones that have streamed their whole stay; the phones' own steps pace them, so however
  // seldom this thread runs, each phone gets as many steps (and link time) as on an idle machine.
  std::atomic<uint64_t> stayed{0};
  std::atomic<bool> done{false};
  test::JoiningThread phones(
      [&] {
        std::deque<std::unique_ptr<test::SimPhone>> live;
        uint64_t seed = 1;
        uint32_t ts = 0;
        for (uint64_t step = 0; !done.load(); ++step) {
          if (step % kStepsPerArrival == 0) {
            if (live.size() >= 5) {
              // Leave in turns: a Bye, a dropped link, or just silence.
              auto& old = live.front();
              if (seed % 3 == 0)
                old->session.close();
              else if (seed % 3 == 1)
                old->disconnect();
              live.pop_front();
              ++stayed;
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
      },
      [&] { done.store(true); });

  uint32_t round = 0;
  size_t most = 0;
  MixedAudio mixed;
  auto enough = [&] {
    return mixed.heard() && engine.counters().ticks > 100 &&
           engine.audio_stats().mic_callbacks > 100;
  };
  while (stayed.load() < kHeardAtTheLatest && (engine.counters().ticks < 400 || !enough())) {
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
  phones.join();
  EXPECT_GT(most, 0u);
  EXPECT_TRUE(mixed.heard()) << "peak " << mixed.peak << ", frames " << mixed.frames_received
                             << " after " << stayed.load() << " phones";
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
  DesktopEngine engine(test_parts(nullptr)); // its own tick thread; phones come through add_peer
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
  std::atomic<uint64_t> sent{0}; // frames the phones sent, across the starts
  std::atomic<bool> done{false};
  std::vector<test::JoiningThread> phones;
  for (uint8_t n = 1; n <= 3; ++n)
    phones.emplace_back(
        [&, n] {
          for (int round = 0; !done.load(); ++round) {
            const uint16_t port = engine.listen_port();
            if (port == 0) {
              std::this_thread::sleep_for(10ms);
              continue;
            }
            test::DtlsPhone phone(test::device_id(n));
            // A listener stopped meanwhile never answers: the phone tries again.
            if (!phone.join(port, 5000)) continue;
            const int stay = 30 * (1 + (round + n) % 3); // in 10 ms steps
            for (int step = 0; step < stay && !done.load() && phone.step(packet); ++step) {
              ++sent;
              std::this_thread::sleep_for(10ms);
            }
            phone.leave(round % 2 == 0);
          }
        },
        [&] { done.store(true); });

  for (int start = 0; start < 3; ++start) {
    SCOPED_TRACE(start);
    ASSERT_EQ(engine.start(cfg), "");
    MixedAudio mixed;
    const uint64_t first_tick = engine.counters().ticks, first_sent = sent.load();
    while (sent.load() - first_sent < kSentAtTheLatest &&
           (engine.counters().ticks - first_tick < 300 || !mixed.heard())) {
      mixed.poll(engine);
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(mixed.heard()) << "peak " << mixed.peak << ", frames " << mixed.frames_received
                               << " after " << sent.load() - first_sent << " frames sent";
    engine.stop();
    EXPECT_EQ(engine.counters().phones, 0u);
    std::this_thread::sleep_for(100ms);
  }
}

// With the tick's per-phone work spread over helper threads, each phone still hears its frames
// in order, with its own timestamps, while the next phones' work runs beside it.
TEST(EngineConcurrency, SpreadTickKeepsEachPhonesOrder) {
  test::SimulatedPipes pipes{hal::ClockKind::Manual};
  auto ticker = std::make_shared<ManualTick>();
  DesktopEngine engine(test_parts(ticker, 3));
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
  const auto peers = engine.peers_for_test();
  ASSERT_EQ(peers.size(), 8u);
  const std::vector<float> frame(480, 0.1f);
  for (int t = 0; t < 50; ++t) {
    for (auto& p : peers) p->send_ring.write(frame.data(), frame.size());
    ticker->step();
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
