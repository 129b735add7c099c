#include "core/engine/tick_workers.h"

#include "platform/audio/realtime.h"

#include <algorithm>
#include <climits>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kp {

namespace {

// Sleeps while `word` still holds `expected`; the kernel compares, so a change just before the
// sleep is never slept through. May return early; callers check again. std::atomic::wait is not
// used: it spins in sched_yield before it sleeps, which takes the core from the thread that is
// about to hand it work.
void sleep_while(const std::atomic<uint32_t>& word, uint32_t expected) {
  (void)syscall(SYS_futex, reinterpret_cast<const uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
                nullptr, nullptr, 0);
}

void wake(const std::atomic<uint32_t>& word, int count) {
  (void)syscall(SYS_futex, reinterpret_cast<const uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count,
                nullptr, nullptr, 0);
}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

} // namespace

void TickWorkers::start(size_t helpers) {
  stop();
  stopping_.store(false);
  const uint32_t seen = round_.load();
  for (size_t w = 1; w <= helpers; ++w) {
    try {
      helpers_.emplace_back(&TickWorkers::helper_loop, this, w, seen);
    } catch (...) {
      break;
    }
  }
}

void TickWorkers::stop() {
  if (helpers_.empty()) return;
  stopping_.store(true);
  round_.fetch_add(1);
  wake(round_, INT_MAX);
  for (auto& t : helpers_) t.join();
  helpers_.clear();
}

void TickWorkers::run(size_t count, bool spread, Job job, void* ctx) {
  if (!spread || helpers_.empty() || count < 2 || count > kMaxCount) {
    for (size_t i = 0; i < count; ++i) job(ctx, i, 0);
    return;
  }
  job_ = job;
  ctx_ = ctx;
  done_.store(0, std::memory_order_relaxed);
  const uint32_t round = round_.load(std::memory_order_relaxed) + 1;
  claims_.store(pack(round, count, 0), std::memory_order_release);
  // Sequentially consistent with the sleepers' count, so that a helper going to sleep either
  // sees this round or is counted and woken (no system call when every helper is awake).
  round_.store(round);
  if (sleeping_helpers_.load() > 0) wake(round_, INT_MAX);
  take_jobs(0, round);
  // Only jobs under way are waited for: a helper that has not woken yet finds the round over
  // and claims nothing, so the tick never waits for the scheduler to run it.
  const auto total = static_cast<uint32_t>(count);
  for (uint32_t d; (d = done_.load(std::memory_order_acquire)) != total;) {
    caller_sleeping_.store(true);
    if (done_.load() == d) sleep_while(done_, d);
    caller_sleeping_.store(false, std::memory_order_relaxed);
  }
}

void TickWorkers::take_jobs(size_t worker, uint32_t round) {
  uint64_t c = claims_.load(std::memory_order_acquire);
  for (;;) {
    const uint64_t count = (c >> kNextBits) & kCountMask;
    const uint64_t index = c & kNextMask;
    if ((c >> (kNextBits + kCountBits)) != (round & kRoundMask) || index >= count) return;
    if (!claims_.compare_exchange_weak(c, c + 1, std::memory_order_acquire,
                                       std::memory_order_acquire))
      continue;
    // The round cannot end, nor the next one rewrite the job, before this index is done.
    job_(ctx_, index, worker);
    if (done_.fetch_add(1) + 1 == count && caller_sleeping_.load()) wake(done_, 1);
    c = claims_.load(std::memory_order_acquire);
  }
}

void TickWorkers::helper_loop(size_t worker, uint32_t seen) {
  enter_tick_thread("kp-tick-help");
  for (;;) {
    const uint32_t round = round_.load(std::memory_order_acquire);
    if (round == seen) {
      sleeping_helpers_.fetch_add(1);
      if (round_.load() == seen) sleep_while(round_, seen);
      sleeping_helpers_.fetch_sub(1, std::memory_order_relaxed);
      continue;
    }
    seen = round;
    if (stopping_.load()) return;
    take_jobs(worker, seen);
  }
}

void enter_tick_thread(const char* name) {
  (void)pthread_setname_np(pthread_self(), name);
  // Without a raised priority the network threads' wake-ups preempt the tick many times a
  // period, and a busy machine makes it late. Real-time where the system or RealtimeKit allows
  // it, else the closest Linux has to the user-interactive class, as far as it is allowed.
  (void)hal::raise_thread(hal::kTickPriority);
}

size_t default_tick_helpers() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  const int cores = CPU_COUNT(&set);
  return static_cast<size_t>(std::clamp(cores - 1, 0, 3));
}

} // namespace kp
