// DNS-SD against a real avahi-daemon. Run through run_in_mdns_namespace.sh, which gives the
// daemon a private network; run directly, the tests skip (under CI: fail) rather than touch the
// real one.

#include "core/link/discovery.h"
#include "core/link/tests/dtls_test_util.h"
#include "core/link/tests/real_component.h"
#include "platform/net/dnssd.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

namespace kp {
namespace {

using namespace kp::testing;

class DnsSd : public ::testing::Test {
protected:
  void SetUp() override {
    // Only the presence of this variable is checked, never its value, so any setting by the
    // namespace script enables the tests.
    if (!std::getenv("ORVANE_MDNS_NAMESPACE"))
      KP_CANNOT_RUN("needs the private avahi-daemon of run_in_mdns_namespace.sh");
  }

  // Counts instead of merely finding, so a test can tell one entry from the same service reported
  // twice.
  static size_t listed(const Discovery& d, const std::string& name) {
    size_t n = 0;
    for (const auto& s : d.results()) n += s.name == name;
    return n;
  }
  // Returns the version of the first entry with that name; "<absent>" can never be a real version,
  // so a missing service stays distinct from one whose version is empty.
  static std::string version_of(const Discovery& d, const std::string& name) {
    for (const auto& s : d.results())
      if (s.name == name) return s.version;
    return "<absent>";
  }
};

TEST_F(DnsSd, AdvertisedDesktopIsFoundOnceConnectedByNameAndRemovedAtStop) {
  auto key = key_of(32, 4);
  EchoServer desktop;
  // An empty string means the listener started; the name given here is what discovery should
  // report.
  ASSERT_EQ(desktop.listen(key, 0, "Desk Alpha"), "");

  Discovery discovery;
  ASSERT_EQ(discovery.start(), "");
  ASSERT_TRUE(eventually([&] { return listed(discovery, "Desk Alpha") == 1; }));
  EXPECT_EQ(version_of(discovery, "Desk Alpha"), "1");
  // The daemon reports it on every interface and family; it stays one entry.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(listed(discovery, "Desk Alpha"), 1u);

  DtlsTransport phone;
  Inbox inbox;
  phone.set_receive_callback(&Inbox::on_datagram, &inbox);
  // Connects by the advertised name, so the address must come from the DNS-SD lookup rather than
  // from the test.
  ASSERT_EQ(phone.connect_service("Desk Alpha", credentials(key)), "");
  ASSERT_EQ(phone.wait_connected(kp::test::kNoDeadlineMs), "");
  const uint8_t hello[] = {1, 2, 3};
  phone.send(hello, sizeof hello);
  EXPECT_TRUE(eventually([&] { return inbox.count() == 1; }));

  // Stopping the listener must withdraw the advertisement, which the browser then reports as
  // removed.
  desktop.listener.stop();
  EXPECT_TRUE(eventually([&] { return listed(discovery, "Desk Alpha") == 0; }));
}

TEST_F(DnsSd, EmptyNameAdvertisesNothing) {
  auto key = key_of(32, 4);
  EchoServer hidden, shown;
  // The server with an empty name still listens; only its advertisement is expected to be missing.
  ASSERT_EQ(hidden.listen(key, 0, ""), "");
  ASSERT_EQ(shown.listen(key, 0, "Desk Beta"), "");
  Discovery discovery;
  ASSERT_EQ(discovery.start(), "");
  ASSERT_TRUE(eventually([&] { return listed(discovery, "Desk Beta") == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // The sleep leaves time for a late report, so exactly one result shows that the empty-named
  // server added none.
  ASSERT_EQ(discovery.results().size(), 1u);
}

TEST_F(DnsSd, VersionIsEmptyWithoutAUsableTxtEntry) {
  struct Case {
    const char* name;
    std::optional<net::TxtRecord> txt;
  };
  net::TxtRecord none, flag, empty, other;
  // A key with no value, a key with an empty value and an unrelated key each leave the version
  // empty, not "<absent>".
  flag.set_key("v", std::nullopt);
  empty.set_key("v", "");
  other.set_key("x", "9");
  const std::vector<Case> cases = {
      {"No Txt", std::nullopt}, {"Flag Only", flag}, {"Empty Value", empty}, {"Other Key", other}};
  // The advertisements are published directly on port 9, with no server behind them, and stay in
  // ads until the test ends.
  std::vector<std::unique_ptr<net::Advertisement>> ads;
  for (const auto& c : cases)
    ads.push_back(net::Advertisement::start(
        net::AdvertiseDescriptor{net::ServiceInstance{c.name, "_orvane._udp", "local."}, c.txt},
        9));
  Discovery discovery;
  ASSERT_EQ(discovery.start(), "");
  ASSERT_TRUE(eventually([&] {
    return std::all_of(cases.begin(), cases.end(),
                       [&](const Case& c) { return listed(discovery, c.name) == 1; });
  }));
  for (const auto& c : cases) EXPECT_EQ(version_of(discovery, c.name), "") << c.name;
}

TEST_F(DnsSd, StartTwiceKeepsBrowsingAndRestartBeginsEmpty) {
  EchoServer desktop;
  ASSERT_EQ(desktop.listen(key_of(32, 4), 0, "Desk Gamma"), "");
  Discovery discovery;
  ASSERT_EQ(discovery.start(), "");
  // A second start while browsing must succeed and keep the existing browse running.
  ASSERT_EQ(discovery.start(), "");
  ASSERT_TRUE(eventually([&] { return listed(discovery, "Desk Gamma") == 1; }));
  discovery.stop();
  // Stopping clears the results at once.
  EXPECT_TRUE(discovery.results().empty());
  // Nothing reaches a stopped discovery.
  EchoServer later;
  ASSERT_EQ(later.listen(key_of(32, 4), 0, "Desk Gamma Two"), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_TRUE(discovery.results().empty());
  // Desk Gamma still advertises, so a fresh start must find it again from empty results.
  ASSERT_EQ(discovery.start(), "");
  EXPECT_TRUE(eventually([&] { return listed(discovery, "Desk Gamma") == 1; }));
}

TEST_F(DnsSd, BrowserMergesReportsPerInterfaceIntoOneResult) {
  auto queue = net::make_queue("test.browse");
  std::mutex mutex;
  std::vector<unsigned> changes;
  auto browser = net::Browser::create("_orvane._udp", "local.", true);
  browser->set_queue(queue);
  browser->set_results_changed_handler(
      [&](net::BrowseResultPtr old_result, net::BrowseResultPtr new_result, unsigned change, bool) {
        // On an add old_result is null, so the name is read from whichever result is present;
        // other services on the daemon are ignored.
        if ((old_result ? old_result : new_result)->service.name != "Desk Delta") return;
        std::lock_guard lock(mutex);
        changes.push_back(change);
      });
  ASSERT_TRUE(browser->start());
  // Counts the reports whose change mask includes the flag, under the lock the handler writes
  // with.
  auto count = [&](unsigned flag) {
    std::lock_guard lock(mutex);
    return std::count_if(changes.begin(), changes.end(), [&](unsigned c) { return c & flag; });
  };

  {
    EchoServer desktop;
    ASSERT_EQ(desktop.listen(key_of(32, 4), 0, "Desk Delta"), "");
    ASSERT_TRUE(eventually([&] { return count(net::kBrowseAdded) == 1; }));
    // The wait lets per-interface and per-family reports arrive before the server leaves scope and
    // its advertisement ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
  ASSERT_TRUE(eventually([&] { return count(net::kBrowseRemoved) == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  browser->cancel();
  // Despite several interfaces and families, the merged browser reports one addition and one
  // removal.
  EXPECT_EQ(count(net::kBrowseAdded), 1);
  EXPECT_EQ(count(net::kBrowseRemoved), 1);
  std::lock_guard lock(mutex);
  EXPECT_EQ(changes.back(), unsigned(net::kBrowseRemoved)); // the last report goes last
}

TEST_F(DnsSd, NameLookupEndsOnceTheConnectionHasItsAddress) {
  auto key = key_of(32, 4);
  EchoServer desktop;
  ASSERT_EQ(desktop.listen(key, 0, "Desk Epsilon"), "");
  // The lookup runs its own DNS-SD client thread; it must not stay for the connection's life.
  auto threads = [] {
    // Each entry under /proc/self/task is one thread of this process.
    auto it = std::filesystem::directory_iterator("/proc/self/task");
    return std::distance(begin(it), end(it));
  };
  // A first phone by address: everything that stays for the desktop's life is running.
  DtlsTransport first;
  ASSERT_EQ(first.connect("127.0.0.1", desktop.listener.port(), credentials(key)), "");
  ASSERT_EQ(first.wait_connected(kp::test::kNoDeadlineMs), "");
  const auto before = threads();
  DtlsTransport phone;
  ASSERT_EQ(phone.connect_service("Desk Epsilon", credentials(key)), "");
  ASSERT_EQ(phone.wait_connected(kp::test::kNoDeadlineMs), "");
  // The count must fall back to its earlier value, which shows the lookup's client thread has
  // ended.
  EXPECT_TRUE(eventually([&] { return threads() == before; }));
}

TEST_F(DnsSd, ANameTypedInAnotherCaseFindsTheDesktop) {
  auto key = key_of(32, 4);
  EchoServer desktop;
  ASSERT_EQ(desktop.listen(key, 0, "Desk Zeta"), "");
  // Both spellings must resolve to the advertised "Desk Zeta", so name matching ignores case.
  for (const char* typed : {"desk zeta", "DESK ZETA"}) {
    SCOPED_TRACE(typed);
    DtlsTransport phone;
    ASSERT_EQ(phone.connect_service(typed, credentials(key)), "");
    EXPECT_EQ(phone.wait_connected(kp::test::kNoDeadlineMs), "");
  }
}

TEST_F(DnsSd, UnknownServiceFailsToConnect) {
  DtlsTransport phone;
  // connect_service returns "" even for an unknown name; the failure is only reported by
  // wait_connected.
  ASSERT_EQ(phone.connect_service("Nobody Here", credentials(key_of(32, 4))), "");
  EXPECT_EQ(phone.wait_connected(kp::test::kNoDeadlineMs), "connection failed");
}

} // namespace
} // namespace kp
