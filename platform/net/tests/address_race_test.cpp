// The order and pace of the attempts on a name with several addresses, in simulated time.

#include "platform/net/address_race.h"

#include <asio/ip/address.hpp>
#include <gtest/gtest.h>

namespace kp::net::detail {
namespace {

using namespace std::chrono_literals;
using Clock = AttemptSchedule::Clock;

asio::ip::udp::endpoint at(const char* address) {
  return asio::ip::udp::endpoint(asio::ip::make_address(address), 5000);
}

const auto v4a = at("10.0.0.1"), v4b = at("10.0.0.2"), v6a = at("fe80::1"), v6b = at("fe80::2");
const Clock::time_point t0 = Clock::time_point() + 1h;
// RFC 8305's connection attempt delay, by value: the schedule's constant is what is under test.
constexpr auto kHeadStart = 250ms;

TEST(AttemptSchedule, AnAddressThatNeverAnswersCostsOneHeadStart) {
  AttemptSchedule s;
  ASSERT_TRUE(s.add(v4a));
  ASSERT_TRUE(s.add(v4b));
  EXPECT_EQ(s.next(t0), v4a);
  EXPECT_EQ(s.due(), t0 + kHeadStart);
  EXPECT_EQ(s.next(t0 + kHeadStart - 1ms), std::nullopt);
  EXPECT_EQ(s.next(t0 + kHeadStart), v4b);
  EXPECT_EQ(s.due(), std::nullopt);
  EXPECT_EQ(s.next(t0 + 10s), std::nullopt);
}

TEST(AttemptSchedule, AFailedAttemptLetsTheNextStartAtOnce) {
  AttemptSchedule s;
  s.add(v4a);
  s.add(v4b);
  EXPECT_EQ(s.next(t0), v4a);
  s.failed();
  EXPECT_EQ(s.next(t0 + 5ms), v4b);
}

TEST(AttemptSchedule, FamiliesAlternateInTheOrderFound) {
  AttemptSchedule s;
  for (const auto& a : {v6a, v6b, v4a, v4b}) s.add(a);
  std::vector<asio::ip::udp::endpoint> order;
  for (auto t = t0; order.size() < 4; t += kHeadStart)
    if (auto a = s.next(t)) order.push_back(*a);
  EXPECT_EQ(order, (std::vector{v6a, v4a, v6b, v4b}));
  EXPECT_EQ(s.started(), order);
  EXPECT_EQ(describe(order), "[fe80::1]:5000, 10.0.0.1:5000, [fe80::2]:5000, 10.0.0.2:5000");
}

TEST(AttemptSchedule, AnAddressFoundLateWaitsOnlyForTheHeadStartStillRunning) {
  AttemptSchedule s;
  s.add(v4a);
  EXPECT_EQ(s.next(t0), v4a);
  EXPECT_FALSE(s.add(v4a)); // announced again, on another interface or family
  EXPECT_EQ(s.due(), std::nullopt);
  ASSERT_TRUE(s.add(v6a));
  EXPECT_EQ(s.next(t0 + 100ms), std::nullopt);
  EXPECT_EQ(s.next(t0 + kHeadStart), v6a);
  ASSERT_TRUE(s.add(v4b)); // long after every head start ran out
  EXPECT_EQ(s.next(t0 + 3s), v4b);
  EXPECT_FALSE(s.add(v6a));
}

} // namespace
} // namespace kp::net::detail
