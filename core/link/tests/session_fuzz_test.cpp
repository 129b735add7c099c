// Random datagrams thrown at both sessions: no crash or overread (the
// sanitizers watch), and no audio is ever passed on by a session that is not
// active.

#include "core/link/client_session.h"
#include "core/link/peer_session.h"
#include "core/link/tests/link_test_support.h"
#include "core/link/tests/session_receiver.h"

#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

using kp::SessionState;
using namespace kp::test;

template <typename Session>
struct Watch {
  const Session* session = nullptr;
  int audio = 0;
  int audio_while_inactive = 0;
  static void on_audio(uint32_t, uint32_t, uint8_t, const uint8_t*, size_t, void* c) {
    auto* w = static_cast<Watch*>(c);
    ++w->audio;
    if (w->session->state() != SessionState::Active) ++w->audio_while_inactive;
  }
};

// A random datagram, usually with a valid header so that payload handling
// is reached; sometimes a well-formed hello or accept so that states move.
std::vector<uint8_t> random_datagram(std::mt19937& rng) {
  const int kind = static_cast<int>(rng() % 8);
  if (kind == 0) {
    kp::DeviceId id;
    id.fill(static_cast<uint8_t>(rng() % 2));
    return datagram(kp::MessageType::Hello, hello_payload(id, "x"));
  }
  if (kind == 1)
    return datagram(kp::MessageType::Accept, accept_payload({1, 48000, 100, 32000, 2}));
  std::vector<uint8_t> d(rng() % 64);
  for (auto& b : d) b = static_cast<uint8_t>(rng());
  if (kind > 2 && d.size() >= 3) {
    d[0] = 0x52;
    d[1] = 1;
    d[2] = static_cast<uint8_t>(1 + rng() % 9);
  }
  return std::vector<uint8_t>(d); // exact size on the heap for ASan
}

TEST(SessionFuzz, DesktopSurvivesArbitraryDatagrams) {
  std::mt19937 rng(777);
  RecordingTransport t;
  kp::PeerSession desk;
  Watch<kp::PeerSession> watch{&desk};
  kp::SessionCallbacks cb;
  cb.allow = [](const uint8_t* id, void*) { return id[0] == 0; };
  cb.known_device = [](const uint8_t*, void*) { return true; };
  cb.audio = &Watch<kp::PeerSession>::on_audio;
  cb.ctx = &watch;
  kp::SessionConfig config;
  config.accept = {1, 48000, 100, 32000, 1};
  desk.init(&t, config, cb);
  receive_into(t, desk);
  for (int i = 0; i < 20000; ++i) {
    const auto d = random_datagram(rng);
    t.deliver(d);
    if (i % 97 == 0) (void)desk.approve();
    if (i % 89 == 0) (void)desk.deny();
    t.sent.clear();
  }
  EXPECT_GT(watch.audio, 0);
  EXPECT_EQ(watch.audio_while_inactive, 0);
  EXPECT_GT(desk.counters().malformed, 0u);
}

TEST(SessionFuzz, PhoneSurvivesArbitraryDatagrams) {
  std::mt19937 rng(778);
  RecordingTransport t;
  kp::ClientSession phone;
  Watch<kp::ClientSession> watch{&phone};
  kp::ClientCallbacks cb;
  cb.audio = &Watch<kp::ClientSession>::on_audio;
  cb.ctx = &watch;
  phone.init(&t, {}, cb);
  receive_into(t, phone);
  phone.start();
  for (int i = 0; i < 20000; ++i) {
    const auto d = random_datagram(rng);
    t.deliver(d);
    phone.tick();
    t.sent.clear();
  }
  EXPECT_GT(watch.audio, 0);
  EXPECT_EQ(watch.audio_while_inactive, 0);
  EXPECT_GT(phone.counters().malformed, 0u);
}

} // namespace
