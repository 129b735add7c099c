/*
 * Tests ClientSession against a RecordingTransport and a clock the fixture holds. init points
 * every callback at a vector in the fixture through ctx, and receive_into connects the transport
 * to the session, so deliver feeds it datagrams. Tests move now by hand and call tick to play the
 * worker's steps. They then read what was sent from transport.sent and what the session reported
 * from the vectors.
 */
#include "core/link/client_session.h"
#include "core/link/tests/link_test_support.h"
#include "core/link/tests/session_receiver.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using kp::MessageType;
using kp::SessionState;
using namespace kp::test;

// Nanoseconds per millisecond; every clock value here is in nanoseconds.
constexpr uint64_t kMs = 1'000'000;

class ClientSessionTest : public ::testing::Test {
protected:
  void SetUp() override { init(); }

  // Tests call this again for a fresh session. It reinitialises the session, but transport.sent
  // and the recorded vectors keep what came before.
  void init(const std::string& name = "Kitchen") {
    config.device_id = device(0x42);
    config.name = name;
    kp::ClientCallbacks cb;
    cb.audio = [](uint32_t seq, uint32_t, uint8_t, const uint8_t*, size_t, void* c) {
      static_cast<ClientSessionTest*>(c)->audio_seqs.push_back(seq);
    };
    cb.state = [](SessionState s, void* c) {
      static_cast<ClientSessionTest*>(c)->states.push_back(s);
    };
    cb.reject = [](uint8_t reason, void* c) {
      static_cast<ClientSessionTest*>(c)->rejects.push_back(reason);
    };
    cb.accept = [](const kp::AcceptPayload* a, void* c) {
      static_cast<ClientSessionTest*>(c)->accepts.push_back(*a);
    };
    cb.pong = [](const kp::PongPayload* p, uint64_t received, void* c) {
      static_cast<ClientSessionTest*>(c)->pongs.push_back({p->ping_time_ns, received});
    };
    cb.recording_notice = [](bool on, void* c) {
      static_cast<ClientSessionTest*>(c)->notices.push_back(on);
    };
    // The session reads the fixture's now, so each test sets time exactly.
    cb.clock = [](void* c) { return static_cast<ClientSessionTest*>(c)->now; };
    cb.ctx = this;
    session.init(&transport, config, cb);
    receive_into(transport, session);
  }

  void receive(const Bytes& d) { transport.deliver(d); }
  // The peer argument comes back as accepted_format().peer_id and rate as sample_rate.
  void accept(uint32_t rate = 48000, uint32_t peer = 3) {
    receive(datagram(MessageType::Accept, accept_payload({1, rate, 100, 32000, peer})));
  }
  // Runs the worker's 10 ms steps until `until`.
  void run_ticks(uint64_t until) {
    // Steps of 10 ms, so the loop can pass until by less than one step.
    while (now < until) {
      now += 10 * kMs;
      session.tick();
    }
  }
  size_t count(MessageType type) const {
    size_t n = 0;
    for (size_t i = 0; i < transport.sent.size(); ++i) n += transport.type(i) == type;
    return n;
  }

  kp::ClientSessionConfig config;
  RecordingTransport transport;
  kp::ClientSession session;
  uint64_t now = 1'000 * kMs;
  std::vector<uint32_t> audio_seqs;
  std::vector<SessionState> states;
  std::vector<uint8_t> rejects;
  std::vector<kp::AcceptPayload> accepts;
  std::vector<std::pair<uint64_t, uint64_t>> pongs;
  std::vector<bool> notices;
};

