// Finding a desktop by DNS-SD and connecting to it by its service name. Runs
// only inside a private network namespace with its own avahi-daemon (the link's
// runner script sets ORVANE_MDNS_NAMESPACE); elsewhere it is skipped (failed
// under CI), so nothing is ever announced on the machine's own network.

#include "core/client/client_handle.h"
#include "core/client/tests/test_desktop.h"
#include "core/client/tests/udp_relay.h"
#include "core/link/tests/real_component.h"
#include "platform/net/dnssd.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <net/if.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using kp::test::eventually;
using kp::test::TestDesktop;
using kp::test::UdpRelay;
using namespace std::chrono_literals;

// Only whether the variable is set counts; its value is never read.
bool in_private_namespace() { return std::getenv("ORVANE_MDNS_NAMESPACE") != nullptr; }

// Unique per process: test cases run in parallel inside one namespace.
std::string desktop_name(const char* what) {
  // The process id keeps names apart when several test processes share one namespace, e.g.
  // "client-ipv4-only-1234".
  return std::string("client-") + what + "-" + std::to_string(::getpid());
}

// Announced by the private daemon on every interface and in both families, as a desktop is.
std::unique_ptr<kp::net::Advertisement> announce(const std::string& name, uint16_t port) {
  kp::net::TxtRecord txt;
  // The browser test reads this "v" text back through kp_browser_version, which gives 1.
  txt.set_key("v", "1");
  // This is null when the announcement cannot start, so each caller asserts on it before
  // connecting.
  return kp::net::Advertisement::start(
      kp::net::AdvertiseDescriptor{kp::net::ServiceInstance{name, "_orvane._udp", "local."}, txt},
      port);
}

// A desktop listening in one family only: the addresses of the other are refused.
TEST(ClientDnsSd, ConnectsByNameToADesktopOnOneFamily) {
  if (!in_private_namespace()) KP_CANNOT_RUN("needs the private DNS-SD namespace");
  // Each case puts a relay in front of the desktop on one family's wildcard address, so the
  // announced port answers in that family only.
  const struct {
    const char* what;
    const char* listens_at;
  } cases[] = {{"ipv4-only", "0.0.0.0"}, {"ipv6-only", "::"}};
  const auto key = kp::test::test_key();
  for (const auto& family : cases) {
    SCOPED_TRACE(family.what);
    TestDesktop desk;
    ASSERT_EQ(desk.start(key), "");
    UdpRelay relay(desk.port(), family.listens_at);
    const std::string name = desktop_name(family.what);
    // The announcement names the relay's port, not the desktop's, so the desktop is reachable only
    // through the relay's family.
    auto ad = announce(name, relay.port());
    ASSERT_TRUE(ad);
    kp_client* c = kp_client_create(0, 0, 0);
    char err[512] = {};
    // The connect blocks until the link is up or its own wait ends. A result of 0 means the
    // session and worker are running, and err holds the reason otherwise.
    EXPECT_EQ(kp_client_connect(c, name.c_str(), key.data(), key.size(), nullptr, err, sizeof err),
              0)
        << err;
    // Streaming can follow the connect's return, so it is polled for rather than checked once.
    EXPECT_TRUE(eventually([&] { return kp_client_state(c) == KP_CLIENT_STREAMING; }));
    kp_client_destroy(c);
  }
}

