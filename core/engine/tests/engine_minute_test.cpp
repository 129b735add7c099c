// A minute of the whole engine in real time, run alone: the microphone pipe's underruns and
// resyncs are judged against how late the pipes' threads actually ran, and the engine's own
// procedure against its budget in every cycle.

#include "core/engine/tests/cycle_watch.h"
#include "core/engine/tests/engine_e2e_fixture.h"

namespace kp::e2e {
namespace {

// The engine's procedure on the microphone pipe may use at most one 128-frame cycle (2.67 ms)
// of CPU time: more can never keep up, whatever the machine. The sanitizer build is several
// times slower than a release build, so the bound is no tighter than that.
constexpr uint64_t kEngineBudgetNs = 2'667'000;

// After warm-up, a minute of streaming with three phones: the microphone pipe neither underruns
// nor resynchronises where the pipes' threads came on time, also right after a restart (its path
// primes again at every open); the engine's procedure never blocks and stays within its budget.
TEST_F(EngineEndToEnd, AMinuteWithoutUnderrunOrResyncAfterARestart) {
  CycleWatch watch(speaker_, mic_); // before the engine's procedures, so its probe runs first
  test::TempDir notes("notes");
  char err[512];
  ASSERT_EQ(start(notes.path(), err), 0) << err;
  driver_ = std::make_unique<PhoneDriver>(all_);
  connect_phones(31);
  std::this_thread::sleep_for(1s);
  kp_engine_stop(engine_);
  driver_.reset();
  ASSERT_EQ(start(notes.path(), err), 0) << err;
  driver_ = std::make_unique<PhoneDriver>(all_);
  connect_phones(41);

  std::this_thread::sleep_for(3s); // warm-up
  auto* core = kp_engine_core(engine_);
  const AudioEngineStats before = core->audio_stats();
  EXPECT_TRUE(before.primed);
  watch.begin(core, kEngineBudgetNs);
  std::this_thread::sleep_for(60s);
  const CycleWatch::Report r = watch.end();
  const AudioEngineStats after = core->audio_stats();
  for (auto* p : all_) EXPECT_TRUE(p->active()) << p->name;
  const CycleWatch::Verdict v = CycleWatch::judge(r);
  std::printf("engine procedure: %llu calls, CPU %.0f us on average, at most %.0f us (budget "
              "%.0f us), %llu over, "
              "%llu blocked\n"
              "latest arrival: speaker pipe %.1f ms, microphone pipe %.1f ms; %zu cycles at least "
              "%.0f ms late excuse %.0f %% of the minute\n"
              "underruns %llu, resyncs %llu; unexplained: underruns %llu, resyncs %llu\n",
              static_cast<unsigned long long>(r.engine_calls),
              r.engine_calls ? r.engine_cpu_total_ns / 1e3 / double(r.engine_calls) : 0.0,
              r.engine_cpu_max_ns / 1e3, kEngineBudgetNs / 1e3,
              static_cast<unsigned long long>(r.engine_over_budget),
              static_cast<unsigned long long>(r.engine_blocked), r.late_max_ns[0] / 1e6,
              r.late_max_ns[1] / 1e6, r.late.size(), CycleWatch::kLateNs / 1e6,
              v.excused_fraction * 100.0,
              static_cast<unsigned long long>(after.mic_underruns - before.mic_underruns),
              static_cast<unsigned long long>(after.resyncs - before.resyncs),
              static_cast<unsigned long long>(v.unexplained_underruns),
              static_cast<unsigned long long>(v.unexplained_resyncs));

  // The engine's procedure is judged in every cycle, however loaded the machine.
  ASSERT_GT(r.engine_calls, 60u * 48000 / 128 / 2) << "the microphone pipe hardly ran";
  EXPECT_LE(r.unpaired_cycles, 2u) << "the probes no longer enclose the engine's procedure";
  // A guest's CPU clock also runs while its host serves another guest, which can stretch an
  // isolated call; a procedure that is really too slow is slow in far more than one in 10000.
  EXPECT_LE(r.engine_over_budget, r.engine_calls / 10000)
      << "most CPU " << r.engine_cpu_max_ns << " ns";
  EXPECT_EQ(r.engine_blocked, 0u) << "the engine's procedure waited (a lock, a sleep, file work)";

  if (r.overflowed || v.excused_fraction > 0.5)
    GTEST_SKIP() << "the pipes' threads came late for "
                 << (r.overflowed ? "too many cycles" : "over half the minute")
                 << " (machine overloaded): underruns and resyncs not judged";
  EXPECT_EQ(v.unexplained_underruns, 0u);
  EXPECT_EQ(v.unexplained_resyncs, 0u);
}

} // namespace
} // namespace kp::e2e
