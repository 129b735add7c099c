#include "platform/net/address_race.h"
#include "platform/net/connection_impl.h"
#include "platform/net/handshake_filter.h"
#include "platform/net/server_port.h"

#include <asio/bind_executor.hpp>
#include <asio/ip/address.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <utility>

namespace kp::net {
namespace {

constexpr size_t kMaxDatagram = 1472; // what one packet carries on an Ethernet LAN
constexpr size_t kInboxLimit = 256;   // messages held while no receive is asked for
// The largest record DTLS carries; a connection's buffer for it comes once it is ready.
constexpr size_t kMaxPlaintext = 16384;
// Datagrams held for a connection whose queue is busy: one that floods its own session, or
// whose receiver stalls, loses its own datagrams beyond these, and nothing of anyone else's.
constexpr size_t kArrivalLimit = 256;
// A turn on the queue works off at most this many datagrams, and none more once it has taken
// kTurnTime, before the work of other queues gets its turn: a phone whose receiver is slow then
// holds a network thread for about one datagram at a time, and when such phones are as many as
// the threads, the others' work still comes next.
constexpr size_t kArrivalsPerTurn = 32;
constexpr auto kTurnTime = std::chrono::microseconds(500);
constexpr int kDscpExpedited = 0xB8; // EF (46) in the upper six bits

Error tls_error(const char* what) {
  unsigned long code = ERR_peek_last_error();
  std::string text = what;
  if (code) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return Error{Error::Domain::Tls, int(code), text};
}

// The errors the kernel turns ICMP destination-unreachable, time-exceeded and
// parameter-problem messages into, for IPv4 and IPv6, on a connected UDP socket.
bool reports_an_earlier_datagram(const std::error_code& ec) {
  if (ec.category() != asio::error::get_system_category()) return false;
  switch (ec.value()) {
  case ECONNREFUSED:
  case EHOSTUNREACH:
  case ENETUNREACH:
  case EHOSTDOWN:
  case ENONET:
  case ENOPROTOOPT:
  case EOPNOTSUPP:
  case EPROTO:
  case EACCES:
  case EMSGSIZE:
    return true;
  default:
    return false;
  }
}

Error key_rejected() {
  return Error{Error::Domain::Tls, kPeerHoldsAnotherKey,
               "DTLS handshake never finished although the peer answered our last flight"};
}

Error posix_error(int code, const std::string& what) {
  return Error{Error::Domain::Posix, code, what + ": " + std::strerror(code)};
}

} // namespace

std::shared_ptr<Parameters> Parameters::create_secure_udp(const ConfigureTls& configure_tls) {
  auto p = std::make_shared<Parameters>();
  p->secure_ = true;
  if (configure_tls) configure_tls(p->tls_);
  return p;
}

std::shared_ptr<Endpoint> Endpoint::create_host(const std::string& host, const std::string& port) {
  auto number = detail::parse_port(port, false);
  if (!number || host.empty() || host.size() > 253 || host.find('\0') != std::string::npos)
    return nullptr;
  auto e = std::make_shared<Endpoint>();
  e->kind = Kind::Host;
  e->host = host;
  e->port = *number;
  return e;
}

std::shared_ptr<Endpoint> Endpoint::create_service(const std::string& name, const std::string& type,
                                                   const std::string& domain) {
  // DNS labels hold at most 63 bytes.
  if (name.empty() || name.size() > 63 || type.empty() || name.find('\0') != std::string::npos)
    return nullptr;
  auto e = std::make_shared<Endpoint>();
  e->kind = Kind::Service;
  e->service = ServiceInstance{name, type, domain};
  return e;
}

std::shared_ptr<Connection> Connection::create(const EndpointPtr& endpoint,
                                               const ParametersPtr& parameters) {
  if (!endpoint || !parameters || !parameters->secure()) return nullptr;
  if (!detail::DtlsContext::create(parameters->tls(), detail::DtlsContext::Role::Client))
    return nullptr;
  if (endpoint->kind == Endpoint::Kind::Service)
    return std::make_shared<detail::RacingConnection>(endpoint, parameters);
  return std::make_shared<detail::ConnectionImpl>(endpoint, parameters);
}

namespace detail {

std::optional<uint16_t> parse_port(const std::string& text, bool allow_zero) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535 ||
      (!allow_zero && value == 0))
    return std::nullopt;
  return uint16_t(value);
}

