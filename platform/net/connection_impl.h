#pragma once

// The DTLS connection shared by both sides (internal to this layer).

#include "platform/net/dtls_context.h"
#include "platform/net/secure_udp.h"

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace kp::net::detail {

class ServerPort;

// A port number written in decimal and nothing else; none for any other text, and for 0 unless
// allow_zero (the system then chooses).
[[nodiscard]] std::optional<uint16_t> parse_port(const std::string& text, bool allow_zero);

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

  // Server side, from the listener's receive path: keeps a copy of a datagram from the peer.
  // True when none was waiting: the caller then starts `work_off_arrivals`, once for all it
  // hands over at a time.
  [[nodiscard]] bool take_arrival(const uint8_t* data, size_t len);
  // Datagrams taken and not yet worked off.
  size_t arrivals_waiting();
  // Runs the waiting datagrams on the connection's queue: in parallel, or `here`, on the
  // caller's thread when the queue is idle (no other thread woken).
  void work_off_arrivals(bool here);
  // Server side: gives up a handshake that has not finished, on the connection's queue.
  void displace();
  // Client side: cancels it, unless the peer may already have finished its side of the
  // handshake; then it finishes too (or runs out its deadline) and closes with close_notify,
  // so the peer holds no connection that nobody uses. The owner hears nothing more of it.
  void abandon();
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
  void restart_handshake();
  void say_goodbye();
  void arm_retransmit();
  void between_flights(bool waiting);
  void on_datagram(const uint8_t* data, size_t len);
  void run_arrivals();
  void read_records();
  void deliver(const uint8_t* data, size_t len);
  [[nodiscard]] bool flush(Error* error = nullptr);
  [[nodiscard]] bool send_datagram(const uint8_t* data, size_t len, Error* error);
  [[nodiscard]] bool hand_on(const uint8_t* data, size_t len, const SendFailures& failures);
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
  // An expired deadline is blamed on the keys only once the peer has answered our final
  // flight (its Finished) and still not finished: a host that is unreachable, that never let
  // us in, or that gave our handshake up stops answering, and the owner's wait says so. A
  // desktop-side connection's deadline always ends it, freeing its place.
  bool final_flight_sent_ = false;
  bool key_in_doubt_ = false;
  bool abandoned_ = false;
  bool heard_ = false; // the handshake under way has taken in a datagram
  SSL* ssl_ = nullptr; // and io_lock_
  std::unique_ptr<asio::steady_timer> retransmit_timer_, deadline_timer_;
  std::unique_ptr<asio::ip::udp::resolver> resolver_;
  std::unique_ptr<asio::ip::udp::socket> socket_; // replaced under io_lock_
  uint64_t sockets_opened_ = 0;
  std::vector<uint8_t> rx_;
  std::vector<uint8_t> plain_;
  ReceiveCompletion pending_receive_;
  std::deque<std::vector<uint8_t>> inbox_;
  std::optional<Error> receive_error_;
  std::optional<Error> failure_to_report_;

  // Server side.
  // Datagrams taken off the listener's socket, waiting for this connection's queue. Also
  // guards queue_, which the listener's reading thread reads.
  std::mutex arrivals_lock_;
  std::deque<std::vector<uint8_t>> arrivals_;
  bool arrivals_running_ = false;
  std::shared_ptr<ServerPort> port_;
  asio::ip::udp::endpoint peer_;
  PeerAddress cookie_peer_;
  std::once_flag detached_;
};

PeerAddress peer_address(const asio::ip::udp::endpoint& peer);
void set_voice_class(int fd, bool v6);

} // namespace kp::net::detail
