// Finding a desktop by DNS-SD and connecting to it by its service name. Runs
// only inside a private network namespace with its own avahi-daemon (the link's
// runner script sets ORVANE_MDNS_NAMESPACE); elsewhere it is skipped (failed
// under CI), so nothing is ever announced on the machine's own network.

#include "core/client/client_handle.h"
#include "core/client/tests/test_desktop.h"
#include "core/link/tests/real_component.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

using kp::test::eventually;
using kp::test::TestDesktop;
using namespace std::chrono_literals;

bool in_private_namespace() { return std::getenv("ORVANE_MDNS_NAMESPACE") != nullptr; }

// Unique per process: test cases run in parallel inside one namespace.
std::string desktop_name(const char* what) {
  return std::string("client-") + what + "-" + std::to_string(::getpid());
}

TEST(ClientDnsSd, BrowserFindsTheDesktopAndConnectsByName) {
  if (!in_private_namespace()) KP_CANNOT_RUN("needs the private DNS-SD namespace");
  const std::string name = desktop_name("found");
  TestDesktop desk;
  ASSERT_EQ(desk.start(kp::test::test_key(), name), "");

  kp_browser* b = kp_browser_create();
  char err[128] = {};
  ASSERT_EQ(kp_browser_start(b, err, sizeof err), 0) << err;
  EXPECT_EQ(kp_browser_start(b, err, sizeof err), 0); // already browsing
  size_t index = SIZE_MAX;
  ASSERT_TRUE(eventually([&] {
    const size_t n = kp_browser_refresh(b);
    for (size_t i = 0; i < n; ++i) {
      char found[128];
      if (kp_browser_name(b, i, found, sizeof found) == name.size() && found == name) {
        index = i;
        return true;
      }
    }
    return false;
  }));
  EXPECT_EQ(kp_browser_version(b, index), 1);
  char one = 'x';
  EXPECT_EQ(kp_browser_name(b, index, &one, 1), 0u);
  EXPECT_EQ(one, '\0');
  const size_t count = kp_browser_refresh(b);
  char untouched[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(kp_browser_name(b, count, untouched, sizeof untouched), 0u);
  EXPECT_EQ(untouched[0], 'x');
  EXPECT_EQ(kp_browser_version(b, count), 0);

  kp_client* c = kp_client_create(0, 0, 0);
  const auto key = kp::test::test_key();
  ASSERT_EQ(
      kp_client_connect(c, name.c_str(), key.data(), key.size(), "Named phone", err, sizeof err), 0)
      << err;
  EXPECT_TRUE(eventually([&] { return kp_client_state(c) == KP_CLIENT_STREAMING; }));
  kp_client_destroy(c);

  kp_browser_stop(b);
  EXPECT_EQ(kp_browser_refresh(b), 0u);
  kp_browser_destroy(b);
}

TEST(ClientDnsSd, AnUnknownNameFailsWithTheConnectSentence) {
  if (!in_private_namespace()) KP_CANNOT_RUN("needs the private DNS-SD namespace");
  kp_client* c = kp_client_create(0, 0, 0);
  const auto key = kp::test::test_key();
  char err[256] = {};
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(kp_client_connect(c, "nobody-here", key.data(), key.size(), nullptr, err, sizeof err),
            -1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_STREQ(err, "Couldn't connect to \"nobody-here\". Check the pairing code, and that it is "
                    "still running.");
  EXPECT_EQ(kp_client_state(c), KP_CLIENT_FAILED);
  kp_client_destroy(c);
}

} // namespace
