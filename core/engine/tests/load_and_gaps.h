#pragma once

// For real-time runs under load: threads that keep one processor busy, a thread found by its
// name, and the runs of exact zeros (cuts) in what was recorded.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

namespace kp {

// Longest run of exact zeros after the signal first shows (anything above 0.01), and the runs
// of 8 or more.
inline size_t longest_zero_run(const std::vector<float>& x, size_t* runs) {
  size_t i = 0;
  while (i < x.size() && std::fabs(x[i]) <= 0.01f) ++i;
  size_t longest = 0, run = 0;
  *runs = 0;
  for (; i < x.size(); ++i) {
    run = x[i] == 0.0f ? run + 1 : 0;
    if (run == 8) *runs += 1;
    longest = std::max(longest, run);
  }
  return longest;
}

// The id of this process's thread that calls itself `name`, 0 when there is none.
inline pid_t thread_named(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name)
      return static_cast<pid_t>(std::stol(task.path().filename().string()));
  }
  return 0;
}

// Threads that want the processor all the time, at normal priority, on the processor of the
// thread whose lateness is at stake (the tick, the phone's worker), which is held there with
// them. Loading every processor instead would starve the stand-in audio server's device
// threads first, which a real audio server's real-time threads never are.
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

} // namespace kp