// Every address swallows datagrams until the phone has sent to one of them; only then does
// another one lead to the desktop. The first address tried therefore drops everything.
TEST(ClientDnsSd, ConnectsByNameWhenTheFirstAddressTriedDropsEverything) {
  if (!in_private_namespace()) KP_CANNOT_RUN("needs the private DNS-SD namespace");
  if (::if_nametoindex("orv0") == 0) KP_CANNOT_RUN("needs the namespace's second link");
  TestDesktop desk;
  ASSERT_EQ(desk.start(), "");
  const std::vector<std::string> ipv4 = {"10.77.0.1", "127.0.0.1"};
  std::map<std::string, int> holes;
  // The first hole binds port 0. Its bound port is then used for every other hole and for the
  // announcement, so all announced addresses share one port.
  holes[ipv4[0]] = UdpRelay::black_hole(ipv4[0].c_str(), 0);
  const uint16_t port = UdpRelay::bound_port(holes[ipv4[0]]);
  for (const char* at : {"127.0.0.1", "::"}) holes[at] = UdpRelay::black_hole(at, port);
  const std::string name = desktop_name("first-drops");
  auto ad = announce(name, port);
  ASSERT_TRUE(ad);

  std::string first_tried;
  std::unique_ptr<UdpRelay> opened;
  // The opener waits for the first address the phone sends to, then swaps the other IPv4 hole for
  // a relay to the desktop. Only an address tried later can therefore reach it.
  std::thread opener([&] {
    eventually([&] {
      for (const auto& [at, fd] : holes) {
        char byte;
        // MSG_PEEK leaves the datagram queued, and MSG_DONTWAIT makes recv return -1 at once when
        // nothing has arrived. When several holes have data, the last in key order is kept.
        if (::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) >= 0) first_tried = at;
      }
      return !first_tried.empty();
    });
    const std::string& open = first_tried == ipv4[0] ? ipv4[1] : ipv4[0];
    ::close(holes[open]);
    holes.erase(open);
    opened = std::make_unique<UdpRelay>(desk.port(), open.c_str(), port);
  });
  kp_client* c = kp_client_create(0, 0, 0);
  const auto key = kp::test::test_key();
  char err[512] = {};
  EXPECT_EQ(kp_client_connect(c, name.c_str(), key.data(), key.size(), nullptr, err, sizeof err), 0)
      << err;
  // The join comes before first_tried is read, since the opener thread writes it.
  opener.join();
  EXPECT_FALSE(first_tried.empty());
  EXPECT_TRUE(eventually([&] { return kp_client_state(c) == KP_CLIENT_STREAMING; }));
  kp_client_destroy(c);
  // The replaced hole was erased from the map, so only the holes still open are closed here.
  for (const auto& [at, fd] : holes) ::close(fd);
}

TEST(ClientDnsSd, ADesktopThatAnswersNowhereIsUnreachableAtTheAddressesFound) {
  if (!in_private_namespace()) KP_CANNOT_RUN("needs the private DNS-SD namespace");
  TestDesktop desk;
  ASSERT_EQ(desk.start(), "");
  UdpRelay relay(desk.port(), "0.0.0.0");
  // The relay is cut and a black hole sits on the IPv6 wildcard at the same port, so no announced
  // address answers in either family.
  relay.cut(true);
  const int hole = UdpRelay::black_hole("::", relay.port());
  const std::string name = desktop_name("nowhere");
  auto ad = announce(name, relay.port());
  ASSERT_TRUE(ad);

  kp_client* c = kp_client_create(0, 0, 0);
  const auto key = kp::test::test_key();
  char err[512] = {};
  EXPECT_EQ(kp_client_connect(c, name.c_str(), key.data(), key.size(), nullptr, err, sizeof err),
            -1);
  const std::string text = err;
  // Addresses were found and tried, so the text takes the "Couldn't reach" form that lists where
  // nobody answered.
  const std::string opening = "Couldn't reach \"" + name + "\": no answer from ";
  EXPECT_EQ(text.substr(0, opening.size()), opening) << text;
  // Every interface, both families.
  const std::string port = std::to_string(relay.port());
  EXPECT_NE(text.find("127.0.0.1:" + port), std::string::npos) << text;
  EXPECT_NE(text.find("]:" + port), std::string::npos) << text;
  if (::if_nametoindex("orv0") != 0) {
    EXPECT_NE(text.find("10.77.0.1:" + port), std::string::npos) << text;
    EXPECT_NE(text.find("%orv0]:" + port), std::string::npos) << text;
  }
  EXPECT_NE(text.find(". Check that it is still running, and that both devices are on the same "
                      "Wi-Fi."),
            std::string::npos)
      << text;
  EXPECT_EQ(kp_client_state(c), KP_CLIENT_FAILED);
  kp_client_destroy(c);
  ::close(hole);
}

