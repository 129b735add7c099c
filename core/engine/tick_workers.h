#pragma once

// Spreads the tick's per-phone work over the tick thread and a few helper threads. A round hands
// the indices 0 .. count-1 out one at a time to whichever thread is free and returns once all
// are done, so a phone's work in one round always ends before its work in the next begins, and
// whatever a round wrote is visible to the caller afterwards. A round waits only for jobs under
// way, never for a helper to wake. Helpers sleep in the kernel between rounds, never spinning;
// a round takes no lock, allocates nothing and makes no system call unless a thread sleeps. Only
// one thread at a time calls `run`.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace kp {

class TickWorkers {
public:
  using Job = void (*)(void* ctx, size_t index, size_t worker);

  TickWorkers() = default;
  ~TickWorkers() { stop(); }
  TickWorkers(const TickWorkers&) = delete;
  TickWorkers& operator=(const TickWorkers&) = delete;

  // Starts up to `helpers` threads; fewer when the system refuses one.
  void start(size_t helpers);
  void stop();
  // The caller plus the helpers: the number of distinct `worker` values a job can see.
  size_t threads() const { return helpers_.size() + 1; }

  // Runs job(ctx, i, worker) for every i < count. With `spread` false, or no helpers, the
  // calling thread runs them all in order as worker 0.
  void run(size_t count, bool spread, Job job, void* ctx);

  template <typename Fn>
  void for_each(size_t count, bool spread, Fn& fn) {
    run(
        count, spread, [](void* c, size_t i, size_t w) { (*static_cast<Fn*>(c))(i, w); }, &fn);
  }

private:
  // A claim is one compare-and-swap on {round, count, next index}: a helper that wakes late
  // can never take an index of a later round with an earlier round in mind.
  static constexpr unsigned kNextBits = 24, kCountBits = 16;
  static constexpr uint64_t kNextMask = (1ull << kNextBits) - 1;
  static constexpr uint64_t kCountMask = (1ull << kCountBits) - 1;
  static constexpr uint64_t kRoundMask = (1ull << (64 - kNextBits - kCountBits)) - 1;
  static constexpr size_t kMaxCount = kCountMask;
  static uint64_t pack(uint32_t round, size_t count, size_t next) {
    return ((round & kRoundMask) << (kNextBits + kCountBits)) | (uint64_t(count) << kNextBits) |
           uint64_t(next);
  }

  void helper_loop(size_t worker, uint32_t seen);
  void take_jobs(size_t worker, uint32_t round);

  std::vector<std::thread> helpers_;
  std::atomic<uint32_t> round_{0};
  std::atomic<uint64_t> claims_{0};
  std::atomic<uint32_t> done_{0};
  std::atomic<uint32_t> sleeping_helpers_{0};
  std::atomic<bool> caller_sleeping_{false};
  std::atomic<bool> stopping_{false};
  // Written by `run` before a round is published, read by whoever claims one of its indices.
  Job job_ = nullptr;
  void* ctx_ = nullptr;
};

// Names the calling thread and gives it the tick's priority (where the system allows); for the
// tick thread and its helpers.
void enter_tick_thread(const char* name);

// Helper threads worth starting on this machine: one fewer than the cores this process may run
// on, at most three.
size_t default_tick_helpers();

} // namespace kp