PeerAddress peer_address(const asio::ip::udp::endpoint& peer) {
  PeerAddress a;
  asio::ip::address addr = peer.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    a.bytes[0] = 4;
    std::memcpy(&a.bytes[1], b.data(), b.size());
    a.len = 1 + b.size();
  } else {
    auto b = addr.to_v6().to_bytes();
    a.bytes[0] = 6;
    std::memcpy(&a.bytes[1], b.data(), b.size());
    a.len = 1 + b.size();
  }
  a.bytes[a.len++] = uint8_t(peer.port() >> 8);
  a.bytes[a.len++] = uint8_t(peer.port());
  return a;
}

void set_voice_class(int fd, bool v6) {
  int tos = kDscpExpedited;
  // Best effort: some networks and sandboxes refuse it, and the link works without.
  (void)setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
  if (v6) (void)setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos);
}

ConnectionImpl::ConnectionImpl(EndpointPtr endpoint, ParametersPtr parameters)
    : server_(false), endpoint_(std::move(endpoint)), parameters_(std::move(parameters)) {
  rx_.resize(65536);
}

ConnectionImpl::ConnectionImpl(const asio::ip::udp::endpoint& peer, ParametersPtr parameters)
    : ConnectionImpl(EndpointPtr(), std::move(parameters)) {
  peer_ = peer;
}

ConnectionImpl::ConnectionImpl(ParametersPtr parameters, std::shared_ptr<DtlsContext> context,
                               SSL* ssl, std::shared_ptr<ServerPort> port,
                               asio::ip::udp::endpoint peer)
    : server_(true), parameters_(std::move(parameters)), context_(std::move(context)), ssl_(ssl),
      port_(std::move(port)), peer_(peer), cookie_peer_(peer_address(peer)) {
  key_in_doubt_ = true;
  SSL_set_app_data(ssl_, &cookie_peer_);
}

ConnectionImpl::~ConnectionImpl() {
  if (ssl_) SSL_free(ssl_);
  detach_from_port();
}

void ConnectionImpl::set_queue(QueuePtr queue) {
  std::lock_guard lock(arrivals_lock_);
  queue_ = std::move(queue);
}

void ConnectionImpl::set_state_changed_handler(StateHandler handler) {
  state_handler_ = std::move(handler);
}

void ConnectionImpl::start() {
  if (!queue_) return;
  queue_->async([self = shared_from_this()] { self->do_start(); });
}

void ConnectionImpl::cancel() {
  cancelled_ = true;
  // Release the listener's socket at once, so a listener restarted right after can bind it.
  detach_from_port();
  if (queue_)
    queue_->async([self = shared_from_this()] { self->do_cancel(); });
  else
    state_handler_ = nullptr;
}

void ConnectionImpl::abandon() {
  if (!queue_) return;
  // Later, not here: the owner may be inside this connection's own report.
  queue_->async([self = shared_from_this()] {
    // Its owner hears of it no more.
    self->state_handler_ = nullptr;
    if (self->phase_ == Phase::Handshaking && self->final_flight_sent_) {
      // The peer may already count it as finished and hold a place for it: it finishes, or
      // runs out its deadline, and then closes.
      self->abandoned_ = true;
      // One whole deadline from now to do so.
      self->deadline_timer_->cancel();
      self->arm_deadline();
      return;
    }
    self->say_goodbye();
    self->cancelled_ = true;
    self->do_cancel();
  });
}

void ConnectionImpl::say_goodbye() {
  if (phase_ != Phase::Ready) return;
  std::lock_guard io(io_lock_);
  ERR_clear_error();
  (void)SSL_shutdown(ssl_); // close_notify; the peer's own is not waited for
  ERR_clear_error();
  (void)flush();
}

void ConnectionImpl::detach_from_port() {
  if (!port_) return;
  std::call_once(detached_, [&] { port_->detach(peer_, this); });
}

void ConnectionImpl::report(ConnectionState state, const Error* error) {
  if (state_handler_) state_handler_(state, error);
}

