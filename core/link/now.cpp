/*
 * Returns the host's monotonic nanoseconds unless a ManualClock has switched every caller to a
 * manual value held in two process-wide atomics.
 */
#include "core/link/now.h"

#include <atomic>
#include <ctime>

namespace kp {
namespace {

std::atomic<bool> g_manual{false};
std::atomic<uint64_t> g_manual_ns{0};

uint64_t host_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

} // namespace

uint64_t now_ns() {
  if (g_manual.load(std::memory_order_acquire)) return g_manual_ns.load(std::memory_order_acquire);
  return host_ns();
}

namespace testing {

ManualClock::ManualClock(uint64_t start_ns) {
  // The time is stored before the flag is raised, so a reader that sees the flag also sees the
  // start time.
  g_manual_ns.store(start_ns, std::memory_order_release);
  g_manual.store(true, std::memory_order_release);
}

ManualClock::~ManualClock() { g_manual.store(false, std::memory_order_release); }

void ManualClock::advance(uint64_t ns) { g_manual_ns.fetch_add(ns, std::memory_order_acq_rel); }

void ManualClock::set(uint64_t ns) { g_manual_ns.store(ns, std::memory_order_release); }

uint64_t ManualClock::now() const { return g_manual_ns.load(std::memory_order_acquire); }

} // namespace testing
} // namespace kp
