// The desktop session and the phone session talking over the simulated link.

#include "core/link/client_session.h"
#include "core/link/clock_estimator.h"
#include "core/link/loopback.h"
#include "core/link/peer_session.h"
#include "core/link/tests/session_receiver.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using kp::SessionState;

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kSec = 1'000 * kMs;
// Session clocks start far from zero, and the desktop's runs 1 s ahead of the
// phone's, so the clock estimate has an offset to find.
constexpr uint64_t kPhoneBase = 50 * kSec;
constexpr uint64_t kDesktopBase = kPhoneBase + kSec;

// Desktop (endpoint 0) and phone (endpoint 1) on one simulated link, driven
// in 10 ms steps of link time. Every callback appends to one event log.
class Conversation {
public:
  explicit Conversation(uint64_t seed, kp::ClientSessionConfig phone_config = {}) : link(seed) {
    kp::SessionConfig dc;
    dc.accept = {1, 48000, 100, 32000, 1};
    kp::SessionCallbacks cb;
    cb.allow = [](const uint8_t*, void* c) { return static_cast<Conversation*>(c)->capacity; };
    cb.known_device = [](const uint8_t*, void* c) { return static_cast<Conversation*>(c)->known; };
    cb.approval_request = [](const uint8_t*, const char* name, void* c) {
      static_cast<Conversation*>(c)->log_event(std::string("desk approval? ") + name);
    };
    cb.audio = [](uint32_t seq, uint32_t, uint8_t, const uint8_t*, size_t, void* c) {
      auto* self = static_cast<Conversation*>(c);
      ++self->desk_audio;
      self->log_event("desk audio " + std::to_string(seq));
    };
    cb.status_report = [](const kp::StatusReport* r, void* c) {
      static_cast<Conversation*>(c)->log_event("desk status " + std::to_string(r->battery));
    };
    cb.state = [](SessionState s, void* c) {
      static_cast<Conversation*>(c)->log_event(std::string("desk ") + kp::session_state_name(s));
    };
    cb.clock = [](void* c) { return kDesktopBase + static_cast<Conversation*>(c)->link.now(); };
    cb.ctx = this;
    desk.init(&link.endpoint0, dc, cb);
    kp::test::receive_into(link.endpoint0, desk);

    phone_config.device_id.fill(0x5A);
    if (phone_config.name.empty()) phone_config.name = "Pixel";
    kp::ClientCallbacks pc;
    pc.audio = [](uint32_t seq, uint32_t, uint8_t, const uint8_t*, size_t, void* c) {
      auto* self = static_cast<Conversation*>(c);
      ++self->phone_audio;
      self->log_event("phone audio " + std::to_string(seq));
    };
    pc.state = [](SessionState s, void* c) {
      static_cast<Conversation*>(c)->log_event(std::string("phone ") + kp::session_state_name(s));
    };
    pc.reject = [](uint8_t reason, void* c) {
      auto* self = static_cast<Conversation*>(c);
      self->reject_reason = reason;
      self->log_event("phone reject " + std::to_string(reason));
    };
    pc.accept = [](const kp::AcceptPayload* a, void* c) {
      static_cast<Conversation*>(c)->log_event("phone accept peer " + std::to_string(a->peer_id));
    };
    pc.pong = [](const kp::PongPayload* p, uint64_t received, void* c) {
      auto* self = static_cast<Conversation*>(c);
      self->estimator.add_sample(p->ping_time_ns, p->responder_time_ns, received);
      self->log_event("phone pong");
    };
    pc.recording_notice = [](bool on, void* c) {
      static_cast<Conversation*>(c)->log_event(std::string("phone notice ") + (on ? "on" : "off"));
    };
    pc.clock = [](void* c) { return kPhoneBase + static_cast<Conversation*>(c)->link.now(); };
    pc.ctx = this;
    phone.init(&link.endpoint1, phone_config, pc);
    kp::test::receive_into(link.endpoint1, phone);
    estimator.init({0.125, 2 * kSec});
  }

  void log_event(const std::string& what) {
    events.push_back(std::to_string(link.now()) + " " + what);
  }

  // Advances link time in 10 ms steps: deliveries, the phone's tick, the
  // desktop's timeout check; with `talk`, one audio frame each way per step.
  void run(uint64_t duration, bool talk = false) {
    const uint64_t end = link.now() + duration;
    while (link.now() < end) {
      link.pump(10 * kMs);
      phone.tick();
      desk.check_timeout();
      if (talk) {
        const uint8_t opus[20] = {};
        phone.send_audio(opus, sizeof opus, phone_ts += 480, 0);
        desk.send_audio(opus, sizeof opus, desk_ts += 480, 0);
      }
    }
  }

