#include "core/link/dtls_transport.h"

#include "core/link/discovery.h"
#include "platform/net/queue.h"
#include "platform/sync/mutex.h"

#include <atomic>
#include <utility>

namespace kp {

namespace {

constexpr size_t kMinKeyBytes = 16;

const char* const kShortKey = "pairing key must be at least 16 bytes";
const char* const kKeyMismatch =
    "handshake or connection failed (check that both ends share the same pairing key)";
const char* const kHandshakeTimedOut = "timed out waiting for the DTLS handshake";

void configure_tls_psk(net::SecProtocolOptions& options, const DtlsCredentials& credentials) {
  options.psk = credentials.key;
  options.psk_identity.assign(credentials.identity.begin(), credentials.identity.end());
  options.ciphersuites = {net::kTlsPskWithAes128GcmSha256};
  options.min_version = net::kDtlsVersion12;
  options.max_version = net::kDtlsVersion12;
}

// The receiver pair is published as one immutable node, so a delivery sees either the
// old pair or the new one without a lock. Nodes live as long as the transport.
struct Receiver {
  DatagramCallback fn;
  void* ctx;
};

} // namespace

net::ParametersPtr make_dtls_parameters(const DtlsCredentials& credentials) {
  auto parameters =
      net::Parameters::create_secure_udp([&credentials](net::SecProtocolOptions& options) {
        configure_tls_psk(options, credentials);
      });
  parameters->set_service_class(net::ServiceClass::InteractiveVoice);
  return parameters;
}

struct DtlsTransport::Impl {
  // Replaced by connect, adopt and close. Guarded (for the time of a pointer copy) because a
  // receiver on the queue may send while the owner closes the transport on another thread.
  mutable Mutex connection_lock;
  net::ConnectionPtr connection GUARDED_BY(connection_lock);

  net::ConnectionPtr current() const {
    MutexLock lock(connection_lock);
    return connection;
  }
  net::ConnectionPtr replace(net::ConnectionPtr next) {
    MutexLock lock(connection_lock);
    return std::exchange(connection, std::move(next));
  }
  net::QueuePtr queue = net::make_queue("nl.vardmoor.orvane.dtls");
  net::Semaphore handshake_signal;

  std::atomic<const Receiver*> receiver{nullptr};
  Mutex receivers_lock;
  std::vector<std::unique_ptr<Receiver>> receivers GUARDED_BY(receivers_lock);

  std::atomic<bool> connected{false};
  // Bumped by every connect and close: events of an earlier connection are ignored.
  std::atomic<uint64_t> generation{0};
  // Held by close while it bumps the generation and by an event while it checks it and acts,
  // so that an event of a closed connection cannot land after close has returned.
  Mutex state_lock;
  // Held by a delivery from its generation check until the receiver has returned; close
  // takes it once after the bump, so no receiver runs once close has returned. Deliveries
  // are serial on the queue, so nothing else ever waits for it.
  Mutex delivery_lock;

  mutable Mutex error_lock;
  std::string error GUARDED_BY(error_lock);
  // The connection's latest account of where nobody answered yet.
  std::string unanswered GUARDED_BY(error_lock);

  std::atomic<uint64_t> sent{0}, received{0}, errors{0};

  Mutex handshake_lock;
  std::function<void(bool)> handshake_callback GUARDED_BY(handshake_lock);

  void store_error(const std::string& text) {
    MutexLock lock(error_lock);
    if (error.empty()) error = text;
  }

  void reset_state() {
    connected = false;
    {
      MutexLock lock(error_lock);
      error.clear();
      unanswered.clear();
    }
    while (handshake_signal.try_wait()) {
    }
  }

  void call_handshake_callback(bool ok) {
    std::function<void(bool)> callback;
    {
      MutexLock lock(handshake_lock);
      callback = handshake_callback;
    }
    if (callback) callback(ok);
  }

  static void install(const std::shared_ptr<Impl>& impl, const net::ConnectionPtr& connection) {
    uint64_t generation = impl->generation;
    std::weak_ptr<net::Connection> weak = connection;
    connection->set_queue(impl->queue);
    connection->set_state_changed_handler(
        [impl, weak, generation](net::ConnectionState state, const net::Error* error) {
          {
            MutexLock lock(impl->state_lock);
            if (impl->generation != generation) return;
            switch (state) {
            case net::ConnectionState::Ready:
              impl->connected = true;
              receive_next(impl, weak, generation);
              impl->handshake_signal.signal();
              break;
            case net::ConnectionState::Failed:
              // Only what shows the peer holds another key is blamed on the key: anything
              // else that ends a connection, someone other than the peer may have caused.
              impl->store_error(error && error->domain == net::Error::Domain::Tls &&
                                        error->code == net::kPeerHoldsAnotherKey
                                    ? kKeyMismatch
                                    : "connection failed");
              impl->connected = false;
              impl->handshake_signal.signal();
              break;
            case net::ConnectionState::Cancelled:
              impl->connected = false;
              impl->handshake_signal.signal();
              return;
            case net::ConnectionState::Waiting:
              if (error) {
                MutexLock error_guard(impl->error_lock);
                impl->unanswered = error->description;
              }
              return;
            default:
              return;
            }
          }
          // Outside the lock: the callback may destroy the transport, which closes it.
          impl->call_handshake_callback(state == net::ConnectionState::Ready);
        });
  }