// Ticks every 10 ms for 1.6 s after start, recording the time of every tick that grows sent. The
// hellos come at 0, 500, 1000 and 1500 ms, a repeat every 500 ms. Once Accept arrives, two more
// seconds of ticks send none.
TEST_F(ClientSessionTest, HelloRepeatsEveryIntervalUntilAnswered) {
  const uint64_t t0 = now;
  session.start();
  EXPECT_EQ(session.state(), SessionState::Handshaking);
  std::vector<uint64_t> hello_times = {0};
  size_t seen = 1;
  while (now < t0 + 1'600 * kMs) {
    now += 10 * kMs;
    session.tick();
    if (transport.sent.size() > seen) {
      hello_times.push_back(now - t0);
      seen = transport.sent.size();
    }
  }
  EXPECT_EQ(hello_times, (std::vector<uint64_t>{0, 500 * kMs, 1000 * kMs, 1500 * kMs}));
  EXPECT_EQ(session.counters().hellos_sent, 4u);

  kp::HelloPayload h;
  const Bytes p = transport.payload(0);
  ASSERT_TRUE(kp::decode_hello(p.data(), p.size(), &h));
  EXPECT_EQ(h.device_id, device(0x42));
  EXPECT_EQ(h.name, "Kitchen");
  EXPECT_EQ(h.lowest_version, 1);
  EXPECT_EQ(h.highest_version, 1);
  // The fourth hello carries seq 3: hellos are numbered from the control sequence, starting at 0.
  EXPECT_EQ(transport.header(3).seq, 3u);

  accept();
  run_ticks(now + 2'000 * kMs);
  EXPECT_EQ(count(MessageType::Hello), 4u); // answered: no more hellos
}

// With the transport refusing, start and each of five ticks make an attempt, six in all, none
// counted as sent. Once it accepts, the next tick makes attempt seven and counts the hello. The
// tick after makes none, since a sent hello waits for the interval again.
TEST_F(ClientSessionTest, RefusedHelloIsTriedOnEveryTick) {
  transport.refuse = true;
  now = 100 * kMs; // earlier than one interval after the clock's origin
  session.start();
  for (int i = 0; i < 5; ++i) {
    now += 10 * kMs;
    session.tick();
  }
  EXPECT_EQ(transport.attempts, 6);
  EXPECT_EQ(session.counters().hellos_sent, 0u);
  transport.refuse = false;
  now += 10 * kMs;
  session.tick();
  EXPECT_EQ(session.counters().hellos_sent, 1u);
  EXPECT_EQ(session.last_hello_ns(), now);
  now += 10 * kMs;
  session.tick(); // sent: back to the interval
  EXPECT_EQ(transport.attempts, 7);
}

// Forty two-byte characters are 80 bytes; the hello carries the first 64, 32 whole characters. A
// 300-byte name still sends one hello.
TEST_F(ClientSessionTest, LongNamesAreCutAtACharacterBoundary) {
  std::string name;
  for (int i = 0; i < 40; ++i) name += "\xC3\xA9"; // 80 bytes of 'é'
  init(name);
  session.start();
  const Bytes p = transport.payload(0);
  kp::HelloPayload h;
  ASSERT_TRUE(kp::decode_hello(p.data(), p.size(), &h));
  EXPECT_EQ(h.name, name.substr(0, 64));

  init(std::string(300, 'x')); // would not even fit the hello buffer
  session.start();
  EXPECT_EQ(session.counters().hellos_sent, 1u);
}

// An Accept makes the session Active from any state. A second Accept while Active is counted as
// repeated and replaces the format. A Reject leads to Rejected, and later Accepts bring back both
// Rejected and Closed sessions. states records only real changes, so the repeated Accept adds
// nothing to it.
TEST_F(ClientSessionTest, AcceptAndRejectInAnyState) {
  session.start();
  accept(48000, 3);
  EXPECT_EQ(session.state(), SessionState::Active);
  ASSERT_EQ(accepts.size(), 1u);
  EXPECT_EQ(session.accepted_format().peer_id, 3u);

  accept(24000, 4);
  EXPECT_EQ(accepts.size(), 2u);
  EXPECT_EQ(session.counters().repeated_accepts, 1u);
  EXPECT_EQ(session.accepted_format().sample_rate, 24000u);

  // The reason callback receives the payload's first byte, 2.
  receive(datagram(MessageType::Reject, {2, 1, 1}));
  EXPECT_EQ(session.state(), SessionState::Rejected);
  EXPECT_EQ(rejects, std::vector<uint8_t>{2});

  accept(48000, 5); // an Accept brings a rejected session back
  EXPECT_EQ(session.state(), SessionState::Active);
  session.close();
  accept(48000, 6); // and a closed one
  EXPECT_EQ(session.state(), SessionState::Active);
  EXPECT_EQ(states, (std::vector<SessionState>{SessionState::Handshaking, SessionState::Active,
                                               SessionState::Rejected, SessionState::Active,
                                               SessionState::Closed, SessionState::Active}));
}

// Seven datagrams are each counted malformed and leave no mark: an Accept with rate 7000, a Reject
// with reason 0, a short Reject, a 15-byte Pong, a 7-byte Ping, an empty RecordingNotice, and an
// Accept whose first byte was changed.
TEST_F(ClientSessionTest, UndecodableMessagesChangeNothing) {
  session.start();
  const SessionState before = session.state();
  receive(datagram(MessageType::Accept, accept_payload({1, 7000, 100, 32000, 3})));
  receive(datagram(MessageType::Reject, {0, 1, 1}));
  receive(datagram(MessageType::Reject, {2, 1}));
  receive(datagram(MessageType::Pong, Bytes(15, 0)));
  receive(datagram(MessageType::Ping, Bytes(7, 0)));
  receive(datagram(MessageType::RecordingNotice));
  Bytes bad_magic = datagram(MessageType::Accept, accept_payload({1, 48000, 100, 32000, 3}));
  bad_magic[0] = 0x51;
  receive(bad_magic);
  EXPECT_EQ(session.counters().malformed, 7u);
  EXPECT_EQ(session.state(), before);
  EXPECT_TRUE(accepts.empty());
  EXPECT_TRUE(rejects.empty());
  EXPECT_TRUE(pongs.empty());
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(transport.sent.size(), 1u); // only the first hello
}

// The Ping is answered while still Handshaking. The Pong echoes the ping's time and stamps now,
// moved by 7 ns so the stamp is shown to be read when answering.
TEST_F(ClientSessionTest, PingIsAnsweredEvenBeforeAccept) {
  session.start();
  now += 7;
  receive(datagram(MessageType::Ping, ping_payload(0xABCDEF)));
  ASSERT_EQ(transport.sent.size(), 2u);
  EXPECT_EQ(transport.type(1), MessageType::Pong);
  kp::PongPayload p;
  const Bytes b = transport.payload(1);
  ASSERT_TRUE(kp::decode_pong(b.data(), b.size(), &p));
  EXPECT_EQ(p.ping_time_ns, 0xABCDEFu);
  EXPECT_EQ(p.responder_time_ns, now);
}

// Each of the three messages arrives 4999 ms after the one before and keeps the session Active. A
// tick exactly 5000 ms after the last one still sends nothing; one nanosecond more and the session
// falls back to Handshaking with a fresh Hello. The timeout needs strictly more than 5 s of
// silence.
TEST_F(ClientSessionTest, KeepaliveSaysHelloAgainJustPastFiveSeconds) {
  session.start();
  accept();
  transport.sent.clear();
  states.clear();

  // Audio, a pong and a recording notice each keep the session active.
  const Bytes keepers[] = {datagram(MessageType::Audio, {1}, 0, 0),
                           datagram(MessageType::Pong, pong_payload(1, 2)),
                           datagram(MessageType::RecordingNotice, {1})};
  for (const Bytes& d : keepers) {
    now += 4'999 * kMs;
    session.tick();
    receive(d);
  }
  EXPECT_EQ(session.state(), SessionState::Active);
  EXPECT_EQ(audio_seqs.size(), 1u);
  EXPECT_EQ(pongs.size(), 1u);
  EXPECT_EQ(notices, std::vector<bool>{true});

  const uint64_t last = now;
  now = last + 5'000 * kMs;
  session.tick();
  EXPECT_EQ(session.state(), SessionState::Active);
  EXPECT_TRUE(transport.sent.empty());
  now += 1;
  session.tick();
  EXPECT_EQ(session.state(), SessionState::Handshaking);
  ASSERT_EQ(transport.sent.size(), 1u);
  EXPECT_EQ(transport.type(0), MessageType::Hello);
  EXPECT_EQ(states, std::vector<SessionState>{SessionState::Handshaking});
}

// Messages only the desktop should receive still move last_receive_ns, but send nothing and change
// no state.
TEST_F(ClientSessionTest, DesktopOnlyMessagesOnlyRefreshTheReceiveTime) {
  session.start();
  accept();
  transport.sent.clear();
  states.clear();
  for (MessageType t : {MessageType::Status, MessageType::Hello, MessageType::Bye}) {
    now += 1'000;
    receive(datagram(t, Bytes(40, 0)));
    EXPECT_EQ(session.last_receive_ns(), now);
  }
  EXPECT_TRUE(transport.sent.empty());
  EXPECT_TRUE(states.empty());
}

// close from Handshaking sends no Bye. After a fresh init and an Accept, close sends exactly one.
// transport.sent still holds the first part's hello, which is not a Bye.
TEST_F(ClientSessionTest, CloseSendsByeOnlyWhenActive) {
  session.start();
  session.close();
  EXPECT_EQ(session.state(), SessionState::Closed);
  EXPECT_EQ(count(MessageType::Bye), 0u);

  init();
  session.start();
  accept();
  session.close();
  EXPECT_EQ(session.state(), SessionState::Closed);
  ASSERT_EQ(count(MessageType::Bye), 1u);
  // The Bye has no payload, only the header.
  EXPECT_EQ(transport.sent.back().size(), kp::kHeaderSize);
}

// Before Accept, all three senders return false and incoming Audio is counted as dropped. After
// Accept, audio takes seq 0 from its own sequence. The ping takes 1, since the first hello used
// control seq 0, and its payload carries now, 77. The status report's payload is 11 bytes.
TEST_F(ClientSessionTest, SendersNeedAnActiveSession) {
  const uint8_t opus[3] = {1, 2, 3};
  session.start();
  EXPECT_FALSE(session.send_audio(opus, 3, 0, 0));
  EXPECT_FALSE(session.send_ping());
  EXPECT_FALSE(session.send_status_report({}));
  receive(datagram(MessageType::Audio, {1}));
  EXPECT_EQ(session.counters().audio_dropped_inactive, 1u);

  accept();
  transport.sent.clear();
  now = 77;
  EXPECT_TRUE(session.send_audio(opus, 3, 480, kp::kAudioFlagMicMuted));
  EXPECT_TRUE(session.send_ping());
  EXPECT_TRUE(session.send_status_report({0.5f, 0.25f, true, false, 1}));
  ASSERT_EQ(transport.sent.size(), 3u);
  // The flags and aux given to send_audio reach the header unchanged.
  EXPECT_EQ(transport.header(0).flags, 1);
  EXPECT_EQ(transport.header(0).aux, 480u);
  EXPECT_EQ(transport.header(0).seq, 0u);
  EXPECT_EQ(transport.header(1).seq, 1u); // after the first hello
  EXPECT_EQ(transport.payload(1), ping_payload(77));
  EXPECT_EQ(transport.payload(2).size(), 11u);
  // One byte over kMaxPayload is refused even while Active.
  std::vector<uint8_t> big(kp::kMaxPayload + 1);
  EXPECT_FALSE(session.send_audio(big.data(), big.size(), 0, 0));
}

} // namespace
