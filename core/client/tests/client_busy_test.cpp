// The phone's playback in real time while other threads keep the phone's worker's processor
// busy: the one run here whose verdict does not rest on simulated time, since a cut is a cut
// however late the worker came.

#include "core/client/tests/client_engine_fixture.h"
#include "core/simulation/meeting_sim.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kp::client_test;

// The id of this process's thread that calls itself `name`, 0 when there is none.
pid_t thread_named(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name)
      return static_cast<pid_t>(std::stol(task.path().filename().string()));
  }
  return 0;
}

// Threads that want the processor all the time, at normal priority, on the processor of the
// thread whose lateness is at stake (the phone's worker), which is held there with them. Loading
// every processor instead would starve the stand-in audio server's device threads first, which a
// real audio server's real-time threads never are.
class BusyThreads {
public:
  BusyThreads(unsigned count, pid_t share_with) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    pinned_ = share_with != 0 && sched_setaffinity(share_with, sizeof one, &one) == 0;
    for (unsigned i = 0; i < count; ++i)
      threads_.emplace_back([this, one] {
        sched_setaffinity(0, sizeof one, &one);
        volatile double sink = 0.0;
        while (!stop_.load(std::memory_order_relaxed))
          for (int k = 0; k < 10000; ++k) sink = sink + std::sqrt(static_cast<double>(k));
      });
  }
  ~BusyThreads() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  bool pinned() const { return pinned_; }

private:
  std::atomic<bool> stop_{false};
  bool pinned_ = false;
  std::vector<std::thread> threads_;
};

// The meeting's far end on the phone's speaker while other threads keep the phone's worker's
// processor busy: a worker that comes late leaves the playback short, which is concealed, never
// played as a run of exact zeros.
TEST_F(ClientEngine, ThePhonesPlaybackIsNeverCutWhileOtherThreadsKeepTheMachineBusy) {
  MeetingApp app(server_);
  start(/*auto_approve=*/true);
  ClientPtr c(kp_client_create(0, 0, 0));
  ASSERT_EQ(connect(c.get()), 0);
  PhoneAudio phone(c.get());
  {
    BusyThreads busy(2, thread_named("kp-client"));
    ASSERT_TRUE(busy.pinned()) << "the phone's worker was not found";
    std::this_thread::sleep_for(30s);
  }
  phone.stop();
  kp_client_stats_info s;
  kp_client_stats(c.get(), &s);
  const kp::sim::ZeroRuns z = kp::sim::zero_runs(phone.played());
  std::printf("phone: %llu speaker underruns, worker steps at most %.1f ms apart; zero runs %zu, "
              "longest %zu samples\n",
              static_cast<unsigned long long>(s.speaker_underruns), s.step_gap_ms, z.runs,
              z.longest);
  ASSERT_GT(phone.played().size(), 48000u * 20);
  EXPECT_EQ(z.runs, 0u) << "longest run of exact zeros: " << z.longest << " samples";
}

} // namespace
