#pragma once

// A minimal desktop for the client's link tests: a real DTLS listener on
// 127.0.0.1 and one real PeerSession per connection, with hooks to hold a
// phone for approval, answer with another format, go silent, and send audio.
// Every datagram a phone sends is recorded before its session sees it.

#include "core/dsp/voice_coder.h"
#include "core/link/dtls_listener.h"
#include "core/link/dtls_transport.h"
#include "core/link/now.h"
#include "core/link/peer_session.h"
#include "core/link/wire.h"
#include "testing/test_threads.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kp::test {

inline std::vector<uint8_t> test_key(uint8_t fill = 0x42) { return std::vector<uint8_t>(32, fill); }

// Polls until pred holds: no deadline but the test program's own. Returns true, so that a
// check reads as what it waits for.
inline bool eventually(const std::function<bool()>& pred) {
  wait_until(pred);
  return true;
}

class TestDesktop {
public:
  struct Received {
    MessageHeader header;
    std::vector<uint8_t> payload;
    uint64_t at_ns;
  };

  struct Peer {
    std::shared_ptr<DtlsTransport> transport;
    PeerSession session;
    TestDesktop* desktop = nullptr;
    mutable std::mutex lock; // the session and everything below
    std::vector<Received> received;
    std::vector<SessionState> states;
    std::vector<StatusReport> reports;
    bool approval_requested = false;
    std::atomic<bool> silent{false}; // ignores everything the phone sends
    uint64_t joined_ns = 0;          // when the listener handed the transport over
  };

  // accept_format: what an Accept tells the phone (peer id filled in).
  explicit TestDesktop(bool auto_approve = true, AcceptPayload accept_format = default_format())
      : auto_approve_(auto_approve), accept_format_(accept_format) {}
  ~TestDesktop() { stop(); }

  static AcceptPayload default_format() {
    AcceptPayload a;
    a.sample_rate = 48000;
    a.frame_length = 100;
    a.bitrate = 24000;
    return a;
  }

  // A non-empty name is advertised by DNS-SD.
  std::string start(const std::vector<uint8_t>& key = test_key(), const std::string& name = "") {
    DtlsCredentials creds{key, "orvane"};
    std::string err = listener_.listen(0, creds, &TestDesktop::on_transport, this, name);
    if (!err.empty()) return err;
    if (!eventually([&] { return listener_.port() != 0; })) return "listener never became ready";
    return {};
  }

  void stop() {
    listener_.stop();
    std::vector<std::shared_ptr<Peer>> gone;
    {
      std::lock_guard<std::mutex> lk(lock_);
      gone.swap(peers_);
    }
    for (auto& p : gone) {
      p->transport->set_receive_callback(nullptr, nullptr);
      p->transport->close();
    }
    // A transport may deliver once more after its receiver was replaced; the
    // peers it could reach stay alive for the rest of the test program.
    static auto* graveyard = new std::vector<std::shared_ptr<Peer>>;
    static std::mutex graveyard_lock;
    std::lock_guard<std::mutex> lk(graveyard_lock);
    for (auto& p : gone) graveyard->push_back(std::move(p));
  }

  uint16_t port() const { return listener_.port(); }

  // A silenced phone's datagrams are all ignored, as if the desktop had lost it; they are
  // still listed as received.
  static void silence(Peer& p) { p.silent.store(true); }

  size_t peer_count() const {
    std::lock_guard<std::mutex> lk(lock_);
    return peers_.size();
  }
  std::shared_ptr<Peer> peer(size_t i) const {
    std::lock_guard<std::mutex> lk(lock_);
    return i < peers_.size() ? peers_[i] : nullptr;
  }
  std::shared_ptr<Peer> wait_peer(size_t i) const {
    std::shared_ptr<Peer> p;
    eventually([&] { return (p = peer(i)) != nullptr; });
    return p;
  }