void ConnectionImpl::do_start() {
  if (cancelled_ || phase_ != Phase::Idle) return;
  report(ConnectionState::Preparing, nullptr);
  if (server_) {
    begin_handshake();
    return;
  }
  context_ = DtlsContext::create(parameters_->tls(), DtlsContext::Role::Client);
  if (!context_) {
    Error e = tls_error("DTLS setup failed");
    fail(&e);
    return;
  }
  phase_ = Phase::Resolving;
  auto self = shared_from_this();
  if (endpoint_) {
    resolver_ = std::make_unique<asio::ip::udp::resolver>(io());
    resolver_->async_resolve(
        endpoint_->host, std::to_string(endpoint_->port), asio::ip::udp::resolver::numeric_service,
        asio::bind_executor(queue_->strand(), [self](const std::error_code& ec, auto results) {
          if (self->phase_ != Phase::Resolving) return;
          if (ec || results.empty()) {
            // No cause worth a key hint: the name simply did not resolve.
            self->fail(nullptr);
            return;
          }
          self->open_socket(results.begin()->endpoint());
        }));
    return;
  }
  open_socket(peer_);
}

void ConnectionImpl::open_socket(const asio::ip::udp::endpoint& peer) {
  std::error_code ec;
  ++sockets_opened_;
  socket_ = std::make_unique<asio::ip::udp::socket>(io());
  socket_->open(peer.protocol(), ec);
  if (!ec) socket_->connect(peer, ec);
  if (!ec) socket_->non_blocking(true, ec);
  if (ec) {
    Error e = posix_error(ec.value(), "could not open UDP socket");
    fail(&e);
    return;
  }
  if (parameters_->service_class() == ServiceClass::InteractiveVoice)
    set_voice_class(socket_->native_handle(), peer.protocol() == asio::ip::udp::v6());
  peer_ = peer;
  ssl_ = context_->new_ssl();
  if (!ssl_) {
    Error e = tls_error("DTLS setup failed");
    fail(&e);
    return;
  }
  SSL_set_connect_state(ssl_);
  receive_loop();
  begin_handshake();
}

void ConnectionImpl::receive_loop() {
  socket_->async_receive(
      asio::buffer(rx_),
      asio::bind_executor(queue_->strand(), [self = shared_from_this(), socket = sockets_opened_](
                                                const std::error_code& ec, size_t n) {
        // A read of a socket that a restart has since replaced ended with it.
        if (self->phase_ == Phase::Cancelled || ec == asio::error::operation_aborted ||
            !self->socket_ || socket != self->sockets_opened_)
          return;
        if (ec) {
          // An ICMP report about an earlier datagram is not fatal to a datagram link: a
          // router, a firewall or anyone who forges one can send it, and the next datagram
          // may well arrive. The handshake deadline or the session's keepalive decides.
          if (!reports_an_earlier_datagram(ec)) {
            Error e = posix_error(ec.value(), "receive failed");
            if (self->phase_ == Phase::Ready)
              self->fail_receive(e);
            else
              self->fail(&e);
            return;
          }
        } else {
          self->on_datagram(self->rx_.data(), n);
        }
        if (self->socket_ && (self->phase_ == Phase::Handshaking || self->phase_ == Phase::Ready))
          self->receive_loop();
      }));
}

void ConnectionImpl::begin_handshake() {
  phase_ = Phase::Handshaking;
  retransmit_timer_ = std::make_unique<asio::steady_timer>(queue_->strand());
  deadline_timer_ = std::make_unique<asio::steady_timer>(queue_->strand());
  arm_deadline();
  drive_handshake();
}

void ConnectionImpl::arm_deadline() {
  deadline_timer_->expires_after(parameters_->handshake_timeout());
  deadline_timer_->async_wait([self = shared_from_this()](const std::error_code& ec) {
    if (ec || self->phase_ != Phase::Handshaking) return;
    if (!self->key_in_doubt_ && !self->abandoned_) {
      self->arm_deadline();
      return;
    }
    Error e = self->server_ ? Error{Error::Domain::Tls, ETIMEDOUT, "DTLS handshake timed out"}
                            : key_rejected();
    self->fail(&e);
  });
}

