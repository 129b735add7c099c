#pragma once

// Connecting to a DNS-SD service that answers at several addresses (internal to this layer).
// A desktop is announced on every interface and in both families, and some of those
// addresses may lead nowhere: IPv6 switched off, a firewall, a link-local path the Wi-Fi does
// not pass. So every address is tried the way clients race the addresses of one name
// (RFC 8305): in the order found with the families alternating, the next attempt once the
// previous one has had a short head start or has failed, the first handshake to finish wins
// and the others are cancelled.

#include "platform/net/secure_udp.h"

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

namespace kp::net::detail {

// Which address to try next and when. Plain value: the caller supplies the time.
class AttemptSchedule {
public:
  using Clock = std::chrono::steady_clock;
  // RFC 8305's connection attempt delay: what an address that never answers costs.
  static constexpr std::chrono::milliseconds kHeadStart{250};

  // False for an address already known.
  bool add(const asio::ip::udp::endpoint& address);
  // The address to try at now, when one waits and its turn has come; it counts as started.
  std::optional<asio::ip::udp::endpoint> next(Clock::time_point now);
  // When next gives the following address; none while no address waits.
  std::optional<Clock::time_point> due() const;
  // An attempt ended without a connection: the next need not wait for its head start.
  void failed();
  const std::vector<asio::ip::udp::endpoint>& started() const { return started_; }

private:
  std::vector<asio::ip::udp::endpoint> waiting_, started_;
  std::optional<Clock::time_point> head_start_ends_;
};

// "a, b, c" in the way the addresses are written in messages.
std::string describe(const std::vector<asio::ip::udp::endpoint>& addresses);

class ConnectionImpl;

// A client connection to a service: resolves it, races one client connection per address,
// then hands every call on to the winner. Its states are the winner's; until there is one,
// each new attempt is reported as waiting, with the addresses that have not answered so far.
class RacingConnection final : public Connection,
                               public std::enable_shared_from_this<RacingConnection> {
public:
  // Where the addresses come from: DNS-SD, or what a test names.
  using Resolve = std::function<std::unique_ptr<ServiceResolve>(
      const ServiceInstance&, std::function<void(const ResolvedAddress&)> found,
      std::function<void()> not_found)>;

  RacingConnection(EndpointPtr endpoint, ParametersPtr parameters,
                   Resolve resolve = &ServiceResolve::start);
  ~RacingConnection() override;

  void set_queue(QueuePtr queue) override;
  void set_state_changed_handler(StateHandler handler) override;
  void start() override;
  void cancel() override;
  void receive_message(ReceiveCompletion completion) override;
  bool send(const uint8_t* data, size_t len, const SendFailures& failures) override;

private:
  enum class Phase { Idle, Racing, Ready, Failed, Cancelled };

  void do_start();
  void found(const asio::ip::udp::endpoint& address);
  void start_due_attempts();
  void attempt_changed(const std::shared_ptr<ConnectionImpl>& attempt, ConnectionState state,
                       const Error* error);
  void win(const std::shared_ptr<ConnectionImpl>& attempt);
  void end_race();
  void fail(const Error* error);
  void do_cancel();
  void report(ConnectionState state, const Error* error);
  std::shared_ptr<ConnectionImpl> winner() const;

  EndpointPtr endpoint_;
  ParametersPtr parameters_;
  Resolve start_resolve_;
  QueuePtr queue_;
  StateHandler state_handler_;

  // On the queue.
  Phase phase_ = Phase::Idle;
  AttemptSchedule schedule_;
  std::vector<std::shared_ptr<ConnectionImpl>> attempts_;
  std::unique_ptr<ServiceResolve> resolve_;
  std::unique_ptr<asio::steady_timer> next_attempt_;
  std::vector<ReceiveCompletion> early_receives_;

  // Set on the queue, read by senders on any thread.
  mutable std::mutex winner_lock_;
  std::shared_ptr<ConnectionImpl> winner_;
};

} // namespace kp::net::detail
