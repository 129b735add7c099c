// The listener: it opens the shared UDP port (server_port.h), advertises it over DNS-SD, and hands
// each session that has passed the cookie exchange to its owner as a new connection. It is set up
// on the owner's thread; its start, its handlers and the sessions it hands over run on its queue;
// cancel waits for the queue on the owner's thread; pending_handshakes is for any thread.

#include "platform/net/server_port.h"

namespace kp::net {
namespace detail {
namespace {

class ListenerImpl final : public Listener, public std::enable_shared_from_this<ListenerImpl> {
public:
  ListenerImpl(uint16_t port, ParametersPtr parameters)
      : requested_port_(port), parameters_(std::move(parameters)) {}
  ~ListenerImpl() override {
    if (port_) port_->stop_accepting();
  }

  void set_queue(QueuePtr queue) override { queue_ = std::move(queue); }
  void set_advertise_descriptor(AdvertiseDescriptor d) override { descriptor_ = std::move(d); }
  void set_state_changed_handler(StateHandler h) override { state_handler_ = std::move(h); }
  void set_new_connection_handler(NewConnectionHandler h) override {
    new_connection_ = std::move(h);
  }

  void start() override {
    if (!queue_) return;
    queue_->async([self = shared_from_this()] { self->do_start(); });
  }

  void cancel() override {
    if (!queue_) return;
    queue_->sync([&] {
      if (cancelled_) return;
      cancelled_ = true;
      {
        std::lock_guard lock(advertisement_lock_);
        advertisement_.reset();
      }
      if (port_) port_->stop_accepting();
      if (started_ && state_handler_) state_handler_(ListenerState::Cancelled, nullptr);
      state_handler_ = nullptr;
      new_connection_ = nullptr;
    });
  }

  uint16_t port() const override { return bound_port_; }
  std::string advertised_name() const override {
    std::lock_guard lock(advertisement_lock_);
    return advertisement_ ? advertisement_->name() : std::string();
  }
  size_t pending_handshakes() const override {
    std::shared_ptr<ServerPort> port;
    {
      std::lock_guard lock(port_ref_lock_);
      port = port_ref_.lock();
    }
    return port ? port->pending() : 0;
  }

private:
  void report(ListenerState s, const Error* e) {
    if (state_handler_) state_handler_(s, e);
  }

  void do_start() {
    if (cancelled_ || started_) return;
    started_ = true;
    auto context = DtlsContext::create(parameters_->tls(), DtlsContext::Role::Server);
    if (!context) {
      Error e{Error::Domain::Tls, 0, "DTLS setup failed"};
      report(ListenerState::Failed, &e);
      return;
    }
    port_ = std::make_shared<ServerPort>(queue_, context);
    {
      std::lock_guard lock(port_ref_lock_);
      port_ref_ = port_;
    }
    Error error;
    if (!port_->open(requested_port_, &error)) {
      port_.reset();
      report(ListenerState::Failed, &error);
      return;
    }
    bound_port_ = port_->local_port();
    std::weak_ptr<ListenerImpl> weak = shared_from_this();
    port_->start_receiving([weak, context](SSL* ssl, const asio::ip::udp::endpoint& peer) {
      auto self = weak.lock();
      if (!self || self->cancelled_ || !self->new_connection_) {
        SSL_free(ssl);
        return;
      }
      auto c = std::make_shared<ConnectionImpl>(self->parameters_, context, ssl, self->port_, peer);
      self->port_->attach(peer, c);
      self->new_connection_(c);
    });
    report(ListenerState::Ready, nullptr);
    if (descriptor_ && !cancelled_) {
      auto advertisement = Advertisement::start(*descriptor_, bound_port_);
      std::lock_guard lock(advertisement_lock_);
      advertisement_ = std::move(advertisement);
    }
  }

  const uint16_t requested_port_;
  ParametersPtr parameters_;
  QueuePtr queue_;
  std::optional<AdvertiseDescriptor> descriptor_;
  StateHandler state_handler_;
  NewConnectionHandler new_connection_;
  // On the queue.
  bool started_ = false;
  bool cancelled_ = false;
  std::shared_ptr<ServerPort> port_;
  // Set and reset on the queue, read by advertised_name on any thread.
  mutable std::mutex advertisement_lock_;
  std::unique_ptr<Advertisement> advertisement_;
  // Any thread.
  mutable std::mutex port_ref_lock_;
  std::weak_ptr<ServerPort> port_ref_;
  std::atomic<uint16_t> bound_port_{0};
};

} // namespace
} // namespace detail

std::shared_ptr<Listener> Listener::create_with_port(const std::string& port,
                                                     const ParametersPtr& parameters) {
  auto number = detail::parse_port(port, true);
  if (!number || !parameters || !parameters->secure()) return nullptr;
  return std::make_shared<detail::ListenerImpl>(*number, parameters);
}

} // namespace kp::net
