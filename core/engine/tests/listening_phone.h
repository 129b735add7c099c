/*
 * A listening test peer that joins the desktop over DTLS on loopback, runs a client session and
 * keeps the aux value of every audio packet the session delivers. Datagrams reach the session from
 * the transport's receive callback through a CallbackGate, and each session call and each access
 * to aux_ happens under mutex_. Call join before active or heard.
 */
#pragma once

// A phone over real DTLS that only listens: it records the media timestamps of the audio the
// desktop sends it.

#include "core/engine/tests/engine_test_support.h"
#include "core/link/callback_gate.h"
#include "core/link/client_session.h"
#include "core/link/dtls_transport.h"
#include "core/link/now.h"

#include <mutex>
#include <vector>

namespace kp::test {

class ListeningPhone {
public:
  explicit ListeningPhone(uint8_t id) {
    cfg_.device_id = device_id(id);
    cfg_.name = "listening phone";
  }
  ~ListeningPhone() {
    if (gate_) gate_->close();
    transport_.close();
  }

  // Returns false if connecting or the 5000 wait reports an error; the lock is held from opening
  // the gate to starting the session, so a datagram arriving early waits until setup ends.
  bool join(uint16_t port) {
    DtlsCredentials creds;
    creds.key = test_key();
    if (!transport_.connect("127.0.0.1", port, creds).empty() ||
        !transport_.wait_connected(5000).empty())
      return false;
    ClientCallbacks cb;
    cb.clock = [](void*) { return now_ns(); };
    // Runs inside session_.on_datagram, which on_datagram calls with mutex_ held.
    cb.audio = [](uint32_t, uint32_t aux, uint8_t, const uint8_t*, size_t, void* ctx) {
      static_cast<ListeningPhone*>(ctx)->aux_.push_back(aux); // under mutex_
    };
    cb.ctx = this;
    std::lock_guard lock(mutex_);
    gate_ = CallbackGate::open(this);
    session_.init(&transport_, cfg_, cb);
    transport_.set_receive_callback(&ListeningPhone::on_datagram, gate_->ctx());
    session_.start();
    return true;
  }
  bool active() {
    std::lock_guard lock(mutex_);
    return session_.state() == SessionState::Active;
  }
  // Returns a copy taken under the lock, so callers can read it while audio keeps arriving.
  std::vector<uint32_t> heard() {
    std::lock_guard lock(mutex_);
    return aux_;
  }

private:
  static void on_datagram(const uint8_t* data, size_t len, void* ctx) {
    CallbackGate::enter(ctx, [&](void* target) {
      auto* self = static_cast<ListeningPhone*>(target);
      std::lock_guard lock(self->mutex_);
      self->session_.on_datagram(data, len);
    });
  }

  std::mutex mutex_;
  DtlsTransport transport_;
  ClientSessionConfig cfg_;
  ClientSession session_;
  std::shared_ptr<CallbackGate> gate_;
  std::vector<uint32_t> aux_;
};

} // namespace kp::test
