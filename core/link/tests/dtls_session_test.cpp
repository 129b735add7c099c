// The desktop and phone sessions talking over real DTLS on loopback, each driven the way
// its owner drives it: every call under the owner's lock, datagrams on the transport queue.

#include "core/link/client_session.h"
#include "core/link/now.h"
#include "core/link/peer_session.h"
#include "core/link/tests/dtls_test_util.h"

#include <gtest/gtest.h>
#include <list>

namespace kp {
namespace {

using namespace kp::testing;

uint64_t host_clock(void*) { return now_ns(); }

struct Received {
  std::vector<std::vector<uint8_t>> audio;
  uint32_t last_aux = 0;
};

// The desktop: every accepted transport becomes one phone with a session under its lock.
struct Desktop {
  struct Phone {
    std::mutex mutex;
    std::shared_ptr<DtlsTransport> transport;
    PeerSession session;
    Received received;

    static void on_datagram(const uint8_t* data, size_t len, void* ctx) {
      auto* p = static_cast<Phone*>(ctx);
      std::lock_guard lock(p->mutex);
      p->session.on_datagram(data, len);
    }
    static void on_audio(uint32_t, uint32_t aux, uint8_t, const uint8_t* payload, size_t len,
                         void* ctx) {
      auto* p = static_cast<Phone*>(ctx); // called inside on_datagram, lock held
      p->received.audio.emplace_back(payload, payload + len);
      p->received.last_aux = aux;
    }
    static bool known(const uint8_t*, void*) { return true; }
  };

  std::mutex mutex;
  std::list<Phone> phones;
  uint32_t next_id = 1;
  DtlsListener listener; // last: stopped before the phones go

  static void on_transport(std::shared_ptr<DtlsTransport> transport, void* ctx) {
    auto* self = static_cast<Desktop*>(ctx);
    std::lock_guard list_lock(self->mutex);
    Phone& p = self->phones.emplace_back();
    std::lock_guard lock(p.mutex);
    p.transport = std::move(transport);
    SessionConfig config;
    config.accept.sample_rate = 48000;
    config.accept.frame_length = 100;
    config.accept.bitrate = 32000;
    config.accept.peer_id = self->next_id++;
    SessionCallbacks callbacks;
    callbacks.known_device = &Phone::known;
    callbacks.audio = &Phone::on_audio;
    callbacks.clock = &host_clock;
    callbacks.ctx = &p;
    p.session.init(p.transport.get(), config, callbacks);
    // Installed before on_transport returns, so the phone's first Hello is seen.
    p.transport->set_receive_callback(&Phone::on_datagram, &p);
  }

  Phone* phone(size_t i) {
    std::lock_guard lock(mutex);
    if (phones.size() <= i) return nullptr;
    return &*std::next(phones.begin(), long(i));
  }
  template <typename F>
  auto with(size_t i, F&& f) {
    Phone* p = phone(i);
    std::lock_guard lock(p->mutex);
    return f(*p);
  }
};

// The phone: a client session on its own DTLS transport.
struct PhoneSide {
  std::mutex mutex;
  DtlsTransport transport;
  ClientSession session;
  Received received;
  int pongs = 0;
  AcceptPayload accepted{};

  static void on_datagram(const uint8_t* data, size_t len, void* ctx) {
    auto* self = static_cast<PhoneSide*>(ctx);
    std::lock_guard lock(self->mutex);
    self->session.on_datagram(data, len);
  }
  static void on_audio(uint32_t, uint32_t aux, uint8_t, const uint8_t* payload, size_t len,
                       void* ctx) {
    auto* self = static_cast<PhoneSide*>(ctx);
    self->received.audio.emplace_back(payload, payload + len);
    self->received.last_aux = aux;
  }
  static void on_pong(const PongPayload*, uint64_t, void* ctx) {
    ++static_cast<PhoneSide*>(ctx)->pongs;
  }
  static void on_accept(const AcceptPayload* a, void* ctx) {
    static_cast<PhoneSide*>(ctx)->accepted = *a;
  }

