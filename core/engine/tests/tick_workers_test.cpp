// The tick's helper threads: every index once per round, rounds in order; run under TSan too.
#include "core/engine/tick_workers.h"

#include <atomic>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {
std::atomic<long> g_yields{0};
} // namespace

// Every sched_yield of this process, wherever it comes from (the standard library's atomic wait
// spins in it before sleeping).
extern "C" int sched_yield() noexcept {
  g_yields.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(syscall(SYS_sched_yield));
}

namespace kp {
namespace {

TEST(TickWorkers, EachRoundRunsEveryIndexOnceAndEndsBeforeTheNext) {
  for (size_t helpers : {0u, 1u, 3u}) {
    SCOPED_TRACE(helpers);
    TickWorkers workers;
    workers.start(helpers);
    ASSERT_EQ(workers.threads(), helpers + 1);
    // Plain, unsynchronised state per index: a round that overlapped the next, or ran an index
    // twice, shows as a wrong count (and as a race under TSan).
    std::vector<uint32_t> runs(37, 0);
    std::vector<size_t> worker_seen(37, 0);
    for (uint32_t round = 1; round <= 500; ++round) {
      auto job = [&](size_t i, size_t worker) {
        EXPECT_EQ(runs[i], round - 1);
        runs[i] = round;
        worker_seen[i] = worker;
      };
      workers.for_each(runs.size(), round % 5 != 0, job);
      for (size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i], round) << i;
      for (size_t w : worker_seen) ASSERT_LT(w, workers.threads());
    }
    workers.stop();
    workers.stop(); // harmless twice
  }
}

// Helpers and the caller wait in the kernel, never spinning: rounds far apart (helpers asleep)
// and back to back (jobs still under way when the caller runs out of indices) yield nothing.
TEST(TickWorkers, WaitWithoutSpinning) {
  TickWorkers workers;
  workers.start(3);
  std::atomic<uint64_t> sum{0};
  auto job = [&](size_t i, size_t) {
    uint64_t x = i;
    for (int k = 0; k < 20000; ++k) x = x * 6364136223846793005ull + 1442695040888963407ull;
    sum.fetch_add(x, std::memory_order_relaxed);
  };
  const long before = g_yields.load();
  for (int round = 0; round < 300; ++round) {
    workers.for_each(8, true, job);
    if (round % 3 == 0) usleep(200); // helpers go back to sleep
  }
  EXPECT_EQ(g_yields.load() - before, 0);
  EXPECT_NE(sum.load(), 0u);
}

} // namespace
} // namespace kp
