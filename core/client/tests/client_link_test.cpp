// The client over a real DTLS link to a small desktop made of the real
// listener and PeerSessions: handshake, audio both ways, mute flags, status,
// pings, format changes, approval, reject, keepalive loss and reconnect.

#include "core/client/client_handle.h"
#include "core/client/tests/test_desktop.h"
#include "core/client/tests/udp_relay.h"
#include "core/dsp/voice_coder.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

using kp::test::eventually;
using kp::test::TestDesktop;
using namespace std::chrono_literals;

struct ClientDeleter {
  void operator()(kp_client* c) const { kp_client_destroy(c); }
};
using ClientPtr = std::unique_ptr<kp_client, ClientDeleter>;

int connect(kp_client* c, const TestDesktop& d,
            const std::vector<uint8_t>& key = kp::test::test_key(),
            std::string* err_out = nullptr) {
  char err[256];
  const int rc = kp_client_connect_address(c, "127.0.0.1", d.port(), key.data(), key.size(),
                                           "Test phone", err, sizeof err);
  if (err_out) *err_out = err;
  return rc;
}

// Pushes a tone at the frame pace from its own thread, as a capture callback would.
class Capture {
public:
  explicit Capture(kp_client* c) : c_(c), thread_([this] { run(); }) {}
  ~Capture() {
    stop_ = true;
    thread_.join();
  }

private:
  void run() {
    kp::test::ToneSource tone;
    float block[480];
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      tone.fill(block, 480);
      kp_client_push_mic(c_, block, 480);
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  }
  kp_client* c_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Pulls at the frame pace and keeps the loudest block seen.
class Playback {
public:
  explicit Playback(kp_client* c) : c_(c), thread_([this] { run(); }) {}
  ~Playback() {
    stop_ = true;
    thread_.join();
  }
  double loudest() const { return loudest_.load(); }

private:
  void run() {
    float block[480];
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      kp_client_pull_speaker(c_, block, 480);
      const double r = kp::test::rms(block, 480);
      if (r > loudest_.load()) loudest_.store(r);
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  }
  kp_client* c_;
  std::atomic<bool> stop_{false};
  std::atomic<double> loudest_{0.0};
  std::thread thread_;
};

// Sends encoded tone frames from the desktop to one phone at the frame pace.
class FarEnd {
public:
  explicit FarEnd(TestDesktop::Peer& p) : p_(p), thread_([this] { run(); }) {}
  ~FarEnd() {
    stop_ = true;
    thread_.join();
  }

private:
  void run() {
    kp::VoiceEncoder enc;
    if (!enc.create(kp::VoiceEncoder::Config{})) {
      ADD_FAILURE() << "no Opus encoder";
      return;
    }
    kp::test::ToneSource tone(0.4f);
    float frame[480];
    uint8_t packet[kp::kMaxAudioPayload];
    uint32_t ts = 0;
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      tone.fill(frame, 480);
      const int n = enc.encode(frame, 480, packet, sizeof packet);
      if (n > 0) TestDesktop::send_audio(p_, packet, static_cast<size_t>(n), ts);
      ts += 480;
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  }
  TestDesktop::Peer& p_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double decoded_rms(const std::vector<TestDesktop::Received>& audio) {
  kp::VoiceDecoder dec;
  if (!dec.create(kp::VoiceEncoder::Config{})) {
    ADD_FAILURE() << "no Opus decoder";
    return 0.0;
  }
  double loudest = 0.0;
  float pcm[960];
  for (const auto& a : audio) {
    const int n = dec.decode(a.payload.data(), static_cast<int>(a.payload.size()), pcm, 960);
    if (n > 0) loudest = std::max(loudest, kp::test::rms(pcm, static_cast<size_t>(n)));
  }
  return loudest;
}

kp_client_stats_info stats_of(kp_client* c) {
  kp_client_stats_info s;
  kp_client_stats(c, &s);
  return s;
}

TEST(ClientLink, StreamsBothWaysAndEndsWithBye) {
  TestDesktop desk;
  ASSERT_EQ(desk.start(), "");
  ClientPtr c(kp_client_create(0, 0, 0));
  std::string err;
  ASSERT_EQ(connect(c.get(), desk, kp::test::test_key(), &err), 0) << err;
  EXPECT_STREQ(kp_client_last_error(c.get()), "");
  ASSERT_TRUE(eventually([&] { return kp_client_state(c.get()) == KP_CLIENT_STREAMING; }));
  auto peer = desk.wait_peer(0);
  ASSERT_TRUE(peer);

  {
    Capture cap(c.get());
    Playback play(c.get());
    FarEnd far(*peer);
    ASSERT_TRUE(eventually([&] { return play.loudest() > 0.1; }));
    ASSERT_TRUE(eventually(
        [&] { return TestDesktop::received_of(*peer, kp::MessageType::Audio).size() >= 100; }));
    ASSERT_TRUE(eventually([&] { return stats_of(c.get()).rtt_ms > 0.0; }));
    ASSERT_TRUE(TestDesktop::send_notice(*peer, true));
    ASSERT_TRUE(eventually([&] { return kp_client_recording_notice(c.get()); }));
  }

  const auto audio = TestDesktop::received_of(*peer, kp::MessageType::Audio);
  for (size_t i = 1; i < audio.size(); ++i) {
    ASSERT_EQ(audio[i].header.seq, audio[i - 1].header.seq + 1);
    ASSERT_EQ(audio[i].header.aux, audio[i - 1].header.aux + 480);
    ASSERT_EQ(audio[i].header.flags, 0);
  }
  EXPECT_GT(decoded_rms(audio), 0.2);

  // The first active step pings and reports; later ones far apart.
  const auto pings = TestDesktop::received_of(*peer, kp::MessageType::Ping);
  const auto reports = TestDesktop::received_of(*peer, kp::MessageType::Status);
  ASSERT_GE(pings.size(), 1u);
  ASSERT_GE(reports.size(), 1u);
  EXPECT_LE(pings.front().at_ns, audio.front().at_ns + 100'000'000ull);
  const double active_s = static_cast<double>(audio.back().at_ns - pings.front().at_ns) / 1e9;
  EXPECT_LE(static_cast<double>(pings.size()), active_s + 2.0);
  EXPECT_LE(static_cast<double>(reports.size()), active_s / 2.0 + 2.0);

  const auto s = stats_of(c.get());
  EXPECT_GE(s.packets_sent, audio.size());
  EXPECT_GT(s.packets_received, 0u);
  EXPECT_GT(s.frames_decoded, 0u);
  EXPECT_GT(s.mic_peak, 0.4f);
  EXPECT_EQ(s.reconnects, 0u);

  kp_client_disconnect(c.get());
  EXPECT_EQ(kp_client_state(c.get()), KP_CLIENT_DISCONNECTED);
  EXPECT_FALSE(kp_client_recording_notice(c.get()));
  EXPECT_TRUE(eventually([&] { return TestDesktop::state_of(*peer) == kp::SessionState::Closed; }));
}

TEST(ClientLink, MutedMicrophoneKeepsSendingSilenceAndStatusTellsTheDesktop) {
  TestDesktop desk;
  ASSERT_EQ(desk.start(), "");
  ClientPtr c(kp_client_create(0, 0, 0));
  kp_client_set_mic_muted(c.get(), true);
  kp_client_set_speaker_muted(c.get(), true);
  kp_client_set_battery(c.get(), std::numeric_limits<float>::quiet_NaN(), true);
  ASSERT_EQ(connect(c.get(), desk), 0);
  auto peer = desk.wait_peer(0);
  {
    Capture cap(c.get());
    ASSERT_TRUE(eventually(
        [&] { return TestDesktop::received_of(*peer, kp::MessageType::Audio).size() >= 50; }));
  }
  const auto audio = TestDesktop::received_of(*peer, kp::MessageType::Audio);
  for (const auto& a : audio) ASSERT_EQ(a.header.flags, kp::kAudioFlagMicMuted);
  EXPECT_LT(decoded_rms(audio), 0.01);

  ASSERT_TRUE(eventually([&] { return !TestDesktop::reports_of(*peer).empty(); }));
  const kp::StatusReport r = TestDesktop::reports_of(*peer).front();
  EXPECT_TRUE(r.mic_muted);
  EXPECT_TRUE(r.charging);
  EXPECT_EQ(r.battery, -1.0f);
  EXPECT_EQ(r.flags & kp::kStatusFlagSpeakerMuted, kp::kStatusFlagSpeakerMuted);
}

TEST(ClientLink, MicrophoneAudioPushedBeforeTheAcceptGoesOutAfterIt) {
  TestDesktop desk(/*auto_approve=*/false);
  ASSERT_EQ(desk.start(), "");
  ClientPtr c(kp_client_create(0, 0, 0));
  ASSERT_EQ(connect(c.get(), desk), 0);
  auto peer = desk.wait_peer(0);
  std::vector<float> tone(480 * 20);
  kp::test::ToneSource(0.5f).fill(tone.data(), tone.size());
  EXPECT_EQ(kp_client_push_mic(c.get(), tone.data(), tone.size()), tone.size());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lk(peer->lock);
    return peer->approval_requested;
  }));
  ASSERT_TRUE(TestDesktop::approve(*peer));
  ASSERT_TRUE(eventually(
      [&] { return TestDesktop::received_of(*peer, kp::MessageType::Audio).size() >= 20; }));
  const auto audio = TestDesktop::received_of(*peer, kp::MessageType::Audio);
  EXPECT_EQ(audio.size(), 20u);
  for (size_t i = 0; i < audio.size(); ++i) EXPECT_EQ(audio[i].header.aux, 480u * i);
  EXPECT_EQ(stats_of(c.get()).packets_sent, 20u);
}

