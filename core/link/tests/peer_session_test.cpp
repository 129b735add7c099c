/*
 * Drives the desktop-side session through handshake, approval, audio, ping, status, keepalive and
 * close by handing it crafted datagrams. Each test then checks what the session sent, which state
 * it reached, which callbacks ran in which order and which counters moved. The fixture wires every
 * callback to record into its own vectors through the ctx pointer, and feeds the session's clock
 * from the `now` field. It also routes the recording transport's deliveries into the session, so a
 * test acts through receive() or hello() and reads results from transport.sent, log, states, audio
 * and reports. init() can be called again mid-test for a fresh session, and make_active() reaches
 * Active and clears the records so later checks see only what follows.
 */
#include "core/link/peer_session.h"
#include "core/link/tests/link_test_support.h"
#include "core/link/tests/session_receiver.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using kp::MessageType;
using kp::SessionState;
using namespace kp::test;

// The desktop session with a recording transport, a movable clock and a log
// of every callback in the order it ran.
class PeerSessionTest : public ::testing::Test {
protected:
  void SetUp() override { init(); }

  // Re-initialises the same session on the same transport but leaves log, states and
  // transport.sent as they were. That is why the tests that call it again either clear them or
  // index past old entries.
  void init() {
    kp::SessionConfig config;
    // The configured version is 0 on purpose: the Accept must carry the negotiated version
    // instead, so a leak of this field would show as 0.
    config.accept = {0, 48000, 100, 64000, 7};
    kp::SessionCallbacks cb;
    // allow and known_device both log that they were asked and return the fixture's flag. A test
    // can therefore steer the decision and also see the order in which the session consults them.
    cb.allow = [](const uint8_t*, void* c) {
      auto* self = static_cast<PeerSessionTest*>(c);
      self->log.push_back("allow");
      return self->allow;
    };
    cb.known_device = [](const uint8_t*, void* c) {
      auto* self = static_cast<PeerSessionTest*>(c);
      self->log.push_back("known");
      return self->known;
    };
    cb.approval_request = [](const uint8_t*, const char* name, void* c) {
      static_cast<PeerSessionTest*>(c)->log.push_back(std::string("approval:") + name);
    };
    cb.name = [](const char* name, void* c) {
      static_cast<PeerSessionTest*>(c)->log.push_back(std::string("name:") + name);
    };
    cb.audio = [](uint32_t seq, uint32_t aux, uint8_t flags, const uint8_t* p, size_t len,
                  void* c) {
      auto* self = static_cast<PeerSessionTest*>(c);
      self->audio.push_back({seq, aux, flags, Bytes(p, p + len)});
    };
    cb.status_report = [](const kp::StatusReport* r, void* c) {
      static_cast<PeerSessionTest*>(c)->reports.push_back(*r);
    };
    cb.state = [](SessionState s, void* c) {
      static_cast<PeerSessionTest*>(c)->states.push_back(s);
    };
    // The session reads time only through this callback, so a test drives timeouts by assigning
    // `now` rather than waiting.
    cb.clock = [](void* c) { return static_cast<PeerSessionTest*>(c)->now; };
    cb.ctx = this;
    session.init(&transport, config, cb);
    receive_into(transport, session);
  }

  void receive(const Bytes& d) { transport.deliver(d); }
  // The defaults give device id bytes all 0xAB, the name "Anna" and a supported version range of
  // 1..1.
  void hello(uint8_t fill = 0xAB, const std::string& name = "Anna", uint8_t lo = 1,
             uint8_t hi = 1) {
    receive(datagram(MessageType::Hello, hello_payload(device(fill), name, lo, hi)));
  }
  // Setting known before the hello lets the session accept at once without an approval step.
  // Clearing the records afterwards hides the Accept and the Active transition from the test that
  // follows.
  void make_active() {
    known = true;
    hello();
    ASSERT_EQ(session.state(), SessionState::Active);
    transport.sent.clear();
    states.clear();
    log.clear();
  }

  struct Audio {
    uint32_t seq, aux;
    uint8_t flags;
    Bytes payload;
  };

