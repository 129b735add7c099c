#pragma once

// A phone over real DTLS, through the engine's listener: the listener hands its transport to
// the engine on the transport's queue while this phone's own thread streams. It records the
// media timestamps of the audio the desktop sends it.

#include "core/engine/tests/engine_test_support.h"
#include "core/link/callback_gate.h"
#include "core/link/client_session.h"
#include "core/link/dtls_transport.h"
#include "core/link/now.h"
#include "testing/test_threads.h"

#include <mutex>
#include <vector>

namespace kp::test {

class DtlsPhone {
public:
  explicit DtlsPhone(const DeviceId& id) {
    cfg_.device_id = id;
    cfg_.name = "DTLS phone";
  }
  ~DtlsPhone() { leave(false); }

  // Waits for the handshake as long as it takes unless told otherwise.
  bool join(uint16_t port, int wait_ms = kNoDeadlineMs) {
    DtlsCredentials creds;
    creds.key = test_key();
    if (!transport_.connect("127.0.0.1", port, creds).empty()) return false;
    if (!transport_.wait_connected(wait_ms).empty()) return false;
    ClientCallbacks cb;
    cb.clock = [](void*) { return now_ns(); };
    cb.audio = [](uint32_t, uint32_t aux, uint8_t, const uint8_t*, size_t, void* ctx) {
      static_cast<DtlsPhone*>(ctx)->heard_.push_back(aux); // under mutex_
    };
    cb.ctx = this;
    std::lock_guard lock(mutex_);
    gate_ = CallbackGate::open(this);
    session_.init(&transport_, cfg_, cb);
    transport_.set_receive_callback(&DtlsPhone::on_datagram, gate_->ctx());
    session_.start();
    return true;
  }
  // One 10 ms step; false once the link is gone.
  bool step(const std::vector<uint8_t>& packet) {
    std::lock_guard lock(mutex_);
    session_.tick();
    if (session_.state() == SessionState::Active) {
      session_.send_audio(packet.data(), packet.size(), timestamp_, 0);
      timestamp_ += 480;
    }
    return transport_.is_connected();
  }
  void leave(bool bye) {
    std::shared_ptr<CallbackGate> gate;
    {
      std::lock_guard lock(mutex_);
      if (bye && session_.state() == SessionState::Active) session_.close();
      gate = std::move(gate_);
    }
    if (gate) gate->close();
    transport_.close();
  }
  bool active() {
    std::lock_guard lock(mutex_);
    return session_.state() == SessionState::Active;
  }
  // The media timestamps of the audio heard so far.
  std::vector<uint32_t> heard() {
    std::lock_guard lock(mutex_);
    return heard_;
  }

private:
  static void on_datagram(const uint8_t* data, size_t len, void* ctx) {
    CallbackGate::enter(ctx, [&](void* target) {
      auto* self = static_cast<DtlsPhone*>(target);
      std::lock_guard lock(self->mutex_);
      self->session_.on_datagram(data, len);
    });
  }

  std::mutex mutex_;
  DtlsTransport transport_;
  ClientSessionConfig cfg_;
  ClientSession session_;
  std::shared_ptr<CallbackGate> gate_;
  uint32_t timestamp_ = 0;
  std::vector<uint32_t> heard_;
};

} // namespace kp::test