TEST(ClientLink, AcceptWithTwentyMillisecondFramesChangesTheFrameSize) {
  kp::AcceptPayload fmt = TestDesktop::default_format();
  fmt.frame_length = 200;
  TestDesktop desk(true, fmt);
  ASSERT_EQ(desk.start(), "");
  ClientPtr c(kp_client_create(0, 0, 0));
  ASSERT_EQ(connect(c.get(), desk), 0);
  ASSERT_TRUE(eventually([&] { return kp_client_frame_samples(c.get()) == 960; }));
  auto peer = desk.wait_peer(0);
  {
    Capture cap(c.get());
    Playback play(c.get()); // reads while the ring is re-created
    ASSERT_TRUE(eventually(
        [&] { return TestDesktop::received_of(*peer, kp::MessageType::Audio).size() >= 10; }));
  }
  const auto audio = TestDesktop::received_of(*peer, kp::MessageType::Audio);
  for (size_t i = 1; i < audio.size(); ++i)
    ASSERT_EQ(audio[i].header.aux - audio[i - 1].header.aux, 960u);
  EXPECT_EQ(c->impl->codec().frame_length, 200);
  EXPECT_EQ(kp_client_state(c.get()), KP_CLIENT_STREAMING);
}

// The playout ring is re-created at every format change while the playback
// thread keeps reading it without a lock.
TEST(ClientLink, PlayoutRingSurvivesFormatChangesUnderThePull) {
  TestDesktop desk;
  ASSERT_EQ(desk.start(), "");
  ClientPtr c(kp_client_create(0, 0, 0));
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> pulls{0};
  // Stopped and joined however the test ends, before the client it pulls from goes.
  kp::test::JoiningThread pull(
      [&] {
        float block[480];
        while (!stop) {
          kp_client_pull_speaker(c.get(), block, 480);
          pulls.fetch_add(1);
        }
      },
      [&] { stop = true; });
  ASSERT_EQ(connect(c.get(), desk), 0);
  ASSERT_TRUE(eventually([&] { return kp_client_state(c.get()) == KP_CLIENT_STREAMING; }));
  auto peer = desk.wait_peer(0);
  {
    FarEnd far(*peer);
    kp::AcceptPayload fmt = TestDesktop::default_format();
    for (int i = 0; i < 100; ++i) {
      fmt.frame_length = (i % 2 == 0) ? 200 : 100;
      ASSERT_TRUE(TestDesktop::send_accept(*peer, fmt));
      const size_t want = fmt.frame_length == 200 ? 960u : 480u;
      ASSERT_TRUE(eventually([&] { return kp_client_frame_samples(c.get()) == want; }));
    }
  }
  pull.join();
  EXPECT_GT(pulls.load(), 100u);
  EXPECT_EQ(kp_client_state(c.get()), KP_CLIENT_STREAMING);
}