  RecordingTransport transport;
  kp::PeerSession session;
  uint64_t now = 5'000'000'000;
  bool allow = true;
  bool known = false;
  std::vector<std::string> log;
  std::vector<Audio> audio;
  std::vector<kp::StatusReport> reports;
  std::vector<SessionState> states;
};

TEST_F(PeerSessionTest, KnownDeviceIsAcceptedAtOnce) {
  known = true;
  hello(0xAB, "Anna");
  EXPECT_EQ(session.state(), SessionState::Active);
  EXPECT_EQ(states, std::vector<SessionState>{SessionState::Active});
  // The session asks allow first, passes the name on, and only then asks whether the device is
  // known.
  EXPECT_EQ(log, (std::vector<std::string>{"allow", "name:Anna", "known"}));
  EXPECT_EQ(session.device_id(), device(0xAB));
  EXPECT_EQ(session.negotiated_version(), 1);

  ASSERT_EQ(transport.sent.size(), 1u);
  EXPECT_EQ(transport.type(0), MessageType::Accept);
  EXPECT_EQ(transport.header(0).seq, 0u);
  kp::AcceptPayload a;
  // An Accept payload is 15 bytes, the size encode_accept returns in the wire tests.
  ASSERT_TRUE(kp::decode_accept(transport.payload(0).data(), 15, &a));
  EXPECT_EQ(a.version, 1); // the negotiated version, not the configured 0
  EXPECT_EQ(a.sample_rate, 48000u);
  EXPECT_EQ(a.frame_length, 100);
  EXPECT_EQ(a.bitrate, 64000u);
  EXPECT_EQ(a.peer_id, 7u);
}

TEST_F(PeerSessionTest, UnknownDeviceWaitsThenApproveOrDeny) {
  hello(0x01, "Bob");
  EXPECT_EQ(session.state(), SessionState::AwaitingApproval);
  EXPECT_EQ(log, (std::vector<std::string>{"allow", "name:Bob", "known", "approval:Bob"}));
  // While the user has not decided, nothing at all goes back to the phone.
  EXPECT_TRUE(transport.sent.empty());

  // The phone repeats its hello while the user decides: asked again, no state change.
  hello(0x01, "Bob");
  EXPECT_EQ(states, std::vector<SessionState>{SessionState::AwaitingApproval});
  EXPECT_TRUE(transport.sent.empty());

  // An Accept the transport refuses leaves the phone waiting; a retry works.
  transport.refuse = true;
  // approve() reports the transport's refusal and stays in AwaitingApproval, but the attempt has
  // already consumed a control sequence number.
  EXPECT_FALSE(session.approve());
  EXPECT_EQ(session.state(), SessionState::AwaitingApproval);
  transport.refuse = false;
  EXPECT_TRUE(session.approve());
  EXPECT_EQ(session.state(), SessionState::Active);
  ASSERT_EQ(transport.sent.size(), 1u);
  EXPECT_EQ(transport.type(0), MessageType::Accept);
  EXPECT_EQ(transport.header(0).seq, 1u); // the refused one used up seq 0

  // init() does not clear transport.sent, so the earlier Accept is still at index 0 and this
  // Reject lands at index 1.
  init();
  hello(0x02, "Cy");
  EXPECT_TRUE(session.deny());
  EXPECT_EQ(session.state(), SessionState::Rejected);
  ASSERT_EQ(transport.sent.size(), 2u);
  EXPECT_EQ(transport.type(1), MessageType::Reject);
  // A Reject payload is reason, lowest version, highest version; a user's deny sends reason 2 with
  // the session's range 1..1.
  EXPECT_EQ(transport.payload(1), (Bytes{2, 1, 1}));
}

