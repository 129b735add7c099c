#pragma once

// The DTLS connection shared by both sides (internal to this layer).

#include "platform/net/dtls_context.h"
#include "platform/net/secure_udp.h"

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <deque>
#include <mutex>
#include <shared_mutex>

namespace kp::net::detail {

class ServerPort;

class ConnectionImpl final : public Connection,
                             public std::enable_shared_from_this<ConnectionImpl> {
public:
  // Client side: resolves and opens its own socket when started.
  ConnectionImpl(EndpointPtr endpoint, ParametersPtr parameters);
  // Client side, to one address already resolved.
  ConnectionImpl(const asio::ip::udp::endpoint& peer, ParametersPtr parameters);
  // Server side: a session that has passed the cookie exchange, on the listener's socket.
  ConnectionImpl(ParametersPtr parameters, std::shared_ptr<DtlsContext> context, SSL* ssl,
                 std::shared_ptr<ServerPort> port, asio::ip::udp::endpoint peer);
  ~ConnectionImpl() override;

  void set_queue(QueuePtr queue) override;
  void set_state_changed_handler(StateHandler handler) override;
  void start() override;
  void cancel() override;
  void receive_message(ReceiveCompletion completion) override;
  bool send(const uint8_t* data, size_t len, const SendFailures& failures) override;

  // Server side: a datagram from this connection's peer, copied off the listener's socket.
  void deliver_datagram(std::vector<uint8_t> datagram);
  // Server side: gives up a handshake that has not finished, on the connection's queue.
  void displace();
  PeerAddress* cookie_peer() { return &cookie_peer_; }
  bool cancelling() const { return cancelled_; }

private:
  enum class Phase { Idle, Resolving, Handshaking, Ready, Failed, Cancelled };

  void do_start();
  void open_socket(const asio::ip::udp::endpoint& peer);
  void receive_loop();
  void begin_handshake();
  void arm_deadline();
  void drive_handshake();
  void arm_retransmit();
  void on_datagram(const uint8_t* data, size_t len);
  void read_records();
  void deliver(const uint8_t* data, size_t len);
  bool flush(Error* error = nullptr);
  void send_datagram(const uint8_t* data, size_t len, Error* error);
  bool hand_on(const uint8_t* data, size_t len, const SendFailures& failures);
  void fail(const Error* error);
  void do_cancel();
  void report(ConnectionState state, const Error* error);
  void fail_receive(const Error& error);
  void detach_from_port();

  const bool server_;
  EndpointPtr endpoint_;
  ParametersPtr parameters_;
  std::shared_ptr<DtlsContext> context_;
  QueuePtr queue_;
  StateHandler state_handler_;
  std::atomic<bool> cancelled_{false};
  // The SSL object, its BIOs and the socket are used by the queue and by send on other
  // threads: every use holds this lock, and nobody calls out while holding it (a receiver may
  // send from its callback). send goes ahead only while sendable_.
  std::mutex io_lock_;
  std::atomic<bool> sendable_{false};

  // Everything below is touched only on the queue.
  Phase phase_ = Phase::Idle;
  // Until the peer has taken the handshake past the cookie exchange, an expired deadline
  // is not a key problem: the host may be unreachable or may not have let us in, and the
  // owner's wait says so. A desktop-side connection begins past it.
  bool past_cookie_exchange_ = false;
  SSL* ssl_ = nullptr; // and io_lock_
  std::unique_ptr<asio::steady_timer> retransmit_timer_, deadline_timer_;
  std::unique_ptr<asio::ip::udp::resolver> resolver_;
  std::unique_ptr<asio::ip::udp::socket> socket_; // replaced under io_lock_
  std::vector<uint8_t> rx_;
  std::vector<uint8_t> plain_;
  ReceiveCompletion pending_receive_;
  std::deque<std::vector<uint8_t>> inbox_;
  std::optional<Error> receive_error_;
  std::optional<Error> failure_to_report_;

  // Server side.
  std::shared_ptr<ServerPort> port_;
  asio::ip::udp::endpoint peer_;
  PeerAddress cookie_peer_;
  std::once_flag detached_;
};

PeerAddress peer_address(const asio::ip::udp::endpoint& peer);
void set_voice_class(int fd, bool v6);

} // namespace kp::net::detail
