// How a thread is raised: real-time directly, else through RealtimeKit, else the lowest niceness
// it is allowed. The ladder with each step's refusal injected, and the last step for real in a
// process without the privilege.

#include "platform/audio/realtime.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <grp.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using hal::Scheduling;
using hal::SchedulingCalls;

// What the system answers, and what was asked of it, in order.
struct World {
  bool fifo = false;
  bool kit = false; // RealtimeKit is on the bus
  SchedulingCalls::KitLimits limits{20, -15, 200000};
  bool kit_realtime = false;
  bool kit_high = false;
  bool rttime_settable = true;
  uint64_t rttime = UINT64_MAX; // RLIMIT_RTTIME
  uint64_t nice_limit = 0;      // RLIMIT_NICE
  int nice = 0;
};
World* g_world = nullptr;
std::vector<std::string> g_asked;

SchedulingCalls fake_calls() {
  SchedulingCalls c;
  c.set_fifo = [](int p) {
    g_asked.push_back("fifo " + std::to_string(p));
    return g_world->fifo ? 0 : EPERM;
  };
  c.set_nice = [](pid_t, int n) {
    g_asked.push_back("nice " + std::to_string(n));
    // As the kernel decides for an unprivileged thread.
    if (n < g_world->nice && n < 20 - static_cast<int>(g_world->nice_limit)) return EACCES;
    g_world->nice = n;
    return 0;
  };
  c.get_nice = [](pid_t, int* n) {
    *n = g_world->nice;
    return 0;
  };
  c.nice_limit = [] { return g_world->nice_limit; };
  c.rttime_limit = [] { return g_world->rttime; };
  c.set_rttime = [](uint64_t us) {
    g_asked.push_back("rttime " + std::to_string(us));
    if (!g_world->rttime_settable) return EPERM;
    g_world->rttime = us;
    return 0;
  };
  c.kit_limits = [](SchedulingCalls::KitLimits* out) {
    if (!g_world->kit) return ENOTCONN;
    *out = g_world->limits;
    return 0;
  };
  c.kit_realtime = [](pid_t, int p) {
    g_asked.push_back("kit realtime " + std::to_string(p));
    // RealtimeKit refuses a process whose real-time CPU time is not bounded within its own.
    const bool bounded = g_world->rttime <= static_cast<uint64_t>(g_world->limits.rttime_usec_max);
    return g_world->kit_realtime && bounded ? 0 : EPERM;
  };
  c.kit_high_priority = [](pid_t, int n) {
    g_asked.push_back("kit nice " + std::to_string(n));
    if (!g_world->kit_high || n < g_world->limits.min_nice) return EPERM;
    g_world->nice = n;
    return 0;
  };
  return c;
}

struct Case {
  const char* name;
  World world;
  Scheduling how;
  int priority;
  std::vector<std::string> asked;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RaiseThread : public ::testing::TestWithParam<Case> {};

TEST_P(RaiseThread, TakesTheHighestStepAllowed) {
  const Case& c = GetParam();
  World w = c.world;
  g_world = &w;
  g_asked.clear();
  const hal::SchedulingResult r = hal::raise_thread(hal::kAudioIoPriority, -10, fake_calls(), 1);
  g_world = nullptr;
  EXPECT_EQ(r.how, c.how) << hal::scheduling_name(r.how);
  EXPECT_EQ(r.priority, c.priority);
  EXPECT_EQ(g_asked, c.asked);
}

INSTANTIATE_TEST_SUITE_P(
    Ladder, RaiseThread,
    ::testing::Values(
        Case{"Privileged", {.fifo = true}, Scheduling::RealTime, 70, {"fifo 70"}},
        // The limit on real-time CPU time is set before RealtimeKit is asked, which then grants
        // no more than its own highest priority.
        Case{"RealtimeKit",
             {.kit = true, .kit_realtime = true},
             Scheduling::RealTimeKit,
             20,
             {"fifo 70", "rttime 200000", "kit realtime 20"}},
        Case{"RealtimeKitWithTheLimitAlreadySet",
             {.kit = true, .kit_realtime = true, .rttime = 100000},
             Scheduling::RealTimeKit,
             20,
             {"fifo 70", "kit realtime 20"}},
        Case{"RealtimeKitNotAskedWithoutABound",
             {.kit = true, .kit_realtime = true, .rttime_settable = false, .nice_limit = 0},
             Scheduling::Unchanged,
             0,
             {"fifo 70", "rttime 200000", "nice -10", "kit nice -10"}},
        Case{"RealtimeKitNiceness",
             {.kit = true, .kit_high = true},
             Scheduling::Nice,
             -10,
             {"fifo 70", "rttime 200000", "kit realtime 20", "nice -10", "kit nice -10"}},
        Case{"NicenessAllowedDirectly",
             {.nice_limit = 30},
             Scheduling::Nice,
             -10,
             {"fifo 70", "nice -10"}},
        // RLIMIT_NICE of 25 allows -5: the thread gets that rather than nothing.
        Case{"TheLowestNicenessTheLimitAllows",
             {.nice_limit = 25},
             Scheduling::Nice,
             -5,
             {"fifo 70", "nice -10", "nice -5"}},
        Case{"NothingAllowed", {}, Scheduling::Unchanged, 0, {"fifo 70", "nice -10"}}),
    [](const auto& info) { return std::string(info.param.name); });

// For real: a process without the privilege (not root, RLIMIT_RTPRIO 0, RLIMIT_NICE at most 25)
// and no system bus to find RealtimeKit on gets the niceness its limit allows: -5 where the
// machine lets the limit be 25, its normal priority where the hard limit is 0.
TEST(RaiseThreadForReal, WithoutThePrivilegeTheThreadGetsTheNicenessItsLimitAllows) {
  rlimit hard{};
  ASSERT_EQ(getrlimit(RLIMIT_NICE, &hard), 0);
  const rlim_t limit = std::min<rlim_t>(25, hard.rlim_max);
  const int expected = std::min(0, std::max(-10, 20 - static_cast<int>(limit)));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", 1);
    rlimit rt{0, 0}, nice{limit, limit};
    if (setrlimit(RLIMIT_RTPRIO, &rt) != 0) _exit(10);
    if (setrlimit(RLIMIT_NICE, &nice) != 0) _exit(11);
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                           setresuid(65534, 65534, 65534) != 0))
      _exit(12);
    const hal::SchedulingResult r = hal::raise_thread(hal::kTickPriority);
    const Scheduling how = expected < 0 ? Scheduling::Nice : Scheduling::Unchanged;
    if (r.how != how || r.priority != expected) _exit(20);
    errno = 0;
    const int now = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    _exit(now == expected && errno == 0 ? 0 : 21);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10/11/12: set-up refused; 20: refused; 21: not applied";
}

} // namespace
