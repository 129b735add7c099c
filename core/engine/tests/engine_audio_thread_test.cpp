// The engine's procedure on the real plug-in's microphone pipe, on the audio server's real I/O
// thread, with three phones streaming: what must hold absolutely is counted, never timed. How
// much time it takes is a benchmark's matter (BM_MicPipeBlock); underruns and resyncs are judged
// in simulated time.

#include "core/engine/tests/cycle_watch.h"
#include "core/engine/tests/engine_e2e_fixture.h"

namespace kp::e2e {
namespace {

// The procedure never gives up its thread of its own accord: no lock that waits, no sleep, no
// blocking file or network work, in any cycle.
TEST_F(EngineEndToEnd, TheEngineProcedureNeverBlocks) {
  CycleWatch watch(mic_); // before the engine's procedure, so its probe runs first
  test::TempDir notes("notes");
  char err[512];
  ASSERT_EQ(start(notes.path(), err), 0) << err;
  driver_ = std::make_unique<PhoneDriver>(all_);
  connect_phones(41);
  auto* core = kp_engine_core(engine_);
  watch.begin(core);
  // About 10 s of the pipe's cycles on an idle machine, counted rather than timed.
  test::wait_until([&] { return watch.engine_calls() >= 4000; });
  const CycleWatch::Report r = watch.end();
  EXPECT_GT(r.engine_calls, 100u) << "the microphone pipe hardly ran";
  EXPECT_LE(r.unpaired_cycles, 2u) << "the probes no longer enclose the engine's procedure";
  EXPECT_EQ(r.engine_blocked, 0u) << "the engine's procedure waited (a lock, a sleep, file work)";
}

} // namespace
} // namespace kp::e2e
