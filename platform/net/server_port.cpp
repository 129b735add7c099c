// The listener's UDP socket. Reads run on the network threads: each batch is sorted to the
// connections by source address, and a stranger's handshake is held for the listener's queue,
// where its cookie exchange runs and a verified session is handed on.

#include "platform/net/server_port.h"

#include <algorithm>
#include <asio/ip/v6_only.hpp>
#include <cstring>
#include <openssl/err.h>

namespace kp::net {

namespace detail {

ServerPort::ServerPort(QueuePtr queue, std::shared_ptr<DtlsContext> context)
    : queue_(std::move(queue)), context_(std::move(context)), socket_(io()),
      rx_(new uint8_t[kReceiveBatch * kMaxReceivedDatagram]) {
  for (size_t i = 0; i < kReceiveBatch; ++i) {
    rx_parts_[i] = iovec{rx_.get() + i * kMaxReceivedDatagram, kMaxReceivedDatagram};
    rx_headers_[i].msg_hdr.msg_iov = &rx_parts_[i];
    rx_headers_[i].msg_hdr.msg_iovlen = 1;
  }
}

ServerPort::~ServerPort() {
  std::error_code ec;
  socket_.close(ec);
}

bool ServerPort::open(uint16_t port, Error* error) {
  std::error_code ec;
  // One dual-stack socket when the host has IPv6, else IPv4 only.
  socket_.open(asio::ip::udp::v6(), ec);
  if (!ec) {
    socket_.set_option(asio::ip::v6_only(false), ec);
    if (!ec) socket_.bind(asio::ip::udp::endpoint(asio::ip::udp::v6(), port), ec);
    if (ec && ec != asio::error::address_in_use) {
      std::error_code ignored;
      socket_.close(ignored);
    }
  }
  if (!socket_.is_open()) {
    ec.clear();
    socket_.open(asio::ip::udp::v4(), ec);
    if (!ec) socket_.bind(asio::ip::udp::endpoint(asio::ip::udp::v4(), port), ec);
  }
  if (!ec) socket_.non_blocking(true, ec);
  if (ec) {
    std::error_code ignored;
    socket_.close(ignored);
    if (error)
      *error = Error{Error::Domain::Posix, ec.value(),
                     "could not bind UDP port " + std::to_string(port) + ": " + ec.message()};
    return false;
  }
  // Best effort, as a larger buffer only spares drops: the forced size passes the kernel's cap
  // where the process is allowed to, the plain one stays within it.
  if (::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer,
                   sizeof kReceiveBuffer) != 0)
    (void)::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer,
                       sizeof kReceiveBuffer);
  set_voice_class(socket_.native_handle(),
                  socket_.local_endpoint(ec).protocol() == asio::ip::udp::v6());
  local_port_ = socket_.local_endpoint(ec).port();
  std::unique_lock lock(socket_lock_);
  socket_open_ = true;
  return true;
}

void ServerPort::start_receiving(NewSession on_session) {
  {
    std::lock_guard lock(mutex_);
    accepting_ = true;
  }
  on_session_ = std::move(on_session);
  receive_loop();
}

void ServerPort::stop_accepting() {
  std::unique_lock lock(mutex_);
  accepting_ = false;
  on_session_ = nullptr;
  close_if_unused_locked(lock);
}

void ServerPort::receive_loop() {
  // Off the listener's queue: a connection's work may then run on this thread, and the next
  // read still goes ahead on another. Reads follow one another, each arming the next.
  socket_.async_wait(asio::ip::udp::socket::wait_read,
                     [self = shared_from_this()](const std::error_code& ec) {
                       if (ec != asio::error::operation_aborted) self->receive_batch();
                     });
}