  kp::LoopbackLink link;
  kp::PeerSession desk;
  kp::ClientSession phone;
  kp::ClockEstimator estimator;
  bool capacity = true;
  bool known = true;
  int reject_reason = 0;
  int desk_audio = 0;
  int phone_audio = 0;
  uint32_t phone_ts = 0;
  uint32_t desk_ts = 0;
  std::vector<std::string> events;
};

TEST(Conversation, KnownPhoneJoinsTalksAndLeaves) {
  Conversation c(1);
  c.phone.start();
  c.run(20 * kMs);
  ASSERT_EQ(c.desk.state(), SessionState::Active);
  ASSERT_EQ(c.phone.state(), SessionState::Active);
  EXPECT_EQ(c.phone.accepted_format().sample_rate, 48000u);

  EXPECT_TRUE(c.desk.send_recording_notice(true));
  EXPECT_TRUE(c.phone.send_status_report({0.5f, 0.1f, false, true, 0}));
  EXPECT_TRUE(c.phone.send_ping());
  c.run(100 * kMs, true);
  EXPECT_GE(c.desk_audio, 9);
  EXPECT_GE(c.phone_audio, 9);

  // A symmetric 1 ms link: 2 ms round trip, the desktop clock 1 s ahead.
  ASSERT_EQ(c.estimator.accepted_samples, 1u);
  EXPECT_EQ(c.estimator.smoothed_round_trip_ns, 2 * kMs);
  EXPECT_EQ(c.estimator.smoothed_offset_ns, static_cast<int64_t>(kSec));

  c.phone.close();
  c.run(10 * kMs);
  EXPECT_EQ(c.desk.state(), SessionState::Closed);
  // The milestones, in this order, among everything else that happened.
  const std::vector<std::string> want_in_order = {
      "1000000 desk active", "2000000 phone accept peer 1", "2000000 phone active",
      "phone notice on",     "desk status 0.500000",        "phone pong",
      "desk closed"};
  size_t at = 0;
  std::string all;
  for (const std::string& e : c.events) {
    if (at < want_in_order.size() && e.find(want_in_order[at]) != std::string::npos) ++at;
    all += e + "\n";
  }
  EXPECT_EQ(at, want_in_order.size()) << all;
}