void ConnectionImpl::drive_handshake() {
  between_flights(false);
  ERR_clear_error();
  int r = SSL_do_handshake(ssl_);
  int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
  if (!final_flight_sent_) final_flight_sent_ = SSL_get_state(ssl_) == TLS_ST_CW_FINISHED;
  Error send_error;
  if (!flush(&send_error) && err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ) {
    fail(&send_error);
    return;
  }
  if (r == 1) {
    if (port_ && !port_->mark_ready(peer_, shared_from_this())) {
      Error e{Error::Domain::Tls, EAGAIN, "DTLS handshake displaced by a newer one"};
      fail(&e);
      return;
    }
    phase_ = Phase::Ready;
    retransmit_timer_->cancel();
    deadline_timer_->cancel();
    if (abandoned_) {
      say_goodbye();
      cancelled_ = true;
      do_cancel();
      return;
    }
    sendable_.store(true, std::memory_order_release);
    plain_.resize(kMaxPlaintext);
    report(ConnectionState::Ready, nullptr);
    // Application data may have come in the same datagram as the last handshake record.
    if (phase_ == Phase::Ready) read_records();
    return;
  }
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    between_flights(true);
    arm_retransmit();
    return;
  }
  if (!server_ && heard_) {
    // What ended it came in the clear (the filter keeps out what it can tell apart), so it
    // proves nothing about the peer: anyone can send that. Start over until the owner's own
    // deadline; the phone's side is the one that can. A failure before anything came in is
    // this end's own and would only come again.
    ERR_clear_error();
    restart_handshake();
    return;
  }
  Error e = tls_error("DTLS handshake failed");
  fail(&e);
}