std::shared_ptr<ConnectionImpl> ServerPort::connection_for(const asio::ip::udp::endpoint& peer) {
  std::lock_guard lock(mutex_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? nullptr : it->second.connection.lock();
}

void ServerPort::receive_batch() {
  // Each datagram is copied to its connection in the order it came, and the next read armed,
  // before any connection's work runs: no phone's decryption or receiver ever holds up another
  // phone's datagrams. Reading goes on while strangers are dropped: phones share the socket,
  // and a kernel left to push back would drop their datagrams as readily as the flood's.
  std::vector<std::shared_ptr<ConnectionImpl>> woken;
  bool start_admitting = false;
  {
    std::shared_lock lock(socket_lock_);
    if (!socket_open_) return;
    for (size_t i = 0; i < kReceiveBatch; ++i) {
      rx_headers_[i].msg_hdr.msg_name = senders_[i].data();
      rx_headers_[i].msg_hdr.msg_namelen = socklen_t(senders_[i].capacity());
    }
    int n = ::recvmmsg(socket_.native_handle(), rx_headers_.data(), unsigned(kReceiveBatch),
                       MSG_DONTWAIT, nullptr);
    for (int i = 0; i < n; ++i) {
      senders_[i].resize(rx_headers_[i].msg_hdr.msg_namelen);
      const uint8_t* data = rx_.get() + size_t(i) * kMaxReceivedDatagram;
      size_t len = rx_headers_[i].msg_len;
      if (auto connection = connection_for(senders_[i])) {
        if (connection->take_arrival(data, len)) woken.push_back(std::move(connection));
      } else if (len >= kDtlsHeader &&
                 data[0] == kHandshakeRecord) { // only a handshake can open a session
        bool first = false;
        if (hold_stranger(senders_[i], data, len, &first)) start_admitting |= first;
      }
    }
    receive_loop();
  }
  if (start_admitting) queue_->dispatch([self = shared_from_this()] { self->admit_waiting(); });
  // Each connection woken in parallel on its own queue, the last one right here: when phones
  // are few, that spares a wake-up of another thread per datagram.
  for (size_t i = 0; i < woken.size(); ++i) woken[i]->work_off_arrivals(i + 1 == woken.size());
}

bool ServerPort::hold_stranger(const asio::ip::udp::endpoint& from, const uint8_t* data, size_t len,
                               bool* first) {
  std::lock_guard lock(intake_lock_);
  if (intake_.size() >= kStrangersHeld) {
    strangers_dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  size_t& held = intake_share_[from.address()];
  if (held >= kStrangerShare) {
    strangers_dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  ++held;
  intake_.push_back(Stranger{from, std::vector<uint8_t>(data, data + len)});
  *first = !std::exchange(admitting_, true);
  return true;
}

void ServerPort::admit_waiting() {
  // A turn takes a batch, then lets the queue's other work in.
  for (size_t i = 0; i < kReceiveBatch; ++i) {
    const auto stranger =
        take_waiting(intake_lock_, intake_, admitting_, [this](const Stranger& s) {
          auto share = intake_share_.find(s.from.address());
          if (--share->second == 0) intake_share_.erase(share);
        });
    if (!stranger) return;
    admit(*stranger);
  }
  queue_->async([self = shared_from_this()] { self->admit_waiting(); });
}

size_t ServerPort::strangers_waiting() const {
  std::lock_guard lock(intake_lock_);
  return intake_.size();
}

void ServerPort::admit(const Stranger& s) {
  // A session opened by an earlier datagram of the same source takes the rest from it.
  if (auto connection = connection_for(s.from)) {
    if (connection->take_arrival(s.datagram.data(), s.datagram.size()))
      connection->work_off_arrivals(false);
    return;
  }
  handle_new_source(s.datagram.data(), s.datagram.size(), s.from);
}

void ServerPort::handle_new_source(const uint8_t* data, size_t len,
                                   const asio::ip::udp::endpoint& from) {
  // Only a handshake record can open a session; everything else from strangers is dropped
  // before any work is done.
  if (len < kDtlsHeader || data[0] != kHandshakeRecord || may_end_the_session(data, len)) return;
  {
    std::lock_guard lock(mutex_);
    if (!accepting_ || !on_session_) return;
  }
  SSL* ssl = context_->new_ssl();
  if (!ssl) return;
  PeerAddress peer = peer_address(from);
  SSL_set_app_data(ssl, &peer);
  BIO_write(SSL_get_rbio(ssl), data, int(len));
  BIO_ADDR* client = BIO_ADDR_new();
  ERR_clear_error();
  int verified = DTLSv1_listen(ssl, client);
  BIO_ADDR_free(client);
  ERR_clear_error();

  // Send what it wrote (a HelloVerifyRequest carrying the cookie).
  char* out = nullptr;
  long out_len = BIO_get_mem_data(SSL_get_wbio(ssl), &out);
  if (out_len > 0) {
    // A lost one is asked for again when the phone retransmits its ClientHello.
    (void)send_to(from, reinterpret_cast<const uint8_t*>(out), size_t(out_len), nullptr);
  }
  BIO_reset(SSL_get_wbio(ssl));

  if (verified != 1) {
    SSL_free(ssl);
    return;
  }
  // The cookie proves the address, not the peer: clients that return it and fall silent
  // could otherwise hold every place until their deadline, again and again. A full table
  // gives up a place of the address holding the most, so a flood from one host costs only
  // its own places, never a phone's.
  if (pending() >= kMaxPendingHandshakes) displace_pending();
  // The verified hello stays buffered in the session, which answers it once started.
  SSL_set_app_data(ssl, nullptr);
  NewSession on_session;
  {
    std::lock_guard lock(mutex_);
    on_session = on_session_;
  }
  if (on_session)
    on_session(ssl, from);
  else
    SSL_free(ssl);
}

void ServerPort::displace_pending() {
  std::shared_ptr<ConnectionImpl> oldest;
  {
    std::lock_guard lock(mutex_);
    std::map<asio::ip::address, size_t> held;
    size_t most = 0;
    for (const auto& [peer, entry] : peers_)
      if (!entry.ready) most = std::max(most, ++held[peer.address()]);
    auto victim = peers_.end();
    for (auto it = peers_.begin(); it != peers_.end(); ++it) {
      if (!it->second.ready && held[it->first.address()] == most &&
          (victim == peers_.end() || it->second.opened < victim->second.opened))
        victim = it;
    }
    if (victim == peers_.end()) return;
    oldest = victim->second.connection.lock();
    // Its place is free at once; its own detach later finds nothing of its own to remove.
    peers_.erase(victim);
  }
  if (oldest) oldest->displace();
}

void ServerPort::attach(const asio::ip::udp::endpoint& peer,
                        const std::shared_ptr<ConnectionImpl>& c) {
  std::lock_guard lock(mutex_);
  Entry& entry = peers_[peer];
  // The entry of a connection still being destroyed: it will not be detached any more, since
  // the entry is no longer its own, so its count goes now.
  if (entry.ready) --ready_;
  entry = Entry{c, false, ++attached_};
}

bool ServerPort::mark_ready(const asio::ip::udp::endpoint& peer,
                            const std::shared_ptr<ConnectionImpl>& c) {
  std::lock_guard lock(mutex_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) {
    // Given up for a newer handshake while its last flight was already on the way: once
    // finished it takes its address back, unless it is being cancelled.
    if (c->cancelling()) return false;
    it = peers_.emplace(peer, Entry{c, false, ++attached_}).first;
  }
  if (it->second.connection.lock() != c) return false; // a newer session from its address
  if (!it->second.ready) {
    it->second.ready = true;
    ++ready_;
  }
  return true;
}

void ServerPort::detach(const asio::ip::udp::endpoint& peer, const ConnectionImpl* c) {
  std::unique_lock lock(mutex_);
  auto it = peers_.find(peer);
  if (it != peers_.end()) {
    auto current = it->second.connection.lock();
    // An expired entry is this connection being destroyed.
    if (!current || current.get() == c) {
      if (it->second.ready) --ready_;
      peers_.erase(it);
    }
  }
  close_if_unused_locked(lock);
}

size_t ServerPort::pending() const {
  std::lock_guard lock(mutex_);
  return peers_.size() - ready_;
}

size_t ServerPort::pending_from(const asio::ip::address& address) const {
  std::lock_guard lock(mutex_);
  return size_t(std::count_if(peers_.begin(), peers_.end(), [&](const auto& peer) {
    return !peer.second.ready && peer.first.address() == address;
  }));
}

void ServerPort::close_if_unused_locked(std::unique_lock<std::mutex>& lock) {
  // Connections still handshaking do not keep the port: they end with the listener.
  if (accepting_ || ready_ > 0) return;
  lock.unlock();
  close_socket();
}

void ServerPort::close_socket() {
  {
    std::shared_lock check(socket_lock_);
    if (!socket_open_) return;
  }
  auto self = shared_from_this();
  auto close = [self] {
    std::unique_lock lock(self->socket_lock_);
    if (!self->socket_open_) return;
    self->socket_open_ = false;
    std::error_code ec;
    self->socket_.close(ec);
  };
  // The owner's thread waits, so that a listener started right after can bind the port; a
  // network thread must not block on another queue, and leaves it to the queue.
  if (queue_->is_current() || !on_network_thread())
    queue_->sync(close);
  else
    queue_->async(close);
}

bool ServerPort::send_to(const asio::ip::udp::endpoint& peer, const uint8_t* data, size_t len,
                         Error* error) {
  std::shared_lock lock(socket_lock_);
  if (!socket_open_) return true;
  ssize_t n = ::sendto(socket_.native_handle(), data, len, MSG_DONTWAIT, peer.data(),
                       socklen_t(peer.size()));
  if (n >= 0) return true;
  if (error)
    *error = Error{Error::Domain::Posix, errno, std::string("send failed: ") + strerror(errno)};
  return false;
}

void ServerPort::send_many(mmsghdr* messages, size_t count, bool* failed) {
  std::shared_lock lock(socket_lock_);
  if (!socket_open_) return;
  for (size_t sent = 0; sent < count;) {
    const int n = ::sendmmsg(socket_.native_handle(), messages + sent,
                             static_cast<unsigned>(count - sent), MSG_DONTWAIT);
    if (n > 0) {
      sent += size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      failed[sent++] = true; // the first one that did not go; the rest are tried again
    }
  }
}

} // namespace detail
} // namespace kp::net