  static SessionState state_of(const Peer& p) {
    std::lock_guard<std::mutex> lk(p.lock);
    return p.session.state();
  }
  static std::vector<Received> received_of(const Peer& p, MessageType type) {
    std::lock_guard<std::mutex> lk(p.lock);
    std::vector<Received> out;
    for (const auto& r : p.received)
      if (r.header.type == type) out.push_back(r);
    return out;
  }
  static std::vector<StatusReport> reports_of(const Peer& p) {
    std::lock_guard<std::mutex> lk(p.lock);
    return p.reports;
  }
  static bool approve(Peer& p) {
    std::lock_guard<std::mutex> lk(p.lock);
    return p.session.approve();
  }
  static bool deny(Peer& p) {
    std::lock_guard<std::mutex> lk(p.lock);
    return p.session.deny();
  }
  static bool send_audio(Peer& p, const uint8_t* payload, size_t len, uint32_t ts) {
    std::lock_guard<std::mutex> lk(p.lock);
    return p.session.send_audio(payload, len, ts, 0);
  }
  // An Accept outside the session's own flow, as a desktop changing the format would send.
  static bool send_accept(Peer& p, const AcceptPayload& format) {
    uint8_t msg[kMaxDatagram];
    const size_t n = encode_accept(format, msg + kHeaderSize, sizeof msg - kHeaderSize);
    MessageHeader h;
    h.type = MessageType::Accept;
    write_header(h, msg);
    return p.transport->send(msg, kHeaderSize + n);
  }
  static bool send_notice(Peer& p, bool on) {
    std::lock_guard<std::mutex> lk(p.lock);
    return p.session.send_recording_notice(on);
  }

private:
  static void on_transport(std::shared_ptr<DtlsTransport> t, void* ctx) {
    auto* self = static_cast<TestDesktop*>(ctx);
    auto p = std::make_shared<Peer>();
    p->joined_ns = now_ns();
    p->transport = std::move(t);
    p->desktop = self;
    SessionConfig cfg;
    cfg.accept = self->accept_format_;
    {
      std::lock_guard<std::mutex> lk(self->lock_);
      cfg.accept.peer_id = static_cast<uint32_t>(self->peers_.size() + 1);
    }
    SessionCallbacks cb;
    cb.known_device = [](const uint8_t*, void* c) {
      return static_cast<Peer*>(c)->desktop->auto_approve_;
    };
    cb.approval_request = [](const uint8_t*, const char*, void* c) {
      static_cast<Peer*>(c)->approval_requested = true;
    };
    cb.status_report = [](const StatusReport* r, void* c) {
      static_cast<Peer*>(c)->reports.push_back(*r);
    };
    cb.state = [](SessionState s, void* c) { static_cast<Peer*>(c)->states.push_back(s); };
    cb.clock = [](void*) { return now_ns(); };
    cb.ctx = p.get();
    {
      std::lock_guard<std::mutex> lk(p->lock);
      p->session.init(p->transport.get(), cfg, cb);
    }
    p->transport->set_receive_callback(&TestDesktop::on_datagram, p.get());
    std::lock_guard<std::mutex> lk(self->lock_);
    self->peers_.push_back(std::move(p));
  }

  static void on_datagram(const uint8_t* data, size_t len, void* ctx) {
    auto* p = static_cast<Peer*>(ctx);
    std::lock_guard<std::mutex> lk(p->lock);
    Received r;
    if (parse_header(data, len, &r.header)) {
      r.payload.assign(data + kHeaderSize, data + len);
      r.at_ns = now_ns();
      p->received.push_back(std::move(r));
    }
    if (!p->silent.load()) p->session.on_datagram(data, len);
  }

  const bool auto_approve_;
  const AcceptPayload accept_format_;
  DtlsListener listener_;
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<Peer>> peers_;
};

// A 1 kHz tone at 48 kHz, continuing across calls.
class ToneSource {
public:
  explicit ToneSource(float amplitude = 0.5f, double hz = 1000.0) : amp_(amplitude), hz_(hz) {}
  void fill(float* out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      out[i] = amp_ * static_cast<float>(std::sin(phase_));
      phase_ += 2.0 * M_PI * hz_ / 48000.0;
      if (phase_ > 2.0 * M_PI) phase_ -= 2.0 * M_PI;
    }
  }

private:
  float amp_;
  double hz_;
  double phase_ = 0.0;
};

inline double rms(const float* x, size_t n) {
  double s = 0.0;
  for (size_t i = 0; i < n; ++i) s += static_cast<double>(x[i]) * x[i];
  return n ? std::sqrt(s / static_cast<double>(n)) : 0.0;
}

} // namespace kp::test
