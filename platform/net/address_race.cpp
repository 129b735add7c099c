/*
 * Races connections to every address that a service resolves to and keeps the first one that
 * becomes ready. AttemptSchedule holds the addresses not yet tried and those already started, and
 * hands out one address per head start, preferring a different IP family from the last one.
 * RacingConnection runs all its state changes on its queue: the resolver's callbacks, each
 * attempt's state handler and the head-start timer post there through weak pointers and drive
 * found, start_due_attempts and attempt_changed. Once an attempt wins, the others are abandoned,
 * early receives pass to the winner, and send and receive go to it.
 */
#include "platform/net/address_race.h"

#include "platform/net/connection_impl.h"

#include <algorithm>
#include <asio/ip/address.hpp>
#include <cerrno>
#include <sstream>

namespace kp::net::detail {

bool AttemptSchedule::add(const asio::ip::udp::endpoint& address) {
  auto known = [&](const std::vector<asio::ip::udp::endpoint>& list) {
    return std::find(list.begin(), list.end(), address) != list.end();
  };
  // An address that is already waiting or already started is ignored, so repeated resolver answers
  // start no duplicate attempt.
  if (known(waiting_) || known(started_)) return false;
  waiting_.push_back(address);
  return true;
}

std::optional<asio::ip::udp::endpoint> AttemptSchedule::next(Clock::time_point now) {
  // Nothing is handed out while the last attempt's head start runs; failed() clears the head start
  // so the next address can go at once.
  if (waiting_.empty() || (head_start_ends_ && now < *head_start_ends_)) return std::nullopt;
  // A family that does not work here then costs one head start, not one per address.
  auto pick = waiting_.begin();
  // Example: if the last started address is IPv4 and waiting holds another IPv4 address followed
  // by an IPv6 one, the IPv6 address goes next.
  if (!started_.empty()) {
    const auto last = started_.back().protocol();
    auto other = std::find_if(waiting_.begin(), waiting_.end(),
                              [&](const auto& a) { return a.protocol() != last; });
    if (other != waiting_.end()) pick = other;
  }
  asio::ip::udp::endpoint address = *pick;
  waiting_.erase(pick);
  started_.push_back(address);
  head_start_ends_ = now + kHeadStart;
  return address;
}

std::optional<AttemptSchedule::Clock::time_point> AttemptSchedule::due() const {
  if (waiting_.empty()) return std::nullopt;
  // With no head start pending, this returns the clock's epoch, which a timer treats as already
  // due.
  return head_start_ends_.value_or(Clock::time_point());
}

void AttemptSchedule::failed() { head_start_ends_.reset(); }

std::string describe(const std::vector<asio::ip::udp::endpoint>& addresses) {
  std::ostringstream text;
  for (size_t i = 0; i < addresses.size(); ++i) text << (i ? ", " : "") << addresses[i];
  return text.str();
}

RacingConnection::RacingConnection(EndpointPtr endpoint, ParametersPtr parameters, Resolve resolve)
    : endpoint_(std::move(endpoint)), parameters_(std::move(parameters)),
      start_resolve_(std::move(resolve)) {}

RacingConnection::~RacingConnection() = default;

void RacingConnection::set_queue(QueuePtr queue) { queue_ = std::move(queue); }

void RacingConnection::set_state_changed_handler(StateHandler handler) {
  state_handler_ = std::move(handler);
}

void RacingConnection::start() {
  // Without a queue the call does nothing, so set_queue must come first.
  if (!queue_) return;
  queue_->async([self = shared_from_this()] { self->do_start(); });
}

void RacingConnection::cancel() {
  if (queue_)
    queue_->async([self = shared_from_this()] { self->do_cancel(); });
  else
    state_handler_ = nullptr;
}

std::shared_ptr<ConnectionImpl> RacingConnection::winner() const {
  // winner_ is also read off the queue, by send and receive_message, which is why it is read under
  // the lock.
  std::lock_guard lock(winner_lock_);
  return winner_;
}

void RacingConnection::report(ConnectionState state, const Error* error) {
  if (state_handler_) state_handler_(state, error);
}

void RacingConnection::do_start() {
  // Only the first start runs; a second start, or one after cancel, is ignored.
  if (phase_ != Phase::Idle) return;
  report(ConnectionState::Preparing, nullptr);
  phase_ = Phase::Racing;
  next_attempt_ = std::make_unique<asio::steady_timer>(queue_->strand());
  std::weak_ptr<RacingConnection> weak = shared_from_this();
  QueuePtr queue = queue_;
  resolve_ = start_resolve_(
      endpoint_->service,
      [weak, queue](const ResolvedAddress& found) {
        std::error_code ec;
        auto address = asio::ip::make_address(found.address, ec);
        // Addresses that do not parse are dropped.
        if (ec) return;
        // A link-local IPv6 address gets the resolver's interface index as its scope id, so that
        // it names the interface it was found on.
        if (address.is_v6() && address.to_v6().is_link_local())
          address =
              asio::ip::address_v6(address.to_v6().to_bytes(), unsigned(found.interface_index));
        asio::ip::udp::endpoint peer(address, found.port);
        // Results are handed to the queue, where all state lives. The weak pointer lets the work
        // be skipped if the connection has already been released.
        queue->async([weak, peer] {
          if (auto self = weak.lock()) self->found(peer);
        });
      },
      [weak, queue] {
        queue->async([weak] {
          if (auto self = weak.lock()) self->fail(nullptr);
        });
      });
  // A resolver that could not start ends the connection at once, with no error.
  if (!resolve_) fail(nullptr);
}

void RacingConnection::found(const asio::ip::udp::endpoint& address) {
  if (phase_ != Phase::Racing || !schedule_.add(address)) return;
  start_due_attempts();
}

void RacingConnection::start_due_attempts() {
  // Starts at most one attempt per call; later attempts come from the timer or from a failure.
  if (auto address = schedule_.next(AttemptSchedule::Clock::now())) {
    auto attempt = std::make_shared<ConnectionImpl>(*address, parameters_);
    attempts_.push_back(attempt);
    std::weak_ptr<RacingConnection> weak = shared_from_this();
    std::weak_ptr<ConnectionImpl> weak_attempt = attempt;
    attempt->set_queue(queue_);
    attempt->set_state_changed_handler(
        [weak, weak_attempt](ConnectionState state, const Error* error) {
          auto self = weak.lock();
          auto attempt = weak_attempt.lock();
          if (self && attempt) self->attempt_changed(attempt, state, error);
        });
    attempt->start();
    // Kept up to date so that an owner who gives up can say where nobody answered.
    Error waiting{Error::Domain::Posix, ETIMEDOUT, kNoAnswerFrom + describe(schedule_.started())};
    report(ConnectionState::Waiting, &waiting);
  }
  // Re-arming the timer while addresses still wait keeps the race moving when a head start ends.
  // The callback checks the phase, so a decided race starts nothing more.
  if (auto due = schedule_.due()) {
    next_attempt_->expires_at(*due);
    next_attempt_->async_wait([self = shared_from_this()](const std::error_code& ec) {
      if (!ec && self->phase_ == Phase::Racing) self->start_due_attempts();
    });
  }
}

void RacingConnection::attempt_changed(const std::shared_ptr<ConnectionImpl>& attempt,
                                       ConnectionState state, const Error* error) {
  // After a win, only the winner's failure matters, and it ends the whole connection; the other
  // attempts were already abandoned.
  if (phase_ == Phase::Ready && attempt == winner()) {
    if (state == ConnectionState::Failed) fail(error);
    return;
  }
  if (phase_ != Phase::Racing) return;
  if (state == ConnectionState::Ready) {
    win(attempt);
  } else if (state == ConnectionState::Failed) {
    // A desktop that holds another key would fail the handshake at any of its addresses:
    // that is the outcome. Anything else is this path only, or someone else's doing.
    if (error && error->domain == Error::Domain::Tls && error->code == kPeerHoldsAnotherKey) {
      fail(error);
      return;
    }
    // Dropping the failed attempt and clearing the head start lets the next waiting address start
    // immediately.
    attempt->cancel();
    std::erase(attempts_, attempt);
    schedule_.failed();
    start_due_attempts();
  }
}

void RacingConnection::win(const std::shared_ptr<ConnectionImpl>& attempt) {
  {
    std::lock_guard lock(winner_lock_);
    winner_ = attempt;
  }
  end_race();
  phase_ = Phase::Ready;
  // Receives queued before the win are handed to the winner in the order they arrived.
  for (auto& completion : std::exchange(early_receives_, {}))
    attempt->receive_message(std::move(completion));
  report(ConnectionState::Ready, nullptr);
}

void RacingConnection::end_race() {
  // Cancelling the timer makes its pending wait complete with an error, so that wait starts no
  // attempt.
  if (next_attempt_) next_attempt_->cancel();
  // Its DNS-SD client and thread are not needed once the race is decided.
  resolve_.reset();
  auto won = winner();
  for (auto& attempt : attempts_)
    if (attempt != won) attempt->abandon();
  attempts_.clear();
}

void RacingConnection::fail(const Error* error) {
  // Failure runs at most once and never after cancel. Pending receives then complete with
  // ECANCELED.
  if (phase_ == Phase::Failed || phase_ == Phase::Cancelled) return;
  end_race();
  phase_ = Phase::Failed;
  Error ended{Error::Domain::Posix, ECANCELED, "connection ended"};
  for (auto& completion : std::exchange(early_receives_, {})) completion(nullptr, 0, &ended);
  report(ConnectionState::Failed, error);
}

void RacingConnection::do_cancel() {
  if (phase_ == Phase::Cancelled) return;
  // A connection that was never started reports nothing on cancel.
  const bool was_started = phase_ != Phase::Idle;
  end_race();
  phase_ = Phase::Cancelled;
  if (auto won = winner()) won->cancel();
  Error cancelled{Error::Domain::Posix, ECANCELED, "connection cancelled"};
  for (auto& completion : std::exchange(early_receives_, {})) completion(nullptr, 0, &cancelled);
  if (was_started) report(ConnectionState::Cancelled, nullptr);
  // Handlers hold their owners; dropping them here ends every reference cycle.
  state_handler_ = nullptr;
}

void RacingConnection::receive_message(ReceiveCompletion completion) {
  if (!queue_ || !completion) return;
  auto work = [self = shared_from_this(), completion = std::move(completion)]() mutable {
    // Runs on the queue: forwards to the winner, fails at once if the connection has ended, or
    // holds the completion until the race is decided.
    if (auto won = self->winner()) {
      won->receive_message(std::move(completion));
    } else if (self->phase_ == Phase::Failed || self->phase_ == Phase::Cancelled) {
      Error e{Error::Domain::Posix, ECANCELED, "connection ended"};
      completion(nullptr, 0, &e);
    } else {
      self->early_receives_.push_back(std::move(completion));
    }
  };
  // The winner's own rule for a receive armed from the queue (it takes effect at once)
  // holds through this one.
  if (queue_->is_current() && winner())
    work();
  else
    queue_->async(std::move(work));
}

bool RacingConnection::send(const uint8_t* data, size_t len, const SendFailures& failures) {
  // Before a win there is nowhere to send, so the call returns false.
  auto won = winner();
  return won && won->send(data, len, failures);
}

} // namespace kp::net::detail
