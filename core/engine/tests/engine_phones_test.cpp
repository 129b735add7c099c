// Phones over the simulated link against a running engine whose tick and audio are stepped by
// hand: the audio server runs on a manual clock, now_ns() is a manual clock, and the tick is
// called directly, so timeouts of seconds take no time.

#include "core/engine/tests/dtls_phone.h"
#include "core/engine/tests/engine_test_support.h"
#include "core/link/tests/dtls_test_util.h"
#include "testing/test_threads.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace kp {
namespace {

using test::device_id;
using test::SimPhone;

class EnginePhones : public ::testing::Test {
protected:
  void TearDown() override { engine.stop(); }

  void start(DesktopEngine::Config c = test::test_config()) { ASSERT_EQ(engine.start(c), ""); }

  // Phone joins and, when the engine lets it, becomes active.
  std::unique_ptr<SimPhone> join(const DeviceId& id, const std::string& name = "Phone") {
    auto phone = std::make_unique<SimPhone>(++seed_, id, name);
    EXPECT_TRUE(engine.add_peer(phone->desktop_end()));
    phone->hello();
    exchange(*phone);
    return phone;
  }
  // Hello to the desktop, answer back.
  static void exchange(SimPhone& phone) {
    phone.pump();
    phone.pump();
  }
  // Device cycles on the audio server's manual clock; the microphone pipe primes after 25 ms.
  static void run_audio(uint64_t ms) { hal::advance_manual_clock(ms * 1'000'000); }

  std::shared_ptr<DesktopEngine::Peer> peer(uint32_t id) { return peer_by_id(engine, id); }
  size_t phone_count() { return engine.peers_for_test().size(); }