TEST(ClientDnsSd, AWrongKeyByNameStillPointsAtThePairingCode) {
  if (!in_private_namespace()) KP_CANNOT_RUN("needs the private DNS-SD namespace");
  const std::string name = desktop_name("wrong-key");
  TestDesktop desk;
  // The desktop and the phone are given different keys, 0x11 and 0x22. The handshake cannot
  // complete, so the desktop keeps no peer.
  ASSERT_EQ(desk.start(kp::test::test_key(0x11), name), "");
  kp_client* c = kp_client_create(0, 0, 0);
  const auto key = kp::test::test_key(0x22);
  char err[512] = {};
  EXPECT_EQ(kp_client_connect(c, name.c_str(), key.data(), key.size(), nullptr, err, sizeof err),
            -1);
  // A wrong key gives the same sentence as an unknown name, which points the user at the pairing
  // code.
  EXPECT_EQ(std::string(err), "Couldn't connect to \"" + name +
                                  "\". Check the pairing code, and that it is still running.");
  EXPECT_EQ(desk.peer_count(), 0u);
  kp_client_destroy(c);
}

TEST(ClientDnsSd, BrowserFindsTheDesktopAndConnectsByName) {
  if (!in_private_namespace()) KP_CANNOT_RUN("needs the private DNS-SD namespace");
  const std::string name = desktop_name("found");
  TestDesktop desk;
  ASSERT_EQ(desk.start(kp::test::test_key(), name), "");

  kp_browser* b = kp_browser_create();
  char err[128] = {};
  ASSERT_EQ(kp_browser_start(b, err, sizeof err), 0) << err;
  // Starting a browser that is already browsing still returns 0.
  EXPECT_EQ(kp_browser_start(b, err, sizeof err), 0); // already browsing
  size_t index = SIZE_MAX;
  ASSERT_TRUE(eventually([&] {
    const size_t n = kp_browser_refresh(b);
    for (size_t i = 0; i < n; ++i) {
      char found[128];
      // kp_browser_name returns the name's length, so both the length and the text are compared.
      if (kp_browser_name(b, i, found, sizeof found) == name.size() && found == name) {
        index = i;
        return true;
      }
    }
    return false;
  }));
  EXPECT_EQ(kp_browser_version(b, index), 1);
  char one = 'x';
  // A one-byte buffer has room for nothing but the terminator, so the call returns 0 and writes
  // only '\0'.
  EXPECT_EQ(kp_browser_name(b, index, &one, 1), 0u);
  EXPECT_EQ(one, '\0');
  const size_t count = kp_browser_refresh(b);
  char untouched[4] = {'x', 'x', 'x', 'x'};
  // Index `count` is one past the last entry, so no name is copied, the buffer stays untouched and
  // the version is 0.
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
  // Once the browser is stopped, a refresh finds no desktops.
  EXPECT_EQ(kp_browser_refresh(b), 0u);
  kp_browser_destroy(b);
}

TEST(ClientDnsSd, AnUnknownNameFailsWithTheConnectSentence) {
  if (!in_private_namespace()) KP_CANNOT_RUN("needs the private DNS-SD namespace");
  kp_client* c = kp_client_create(0, 0, 0);
  const auto key = kp::test::test_key();
  char err[256] = {};
  // The connect's own wait ends it (the sentence says so); the test waits as long as it takes.
  EXPECT_EQ(kp_client_connect(c, "nobody-here", key.data(), key.size(), nullptr, err, sizeof err),
            -1);
  EXPECT_STREQ(err, "Couldn't connect to \"nobody-here\". Check the pairing code, and that it is "
                    "still running.");
  EXPECT_EQ(kp_client_state(c), KP_CLIENT_FAILED);
  kp_client_destroy(c);
}

} // namespace
