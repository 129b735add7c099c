/*
 * Checks Peer's battery text, its raw-state mapping and its field-by-field equality.
 */
#include "app/base/peer.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace orvane {
namespace {

TEST(PeerBatteryText, ShowsAWholePercentOrNothingWhenUnknown) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // 0.999 gives "99%" because the cast truncates. 1e17 times 100 is 1e19, above 2^63 (about
  // 9.22e18), so it gives nothing.
  const struct {
    float battery;
    std::optional<QString> text;
  } rows[] = {
      {-1.0f, std::nullopt}, {nan, std::nullopt},   {inf, std::nullopt},
      {0.5f, "50%"},         {1.0f, "100%"},        {0.0f, "0%"},
      {0.999f, "99%"},       {1e17f, std::nullopt}, // 1e19 does not fit 64 bits
  };
  for (const auto& r : rows) {
    Peer p;
    p.battery = r.battery;
    EXPECT_EQ(p.batteryText(), r.text) << r.battery;
  }
  // 9e16 times 100 is about 9e18, just under 2^63, so it still gives a percentage.
  Peer large;
  large.battery = 9e16f;
  EXPECT_TRUE(large.batteryText().has_value());
}

TEST(PeerState, RawNumbersOutside0To5HaveNoState) {
  EXPECT_EQ(Peer::stateFromRaw(0), Peer::State::idle);
  EXPECT_EQ(Peer::stateFromRaw(2), Peer::State::awaitingApproval);
  EXPECT_EQ(Peer::stateFromRaw(5), Peer::State::closed);
  EXPECT_EQ(Peer::stateFromRaw(6), std::nullopt);
  EXPECT_EQ(Peer::stateFromRaw(-1), std::nullopt);
}

TEST(PeerEquality, ComparesEveryFieldAndANotANumberNeverEqualsItself) {
  Peer a;
  a.fingerprint = QByteArray(32, '\x01');
  Peer b = a;
  EXPECT_EQ(a, b);
  b.concealed = 1;
  EXPECT_NE(a, b);
  b = a;
  b.fingerprint[31] = 2;
  EXPECT_NE(a, b);
  b = a;
  // The defaulted operator== compares floats with ==, so a NaN peak makes a Peer unequal even to
  // itself.
  b.peak = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE(b, b);
}

} // namespace
} // namespace orvane
