#pragma once

// For a test that cannot run the real component it is about (a private avahi-daemon, a
// namespace): skipped on a developer's machine, failed under CI (env CI set and not empty),
// where nothing else would notice that the check never ran.

#include <cstdlib>
#include <gtest/gtest.h>

namespace kp::test {
inline bool running_under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}
} // namespace kp::test

#define KP_CANNOT_RUN(why)                                                                         \
  do {                                                                                             \
    if (::kp::test::running_under_ci()) FAIL() << (why) << " (CI is set: it must run here)";       \
    GTEST_SKIP() << (why);                                                                         \
  } while (false)
