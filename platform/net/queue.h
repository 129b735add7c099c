#pragma once

// Serial queues and a counting semaphore: the execution model of the network layer.
// Every queue is a strand on one process-wide pool of network threads, so handlers
// of one queue run one at a time and in order, and different queues run in parallel.

#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kp::net {

// The io_context that runs every queue, timer and socket of this layer.
asio::io_context& io();
// True on the threads that run the queues.
bool on_network_thread();

// The next of the items a queue works off in turns, taken under `lock`. With none waiting the
// turns end: `running` is cleared under the same lock, so that whoever adds the next item starts
// them again. `taken` runs under the lock too, for the owner's own count of what waits.
template <class T, class Taken>
std::optional<T> take_waiting(std::mutex& lock, std::deque<T>& waiting, bool& running,
                              Taken&& taken) {
  std::lock_guard guard(lock);
  if (waiting.empty()) {
    running = false;
    return std::nullopt;
  }
  std::optional<T> item(std::move(waiting.front()));
  waiting.pop_front();
  taken(*item);
  return item;
}

class SerialQueue {
public:
  using Strand = asio::strand<asio::io_context::executor_type>;

  explicit SerialQueue(std::string label);
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }
  Strand& strand() { return strand_; }

  // Runs fn later on the queue.
  void async(std::function<void()> fn);
  // Runs fn on the queue: at once on this thread when the caller is a network thread and the
  // queue is idle (no hand-off to another thread), else later, in order, like `async`.
  void dispatch(std::function<void()> fn);
  // Runs fn on the queue and waits for it; inline when the caller already runs on it.
  void sync(const std::function<void()>& fn);
  bool is_current() const { return strand_.running_in_this_thread(); }

private:
  std::string label_;
  Strand strand_;
};

using QueuePtr = std::shared_ptr<SerialQueue>;
inline QueuePtr make_queue(std::string label) {
  return std::make_shared<SerialQueue>(std::move(label));
}

class Semaphore {
public:
  explicit Semaphore(unsigned initial = 0) : count_(initial) {}
  void signal();
  // False when the time ran out first.
  [[nodiscard]] bool wait_for(std::chrono::milliseconds timeout);
  [[nodiscard]] bool try_wait();

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  unsigned count_;
};

} // namespace kp::net
