// The gate between a transport's callbacks and their receiver: close waits for a callback that
// is inside, and nothing reaches the receiver after close. Also run under ThreadSanitizer.

#include "core/link/callback_gate.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace kp {
namespace {

using namespace std::chrono_literals;

// A callback is held inside the gate until release is set. close runs on its own thread and must
// not return while that callback is inside, so closed stays false through the sleep. Afterwards
// the target has been reached exactly once.
TEST(CallbackGate, CloseWaitsForACallbackInsideIt) {
  int target = 0;
  auto gate = CallbackGate::open(&target);
  std::atomic<bool> inside{false}, release{false}, closed{false};
  std::thread callback([&] {
    CallbackGate::enter(gate->ctx(), [&](void* t) {
      inside = true;
      while (!release) std::this_thread::yield();
      ++*static_cast<int*>(t);
    });
  });
  while (!inside) std::this_thread::yield();
  std::thread closer([&] {
    gate->close();
    closed = true;
  });
  // The sleep gives close time to return if it did not wait. A false closed here only shows close
  // was still waiting after 50 ms.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(closed) << "close returned while a callback was inside";
  release = true;
  closer.join();
  callback.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(target, 1);
}

TEST(CallbackGate, NothingReachesTheTargetAfterClose) {
  int target = 0;
  auto gate = CallbackGate::open(&target);
  void* const ctx = gate->ctx();
  int calls = 0;
  // While the gate is open, enter runs the function with the target pointer; after close it skips
  // it.
  CallbackGate::enter(ctx, [&](void*) { ++calls; });
  EXPECT_EQ(calls, 1);
  gate->close();
  CallbackGate::enter(ctx, [&](void*) { ++calls; });
  EXPECT_EQ(calls, 1);
  // A later gate never answers to the closed one's context.
  auto next = CallbackGate::open(&target);
  EXPECT_NE(next->ctx(), ctx);
  CallbackGate::enter(ctx, [&](void*) { ++calls; });
  EXPECT_EQ(calls, 1);
  next->close();
}

// Four threads each enter the gate 200 times while the main thread closes it after a delay that
// varies by round. gone is set only after close returns, so any callback that sees it ran after
// close.
TEST(CallbackGate, CallbacksRacingACloseNeverRunAfterIt) {
  for (int round = 0; round < 50; ++round) {
    struct Target {
      std::atomic<bool> gone{false};
      std::atomic<int> late{0}, calls{0};
    } target;
    auto gate = CallbackGate::open(&target);
    void* const ctx = gate->ctx();
    std::atomic<bool> go{false};
    std::vector<std::thread> callbacks;
    for (int i = 0; i < 4; ++i)
      callbacks.emplace_back([&] {
        while (!go) std::this_thread::yield();
        for (int k = 0; k < 200; ++k)
          CallbackGate::enter(ctx, [](void* t) {
            auto* self = static_cast<Target*>(t);
            if (self->gone) self->late.fetch_add(1);
            self->calls.fetch_add(1);
          });
      });
    go = true;
    // The delay cycles through 0, 50, 100, 150 and 200 µs; round 7, for example, gives 7 % 5 = 2,
    // so 100 µs.
    std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 5)));
    gate->close();
    target.gone = true;
    for (auto& t : callbacks) t.join();
    ASSERT_EQ(target.late.load(), 0) << "round " << round;
  }
}

} // namespace
} // namespace kp