TEST_F(PeerSessionTest, HelloRejections) {
  struct Case {
    const char* what;
    Bytes payload;
    bool allow;
    uint8_t reason;
    SessionState state;
    uint64_t malformed;
  };
  const kp::DeviceId id = device(3);
  // In a hello payload the name length byte follows two version bytes and 32 device-id bytes, at
  // offset 34. Raising it to 65 and inserting 64 more 'n' after the existing one yields a
  // consistent 65-byte name.
  Bytes long_name = hello_payload(id, "n");
  long_name[34] = 65;
  long_name.insert(long_name.begin() + 35, 64, 'n');
  Bytes no_reserved = hello_payload(id, "x");
  // Dropping the last four bytes removes exactly the reserved word.
  no_reserved.resize(no_reserved.size() - 4);
  // Undecodable hellos get reason 4, count as malformed and leave the session Idle. A version
  // range the desk cannot meet gets reason 1, and a refusal by allow gets reason 3; both end
  // Rejected without counting as malformed.
  const Case cases[] = {
      {"65-byte name", long_name, true, 4, SessionState::Idle, 1},
      {"no reserved word", no_reserved, true, 4, SessionState::Idle, 1},
      {"versions 2..3", hello_payload(id, "x", 2, 3), true, 1, SessionState::Rejected, 0},
      {"refused by allow", hello_payload(id, "x"), false, 3, SessionState::Rejected, 0},
  };
  for (const Case& c : cases) {
    init();
    states.clear();
    transport.sent.clear();
    allow = c.allow;
    receive(datagram(MessageType::Hello, c.payload));
    EXPECT_EQ(session.state(), c.state) << c.what;
    EXPECT_EQ(session.counters().malformed, c.malformed) << c.what;
    ASSERT_EQ(transport.sent.size(), 1u) << c.what;
    EXPECT_EQ(transport.type(0), MessageType::Reject) << c.what;
    EXPECT_EQ(transport.payload(0), (Bytes{c.reason, 1, 1})) << c.what;
    // A hello that could not be decoded must not report any state change.
    if (c.state == SessionState::Idle) {
      EXPECT_TRUE(states.empty()) << c.what;
    }
  }
}

TEST_F(PeerSessionTest, AudioIsPassedOnOnlyWhileActive) {
  const Bytes opus = {1, 2, 3};
  hello(0x05, "Dee"); // awaiting approval
  // Audio that arrives before approval is counted as dropped, not passed on.
  receive(datagram(MessageType::Audio, opus, 9, 480, 1));
  EXPECT_TRUE(audio.empty());
  EXPECT_EQ(session.counters().audio_dropped_inactive, 1u);

  ASSERT_TRUE(session.approve());
  receive(datagram(MessageType::Audio, opus, 10, 960, 1));
  // A zero-length payload still reaches the audio callback and counts as passed.
  receive(datagram(MessageType::Audio, {}, 11, 1440, 0)); // an empty packet is still audio
  ASSERT_EQ(audio.size(), 2u);
  EXPECT_EQ(audio[0].seq, 10u);
  EXPECT_EQ(audio[0].aux, 960u);
  EXPECT_EQ(audio[0].flags, 1);
  EXPECT_EQ(audio[0].payload, opus);
  EXPECT_TRUE(audio[1].payload.empty());
  EXPECT_EQ(session.counters().audio_passed, 2u);

  // An approved but not remembered phone that says hello again is asked for
  // again, and is not heard while it waits.
  hello(0x05, "Dee");
  EXPECT_EQ(session.state(), SessionState::AwaitingApproval);
  receive(datagram(MessageType::Audio, opus, 12, 1920, 0));
  EXPECT_EQ(audio.size(), 2u);
  EXPECT_EQ(session.counters().audio_dropped_inactive, 2u);
}

