#include "core/link/dtls_listener.h"

#include "core/link/discovery.h"
#include "platform/net/queue.h"
#include "platform/sync/mutex.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>
#include <vector>

namespace kp {

namespace {

// The socket is bound on the listener's queue right after start; this only guards
// against a queue that never gets to run.
constexpr int kReadyWaitMs = 5000;

DtlsListener::Failure failure_of(const net::Error* e) {
  if (e == nullptr || e->domain != net::Error::Domain::Posix) return DtlsListener::Failure::other;
  if (e->code == EADDRINUSE) return DtlsListener::Failure::port_taken;
  if (e->code == EACCES || e->code == EPERM || e->code == EADDRNOTAVAIL)
    return DtlsListener::Failure::port_refused;
  return DtlsListener::Failure::other;
}

} // namespace

struct DtlsListener::Impl {
  net::ListenerPtr listener; // null before listen and after stop
  net::QueuePtr queue = net::make_queue("nl.vardmoor.orvane.dtls.listener");

  // Held shared while a transport is handed on, exclusively while stop clears the receiver:
  // once stop returns, on_transport is not running and will not run again.
  SharedMutex handover_lock;
  TransportHandler on_transport GUARDED_BY(handover_lock) = nullptr;
  void* ctx GUARDED_BY(handover_lock) = nullptr;
  // Bumped by every stop, under the handover lock: a handshake that began before a stop is
  // never handed to the receiver of a later listen (it was made with that run's key).
  uint64_t run GUARDED_BY(handover_lock) = 0;
  std::atomic<uint16_t> port{0};

  mutable Mutex pending_lock;
  std::vector<std::shared_ptr<DtlsTransport>> pending GUARDED_BY(pending_lock);

  Mutex error_lock;
  std::string error GUARDED_BY(error_lock);
  std::atomic<Failure> failure{Failure::none};

  net::Semaphore settled; // the listener became ready or failed

  void store_error(const std::string& text) {
    MutexLock lock(error_lock);
    if (error.empty()) error = text;
  }

  static void handshake_done(const std::weak_ptr<Impl>& weak,
                             const std::shared_ptr<DtlsTransport>& transport, uint64_t run,
                             bool ok);
};

void DtlsListener::Impl::handshake_done(const std::weak_ptr<Impl>& weak,
                                        const std::shared_ptr<DtlsTransport>& transport,
                                        uint64_t run, bool ok) {
  // The callback holds the transport; it runs at most once and is always let go, so
  // neither a finished nor an orphaned handshake keeps its transport alive.
  transport->clear_handshake_callback();
  auto impl = weak.lock();
  if (!impl) return;
  std::shared_ptr<DtlsTransport> found;
  {
    MutexLock lock(impl->pending_lock);
    auto it = std::find(impl->pending.begin(), impl->pending.end(), transport);
    if (it != impl->pending.end()) {
      found = std::move(*it);
      impl->pending.erase(it);
    }
  }
  if (!found || !ok) return; // on failure the last owner goes here and cancels the connection
  ReaderLock handover(impl->handover_lock);
  if (impl->on_transport && impl->run == run) impl->on_transport(std::move(found), impl->ctx);
}

DtlsListener::DtlsListener() : impl_(std::make_shared<Impl>()) {}

DtlsListener::~DtlsListener() { stop(); }

std::string DtlsListener::listen(uint16_t port, const DtlsCredentials& credentials,
                                 TransportHandler on_transport, void* ctx,
                                 const std::string& name) {
  impl_->failure = Failure::other;
  if (credentials.key.size() < 16) return "pairing key must be at least 16 bytes";
  stop();
  impl_->failure = Failure::none;
  {
    WriterLock handover(impl_->handover_lock);
    impl_->on_transport = on_transport;
    impl_->ctx = ctx;
  }

  auto listener =
      net::Listener::create_with_port(std::to_string(port), make_dtls_parameters(credentials));
  if (!listener) return "could not create listener";
  listener->set_queue(impl_->queue);
  if (!name.empty()) {
    net::TxtRecord txt;
    txt.set_key("v", "1");
    listener->set_advertise_descriptor(
        net::AdvertiseDescriptor{net::ServiceInstance{name, kServiceType, kServiceDomain}, txt});
  }

  while (impl_->settled.try_wait()) {
  }
  std::weak_ptr<net::Listener> weak_listener = listener;
  listener->set_state_changed_handler(
      [impl = impl_, weak_listener](net::ListenerState state, const net::Error* e) {
        if (state == net::ListenerState::Ready) {
          if (auto l = weak_listener.lock()) impl->port = l->port();
          impl->settled.signal();
        } else if (state == net::ListenerState::Failed) {
          impl->failure = failure_of(e);
          impl->store_error("listener failed");
          impl->settled.signal();
        }
      });
  listener->set_new_connection_handler([impl = impl_](net::ConnectionPtr connection) {
    auto transport = std::make_shared<DtlsTransport>();
    transport->adopt(std::move(connection));
    {
      MutexLock lock(impl->pending_lock);
      impl->pending.push_back(transport);
    }
    std::weak_ptr<Impl> weak = impl;
    uint64_t run;
    {
      ReaderLock handover(impl->handover_lock);
      run = impl->run;
    }
    transport->set_handshake_callback(
        [transport, weak, run](bool ok) { Impl::handshake_done(weak, transport, run, ok); });
    transport->start_adopted();
  });
  impl_->listener = listener;
  listener->start();

  // A port that cannot be bound is reported here rather than after a seeming success.
  bool settled = impl_->settled.wait_for(std::chrono::milliseconds(kReadyWaitMs));
  if (!settled || listener->port() == 0) {
    if (!settled) impl_->store_error("listener failed");
    if (impl_->failure == Failure::none) impl_->failure = Failure::other;
    stop();
    return "listener failed";
  }
  return {};
}

void DtlsListener::stop() {
  if (auto listener = std::exchange(impl_->listener, nullptr)) listener->cancel();
  // End the handshakes still running: nothing is handed on after a stop.
  std::vector<std::shared_ptr<DtlsTransport>> pending;
  {
    MutexLock lock(impl_->pending_lock);
    pending.swap(impl_->pending);
  }
  for (auto& transport : pending) {
    transport->clear_handshake_callback();
    transport->close();
  }
  // A handshake that finished just before the list was taken may be handing its transport
  // on right now; wait for it, and let none follow.
  WriterLock handover(impl_->handover_lock);
  impl_->on_transport = nullptr;
  impl_->ctx = nullptr;
  ++impl_->run;
}

uint16_t DtlsListener::port() const { return impl_->port; }

std::string DtlsListener::advertised_name() const {
  return impl_->listener ? impl_->listener->advertised_name() : std::string();
}

DtlsListener::Failure DtlsListener::last_failure() const { return impl_->failure; }

std::string DtlsListener::last_error() {
  MutexLock lock(impl_->error_lock);
  return impl_->error;
}

size_t DtlsListener::pending_handshakes() const {
  MutexLock lock(impl_->pending_lock);
  return impl_->pending.size();
}

} // namespace kp
