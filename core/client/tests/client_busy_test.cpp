// The phone's playback and the microphone pipe in real time while other threads keep the
// processor of the threads that feed them busy: the one run here whose verdict does not rest on
// simulated time, since a cut is a cut however late a thread came.

#include "core/client/tests/client_engine_fixture.h"
#include "core/simulation/meeting_sim.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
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

// The ids of this process's threads that call themselves `name`.
std::vector<pid_t> threads_named(const std::string& name) {
  std::vector<pid_t> ids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name)
      ids.push_back(static_cast<pid_t>(std::stol(task.path().filename().string())));
  }
  return ids;
}

// Threads that want the processor all the time, at normal priority, on one processor together
// with the threads whose lateness is at stake, which are held there with them. They stay at the
// priority they asked for: where the system grants real time, the audio threads run first, as a
// sound server's do.
class BusyThreads {
public:
  BusyThreads(unsigned count, const std::vector<pid_t>& share_with) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    pinned_ = !share_with.empty();
    // A thread that ended since it was listed needs no pinning.
    for (pid_t id : share_with)
      pinned_ = (sched_setaffinity(id, sizeof one, &one) == 0 || errno == ESRCH) && pinned_;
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

// The meeting's far end on the phone's speaker, and the phone's voice in the microphone pipe,
// while other threads share one processor with the phone's worker, the desktop's tick and the
// audio devices' threads: whatever comes late leaves a stream short, which is concealed, never
// played as a run of exact zeros.
TEST_F(ClientEngine, NoCutOnThePhoneOrInTheMicrophonePipeWhileOtherThreadsKeepTheMachineBusy) {
  MeetingApp app(server_, /*keep_microphone=*/true);
  start(/*auto_approve=*/true);
  ClientPtr c(kp_client_create(0, 0, 0));
  ASSERT_EQ(connect(c.get()), 0);
  PhoneAudio phone(c.get());
  {
    std::vector<pid_t> fed;
    for (const char* name : {"kp-client", "kp-tick", "kp-tick-help", "kp-audio-io"}) {
      std::vector<pid_t> ids;
      ASSERT_TRUE(eventually([&] { return !(ids = threads_named(name)).empty(); }))
          << "no thread " << name;
      fed.insert(fed.end(), ids.begin(), ids.end());
    }
    BusyThreads busy(2, fed);
    ASSERT_TRUE(busy.pinned()) << "a thread that feeds the audio could not be moved";
    // 30 s of the microphone pipe's own time, however long a busy machine takes for it.
    while (app.kept_frames() < 48000u * 30) std::this_thread::sleep_for(100ms);
  }
  app.stop_listening();
  phone.stop();
  kp_client_stats_info s;
  kp_client_stats(c.get(), &s);
  const kp::sim::ZeroRuns on_phone = kp::sim::zero_runs(phone.played());
  const kp::sim::ZeroRuns in_pipe = kp::sim::zero_runs(app.microphone());
  std::printf("phone: %llu speaker underruns, worker steps at most %.1f ms apart; zero runs %zu, "
              "longest %zu samples; microphone pipe: zero runs %zu, longest %zu samples\n",
              static_cast<unsigned long long>(s.speaker_underruns), s.step_gap_ms, on_phone.runs,
              on_phone.longest, in_pipe.runs, in_pipe.longest);
  ASSERT_GT(phone.played().size(), 48000u * 20);
  ASSERT_GT(app.microphone().size(), 48000u * 20);
  EXPECT_EQ(on_phone.runs, 0u) << "longest run of exact zeros on the phone: " << on_phone.longest;
  EXPECT_EQ(in_pipe.runs, 0u) << "longest run of exact zeros in the microphone pipe: "
                              << in_pipe.longest;
}

} // namespace
