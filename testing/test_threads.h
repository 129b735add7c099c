#pragma once

// What every test that runs real threads shares: a thread that is always joined, and a wait for
// an event with no deadline of its own (the test program's timeout is the only one, so a slow
// machine makes a test slower, never wrong).

#include <chrono>
#include <climits>
#include <functional>
#include <thread>
#include <utility>

namespace kp::test {

// A thread that a test owns. Leaving its scope, by the end of the test or by an ASSERT that
// returns early, first calls `stop` (when given) and then joins: a std::thread still joinable
// at that point would call std::terminate and take every later test of the program with it.
class JoiningThread {
public:
  JoiningThread() = default;
  template <class Body>
  explicit JoiningThread(Body&& body) : thread_(std::forward<Body>(body)) {}
  template <class Body, class Stop>
  JoiningThread(Body&& body, Stop&& stop)
      : stop_(std::forward<Stop>(stop)), thread_(std::forward<Body>(body)) {}
  JoiningThread(JoiningThread&&) = default;
  JoiningThread& operator=(JoiningThread&& other) {
    join();
    stop_ = std::move(other.stop_);
    thread_ = std::move(other.thread_);
    return *this;
  }
  ~JoiningThread() { join(); }

  void join() {
    if (!thread_.joinable()) return;
    if (stop_) stop_();
    thread_.join();
  }
  bool joinable() const { return thread_.joinable(); }

private:
  std::function<void()> stop_;
  std::thread thread_;
};

// Polls until `done` holds. There is no deadline: an event that never comes is a test that
// runs into the test program's timeout, which CTest reports as the failure it is.
inline void wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  while (!done()) std::this_thread::sleep_for(poll);
}

// For product calls that take a time limit, when the test must wait for the event itself.
constexpr int kNoDeadlineMs = INT_MAX;

} // namespace kp::test
