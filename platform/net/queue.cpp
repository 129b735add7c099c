#include "platform/net/queue.h"

#include <algorithm>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <future>
#include <pthread.h>
#include <thread>
#include <vector>

namespace kp::net {
namespace {

thread_local bool t_network_thread = false;

// Lives for the whole process: queues may be released on its own threads, so it is never
// freed; its threads are stopped at exit, before the statics their handlers use go away.
struct Pool {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  std::vector<std::thread> threads;

  Pool() {
    unsigned n = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u);
    for (unsigned i = 0; i < n; ++i)
      threads.emplace_back([this] {
        pthread_setname_np(pthread_self(), "kp-net");
        t_network_thread = true;
        ctx.run();
      });
  }
};

struct PoolStopper {
  Pool* pool;
  ~PoolStopper() {
    pool->guard.reset();
    pool->ctx.stop();
    for (auto& t : pool->threads) {
      if (t.get_id() == std::this_thread::get_id())
        t.detach();
      else
        t.join();
    }
  }
};

Pool& pool() {
  static Pool* p = [] {
    // Made first so that they are destroyed after the stopper below has run.
    (void)asio::error::get_misc_category();
    (void)asio::error::get_netdb_category();
    (void)asio::error::get_addrinfo_category();
    (void)asio::system_category();
    return new Pool;
  }();
  static PoolStopper stopper{p};
  return *p;
}

} // namespace

asio::io_context& io() { return pool().ctx; }

bool on_network_thread() { return t_network_thread; }

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), strand_(asio::make_strand(io())) {}

void SerialQueue::async(std::function<void()> fn) { asio::post(strand_, std::move(fn)); }

void SerialQueue::dispatch(std::function<void()> fn) { asio::dispatch(strand_, std::move(fn)); }

void SerialQueue::sync(const std::function<void()>& fn) {
  if (is_current()) {
    fn();
    return;
  }
  std::promise<void> done;
  asio::post(strand_, [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

void Semaphore::signal() {
  {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  cv_.notify_one();
}

bool Semaphore::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [&] { return count_ > 0; })) return false;
  --count_;
  return true;
}

bool Semaphore::try_wait() {
  std::lock_guard lock(mutex_);
  if (count_ == 0) return false;
  --count_;
  return true;
}

} // namespace kp::net