TEST_F(PeerSessionTest, PingsAndStatusOnlyWhileActive) {
  hello(0x06, "Eve"); // awaiting
  // Before approval, a ping gets no pong and a status report reaches no callback.
  receive(datagram(MessageType::Ping, ping_payload(123)));
  receive(datagram(MessageType::Status, status_payload({0.5f, 0.1f, false, false, 0})));
  EXPECT_TRUE(transport.sent.empty());
  EXPECT_TRUE(reports.empty());

  ASSERT_TRUE(session.approve());
  transport.sent.clear();
  // `now` is set to a distinct value so the pong's responder time can be checked against it.
  now = 9'000'000'000;
  const Bytes ping = ping_payload(0x1122334455667788ull);
  receive(datagram(MessageType::Ping, ping));
  ASSERT_EQ(transport.sent.size(), 1u);
  EXPECT_EQ(transport.type(0), MessageType::Pong);
  const Bytes pong = transport.payload(0);
  // The pong's first eight bytes echo the ping payload unchanged.
  EXPECT_EQ(Bytes(pong.begin(), pong.begin() + 8), ping);
  kp::PongPayload p;
  ASSERT_TRUE(kp::decode_pong(pong.data(), pong.size(), &p));
  EXPECT_EQ(p.responder_time_ns, now);

  receive(datagram(MessageType::Status, status_payload({0.75f, 0.5f, true, true, 1})));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].battery, 0.75f);
  EXPECT_TRUE(reports[0].mic_muted);
  EXPECT_EQ(reports[0].flags, 1);

  const uint64_t malformed = session.counters().malformed;
  // Seven and nine bytes are one short of the ping's 8 and the status report's minimum of 10. Each
  // short payload counts as malformed, and neither a pong nor a report results.
  receive(datagram(MessageType::Ping, Bytes(7, 0)));
  receive(datagram(MessageType::Status, Bytes(9, 0)));
  EXPECT_EQ(session.counters().malformed, malformed + 2);
  EXPECT_EQ(transport.sent.size(), 1u);
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(PeerSessionTest, KeepaliveTimesOutJustPastTenSeconds) {
  make_active();
  const uint64_t t0 = now;
  // Exactly ten seconds of silence still counts as alive, so the timeout needs strictly more. One
  // nanosecond later the session drops to Idle and reports it once.
  now = t0 + 10'000'000'000ull;
  session.check_timeout();
  EXPECT_EQ(session.state(), SessionState::Active);
  now += 1;
  session.check_timeout();
  EXPECT_EQ(session.state(), SessionState::Idle);
  EXPECT_EQ(states, std::vector<SessionState>{SessionState::Idle});
}

TEST_F(PeerSessionTest, AnyValidMessageKeepsTheSessionAlive) {
  make_active();
  // Status every 2 s for a minute.
  for (int i = 0; i < 30; ++i) {
    // Each status 2 s apart moves the last receive time forward, so check_timeout never sees more
    // than 10 s of silence across the whole minute.
    now += 2'000'000'000;
    receive(datagram(MessageType::Status, status_payload({})));
    session.check_timeout();
  }
  EXPECT_EQ(session.state(), SessionState::Active);

  // Pong and RecordingNotice change nothing but the receive time.
  now += 1'000;
  receive(datagram(MessageType::Pong, pong_payload(1, 2)));
  EXPECT_EQ(session.last_receive_ns(), now);
  now += 1'000;
  receive(datagram(MessageType::RecordingNotice, {1}));
  EXPECT_EQ(session.last_receive_ns(), now);
  EXPECT_TRUE(transport.sent.empty());
  EXPECT_TRUE(states.empty());

  // A datagram with version byte 2 does not even refresh it.
  const uint64_t before = session.last_receive_ns();
  now += 1'000;
  Bytes bad = datagram(MessageType::Status, status_payload({}));
  // With a bad version byte the header check fails before the receive time is updated. The
  // datagram only counts as malformed.
  bad[1] = 2;
  receive(bad);
  EXPECT_EQ(session.last_receive_ns(), before);
  EXPECT_EQ(session.counters().malformed, 1u);
}