TEST(Conversation, PhoneWaitsForApprovalRepeatingItsHello) {
  Conversation c(2);
  c.known = false;
  c.phone.start();
  c.run(2'000 * kMs);
  EXPECT_EQ(c.desk.state(), SessionState::AwaitingApproval);
  EXPECT_EQ(c.phone.state(), SessionState::Handshaking);
  EXPECT_EQ(c.phone.counters().hellos_sent, 5u); // at 0, 0.5, 1, 1.5, 2 s

  // Audio of a phone that is not admitted never reaches the desktop.
  const uint8_t opus[3] = {};
  EXPECT_FALSE(c.phone.send_audio(opus, 3, 0, 0));

  // As the engine does, an approved phone counts as known from now on, so a
  // hello still in flight is accepted too instead of asking again.
  c.known = true;
  EXPECT_TRUE(c.desk.approve());
  c.run(20 * kMs, true);
  EXPECT_EQ(c.phone.state(), SessionState::Active);
  EXPECT_GT(c.desk_audio, 0);
}

TEST(Conversation, DeniedPhoneIsRejected) {
  Conversation c(3);
  c.known = false;
  c.phone.start();
  c.run(20 * kMs);
  EXPECT_TRUE(c.desk.deny());
  c.run(20 * kMs);
  EXPECT_EQ(c.desk.state(), SessionState::Rejected);
  EXPECT_EQ(c.phone.state(), SessionState::Rejected);
  EXPECT_EQ(c.reject_reason, static_cast<int>(kp::RejectReason::Denied));
  c.run(2 * kSec); // a rejected phone stays quiet
  EXPECT_EQ(c.phone.counters().hellos_sent, 1u);
}

TEST(Conversation, CapacityAndVersionRejects) {
  {
    Conversation c(4);
    c.capacity = false;
    c.phone.start();
    c.run(20 * kMs);
    EXPECT_EQ(c.phone.state(), SessionState::Rejected);
    EXPECT_EQ(c.reject_reason, static_cast<int>(kp::RejectReason::OverCapacity));
  }
  {
    kp::ClientSessionConfig future;
    future.lowest_version = 2;
    future.highest_version = 3;
    Conversation c(5, future);
    c.phone.start();
    c.run(20 * kMs);
    EXPECT_EQ(c.desk.state(), SessionState::Rejected);
    EXPECT_EQ(c.phone.state(), SessionState::Rejected);
    EXPECT_EQ(c.reject_reason, static_cast<int>(kp::RejectReason::UnsupportedVersion));
  }
}

TEST(Conversation, DesktopDropsAPhoneSilentForMoreThanTenSeconds) {
  Conversation c(6);
  c.phone.start();
  c.run(20 * kMs);
  ASSERT_EQ(c.desk.state(), SessionState::Active);
  auto s = c.link.settings();
  s.down = true; // the phone vanishes
  c.link.set_settings(s);
  const uint64_t last = c.desk.last_receive_ns() - kDesktopBase;
  c.link.pump(last + 10 * kSec - c.link.now());
  c.desk.check_timeout();
  EXPECT_EQ(c.desk.state(), SessionState::Active);
  c.link.pump(1);
  c.desk.check_timeout();
  EXPECT_EQ(c.desk.state(), SessionState::Idle);
}

TEST(Conversation, PhoneSaysHelloAgainWhenTheDesktopFallsSilent) {
  Conversation c(7);
  c.phone.start();
  c.run(20 * kMs);
  ASSERT_EQ(c.phone.state(), SessionState::Active);
  // Only the phone talks; after 5 s without a word from the desktop it says
  // hello again, is accepted again, and both sides stay active throughout.
  const uint64_t last = c.phone.last_receive_ns() - kPhoneBase;
  c.link.pump(last + 5 * kSec - c.link.now());
  c.phone.tick();
  EXPECT_EQ(c.phone.state(), SessionState::Active);
  c.link.pump(1);
  c.phone.tick();
  EXPECT_EQ(c.phone.state(), SessionState::Handshaking);
  c.run(20 * kMs);
  EXPECT_EQ(c.phone.state(), SessionState::Active);
  EXPECT_EQ(c.desk.state(), SessionState::Active);
  EXPECT_EQ(c.phone.counters().repeated_accepts, 1u);
  EXPECT_EQ(c.desk.counters().repeated_hellos, 1u);
}

// The whole admission over a bad network, twice with one seed.
std::vector<std::string> lossy_run(uint64_t seed, SessionState* phone_state, int* audio) {
  Conversation c(seed);
  c.known = false;
  auto s = c.link.settings();
  s.loss_probability = 0.2;
  s.duplicate_probability = 0.1;
  s.jitter_ns = 20 * kMs;
  c.link.set_settings(s);
  c.phone.start();
  c.run(1'500 * kMs);
  c.known = true; // the user approves: from now on the phone is known
  EXPECT_TRUE(c.desk.approve());
  for (int i = 0; i < 30 && c.phone.state() != SessionState::Active; ++i) c.run(500 * kMs);
  for (int i = 0; i < 3; ++i) {
    c.phone.send_ping();
    c.phone.send_status_report({0.25f, 0.0f, false, false, 0});
    c.run(1'000 * kMs, true);
  }
  *phone_state = c.phone.state();
  *audio = c.desk_audio;
  c.events.push_back("reordered " + std::to_string(c.link.counters().reordered));
  c.events.push_back("duplicated " + std::to_string(c.link.counters().duplicated));
  return c.events;
}

TEST(Conversation, LossyLinkStillAdmitsThePhoneDeterministically) {
  SessionState state_a{}, state_b{};
  int audio_a = 0, audio_b = 0;
  const auto a = lossy_run(42, &state_a, &audio_a);
  const auto b = lossy_run(42, &state_b, &audio_b);
  EXPECT_EQ(state_a, SessionState::Active);
  EXPECT_GT(audio_a, 150); // about 80% of 300 frames
  EXPECT_EQ(a, b);
  EXPECT_NE(a.back(), "duplicated 0");
  EXPECT_NE(a[a.size() - 2], "reordered 0");

  SessionState state_c{};
  int audio_c = 0;
  const auto c = lossy_run(43, &state_c, &audio_c);
  EXPECT_EQ(state_c, SessionState::Active);
  EXPECT_NE(a, c);
}

// The owners' threads as in the applications: a network thread delivering
// (each side's callback takes that side's lock), a phone worker, a desktop
// tick sending audio, and the main thread approving. As the engine does, the
// approved phone counts as known from then on: a Hello the phone sent before
// the Accept reached it, arriving after the approval, must not ask again,
// with no one left to answer.
TEST(ConversationThreads, SessionsUnderTheirOwnersLocks) {
  kp::LoopbackLink link(8);
  std::mutex desk_lock, phone_lock;
  kp::PeerSession desk;
  kp::ClientSession phone;
  std::atomic<int> desk_audio{0}, phone_audio{0};
  std::atomic<bool> approved{false};

  struct Ctx {
    kp::LoopbackLink* link;
    std::atomic<int>* audio;
    std::atomic<bool>* known;
  };
  Ctx desk_ctx{&link, &desk_audio, &approved}, phone_ctx{&link, &phone_audio, nullptr};
  const auto clock = [](void* c) { return kPhoneBase + static_cast<Ctx*>(c)->link->now(); };
  const auto count = [](uint32_t, uint32_t, uint8_t, const uint8_t*, size_t, void* c) {
    static_cast<Ctx*>(c)->audio->fetch_add(1);
  };
  kp::SessionCallbacks dcb;
  dcb.clock = clock;
  dcb.audio = count;
  dcb.known_device = [](const uint8_t*, void* c) { return static_cast<Ctx*>(c)->known->load(); };
  dcb.ctx = &desk_ctx;
  kp::ClientCallbacks pcb;
  pcb.clock = clock;
  pcb.audio = count;
  pcb.ctx = &phone_ctx;
  kp::SessionConfig dconf;
  dconf.accept = {1, 48000, 100, 32000, 1};
  kp::ClientSessionConfig pconf;
  pconf.name = "threaded";

  struct Locked {
    std::mutex* lock;
    void (*handle)(const uint8_t*, size_t, void*);
    void* session;
  };
  Locked desk_rx{&desk_lock, &kp::test::to_session<kp::PeerSession>, &desk};
  Locked phone_rx{&phone_lock, &kp::test::to_session<kp::ClientSession>, &phone};
  const auto locked = [](const uint8_t* d, size_t n, void* c) {
    auto* l = static_cast<Locked*>(c);
    std::lock_guard g(*l->lock);
    l->handle(d, n, l->session);
  };
  desk.init(&link.endpoint0, dconf, dcb);
  link.endpoint0.set_receive_callback(locked, &desk_rx);
  {
    std::lock_guard g(phone_lock);
    phone.init(&link.endpoint1, pconf, pcb);
    link.endpoint1.set_receive_callback(locked, &phone_rx);
    phone.start();
  }

  std::atomic<bool> stop{false};
  // Link time only moves once both sides have taken their step for the current
  // 10 ms, so a descheduled thread cannot miss seconds of link time and time out.
  std::atomic<uint64_t> phone_next{0}, desk_next{0};
  std::thread network([&] {
    while (!stop) {
      if (link.now() < std::min(phone_next.load(), desk_next.load())) link.pump(kMs);
      std::this_thread::yield();
    }
  });
  // Each side steps once per 10 ms of link time, like the real workers.
  const auto paced = [&](std::mutex& lock, std::atomic<uint64_t>& next, auto step) {
    return std::thread([&, step] {
      while (!stop) {
        if (link.now() >= next) {
          {
            std::lock_guard g(lock);
            step();
          }
          next = link.now() + 10 * kMs;
        }
        std::this_thread::yield();
      }
    });
  };
  const uint8_t opus[10] = {};
  uint32_t phone_ts = 0, desk_ts = 0;
  std::thread worker = paced(phone_lock, phone_next, [&] {
    phone.tick();
    phone.send_audio(opus, sizeof opus, phone_ts += 480, 0);
  });
  std::thread tick = paced(desk_lock, desk_next, [&] {
    desk.check_timeout();
    desk.send_audio(opus, sizeof opus, desk_ts += 480, 0);
  });

  // No deadline but the test program's own: the test normally ends in milliseconds.
  const auto wait_for = [&](auto done) {
    while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  };
  EXPECT_TRUE(wait_for([&] {
    std::lock_guard g(desk_lock);
    return desk.state() == SessionState::AwaitingApproval;
  }));
  {
    std::lock_guard g(desk_lock);
    approved = true;
    EXPECT_TRUE(desk.approve());
  }
  EXPECT_TRUE(wait_for([&] { return desk_audio > 20 && phone_audio > 20; }));
  stop = true;
  network.join();
  worker.join();
  tick.join();
  std::lock_guard g(phone_lock);
  EXPECT_EQ(phone.state(), SessionState::Active);
}

} // namespace
