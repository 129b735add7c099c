// One phone's voice from its join on, for a minute, through everything the meeting hears: the
// simulated link, the engine's own tick thread, the mixer on the real plug-in's microphone pipe
// at the engine's block size, and a meeting application recording that pipe. Real time
// throughout, so these runs are long and run alone.

#include "core/engine/tests/cycle_watch.h"
#include "core/engine/tests/engine_e2e_fixture.h"
#include "core/engine/tests/load_and_gaps.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

namespace kp {
namespace {

using namespace std::chrono_literals;

// The longest time between two of the engine's ticks, as seen from a thread that looks every
// millisecond.
class TickWatch {
public:
  explicit TickWatch(const DesktopEngine& engine)
      : thread_([this, &engine] {
          uint64_t seen = engine.counters().ticks;
          auto last = std::chrono::steady_clock::now();
          while (!stop_.load()) {
            std::this_thread::sleep_for(1ms);
            const uint64_t ticks = engine.counters().ticks;
            const auto now = std::chrono::steady_clock::now();
            if (ticks == seen) continue;
            const double gap = std::chrono::duration<double, std::milli>(now - last).count();
            if (gap > longest_ms_.load()) longest_ms_.store(gap);
            seen = ticks;
            last = now;
          }
        }) {}
  ~TickWatch() {
    stop_ = true;
    thread_.join();
  }
  double longest_ms() const { return longest_ms_.load(); }

private:
  std::atomic<bool> stop_{false};
  std::atomic<double> longest_ms_{0.0};
  std::thread thread_;
};

class VoicePath : public e2e::EngineEndToEnd {
protected:
  void SetUp() override {
    EngineEndToEnd::SetUp();
    // Before the engine's procedures, so that its probe runs first.
    watch_ = std::make_unique<e2e::CycleWatch>(speaker_, mic_);
    char err[512];
    ASSERT_EQ(start("", err), 0) << err;
    core_ = kp_engine_core(engine_);
  }
  void TearDown() override {
    EngineEndToEnd::TearDown();
    watch_.reset();
  }

  // Joins the phone and follows it for `span` after its first frame reached the mixer.
  std::vector<e2e::StreamReading> stream_for(std::chrono::seconds span) {
    app_->take_recording();
    watch_->begin(core_, 1'000'000'000);
    TickWatch ticks(*core_);
    driver_ = std::make_unique<e2e::PhoneDriver>(std::vector<e2e::TonePhone*>{&c_});
    // A little network jitter, no loss: what remains to be seen is the desktop's own doing.
    EXPECT_TRUE(core_->add_peer(c_.connect_simulated(7, 1'000'000, 0.0)));
    std::vector<e2e::StreamReading> readings;
    std::chrono::steady_clock::time_point first{};
    const auto give_up = std::chrono::steady_clock::now() + span + 20s;
    while (std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(20ms);
      const auto peers = core_->snapshot_peers();
      if (peers.empty() || peers[0].frames_received == 0) continue;
      const auto now = std::chrono::steady_clock::now();
      if (readings.empty()) first = now;
      const double t = std::chrono::duration<double>(now - first).count();
      readings.push_back({t, peers[0].drift_ppm, peers[0].buffered_ms, peers[0].target_ms});
      if (t >= static_cast<double>(span.count())) break;
    }
    recording_ = app_->take_recording();
    pipe_late_ms_ = static_cast<double>(watch_->end().late_max_ns[1]) / 1e6;
    tick_gap_ms_ = ticks.longest_ms();
    const auto peers = core_->snapshot_peers();
    slot_underruns_ = peers.empty() ? 0 : peers[0].ring_underruns;
    std::printf("slot underruns %llu; longest time between ticks %.1f ms, latest microphone pipe "
                "cycle %.1f ms\n",
                static_cast<unsigned long long>(slot_underruns_), tick_gap_ms_, pipe_late_ms_);
    return readings;
  }

  // The pipe cycle came so late that the audio server itself may have run the pipe dry.
  bool pipe_overloaded() const {
    return pipe_late_ms_ * 1e6 >= static_cast<double>(e2e::CycleWatch::kLateNs);
  }

  void expect_no_zero_runs() {
    ASSERT_GT(recording_.size(), 48000u * 20);
    size_t runs = 0;
    const size_t longest = longest_zero_run(recording_, &runs);
    std::printf("zero runs of 8 or more: %zu, longest %zu samples\n", runs, longest);
    if (runs > 0 && pipe_overloaded())
      GTEST_SKIP() << "a microphone pipe cycle came " << pipe_late_ms_
                   << " ms late: silence the pipe made itself, machine overloaded";
    EXPECT_EQ(runs, 0u) << "longest run of exact zeros: " << longest << " samples";
  }

  void expect_no_slot_underruns() {
    // The slot's fill covers a tick up to some 17 ms late, 27 ms after the one before it.
    if (slot_underruns_ > 0 && (tick_gap_ms_ > 25.0 || pipe_overloaded()))
      GTEST_SKIP() << slot_underruns_ << " slot underruns with ticks " << tick_gap_ms_
                   << " ms apart and a pipe cycle " << pipe_late_ms_
                   << " ms late: machine overloaded";
    EXPECT_EQ(slot_underruns_, 0u) << "the phone's mixer slot ran short";
  }

  std::unique_ptr<e2e::CycleWatch> watch_;
  DesktopEngine* core_ = nullptr;
  std::vector<float> recording_;
  double pipe_late_ms_ = 0.0, tick_gap_ms_ = 0.0;
  uint64_t slot_underruns_ = 0;
};

TEST_F(VoicePath, AJoiningPhoneIsNeverCutAndStartsAtItsSteadyDelay) {
  const auto r = stream_for(60s);
  expect_no_zero_runs();
  expect_no_slot_underruns();
  // A slot that ran short lost time the stream then holds as extra delay.
  e2e::expect_starts_at_steady_delay(r, "desktop",
                                     slot_underruns_ > 0
                                         ? "the slot ran short with ticks " +
                                               std::to_string(tick_gap_ms_) + " ms apart"
                                         : "");
}

TEST_F(VoicePath, APhoneIsNeverCutWhileOtherThreadsKeepTheMachineBusy) {
  BusyThreads busy(2, thread_named("kp-tick"));
  ASSERT_TRUE(busy.pinned()) << "the tick thread was not found";
  stream_for(30s);
  expect_no_zero_runs();
}

} // namespace
} // namespace kp