// Each command answers whether it acted: only a phone that waits, and is still there, takes it.
TEST_F(PeerSessionTest, ApproveAndDenyAnswerWhetherTheyActed) {
  // arrange puts a fresh session in a given state. The two flags say whether approve() or deny()
  // should act there.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool approve_acts;
    bool deny_acts;
  };
  // At exactly kWaitingSilenceNs since the last hello, both commands act. One nanosecond more and
  // approve() refuses because the phone is taken as gone, while deny() still acts.
  const Case cases[] = {
      {"idle", [] {}, false, false},
      {"active", [this] { make_active(); }, false, false},
      {"closed",
       [this] {
         make_active();
         receive(datagram(MessageType::Bye));
       },
       false, false},
      {"rejected over capacity",
       [this] {
         allow = false;
         hello();
       },
       false, false},
      {"waiting, last hello 2 s ago",
       [this] {
         hello();
         now += kp::kWaitingSilenceNs;
       },
       true, true},
      {"waiting, silent for longer: gone",
       [this] {
         hello();
         now += kp::kWaitingSilenceNs + 1;
       },
       false, true},
  };
  for (const Case& c : cases) {
    // Every case runs twice on a fresh session, once for each command.
    for (const bool approving : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (approving ? ", approve" : ", deny"));
      // The flags are reset before init() because an earlier arrange may have set allow to false.
      allow = true;
      known = false;
      init();
      c.arrange();
      const SessionState before = session.state();
      transport.sent.clear();
      const bool acted = approving ? session.approve() : session.deny();
      EXPECT_EQ(acted, approving ? c.approve_acts : c.deny_acts);
      // A command that did not act must leave the state as it was and send nothing.
      if (!acted) {
        EXPECT_EQ(session.state(), before);
        EXPECT_TRUE(transport.sent.empty());
      } else {
        EXPECT_EQ(session.state(), approving ? SessionState::Active : SessionState::Rejected);
      }
    }
  }
}

// Let in, a phone counts as there only once something of it arrives after the Accept.
TEST_F(PeerSessionTest, AnApprovedPhoneHasAnsweredOnlyOnceItIsHeardAfterTheAccept) {
  hello();
  EXPECT_FALSE(session.answered());
  now += 300'000'000;
  ASSERT_TRUE(session.approve());
  EXPECT_FALSE(session.answered());
  now += 1'000'000;
  Bytes bad = datagram(MessageType::Ping, ping_payload(1));
  bad[1] = 2; // not a valid header: not the phone speaking
  receive(bad);
  EXPECT_FALSE(session.answered());
  receive(datagram(MessageType::Ping, ping_payload(1)));
  EXPECT_TRUE(session.answered());
  // Bye takes back the answered mark.
  receive(datagram(MessageType::Bye));
  EXPECT_FALSE(session.answered());

  // A known phone is let in at its hello and has answered only with its next datagram.
  init();
  known = true;
  hello();
  EXPECT_FALSE(session.answered());
  now += 10'000'000;
  // The repeated hello 10 ms later is the datagram that counts as the phone's answer.
  hello();
  EXPECT_TRUE(session.answered());
}

TEST_F(PeerSessionTest, RepeatedHelloWhileActiveIsAcceptedAgainQuietly) {
  make_active();
  hello();
  EXPECT_EQ(session.state(), SessionState::Active);
  // A repeated hello from the same device in Active resends the Accept with the next control
  // sequence number, 1, and counts a repeat without reporting any state change.
  EXPECT_EQ(session.counters().repeated_hellos, 1u);
  EXPECT_TRUE(states.empty());
  ASSERT_EQ(transport.sent.size(), 1u);
  EXPECT_EQ(transport.type(0), MessageType::Accept);
  EXPECT_EQ(transport.header(0).seq, 1u);

  // Another device on the same connection is not a repeat.
  hello(0xCD);
  // The device id switches to the new device and the repeat count stays at 1.
  EXPECT_EQ(session.counters().repeated_hellos, 1u);
  EXPECT_EQ(session.device_id(), device(0xCD));
}

TEST_F(PeerSessionTest, ByeClosesFromAnyState) {
  hello();
  ASSERT_EQ(session.state(), SessionState::AwaitingApproval);
  // Bye moves a session that is still awaiting approval straight to Closed.
  receive(datagram(MessageType::Bye));
  EXPECT_EQ(session.state(), SessionState::Closed);
  // A hello after Closed is handled like a first one.
  known = true;
  hello();
  EXPECT_EQ(session.state(), SessionState::Active);
}