TEST(ClientLink, AFormatThePhoneCannotProduceKeepsTheOldOne) {
  kp::AcceptPayload fmt = TestDesktop::default_format();
  fmt.sample_rate = 44100; // valid on the wire, not for Opus
  TestDesktop desk(true, fmt);
  ASSERT_EQ(desk.start(), "");
  ClientPtr c(kp_client_create(0, 0, 0));
  ASSERT_EQ(connect(c.get(), desk), 0);
  ASSERT_TRUE(eventually([&] { return kp_client_state(c.get()) == KP_CLIENT_STREAMING; }));
  EXPECT_STREQ(kp_client_last_error(c.get()),
               "the computer asked for an audio format this phone cannot produce");
  EXPECT_EQ(kp_client_frame_samples(c.get()), 480u);
  EXPECT_EQ(c->impl->codec().sample_rate, 48000);
}

TEST(ClientLink, RejectStopsTheClientForGood) {
  TestDesktop desk(/*auto_approve=*/false);
  ASSERT_EQ(desk.start(), "");
  ClientPtr c(kp_client_create(0, 0, 0));
  ASSERT_EQ(connect(c.get(), desk), 0);
  auto peer = desk.wait_peer(0);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lk(peer->lock);
    return peer->approval_requested;
  }));
  ASSERT_TRUE(TestDesktop::deny(*peer));
  ASSERT_TRUE(eventually([&] { return kp_client_state(c.get()) == KP_CLIENT_REJECTED; }));
  EXPECT_EQ(kp_client_reject_reason(c.get()), 2);
  const size_t hellos = TestDesktop::received_of(*peer, kp::MessageType::Hello).size();
  std::this_thread::sleep_for(4s); // longer than the reconnect delay
  EXPECT_EQ(desk.peer_count(), 1u);
  EXPECT_EQ(kp_client_state(c.get()), KP_CLIENT_REJECTED);
  EXPECT_EQ(TestDesktop::received_of(*peer, kp::MessageType::Hello).size(), hellos);
  EXPECT_EQ(stats_of(c.get()).reconnects, 0u);
}

