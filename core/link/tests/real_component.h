#pragma once

// For a test that cannot run the real component it is about (a private avahi-daemon, a
// namespace): skipped on a developer's machine, failed under CI (env CI set), where nothing
// else would notice that the check never ran.

#include <cstdlib>
#include <gtest/gtest.h>

#define KP_CANNOT_RUN(why)                                                                    \
  do {                                                                                        \
    if (std::getenv("CI") != nullptr) FAIL() << (why) << " (CI is set: it must run here)";    \
    GTEST_SKIP() << (why);                                                                    \
  } while (false)