void ConnectionImpl::restart_handshake() {
  if (retransmit_timer_) retransmit_timer_->cancel();
  if (deadline_timer_) deadline_timer_->cancel();
  {
    std::lock_guard io(io_lock_);
    if (socket_) {
      std::error_code ec;
      socket_->close(ec);
      socket_.reset();
    }
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  final_flight_sent_ = false;
  key_in_doubt_ = false;
  heard_ = false;
  // From a new port: the peer takes it for a new handshake, not a repeat of the one it has.
  open_socket(peer_);
}

void ConnectionImpl::arm_retransmit() {
  timeval tv{};
  if (DTLSv1_get_timeout(ssl_, &tv) != 1) return;
  retransmit_timer_->expires_after(std::chrono::seconds(tv.tv_sec) +
                                   std::chrono::microseconds(tv.tv_usec));
  retransmit_timer_->async_wait([self = shared_from_this()](const std::error_code& ec) {
    if (ec || self->phase_ != Phase::Handshaking) return;
    self->between_flights(false);
    if (DTLSv1_handle_timeout(self->ssl_) < 0) {
      Error e = self->server_ ? tls_error("DTLS handshake gave up") : key_rejected();
      ERR_clear_error();
      self->fail(self->key_in_doubt_ ? &e : nullptr);
      return;
    }
    (void)self->flush(); // a flight that fails to leave is sent again at the next timeout
    self->between_flights(true);
    self->arm_retransmit();
  });
}

void ConnectionImpl::between_flights(bool waiting) {
  // The listener's many places for handshakes under way hold no record buffers while they
  // wait, so that they cost little memory. OpenSSL writes a retransmission without setting its
  // buffer up again, so every step of the handshake restores them first.
  if (!server_) return;
  if (waiting)
    SSL_free_buffers(ssl_);
  else
    SSL_alloc_buffers(ssl_);
}

bool ConnectionImpl::take_arrival(const uint8_t* data, size_t len) {
  std::lock_guard lock(arrivals_lock_);
  if (!queue_ || arrivals_.size() >= kArrivalLimit) return false;
  arrivals_.emplace_back(data, data + len);
  return !std::exchange(arrivals_running_, true);
}

size_t ConnectionImpl::arrivals_waiting() {
  std::lock_guard lock(arrivals_lock_);
  return arrivals_.size();
}

void ConnectionImpl::work_off_arrivals(bool here) {
  QueuePtr queue;
  {
    std::lock_guard lock(arrivals_lock_);
    queue = queue_;
  }
  auto work = [self = shared_from_this()] { self->run_arrivals(); };
  if (here)
    queue->dispatch(std::move(work));
  else
    queue->async(std::move(work));
}

void ConnectionImpl::run_arrivals() {
  const auto turn_end = std::chrono::steady_clock::now() + kTurnTime;
  for (size_t i = 0; i < kArrivalsPerTurn && std::chrono::steady_clock::now() < turn_end; ++i) {
    const auto datagram =
        take_waiting(arrivals_lock_, arrivals_, arrivals_running_, [](const auto&) {});
    if (!datagram) return;
    on_datagram(datagram->data(), datagram->size());
  }
  queue_->async([self = shared_from_this()] { self->run_arrivals(); });
}

void ConnectionImpl::displace() {
  if (!queue_) return;
  queue_->async([self = shared_from_this()] {
    if (self->phase_ != Phase::Handshaking) return;
    Error e{Error::Domain::Tls, EAGAIN, "DTLS handshake displaced by a newer one"};
    self->fail(&e);
  });
}

void ConnectionImpl::on_datagram(const uint8_t* data, size_t len) {
  if (phase_ != Phase::Handshaking && phase_ != Phase::Ready) return;
  if (len == 0 || may_end_the_session(data, len)) return;
  if (phase_ == Phase::Handshaking && !admissible_in_handshake(data, len, server_)) return;
  {
    std::lock_guard io(io_lock_);
    BIO_write(SSL_get_rbio(ssl_), data, int(len));
  }
  if (phase_ == Phase::Handshaking) {
    if (final_flight_sent_) key_in_doubt_ = true;
    heard_ = true;
    drive_handshake();
  } else {
    read_records();
  }
}

void ConnectionImpl::read_records() {
  while (phase_ == Phase::Ready) {
    int r = 0, err = SSL_ERROR_NONE;
    {
      std::lock_guard io(io_lock_);
      ERR_clear_error();
      r = SSL_read(ssl_, plain_.data(), int(plain_.size()));
      if (r <= 0) {
        err = SSL_get_error(ssl_, r);
        // Answers to retransmitted handshake flights; one that fails is asked for again.
        (void)flush();
      }
    }
    if (r > 0) {
      deliver(plain_.data(), size_t(r));
      continue;
    }
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
    Error e = err == SSL_ERROR_ZERO_RETURN
                  ? Error{Error::Domain::Tls, ECONNRESET, "peer closed the DTLS session"}
                  : tls_error("DTLS receive failed");
    fail_receive(e);
    break;
  }
  // Nothing of what is left in the BIO can be a whole record.
  std::lock_guard io(io_lock_);
  if (ssl_) BIO_reset(SSL_get_rbio(ssl_));
}

void ConnectionImpl::deliver(const uint8_t* data, size_t len) {
  if (pending_receive_) {
    auto completion = std::move(pending_receive_);
    pending_receive_ = nullptr;
    completion(data, len, nullptr);
  } else if (inbox_.size() < kInboxLimit) {
    inbox_.emplace_back(data, data + len);
  }
}

void ConnectionImpl::fail_receive(const Error& error) {
  receive_error_ = error;
  sendable_.store(false);
  if (pending_receive_) {
    auto completion = std::move(pending_receive_);
    pending_receive_ = nullptr;
    completion(nullptr, 0, &error);
    fail(&error);
    return;
  }
  // The receiver hears of it first, as when a receive was waiting; the state follows once
  // the next receive has taken the error.
  phase_ = Phase::Failed;
  failure_to_report_ = error;
}

void ConnectionImpl::receive_message(ReceiveCompletion completion) {
  if (!queue_ || !completion) return;
  // Arming from the queue itself (the usual receive loop) takes effect at once, so nothing
  // arriving meanwhile waits in the inbox; a completion never runs inside this call.
  if (queue_->is_current() && inbox_.empty() && !receive_error_ &&
      (phase_ == Phase::Ready || phase_ == Phase::Handshaking)) {
    pending_receive_ = std::move(completion);
    return;
  }
  queue_->async([self = shared_from_this(), completion = std::move(completion)]() mutable {
    if (!self->inbox_.empty()) {
      auto message = std::move(self->inbox_.front());
      self->inbox_.pop_front();
      completion(message.data(), message.size(), nullptr);
    } else if (self->receive_error_) {
      Error e = *self->receive_error_;
      completion(nullptr, 0, &e);
      if (auto failure = std::exchange(self->failure_to_report_, std::nullopt))
        self->report(ConnectionState::Failed, &*failure);
    } else if (self->phase_ == Phase::Cancelled || self->phase_ == Phase::Failed) {
      Error e{Error::Domain::Posix, ECANCELED, "connection ended"};
      completion(nullptr, 0, &e);
    } else {
      self->pending_receive_ = std::move(completion);
    }
  });
}

bool ConnectionImpl::send(const uint8_t* data, size_t len, const SendFailures& failures) {
  std::lock_guard io(io_lock_);
  if (!sendable_.load(std::memory_order_acquire) || !ssl_ || len == 0 || len > kMaxDatagram)
    return false;
  ERR_clear_error();
  BIO* wbio = SSL_get_wbio(ssl_);
  bool ok = SSL_write(ssl_, data, int(len)) == int(len);
  char* out = nullptr;
  const long written = BIO_get_mem_data(wbio, &out);
  ok = ok && written > 0;
  if (ok)
    for_each_datagram(
        reinterpret_cast<unsigned char*>(out), size_t(written), kMaxDatagram,
        [&](const unsigned char* d, size_t n) { ok = hand_on(d, n, failures) && ok; });
  else
    ERR_clear_error();
  BIO_reset(wbio);
  return ok;
}

bool ConnectionImpl::hand_on(const uint8_t* data, size_t len, const SendFailures& failures) {
  if (server_) {
    if (hold_in_current_batch(port_, peer_, data, len, failures)) return true;
    return port_->send_to(peer_, data, len, nullptr);
  }
  if (!socket_) return false;
  // Straight to the descriptor: asio's own socket state belongs to the queue's receive.
  const ssize_t n = ::send(socket_->native_handle(), data, len, MSG_DONTWAIT);
  // A refused port (ICMP) shows up on the next call; the datagram itself is gone either way.
  return n == ssize_t(len) || (n < 0 && errno == ECONNREFUSED);
}

bool ConnectionImpl::flush(Error* error) {
  BIO* wbio = SSL_get_wbio(ssl_);
  char* data = nullptr;
  long len = BIO_get_mem_data(wbio, &data);
  bool ok = true;
  if (len > 0) {
    for_each_datagram(reinterpret_cast<unsigned char*>(data), size_t(len), kMaxDatagram,
                      [&](const unsigned char* d, size_t n) {
                        Error e;
                        if (!send_datagram(d, n, &e)) {
                          ok = false;
                          if (error) *error = e;
                        }
                      });
  }
  BIO_reset(wbio);
  return ok;
}

bool ConnectionImpl::send_datagram(const uint8_t* data, size_t len, Error* error) {
  // The queue's own flights (handshake, retransmissions); nothing once cancelled.
  if (phase_ == Phase::Cancelled) return true;
  if (server_) return port_->send_to(peer_, data, len, error);
  if (!socket_) return true;
  std::error_code ec;
  socket_->send(asio::buffer(data, len), 0, ec);
  // A refused port (ICMP) shows up on the next call; the datagram itself is gone either way.
  if (!ec || ec == asio::error::connection_refused) return true;
  if (error) *error = posix_error(ec.value(), "send failed");
  return false;
}

void ConnectionImpl::fail(const Error* error) {
  if (phase_ == Phase::Failed || phase_ == Phase::Cancelled) return;
  phase_ = Phase::Failed;
  sendable_.store(false);
  if (retransmit_timer_) retransmit_timer_->cancel();
  if (deadline_timer_) deadline_timer_->cancel();
  report(ConnectionState::Failed, error);
  if (abandoned_) {
    cancelled_ = true;
    do_cancel();
  }
}

void ConnectionImpl::do_cancel() {
  if (phase_ == Phase::Cancelled) return;
  bool was_started = phase_ != Phase::Idle;
  failure_to_report_.reset();
  phase_ = Phase::Cancelled;
  if (retransmit_timer_) retransmit_timer_->cancel();
  if (deadline_timer_) deadline_timer_->cancel();
  if (resolver_) resolver_->cancel();
  {
    std::lock_guard io(io_lock_);
    sendable_.store(false);
    if (socket_) {
      std::error_code ec;
      socket_->close(ec);
      socket_.reset();
    }
    if (ssl_) {
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
  }
  inbox_.clear();
  if (pending_receive_) {
    auto completion = std::move(pending_receive_);
    pending_receive_ = nullptr;
    Error e{Error::Domain::Posix, ECANCELED, "connection cancelled"};
    completion(nullptr, 0, &e);
  }
  if (was_started) report(ConnectionState::Cancelled, nullptr);
  // Handlers hold their owners; dropping them here ends every reference cycle.
  state_handler_ = nullptr;
}

} // namespace detail
} // namespace kp::net