// A desktop holding a phone for its user stays silent; the phone must keep
// that same connection, or the user would approve a connection that is gone.
TEST(ClientLink, APhoneAwaitingApprovalKeepsItsConnection) {
  TestDesktop desk(/*auto_approve=*/false);
  ASSERT_EQ(desk.start(), "");
  ClientPtr c(kp_client_create(0, 0, 0));
  ASSERT_EQ(connect(c.get(), desk), 0);
  auto peer = desk.wait_peer(0);
  // Ten Hellos at the phone's 0.5 s interval: 4.5 s of its own clock, past the 3 s after which
  // it makes a lost link anew. Counted, not timed (the wait has no deadline), and a phone that
  // made its link anew would end it early.
  ASSERT_TRUE(eventually([&] {
    return TestDesktop::received_of(*peer, kp::MessageType::Hello).size() >= 10 ||
           desk.peer_count() > 1 || stats_of(c.get()).reconnects > 0;
  }));
  EXPECT_EQ(desk.peer_count(), 1u);
  EXPECT_EQ(stats_of(c.get()).reconnects, 0u);
  EXPECT_EQ(kp_client_state(c.get()), KP_CLIENT_HANDSHAKING);
  ASSERT_TRUE(TestDesktop::approve(*peer));
  ASSERT_TRUE(eventually([&] { return kp_client_state(c.get()) == KP_CLIENT_STREAMING; }));
  EXPECT_EQ(stats_of(c.get()).reconnects, 0u);
}

