// The tick's helper threads: every index once per round, rounds in order; run under TSan too.
#include "core/engine/tick_workers.h"

#include <gtest/gtest.h>
#include <vector>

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

} // namespace
} // namespace kp
