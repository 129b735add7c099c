// A race over the addresses of one service, each address a real peer: one that never answers
// and a desktop that holds another key. The wrong key is the outcome at once, as it would be at
// any address of that desktop; the silent address is not waited for.

#include "core/link/tests/dtls_test_util.h"
#include "platform/net/address_race.h"
#include "platform/net/dnssd.h"
#include "platform/net/queue.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <mutex>
#include <vector>

namespace kp {
namespace {

using namespace kp::testing;
using net::ConnectionState;
using net::detail::RacingConnection;

// Names the addresses at once, as DNS-SD would one after the other.
struct NamedAddresses : net::ServiceResolve {};

struct Report {
  ConnectionState state;
  bool another_key;
};

TEST(AddressRace, APeerHoldingAnotherKeyEndsTheRaceWhileAnotherAddressIsSilent) {
  SilentPeer silent;
  ASSERT_NE(silent.port(), 0);
  EchoServer desktop;
  ASSERT_EQ(desktop.listen(key_of(32, 2)), "");
  const uint16_t wrong_key = desktop.listener.port();

  // Either address found first: the silent one's head start runs out before the other is
  // tried, or the other fails before the silent one is due.
  for (bool silent_first : {true, false}) {
    SCOPED_TRACE(silent_first ? "the silent address first" : "the other key first");
    auto endpoint = std::make_shared<net::Endpoint>();
    endpoint->kind = net::Endpoint::Kind::Service;
    endpoint->service = {"Desk", "_orvane._udp", "local."};
    const std::vector<uint16_t> ports = silent_first ? std::vector{silent.port(), wrong_key}
                                                     : std::vector{wrong_key, silent.port()};
    auto race = std::make_shared<RacingConnection>(
        endpoint, make_dtls_parameters(credentials(key_of(32, 1))),
        [&](const net::ServiceInstance&, std::function<void(const net::ResolvedAddress&)> found,
            std::function<void()>) {
          for (uint16_t port : ports) found({"127.0.0.1", port, 0});
          return std::make_unique<NamedAddresses>();
        });
    auto queue = net::make_queue("test.race");
    std::mutex lock;
    std::vector<Report> reports;
    race->set_queue(queue);
    race->set_state_changed_handler([&](ConnectionState state, const net::Error* error) {
      std::lock_guard guard(lock);
      reports.push_back({state, error && error->domain == net::Error::Domain::Tls &&
                                    error->code == net::kPeerHoldsAnotherKey});
    });
    race->start();
    // No deadline: a race that went on waiting for the silent address never ends.
    test::wait_until([&] {
      std::lock_guard guard(lock);
      return !reports.empty() && reports.back().state == ConnectionState::Failed;
    });
    race->cancel();
    queue->sync([] {}); // the cancel has run: nothing reports into `reports` any more

    std::lock_guard guard(lock);
    const auto failed = std::find_if(reports.begin(), reports.end(), [](const Report& r) {
      return r.state == ConnectionState::Failed;
    });
    ASSERT_NE(failed, reports.end());
    EXPECT_TRUE(failed->another_key) << "the race ended, but not for the other key";
    EXPECT_EQ(std::count_if(reports.begin(), failed,
                            [](const Report& r) { return r.state == ConnectionState::Ready; }),
              0);
  }
}

} // namespace
} // namespace kp