TEST(ClientLink, ASilentDesktopIsLeftAndTheLinkRebuilt) {
  TestDesktop desk;
  ASSERT_EQ(desk.start(), "");
  ClientPtr c(kp_client_create(0, 0, 0));
  ASSERT_EQ(connect(c.get(), desk), 0);
  ASSERT_TRUE(eventually([&] { return kp_client_state(c.get()) == KP_CLIENT_STREAMING; }));
  Playback play(c.get()); // reads while the playout ring is reset
  const auto first = desk.wait_peer(0);
  const uint64_t silenced_ns = kp::now_ns();
  TestDesktop::silence(*first);
  ASSERT_TRUE(eventually([&] { return kp_client_state(c.get()) == KP_CLIENT_HANDSHAKING; }));
  ASSERT_TRUE(eventually([&] { return desk.peer_count() == 2; }));
  // Both moments as the desktop's network threads met them, not as this thread woke to them:
  // the Hello the phone sent on falling back, and the rebuilt link.
  uint64_t fell_back_ns = 0;
  for (const auto& r : TestDesktop::received_of(*first, kp::MessageType::Hello))
    if (r.at_ns > silenced_ns) {
      fell_back_ns = r.at_ns;
      break;
    }
  ASSERT_NE(fell_back_ns, 0u) << "no Hello after the desktop fell silent";
  EXPECT_GE(desk.wait_peer(1)->joined_ns - fell_back_ns, 2'900'000'000u);
  ASSERT_TRUE(eventually([&] { return kp_client_state(c.get()) == KP_CLIENT_STREAMING; }));
  EXPECT_EQ(stats_of(c.get()).reconnects, 1u);
}

TEST(ClientLink, AWrongKeyFailsWithTheHandshakeMessage) {
  TestDesktop desk;
  ASSERT_EQ(desk.start(kp::test::test_key(0x11)), "");
  ClientPtr c(kp_client_create(0, 0, 0));
  std::string err;
  // No deadline here: the failure itself, not a time-out, ends the connect.
  EXPECT_EQ(connect(c.get(), desk, kp::test::test_key(0x22), &err), -1);
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(err, kp_client_last_error(c.get()));
  EXPECT_EQ(kp_client_state(c.get()), KP_CLIENT_FAILED);
  EXPECT_EQ(desk.peer_count(), 0u);
}

// A host that never answers is a reachability problem, not a pairing-key one:
// the connect's own wait runs out and the phone says so.
TEST(ClientLink, AHostThatNeverAnswersFailsWithinTheWait) {
  TestDesktop desk;
  ASSERT_EQ(desk.start(), "");
  kp::test::UdpRelay relay(desk.port());
  relay.cut(true);
  ClientPtr c(kp_client_create(0, 0, 0));
  const auto key = kp::test::test_key();
  char err[256] = {};
  // The connect's own wait ends it (the sentence says so); the test waits as long as it takes.
  EXPECT_EQ(kp_client_connect_address(c.get(), "127.0.0.1", relay.port(), key.data(), key.size(),
                                      nullptr, err, sizeof err),
            -1);
  EXPECT_STREQ(err, "Couldn't reach the desktop. Check the pairing code, and that both devices "
                    "are on the same Wi-Fi.");
  EXPECT_STREQ(err, kp_client_last_error(c.get()));
  EXPECT_EQ(kp_client_state(c.get()), KP_CLIENT_FAILED);
}

TEST(ClientLink, DestroyWhileStreamingAndWhileDatagramsArrive) {
  TestDesktop desk;
  ASSERT_EQ(desk.start(), "");
  for (int round = 0; round < 3; ++round) {
    kp_client* c = kp_client_create(0, 0, 0);
    ASSERT_EQ(connect(c, desk), 0);
    ASSERT_TRUE(eventually([&] { return kp_client_state(c) == KP_CLIENT_STREAMING; }));
    auto peer = desk.wait_peer(static_cast<size_t>(round));
    FarEnd far(*peer);
    {
      Capture cap(c);
      Playback play(c);
      ASSERT_TRUE(eventually([&] { return play.loudest() > 0.1; }));
      if (round == 1) kp_client_disconnect(c); // audio threads still running
    }
    kp_client_destroy(c); // the desktop is still sending
  }
}

TEST(ClientLink, DestroyDuringAReconnect) {
  TestDesktop desk;
  ASSERT_EQ(desk.start(), "");
  kp::test::UdpRelay relay(desk.port());
  ClientPtr c(kp_client_create(0, 0, 0));
  const auto key = kp::test::test_key();
  char err[256];
  ASSERT_EQ(kp_client_connect_address(c.get(), "127.0.0.1", relay.port(), key.data(), key.size(),
                                      nullptr, err, sizeof err),
            0)
      << err;
  ASSERT_TRUE(eventually([&] { return kp_client_state(c.get()) == KP_CLIENT_STREAMING; }));
  {
    Capture cap(c.get());
    Playback play(c.get());
    relay.cut(true); // the next handshake hangs until its wait runs out
    ASSERT_TRUE(eventually([&] { return kp_client_state(c.get()) == KP_CLIENT_CONNECTING; }));
  }
  const auto t0 = std::chrono::steady_clock::now();
  c.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

} // namespace
