#pragma once

// A listener's UDP socket, shared by the listener and the connections it accepted
// (internal to this layer). Datagrams are sorted to connections by source address.

#include "platform/net/connection_impl.h"

#include <array>
#include <deque>
#include <map>
#include <sys/socket.h>

namespace kp::net::detail {

class ServerPort : public std::enable_shared_from_this<ServerPort> {
public:
  using NewSession = std::function<void(SSL* ssl, const asio::ip::udp::endpoint& peer)>;
  // Places for handshakes under way. Anyone can take places without the key, but a full table
  // gives up a place of the address holding the most: a phone's one place goes only once an
  // attacker holds as many addresses as there are places, and then only after newer ones.
  // Between flights a place holds about 40 kB.
  static constexpr size_t kMaxPendingHandshakes = 512;
  // Datagrams from sources without a connection wait for the listener's queue within these
  // bounds, and the rest are dropped and counted: one address resending hellos faster than
  // they are answered fills only its own share, never the desktop's memory, and a phone's
  // hello still finds room. At most kStrangersHeld datagrams of up to kMaxReceivedDatagram
  // each (16 MB; a hello is a few hundred bytes). A phone's retransmission tries again.
  static constexpr size_t kStrangersHeld = 256;
  static constexpr size_t kStrangerShare = 16; // per address, whatever its ports
  // The socket's receive buffer: room for a full room's bursts and a phone's flood while the
  // reading thread is held up, about 4000 small datagrams. The kernel caps it at
  // net.core.rmem_max (212992 by default) unless the process may pass the cap.
  static constexpr int kReceiveBuffer = 2 << 20;

  ServerPort(QueuePtr queue, std::shared_ptr<DtlsContext> context);
  ~ServerPort();

  // On the queue. False with the error when the port cannot be bound.
  [[nodiscard]] bool open(uint16_t port, Error* error);
  uint16_t local_port() const { return local_port_; }
  // On the queue. Cookie-verified sessions are handed to on_session until stop_accepting.
  void start_receiving(NewSession on_session);
  void stop_accepting();

  void attach(const asio::ip::udp::endpoint& peer, const std::shared_ptr<ConnectionImpl>& c);
  // False when another session has taken the peer's address: c cannot hear its peer.
  [[nodiscard]] bool mark_ready(const asio::ip::udp::endpoint& peer,
                                const std::shared_ptr<ConnectionImpl>& c);
  void detach(const asio::ip::udp::endpoint& peer, const ConnectionImpl* c);
  size_t pending() const;
  // Handshakes under way from one address.
  size_t pending_from(const asio::ip::address& address) const;
  // Datagrams from strangers waiting for the listener's queue, and those dropped for want of
  // room.
  size_t strangers_waiting() const;
  uint64_t strangers_dropped() const { return strangers_dropped_.load(std::memory_order_relaxed); }

  // Any thread; a no-op that counts as sent once the socket is closed. False (error filled
  // when given) when the system refuses the datagram.
  [[nodiscard]] bool send_to(const asio::ip::udp::endpoint& peer, const uint8_t* data, size_t len,
                             Error* error);
  // Any thread: as many as the socket takes per system call; failed[i] tells which did not go.
  // Nothing goes, and nothing counts as failed, once the socket is closed.
  void send_many(mmsghdr* messages, size_t count, bool* failed);

private:
  struct Entry {
    std::weak_ptr<ConnectionImpl> connection;
    bool ready = false;
    uint64_t opened = 0; // order of attachment
  };

  // A datagram from a source without a connection, kept for the listener's queue.
  struct Stranger {
    asio::ip::udp::endpoint from;
    std::vector<uint8_t> datagram;
  };

  void receive_loop();
  void receive_batch();
  std::shared_ptr<ConnectionImpl> connection_for(const asio::ip::udp::endpoint& peer);
  // False when the stranger's address has used its share or the intake is full.
  [[nodiscard]] bool hold_stranger(const asio::ip::udp::endpoint& from, const uint8_t* data,
                                   size_t len, bool* first);
  void admit_waiting();
  void admit(const Stranger& stranger);
  void handle_new_source(const uint8_t* data, size_t len, const asio::ip::udp::endpoint& from);
  void displace_pending();
  void close_if_unused_locked(std::unique_lock<std::mutex>& lock);
  void close_socket();

  QueuePtr queue_;
  std::shared_ptr<DtlsContext> context_;
  asio::ip::udp::socket socket_;
  std::shared_mutex socket_lock_; // closing vs. reads and sends on other threads
  bool socket_open_ = false;
  uint16_t local_port_ = 0;
  // One read takes up to this many datagrams, each whole (see kMaxReceivedDatagram).
  static constexpr size_t kReceiveBatch = 32;
  std::unique_ptr<uint8_t[]> rx_; // left uninitialised: only what arrives is ever touched
  std::array<asio::ip::udp::endpoint, kReceiveBatch> senders_;
  std::array<iovec, kReceiveBatch> rx_parts_{};
  std::array<mmsghdr, kReceiveBatch> rx_headers_{};
  NewSession on_session_;

  mutable std::mutex intake_lock_;
  std::deque<Stranger> intake_;
  std::map<asio::ip::address, size_t> intake_share_; // held per address, none at zero
  bool admitting_ = false;                           // admit_waiting is due on the queue
  std::atomic<uint64_t> strangers_dropped_{0};

  mutable std::mutex mutex_;
  std::map<asio::ip::udp::endpoint, Entry> peers_;
  bool accepting_ = false;
  size_t ready_ = 0;
  uint64_t attached_ = 0;
};

// Holds a datagram for the calling thread's open SendBatch lane; false when there is none or it
// is full.
bool hold_in_current_batch(const std::shared_ptr<ServerPort>& port,
                           const asio::ip::udp::endpoint& peer, const uint8_t* data, size_t len,
                           const SendFailures& failures);

} // namespace kp::net::detail