TEST_F(PeerSessionTest, SendersNeedAnActiveSessionAndKeepTwoCounters) {
  const uint8_t opus[4] = {9, 9, 9, 9};
  // Before the session is Active, both senders refuse.
  EXPECT_FALSE(session.send_audio(opus, 4, 0, 0));
  EXPECT_FALSE(session.send_recording_notice(true));
  make_active(); // Accept took control seq 0

  EXPECT_TRUE(session.send_audio(opus, 4, 480, 0));
  EXPECT_TRUE(session.send_recording_notice(true));
  EXPECT_TRUE(session.send_audio(opus, 4, 960, 0));
  // One byte over kMaxPayload is refused. Exactly kMaxPayload is sent and fills a whole
  // kMaxDatagram, which the check on sent[3] confirms.
  std::vector<uint8_t> big(kp::kMaxPayload + 1, 0);
  EXPECT_FALSE(session.send_audio(big.data(), big.size(), 0, 0));
  big.pop_back();
  EXPECT_TRUE(session.send_audio(big.data(), big.size(), 1440, 0));
  transport.refuse = true;
  EXPECT_FALSE(session.send_audio(opus, 4, 1920, 0));
  EXPECT_FALSE(session.send_recording_notice(false));
  transport.refuse = false;
  EXPECT_TRUE(session.send_audio(opus, 4, 2400, 0));

  ASSERT_EQ(transport.sent.size(), 5u);
  // Audio and control have separate sequence counters. Audio sends at 480, 960, 1440 and the
  // refused 1920 take seq 0 to 3, so the audio at 2400 carries 4. Control used 0 for the Accept, 1
  // for the notice and 2 for the refused notice, so control_seq() reads 3.
  EXPECT_EQ(transport.header(0).seq, 0u);
  EXPECT_EQ(transport.header(0).aux, 480u);
  EXPECT_EQ(transport.type(1), MessageType::RecordingNotice);
  EXPECT_EQ(transport.header(1).seq, 1u);
  EXPECT_EQ(transport.payload(1), Bytes{1});
  // This is the second audio send, so it carries audio seq 1 even though a control message was
  // sent between.
  EXPECT_EQ(transport.header(2).seq, 1u);
  EXPECT_EQ(transport.sent[3].size(), kp::kMaxDatagram);
  EXPECT_EQ(transport.header(4).seq, 4u); // the refused send used up seq 3
  EXPECT_EQ(session.control_seq(), 3u);

  kp::PeerSession detached;
  kp::SessionCallbacks none;
  // With no transport at all, sending fails rather than being attempted.
  detached.init(nullptr, {}, none);
  EXPECT_FALSE(detached.send_audio(opus, 4, 0, 0));
}

TEST(PeerSessionStateless, RejectBytesAreExact) {
  RecordingTransport t;
  // The expected bytes are a 12-byte header with zero flags, seq and aux, followed by a Reject
  // payload of reason 5 and versions 1..1.
  ASSERT_TRUE(kp::send_stateless_reject(&t, kp::RejectReason::NoSlot));
  const Bytes expected = {0x52, 0x01, 0x04, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x05, 0x01, 0x01};
  ASSERT_EQ(t.sent.size(), 1u);
  EXPECT_EQ(t.sent[0], expected);
  // A null transport or a refusing one makes the stateless reject return false.
  EXPECT_FALSE(kp::send_stateless_reject(nullptr, 5));
  t.refuse = true;
  EXPECT_FALSE(kp::send_stateless_reject(&t, 5));
}

TEST(PeerSessionStateless, NullCallbacksAreSkipped) {
  RecordingTransport t;
  kp::PeerSession s;
  // Every callback is left empty, which shows how the session behaves without each one.
  s.init(&t, {}, kp::SessionCallbacks{});
  receive_into(t, s);
  t.deliver(datagram(MessageType::Hello, hello_payload(device(1), "z")));
  // No allow: allowed; no known_device: not known.
  EXPECT_EQ(s.state(), SessionState::AwaitingApproval);
  ASSERT_TRUE(s.approve());
  EXPECT_EQ(s.state(), SessionState::Active);
  // The audio is counted as passed even though no audio callback exists. The status report is
  // simply discarded.
  t.deliver(datagram(MessageType::Audio, {1}));
  t.deliver(datagram(MessageType::Status, status_payload({})));
  EXPECT_EQ(s.counters().audio_passed, 1u);
  // Without a clock callback, every receive time reads 0.
  EXPECT_EQ(s.last_receive_ns(), 0u); // no clock reads 0
}

} // namespace