  std::string join(uint16_t port, const std::vector<uint8_t>& key, uint8_t id) {
    std::string e = transport.connect("127.0.0.1", port, credentials(key));
    if (e.empty()) e = transport.wait_connected(kp::test::kNoDeadlineMs);
    if (!e.empty()) return e;
    std::lock_guard lock(mutex);
    ClientSessionConfig config;
    config.device_id.fill(id);
    config.name = "Phone " + std::to_string(id);
    ClientCallbacks callbacks;
    callbacks.audio = &on_audio;
    callbacks.pong = &on_pong;
    callbacks.accept = &on_accept;
    callbacks.clock = &host_clock;
    callbacks.ctx = this;
    session.init(&transport, config, callbacks);
    transport.set_receive_callback(&on_datagram, this);
    session.start();
    return {};
  }
  // Ticks as the phone's worker does until cond holds.
  bool run_until(const std::function<bool()>& cond) {
    return eventually([&] {
      std::lock_guard lock(mutex);
      session.tick();
      return cond();
    });
  }
};

TEST(DtlsSessions, HelloAcceptAudioPingAndByeOverRealDtls) {
  auto key = key_of(32, 21);
  Desktop desktop;
  ASSERT_EQ(desktop.listener.listen(0, credentials(key), &Desktop::on_transport, &desktop, ""), "");

  // Two phones at once, each on its own transport and queue.
  PhoneSide a, b;
  ASSERT_EQ(a.join(desktop.listener.port(), key, 1), "");
  ASSERT_EQ(b.join(desktop.listener.port(), key, 2), "");
  for (PhoneSide* p : {&a, &b})
    ASSERT_TRUE(p->run_until([&] { return p->session.state() == SessionState::Active; }));
  EXPECT_EQ(a.accepted.sample_rate, 48000u);
  EXPECT_NE(a.accepted.peer_id, b.accepted.peer_id);

  // Phone to desktop: a full-size payload arrives whole.
  std::vector<uint8_t> frame(kMaxPayload);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 13);
  {
    std::lock_guard lock(a.mutex);
    ASSERT_TRUE(a.session.send_audio(frame.data(), frame.size(), 480, 0));
  }
  size_t a_index = a.accepted.peer_id == 1 ? 0 : 1;
  ASSERT_TRUE(eventually([&] {
    return desktop.with(a_index, [](Desktop::Phone& p) { return p.received.audio.size(); }) == 1;
  }));
  desktop.with(a_index, [&](Desktop::Phone& p) {
    EXPECT_EQ(p.received.audio[0], frame);
    EXPECT_EQ(p.received.last_aux, 480u);
    return 0;
  });

  // Desktop to phone.
  desktop.with(1 - a_index, [&](Desktop::Phone& p) {
    EXPECT_TRUE(p.session.send_audio(frame.data(), 200, 960, 0));
    return 0;
  });
  ASSERT_TRUE(b.run_until([&] { return b.received.audio.size() == 1; }));
  EXPECT_EQ(b.received.audio[0], std::vector<uint8_t>(frame.begin(), frame.begin() + 200));
  EXPECT_EQ(b.received.last_aux, 960u);

  // Ping and pong.
  {
    std::lock_guard lock(a.mutex);
    ASSERT_TRUE(a.session.send_ping());
  }
  ASSERT_TRUE(a.run_until([&] { return a.pongs == 1; }));

  // Bye closes the desktop's session of that phone only.
  {
    std::lock_guard lock(a.mutex);
    a.session.close();
  }
  EXPECT_TRUE(eventually([&] {
    return desktop.with(a_index, [](Desktop::Phone& p) { return p.session.state(); }) ==
           SessionState::Closed;
  }));
  EXPECT_EQ(desktop.with(1 - a_index, [](Desktop::Phone& p) { return p.session.state(); }),
            SessionState::Active);
}

} // namespace
} // namespace kp