  static void receive_next(const std::shared_ptr<Impl>& impl,
                           const std::weak_ptr<net::Connection>& weak, uint64_t generation) {
    auto connection = weak.lock();
    if (!connection) return;
    connection->receive_message(
        [impl, weak, generation](const uint8_t* data, size_t len, const net::Error* error) {
          if (data && len > 0) {
            MutexLock delivering(impl->delivery_lock);
            if (impl->generation != generation) return;
            impl->received.fetch_add(1, std::memory_order_relaxed);
            const Receiver* r = impl->receiver.load(std::memory_order_acquire);
            if (r && r->fn) r->fn(data, len, r->ctx);
          } else if (impl->generation != generation) {
            return;
          }
          if (error) {
            MutexLock lock(impl->state_lock);
            if (impl->generation != generation) return;
            impl->store_error("receive failed");
            // Nothing more can arrive: the owner must see the link as down.
            impl->connected = false;
            return;
          }
          receive_next(impl, weak, generation);
        });
  }
};

DtlsTransport::DtlsTransport() : impl_(std::make_shared<Impl>()) {}

DtlsTransport::~DtlsTransport() {
  close();
  clear_handshake_callback();
}

std::string DtlsTransport::connect(const std::string& host, uint16_t port,
                                   const DtlsCredentials& credentials) {
  if (credentials.key.size() < kMinKeyBytes) return kShortKey;
  close(); // a connection left running would otherwise keep its socket for good
  impl_->reset_state();
  return start(net::Endpoint::create_host(host, std::to_string(port)), "invalid host or port",
               credentials);
}

std::string DtlsTransport::connect_service(const std::string& service_name,
                                           const DtlsCredentials& credentials) {
  if (credentials.key.size() < kMinKeyBytes) return kShortKey;
  close(); // a connection left running would otherwise keep its socket for good
  impl_->reset_state();
  return start(net::Endpoint::create_service(service_name, kServiceType, kServiceDomain),
               "invalid service name", credentials);
}

std::string DtlsTransport::start(const net::EndpointPtr& endpoint, const char* invalid_target,
                                 const DtlsCredentials& credentials) {
  if (!endpoint) return invalid_target;
  auto connection = net::Connection::create(endpoint, make_dtls_parameters(credentials));
  if (!connection) return "could not create connection";
  ++impl_->generation;
  impl_->replace(connection);
  Impl::install(impl_, connection);
  connection->start();
  return {};
}

void DtlsTransport::adopt(net::ConnectionPtr connection) {
  ++impl_->generation;
  connection->set_queue(impl_->queue);
  impl_->replace(std::move(connection));
}

void DtlsTransport::start_adopted() {
  auto connection = impl_->current();
  Impl::install(impl_, connection);
  connection->start();
}

std::string DtlsTransport::wait_connected(int timeout_ms) {
  if (impl_->connected) return {};
  if (!impl_->handshake_signal.wait_for(std::chrono::milliseconds(std::max(timeout_ms, 0)))) {
    MutexLock lock(impl_->error_lock);
    return impl_->unanswered.empty() ? kHandshakeTimedOut
                                     : kHandshakeTimedOut + std::string("; ") + impl_->unanswered;
  }
  if (impl_->connected) return {};
  std::string error = last_error();
  return error.empty() ? "handshake failed" : error;
}

void DtlsTransport::close() {
  net::ConnectionPtr connection;
  {
    MutexLock lock(impl_->state_lock);
    ++impl_->generation;
    impl_->connected = false;
    connection = impl_->replace(nullptr);
  }
  if (connection) {
    connection->cancel();
    // A waiter sees the end of this connection even though its events are now stale.
    impl_->handshake_signal.signal();
  }
  // A delivery under way finishes first. On the queue itself none can be: deliveries are
  // serial there, and a receiver that closes its own transport is the one under way.
  if (!impl_->queue->is_current()) {
    MutexLock delivered(impl_->delivery_lock);
  }
}

bool DtlsTransport::send(const uint8_t* data, size_t len) {
  auto connection = impl_->current();
  if (!connection || !impl_->connected || !data || len == 0) {
    impl_->errors.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // Encrypted and sent on this thread, with no hand-over to another.
  if (!connection->send(data, len, net::SendFailures(impl_, &impl_->errors))) {
    impl_->errors.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  impl_->sent.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void DtlsTransport::set_receive_callback(DatagramCallback fn, void* ctx) {
  MutexLock lock(impl_->receivers_lock);
  impl_->receivers.push_back(std::make_unique<Receiver>(Receiver{fn, ctx}));
  impl_->receiver.store(impl_->receivers.back().get(), std::memory_order_release);
}

bool DtlsTransport::is_connected() const { return impl_->connected; }

std::string DtlsTransport::last_error() const {
  MutexLock lock(impl_->error_lock);
  return impl_->error;
}

DtlsTransport::Counters DtlsTransport::counters() const {
  return Counters{impl_->sent.load(), impl_->received.load(), impl_->errors.load()};
}

void DtlsTransport::set_handshake_callback(std::function<void(bool)> callback) {
  MutexLock lock(impl_->handshake_lock);
  impl_->handshake_callback = std::move(callback);
}

void DtlsTransport::clear_handshake_callback() {
  std::function<void(bool)> old;
  {
    MutexLock lock(impl_->handshake_lock);
    old = std::move(impl_->handshake_callback);
    impl_->handshake_callback = nullptr;
  }
  // old may hold the last reference to a transport; it goes here, outside the lock.
}

} // namespace kp