  testing::ManualClock clock{1'000'000'000};
  test::SimulatedPipes pipes{hal::ClockKind::Manual};
  std::shared_ptr<ManualTick> ticker = std::make_shared<ManualTick>();
  DesktopEngine engine{test_parts(ticker)};
  uint64_t seed_ = 0;
};

TEST_F(EnginePhones, IdsCountFromOneAndANoSlotPhoneUsesOneUp) {
  auto c = test::test_config(2);
  c.accept_any = true;
  start(c);
  auto a = join(device_id(1));
  auto b = join(device_id(2));
  EXPECT_EQ(a->accepted_peer_id, 1u);
  EXPECT_EQ(b->accepted_peer_id, 2u);
  EXPECT_EQ(a->session.state(), SessionState::Active);

  SimPhone turned_away(99, device_id(3));
  EXPECT_FALSE(engine.add_peer(turned_away.desktop_end()));
  turned_away.pump();
  ASSERT_EQ(turned_away.rejects.size(), 1u);
  EXPECT_EQ(turned_away.rejects[0], static_cast<uint8_t>(RejectReason::NoSlot));

  // a's link drops; its slot frees after the tick and the mixer's fade-out.
  a->disconnect();
  ticker->step();
  EXPECT_EQ(phone_count(), 1u);
  run_audio(100);
  auto d = join(device_id(4));
  EXPECT_EQ(d->accepted_peer_id, 4u); // 3 went to the phone without a slot
  EXPECT_EQ(d->session.state(), SessionState::Active);
}

TEST_F(EnginePhones, StreamingCapRefusesAndGivesPlacesBack) {
  auto c = test::test_config(4);
  c.accept_any = true;
  engine.set_max_phones(2);
  start(c);
  EXPECT_EQ(engine.streaming_cap(), 2u);
  auto a = join(device_id(1));
  auto b = join(device_id(2));
  EXPECT_EQ(engine.streaming_count(), 2u);
  auto third = join(device_id(3));
  ASSERT_EQ(third->rejects.size(), 1u);
  EXPECT_EQ(third->rejects[0], static_cast<uint8_t>(RejectReason::OverCapacity));
  EXPECT_EQ(engine.admission_refusals(), 1u);

  b->session.close(); // Bye
  b->pump();
  EXPECT_EQ(engine.streaming_count(), 1u);
  ticker->step();
  auto fourth = join(device_id(4));
  EXPECT_EQ(fourth->session.state(), SessionState::Active);
  EXPECT_EQ(engine.streaming_count(), 2u);
}

// The phone keeps repeating its Hello while it waits, as a phone does.
TEST_F(EnginePhones, UnapprovedPhoneIsDroppedJustAfterThirtySeconds) {
  start();
  auto phone = join(device_id(7), "Waiting");
  auto p = peer(1);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->session.state(), SessionState::AwaitingApproval);
  EXPECT_EQ(p->name, "Waiting");
  p.reset();
  for (int step = 0; step < 60; ++step) {
    clock.advance(500'000'000ull);
    phone->session.tick();
    exchange(*phone);
    ticker->step();
  }
  EXPECT_EQ(phone_count(), 1u);
  clock.advance(1);
  ticker->step();
  EXPECT_EQ(phone_count(), 0u);
  EXPECT_EQ(engine.streaming_count(), 0u);
}

// A phone that goes away without a word, whether in a meeting or still waiting for approval.
TEST_F(EnginePhones, ASilentPhoneIsDroppedAfterTenSecondsActiveOrWaiting) {
  for (const bool waiting : {false, true}) {
    SCOPED_TRACE(waiting ? "waiting" : "active");
    auto c = test::test_config();
    c.accept_any = !waiting;
    start(c);
    auto phone = join(device_id(7));
    ASSERT_EQ(engine.peers_for_test().at(0)->session.state(),
              waiting ? SessionState::AwaitingApproval : SessionState::Active);
    clock.advance(10'000'000'000ull);
    ticker->step();
    ticker->step();
    EXPECT_EQ(phone_count(), 1u);
    EXPECT_NEAR(engine.snapshot_peers().at(0).seconds_silent, 10.0, 1e-6);
    clock.advance(1);
    ticker->step(); // goes idle
    ticker->step(); // and leaves
    EXPECT_EQ(phone_count(), 0u);
    EXPECT_EQ(engine.streaming_count(), 0u);
    engine.stop();
  }
}

// A phone that goes away while it waits and is allowed after: shortly after, it is let in but
// never reads as there; later, it is not let in at all. Either way it leaves 10 s after its
// last word, and Deny answers alike.
TEST_F(EnginePhones, APhoneThatWentAwayWhileWaitingIsNeverShownAsThere) {
  struct Case {
    uint64_t allowed_after_ms;
    bool let_in;
  };
  for (const Case c : {Case{300, true}, Case{4000, false}}) {
    SCOPED_TRACE(c.allowed_after_ms);
    start();
    auto phone = join(device_id(7));
    phone.reset(); // gone without a word
    clock.advance(c.allowed_after_ms * 1'000'000);
    ticker->step();
    EXPECT_EQ(engine.approve_peer(1), c.let_in);
    PeerSnapshot s = engine.snapshot_peers().at(0);
    EXPECT_EQ(s.state, c.let_in ? SessionState::Active : SessionState::AwaitingApproval);
    EXPECT_EQ(s.approved, c.let_in);
    EXPECT_FALSE(s.answered);
    EXPECT_EQ(engine.reject_peer(1), false); // no longer waiting, or gone

    clock.advance(10'000'000'000ull - c.allowed_after_ms * 1'000'000);
    ticker->step();
    ticker->step();
    ASSERT_EQ(phone_count(), 1u);
    EXPECT_FALSE(engine.snapshot_peers().at(0).answered);
    clock.advance(1);
    ticker->step();
    ticker->step();
    EXPECT_EQ(phone_count(), 0u);
    engine.stop();
  }
}

TEST_F(EnginePhones, DuplicateDeviceIdsEvictTheOlderConnection) {
  auto c = test::test_config(8);
  c.accept_any = true;
  start(c);
  auto old_one = join(device_id(5));
  clock.advance(1000);
  auto new_one = join(device_id(5));
  DeviceId exempt;
  for (size_t k = 0; k < exempt.size(); ++k) exempt[k] = static_cast<uint8_t>(0xC0 + k);
  auto e1 = join(exempt);
  clock.advance(1000);
  auto e2 = join(exempt);
  SimPhone silent_a(50, device_id(9)), silent_b(51, device_id(9)); // no hello: ids still zero
  ASSERT_TRUE(engine.add_peer(silent_a.desktop_end()));
  ASSERT_TRUE(engine.add_peer(silent_b.desktop_end()));
  ASSERT_EQ(phone_count(), 6u);
  EXPECT_EQ(engine.streaming_count(), 4u);

  ticker->step();
  std::vector<uint32_t> ids;
  for (auto& p : engine.peers_for_test()) ids.push_back(p->id);
  EXPECT_EQ(ids, (std::vector<uint32_t>{2, 3, 4, 5, 6}));
  EXPECT_EQ(engine.streaming_count(), 3u);
}

TEST_F(EnginePhones, AllowlistAndAutoApprove) {
  start();
  engine.set_approved_devices({device_id(1)});
  auto known = join(device_id(1));
  EXPECT_EQ(known->session.state(), SessionState::Active);
  auto stranger = join(device_id(2));
  EXPECT_EQ(stranger->session.state(), SessionState::Handshaking);
  EXPECT_EQ(peer(2)->session.state(), SessionState::AwaitingApproval);

  engine.set_approved_devices({});
  auto again = join(device_id(1)); // the replaced list no longer holds it
  EXPECT_EQ(peer(3)->session.state(), SessionState::AwaitingApproval);

  engine.set_accept_any(true);
  auto any = join(device_id(4));
  EXPECT_EQ(any->session.state(), SessionState::Active);

  EXPECT_TRUE(engine.approve_peer(2));
  stranger->pump();
  EXPECT_EQ(stranger->session.state(), SessionState::Active);
  EXPECT_FALSE(engine.snapshot_peers().at(1).answered); // the engine has not heard it since
  clock.advance(1);
  ASSERT_TRUE(stranger->session.send_ping());
  stranger->pump();
  EXPECT_TRUE(engine.snapshot_peers().at(1).answered);
  EXPECT_FALSE(engine.approve_peer(2)); // already in
  EXPECT_FALSE(engine.approve_peer(77));
}

TEST_F(EnginePhones, RejectGainAndRecordingNotice) {
  test::TempDir dir("capture");
  auto c = test::test_config();
  c.capture_dir = dir.path();
  start(c);
  auto phone = join(device_id(1));
  EXPECT_TRUE(engine.approve_peer(1));
  phone->pump();
  ASSERT_EQ(phone->session.state(), SessionState::Active);
  ASSERT_EQ(phone->notices, (std::vector<bool>{true})); // capture running, switch on

  engine.set_recording_notice(false);
  phone->pump();
  EXPECT_EQ(phone->notices.back(), false);

  EXPECT_FALSE(engine.reject_peer(1)); // active: not refused; it stays, only the approval clears
  phone->pump();
  EXPECT_EQ(peer(1)->session.state(), SessionState::Active);
  EXPECT_FALSE(peer(1)->approved.load());
  EXPECT_TRUE(phone->rejects.empty());

  EXPECT_TRUE(engine.set_peer_gain(1, -1.0f));
  EXPECT_FLOAT_EQ(engine.snapshot_peers()[0].gain, 0.0f);
  EXPECT_TRUE(engine.set_peer_gain(1, 3.0f));
  const auto snap = engine.snapshot_peers();
  EXPECT_FLOAT_EQ(snap[0].gain, 3.0f);
  EXPECT_FLOAT_EQ(snap[0].battery, -1.0f);
  EXPECT_EQ(snap[0].rtt_ms, 0.0);
  EXPECT_FALSE(engine.set_peer_gain(9, 1.0f));
  // The phone sent no audio: it leaves no capture file.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/stream-1.wav"));
}

TEST_F(EnginePhones, WithoutCaptureTheNoticeSaysNoNotes) {
  auto c = test::test_config();
  c.accept_any = true;
  start(c);
  auto phone = join(device_id(1));
  EXPECT_EQ(phone->notices, (std::vector<bool>{false}));
}

TEST_F(EnginePhones, TimestampsBacklogAndMicrophoneOnly) {
  auto c = test::test_config();
  c.accept_any = true;
  start(c);
  auto a = join(device_id(1));
  auto b = join(device_id(2));
  std::vector<float> frames(10 * 480, 0.1f);
  peer(1)->send_ring.write(frames.data(), frames.size());
  peer(2)->send_ring.write(frames.data(), 480);
  ticker->step();
  a->pump();
  b->pump();
  EXPECT_EQ(a->audio_aux, (std::vector<uint32_t>{0, 480, 960, 1440}));
  EXPECT_EQ(b->audio_aux, (std::vector<uint32_t>{0}));
  EXPECT_EQ(peer(1)->send_ring.available(), 6u * 480);

  StatusReport report;
  report.flags = kStatusFlagSpeakerMuted;
  b->session.send_status_report(report);
  b->pump();
  EXPECT_TRUE(peer(2)->mic_only.load());
  peer(2)->send_ring.write(frames.data(), 1000);
  ticker->step();
  b->pump();
  EXPECT_EQ(peer(2)->send_ring.available(), 40u);
  EXPECT_EQ(b->audio_aux.size(), 1u);
  report.flags = 0;
  b->session.send_status_report(report);
  b->pump();
  EXPECT_FALSE(peer(2)->mic_only.load());
}

// The microphone path fills every send ring in 128-sample device blocks, 3.75 per tick; whatever
// the phase between blocks and ticks, each tick then encodes one frame per phone, not none on
// one tick and two on the next.
TEST_F(EnginePhones, DeviceBlocksOutOfStepWithTheTickStillGiveOneFramePerTick) {
  auto c = test::test_config();
  c.accept_any = true;
  start(c);
  auto phone = join(device_id(1));
  const std::vector<float> block(128, 0.1f);
  for (double phase : {0.0, 0.3, 0.6, 0.9}) {
    SCOPED_TRACE(phase);
    peer(1)->send_ring.skip(peer(1)->send_ring.available());
    peer(1)->send_framing.reset(); // as for a phone that starts at this phase
    uint64_t written = 0;
    std::vector<size_t> sent;
    for (int t = 0; t < 60; ++t) {
      for (; written < static_cast<uint64_t>((t + phase) * 3.75); ++written)
        peer(1)->send_ring.write(block.data(), block.size());
      const size_t before = phone->audio_aux.size();
      ticker->step();
      phone->pump();
      sent.push_back(phone->audio_aux.size() - before);
    }
    for (size_t t = 4; t < sent.size(); ++t) EXPECT_EQ(sent[t], 1u) << "tick " << t;
  }
}

// A phone waiting for approval hears nothing and, once approved, gets no backlog of stale
// far-end audio: its first tick after approval sends at most the frame just mixed.
TEST_F(EnginePhones, ApprovedPhoneGetsNoStaleBurst) {
  start();
  auto phone = join(device_id(1));
  ASSERT_EQ(peer(1)->session.state(), SessionState::AwaitingApproval);
  for (int i = 0; i < 50; ++i) { // 0.5 s of audio and ticks while waiting
    run_audio(10);
    ticker->step();
  }
  phone->pump();
  EXPECT_TRUE(phone->audio_aux.empty());
  EXPECT_LT(peer(1)->send_ring.available(), 480u * 2);
  ASSERT_TRUE(engine.approve_peer(1));
  ticker->step();
  phone->pump();
  EXPECT_LE(phone->audio_aux.size(), 1u);
  for (int i = 0; i < 20; ++i) {
    run_audio(10);
    ticker->step();
  }
  phone->pump();
  EXPECT_GE(phone->audio_aux.size(), 15u);
  EXPECT_EQ(phone->audio_aux[0], 0u);
}

// A transport that keeps every callback it was ever given and can replay one later, as a
// datagram still queued in a real transport would.
class StaleTransport : public Transport {
public:
  bool send(const uint8_t*, size_t) override { return true; }
  void set_receive_callback(DatagramCallback fn, void* ctx) override {
    if (fn) {
      last_fn = fn;
      last_ctx = ctx;
    }
  }
  bool is_connected() const override { return connected; }
  DatagramCallback last_fn = nullptr;
  void* last_ctx = nullptr;
  bool connected = true;
};

TEST_F(EnginePhones, DatagramAfterReleaseReachesNothing) {
  start();
  auto t = std::make_shared<StaleTransport>();
  ASSERT_TRUE(engine.add_peer(t));
  ASSERT_TRUE(t->last_fn);
  t->connected = false;
  ticker->step(); // removed and released
  EXPECT_EQ(phone_count(), 0u);
  EXPECT_EQ(t.use_count(), 1);
  uint8_t bye[12] = {0x52, 0x01, 0x08};
  t->last_fn(bye, sizeof bye, t->last_ctx); // must not touch the released phone
}

TEST_F(EnginePhones, StartStopAndHandOverRules) {
  SimPhone early(1, device_id(1));
  EXPECT_FALSE(engine.add_peer(early.desktop_end())); // not running

  auto bad = test::test_config();
  bad.mic_uid = "nope";
  test::TempDir dir("capture");
  bad.capture_dir = dir.path();
  EXPECT_EQ(engine.start(bad), "mic pipe not found: nope");
  EXPECT_FALSE(engine.running());

  auto c = test::test_config();
  c.accept_any = true;
  start(c);
  EXPECT_EQ(engine.start(c), "the engine is already running");
  auto a = join(device_id(1));
  EXPECT_EQ(a->accepted_peer_id, 1u);
  engine.stop();
  EXPECT_EQ(phone_count(), 0u);
  EXPECT_FALSE(engine.add_peer(early.desktop_end()));
  engine.stop(); // twice is harmless

  start(c);
  auto b = join(device_id(2));
  EXPECT_EQ(b->accepted_peer_id, 2u); // the count goes on across the restart
}

} // namespace
} // namespace kp

namespace kp {
namespace {

TEST_F(EnginePhones, LateStartFailureLeavesNothingRunning) {
  test::TempDir dir("capture");
  auto c = test::test_config();
  c.capture_dir = dir.path();
  c.pairing_key.resize(15); // the listener refuses it, after the devices have started
  DesktopEngine listening(test_parts(std::make_shared<ManualTick>(), default_tick_helpers(), true));
  EXPECT_EQ(listening.start(c), "pairing key must be at least 16 bytes");
  EXPECT_FALSE(listening.running());
  UInt32 running = 1, size = sizeof running;
  const AudioObjectPropertyAddress goin{kAudioDevicePropertyDeviceIsRunning,
                                        kAudioObjectPropertyScopeGlobal,
                                        kAudioObjectPropertyElementMain};
  for (AudioObjectID d : {pipes.speaker(), pipes.mic()}) {
    ASSERT_EQ(AudioObjectGetPropertyData(d, &goin, 0, nullptr, &size, &running), 0);
    EXPECT_EQ(running, 0u);
  }
  SimPhone phone(1, device_id(1));
  EXPECT_FALSE(listening.add_peer(phone.desktop_end()));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A configuration the engine would cut short further in is refused at the start, before any
// device or the recorder runs: a device block the mixer cannot mix whole, more phones than the
// mixer has slots, a ring longer than a ring holds, a canceller longer than it counts. The
// largest of each that fits starts.
TEST_F(EnginePhones, AConfigurationBeyondWhatTheEngineHoldsIsRefusedAtTheStart) {
  const std::string block_error =
      "block_frames must be 1 to 2048 (the most the mixer mixes at once)";
  const std::string phones_error = "max_peers must be 0 to 32 (the mixer's slots)";
  const std::string ring_error = "ring_frames must be at most 16777215 (the most a ring holds)";
  const std::string taps_error =
      "echo_taps must be at most 4294967295 (the canceller counts its taps in 32 bits)";
  struct Case {
    const char* what;
    std::function<void(DesktopEngine::Config&)> set;
    std::string error; // empty: it starts
  };
  const Case cases[] = {
      {"empty block", [](auto& c) { c.block_frames = 0; }, block_error},
      {"the mixer's longest block",
       [](auto& c) { c.block_frames = DesktopEngine::kMaxBlockFrames; }, ""},
      {"one frame more", [](auto& c) { c.block_frames = DesktopEngine::kMaxBlockFrames + 1; },
       block_error},
      {"3000 frames", [](auto& c) { c.block_frames = 3000; }, block_error},
      {"a phone per slot", [](auto& c) { c.max_peers = DesktopEngine::kMaxSlots; }, ""},
      {"one phone more", [](auto& c) { c.max_peers = DesktopEngine::kMaxSlots + 1; }, phones_error},
      {"the longest ring", [](auto& c) { c.ring_frames = DesktopEngine::kMaxRingFrames; }, ""},
      {"one frame more in the ring",
       [](auto& c) { c.ring_frames = DesktopEngine::kMaxRingFrames + 1; }, ring_error},
      {"a canceller of 2^32 taps", [](auto& c) { c.echo_taps = uint64_t{1} << 32; }, taps_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir("capture");
    auto config = test::test_config();
    config.capture_dir = dir.path();
    config.target_fill_ms = 200.0; // two of the longest blocks
    c.set(config);
    EXPECT_EQ(engine.start(config), c.error);
    EXPECT_EQ(engine.running(), c.error.empty());
    if (!c.error.empty()) {
      EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }
    engine.stop();
  }
}

// Parts that run `midway` while the engine holds its start or stop: the tick is started last in
// a start, and the listener stopped inside a stop.
class MidwayTick final : public TickRunner {
public:
  explicit MidwayTick(std::shared_ptr<std::function<void()>> midway) : midway_(std::move(midway)) {}
  std::string start(std::function<void()>, std::function<void()>) override {
    if (*midway_) (*midway_)();
    return {};
  }
  void join() override {}

private:
  std::shared_ptr<std::function<void()>> midway_;
};

class MidwayListener final : public PhoneListener {
public:
  explicit MidwayListener(std::shared_ptr<std::function<void()>> midway)
      : midway_(std::move(midway)) {}
  std::string listen(uint16_t, const DtlsCredentials&, DtlsListener::TransportHandler, void*,
                     const std::string&) override {
    return {};
  }
  void stop() override {
    if (*midway_) (*midway_)();
  }
  uint16_t port() const override { return 0; }

private:
  std::shared_ptr<std::function<void()>> midway_;
};

// A handshake that completes while a start or stop is under way is turned away at once: the
// network thread handing it over must never wait for the engine's own start or shutdown (if it
// did, this test would hang until its timeout).
TEST(EngineLifecycle, HandOverDuringAStartOrStopIsRefusedWithoutWaiting) {
  testing::ManualClock clock{1'000'000'000};
  test::SimulatedPipes pipes{hal::ClockKind::Manual};
  auto midway = std::make_shared<std::function<void()>>();
  DesktopEngine::Dependencies parts;
  parts.tick = std::make_shared<MidwayTick>(midway);
  parts.listener = std::make_unique<MidwayListener>(midway);
  DesktopEngine engine(std::move(parts));

  SimPhone during_start(1, device_id(1)), between(2, device_id(2)), during_stop(3, device_id(3));
  // From a network thread of its own, while the engine's thread holds the start or stop.
  const auto hand_over_from_network = [&](SimPhone& phone) {
    bool accepted = true;
    std::thread network([&] { accepted = engine.add_peer(phone.desktop_end()); });
    network.join();
    return accepted;
  };
  std::vector<bool> midway_answers;
  *midway = [&] {
    midway_answers.push_back(
        hand_over_from_network(midway_answers.empty() ? during_start : during_stop));
  };
  auto c = test::test_config();
  c.accept_any = true;
  ASSERT_EQ(engine.start(c), "");
  EXPECT_EQ(engine.peers_for_test().size(), 0u);
  EXPECT_TRUE(hand_over_from_network(between));
  EXPECT_EQ(engine.peers_for_test().size(), 1u);
  engine.stop();
  *midway = nullptr;
  EXPECT_EQ(midway_answers, (std::vector<bool>{false, false}));
}

TEST_F(EnginePhones, StreamingCapOutlivesARestartButSlotsFollowTheConfig) {
  auto c = test::test_config(16);
  c.accept_any = true;
  start(c);
  EXPECT_EQ(engine.streaming_cap(), 16u);
  engine.stop();
  c.max_peers = 8;
  start(c);
  EXPECT_EQ(engine.streaming_cap(), 16u);
  std::vector<std::unique_ptr<SimPhone>> phones;
  for (int i = 0; i < 9; ++i) {
    phones.push_back(std::make_unique<SimPhone>(i + 1, device_id(uint8_t(i + 1))));
    EXPECT_EQ(engine.add_peer(phones.back()->desktop_end()), i < 8) << i;
  }
}

// A phone's record can outlive its engine (a late release, or a test, holds it): as it goes it
// gives its streaming place back to an admission that is still there.
TEST(EnginePhoneRecord, APhoneHeldPastItsEngineGivesItsPlaceBackSafely) {
  testing::ManualClock clock{1'000'000'000};
  test::SimulatedPipes pipes{hal::ClockKind::Manual};
  SimPhone phone(1, device_id(1));
  std::shared_ptr<DesktopEngine::Peer> held;
  {
    DesktopEngine engine(test_parts(std::make_shared<ManualTick>()));
    auto c = test::test_config();
    c.accept_any = true;
    ASSERT_EQ(engine.start(c), "");
    ASSERT_TRUE(engine.add_peer(phone.desktop_end()));
    phone.hello();
    phone.pump();
    phone.pump();
    held = peer_by_id(engine, 1);
    ASSERT_TRUE(held && held->holds_stream.load());
  }
  held.reset(); // under ASan, a place given back to a freed admission is reported here
}

// Only the two pipes and the pairing key are named: the rest is the defaults, which start, and a
// phone pairs over DTLS through the listener, waits for the user and then is let in.
TEST(EngineConfig, TheDefaultsWithThePipesAndTheKeyStartAndPairAPhone) {
  // Only a guard: the handshake runs on real threads over loopback, and the verdict is its outcome.
  using testing::eventually;
  test::SimulatedPipes pipes{hal::ClockKind::Manual};
  DesktopEngine engine(test_parts(std::make_shared<ManualTick>(), default_tick_helpers(), true));
  DesktopEngine::Config c;
  c.speaker_uid = "test.speaker";
  c.mic_uid = "test.mic";
  c.pairing_key = test::test_key();
  ASSERT_EQ(engine.start(c), "");
  ASSERT_TRUE(eventually([&] { return engine.listen_port() != 0; }));

  test::DtlsPhone phone(device_id(1));
  ASSERT_TRUE(phone.join(engine.listen_port()));
  ASSERT_TRUE(eventually([&] {
    const auto list = engine.snapshot_peers();
    return list.size() == 1 && list[0].state == SessionState::AwaitingApproval;
  }));
  EXPECT_FALSE(phone.active());
  ASSERT_TRUE(engine.approve_peer(engine.snapshot_peers().at(0).peer_id));
  EXPECT_TRUE(eventually([&] { return phone.active(); }));
  engine.stop();
}

// A phone's session marks it gone on the network's thread, at any moment of the tick's pass over
// the list. The tick may let go only of phones whose slot entries it cleared: one freed under
// its entry has the microphone pipe's next cycle write into its freed send ring (caught by
// AddressSanitizer, which every test here runs under). Every phone says goodbye at once on
// another thread while the tick and the pipe's cycles run here.
TEST_F(EnginePhones, APhoneGoneDuringTheTicksPassIsNotFreedUnderItsSlot) {
  constexpr uint8_t kPhones = 32;
  auto c = test::test_config(kPhones);
  c.accept_any = true;
  start(c);
  std::vector<float> far(c.block_frames, 0.0f), out(c.block_frames);
  // The race is narrow: each round gives it a few dozen chances.
  for (int round = 0; round < 300; ++round) {
    std::vector<std::unique_ptr<SimPhone>> phones;
    for (uint8_t i = 1; i <= kPhones; ++i) phones.push_back(join(device_id(i)));
    ASSERT_EQ(phone_count(), kPhones);
    test::JoiningThread goodbyes([&] {
      for (auto& p : phones) {
        p->session.close();
        p->pump();
      }
    });
    while (phone_count() > 0) {
      ticker->step();
      engine.mix_for_test(far.data(), out.data(), c.block_frames);
    }
    goodbyes.join();
    for (int i = 0; i < 3; ++i) { // the last ones freed, and cycles after them
      ticker->step();
      engine.mix_for_test(far.data(), out.data(), c.block_frames);
    }
  }
}

} // namespace
} // namespace kp
