#include "core/engine/tick_workers.h"

#include <algorithm>
#include <pthread.h>
#include <sched.h>

namespace kp {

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
  round_.fetch_add(1, std::memory_order_release);
  round_.notify_all();
  for (auto& t : helpers_) t.join();
  helpers_.clear();
}

void TickWorkers::run(size_t count, bool spread, Job job, void* ctx) {
  if (!spread || helpers_.empty() || count < 2) {
    for (size_t i = 0; i < count; ++i) job(ctx, i, 0);
    return;
  }
  job_ = job;
  ctx_ = ctx;
  count_ = count;
  next_.store(0, std::memory_order_relaxed);
  busy_.store(static_cast<uint32_t>(helpers_.size()), std::memory_order_relaxed);
  round_.fetch_add(1, std::memory_order_release);
  round_.notify_all();
  take_jobs(0);
  // Every helper takes part in every round, if only to find nothing left: none can still be
  // reading this round's job when the next one is written.
  for (uint32_t b; (b = busy_.load(std::memory_order_acquire)) != 0;)
    busy_.wait(b, std::memory_order_acquire);
}

void TickWorkers::take_jobs(size_t worker) {
  for (size_t i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < count_;)
    job_(ctx_, i, worker);
}

void TickWorkers::helper_loop(size_t worker, uint32_t seen) {
  pthread_setname_np(pthread_self(), "kp-tick-help");
  for (;;) {
    round_.wait(seen, std::memory_order_acquire);
    seen = round_.load(std::memory_order_acquire);
    if (stopping_.load()) return;
    take_jobs(worker);
    if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) busy_.notify_one();
  }
}

size_t default_tick_helpers() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  const int cores = CPU_COUNT(&set);
  return static_cast<size_t>(std::clamp(cores - 1, 0, 3));
}

} // namespace kp
