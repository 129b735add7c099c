// Which service names DNS-SD takes to be the same instance.

#include "platform/net/dnssd.h"

#include <gtest/gtest.h>

namespace kp::net {
namespace {

TEST(InstanceName, ComparedAsDnsComparesThem) {
  struct Case {
    const char* typed;
    const char* advertised;
    bool same;
  };
  const Case cases[] = {
      {"Room Desk", "Room Desk", true},
      {"room desk", "Room Desk", true},
      {"ROOM DESK", "Room Desk", true},
      {"Room Desk", "Room Desk 2", false},
      {"Room Desk ", "Room Desk", false},
      {"Room-Desk", "Room Desk", false},
      {"", "", true},
      // Only ASCII letters fold: other bytes, such as UTF-8's, must match exactly.
      {"Caf\xC3\xA9", "caf\xC3\xA9", true},
      {"caf\xC3\xA9", "CAF\xC3\x89", false},
      // '@' and '`' sit next to the letters; '[' and '{' too.
      {"@", "`", false},
      {"[", "{", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_instance_name(c.typed, c.advertised), c.same)
        << '"' << c.typed << "\" vs \"" << c.advertised << '"';
    EXPECT_EQ(same_instance_name(c.advertised, c.typed), c.same);
  }
}

} // namespace
} // namespace kp::net
