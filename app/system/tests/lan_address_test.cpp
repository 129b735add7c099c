/*
 * Tests the interface picker on hand-built entries, and the system walk against Qt's own interface
 * list. Each table row names a case, its entries and the address expected. The system test only
 * checks that the answer is one of the candidates Qt reports, since the machine's interfaces are
 * not known in advance.
 */
#include "app/system/lan_address.h"

#include <QHostAddress>
#include <QNetworkInterface>
#include <gtest/gtest.h>

namespace orvane {
namespace {

// Builds an entry that is usable on every flag (has an address, IPv4, up, not loopback) with the
// given text. The tests then change one field to make it unusable.
InterfaceAddress up(const char* name, const char* address) {
  return {name, true, true, true, false, QString(address)};
}

TEST(LanAddressPicker, ChoosesTheLowestWiredOrWirelessNameWithAUsableAddress) {
  InterfaceAddress down = up("en0", "192.168.1.20");
  down.up = false;
  InterfaceAddress loopback = up("en0", "127.0.0.1");
  loopback.loopback = true;
  InterfaceAddress ipv6 = up("en0", "fe80::1");
  ipv6.ipv4 = false;
  // Built with empty text and then reset, so this entry carries no text at all.
  InterfaceAddress unreadable = up("en0", "");
  unreadable.text.reset();
  InterfaceAddress noAddress = up("en0", "");
  noAddress.hasAddress = false;
  const struct {
    const char* what;
    std::vector<InterfaceAddress> entries;
    std::optional<QString> picked;
  } rows[] = {
      {"lowest name", {up("en7", "10.0.0.5"), up("en0", "192.168.1.20")}, "192.168.1.20"},
      {"character order", {up("en2", "10.0.0.2"), up("en10", "10.0.0.10")}, "10.0.0.10"},
      {"link-local only", {up("en0", "169.254.3.4")}, std::nullopt},
      {"down, loopback, other names",
       {down, loopback, up("lo", "127.0.0.1"), up("docker0", "172.17.0.1"), up("tun0", "10.8.0.1")},
       std::nullopt},
      {"first of two on one interface",
       {up("wlp2s0", "10.1.1.1"), up("wlp2s0", "10.1.1.2")},
       "10.1.1.1"},
      {"eth and wl names", {up("wlan0", "10.0.0.9"), up("eth0", "10.0.0.8")}, "10.0.0.8"},
      {"unusable entries skipped",
       {ipv6, unreadable, noAddress, up("enp3s0", "10.2.0.1")},
       "10.2.0.1"},
      {"no network", {}, std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(pickLanAddress(r.entries), r.picked) << r.what;
}

TEST(LanAddress, TheSystemWalkPicksOneOfThisMachinesOwnCandidates) {
  // Qt's own interface list tells what the walk may answer on whatever machine runs this.
  QStringList candidates;
  for (const QNetworkInterface& i : QNetworkInterface::allInterfaces()) {
    const QString name = i.name();
    if (!(i.flags() & QNetworkInterface::IsUp) || (i.flags() & QNetworkInterface::IsLoopBack))
      continue;
    if (!name.startsWith("eth") && !name.startsWith("en") && !name.startsWith("wl")) continue;
    for (const QNetworkAddressEntry& e : i.addressEntries()) {
      const QHostAddress a = e.ip();
      // Mirrors the picker's address rules: IPv4 only, and not link-local 169.254.x.x.
      if (a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLinkLocal())
        candidates << a.toString();
    }
  }
  const std::optional<QString> address = localIPv4Address();
  // With no candidate, the walk must find none too.
  if (candidates.isEmpty()) {
    EXPECT_EQ(address, std::nullopt);
  } else {
    ASSERT_TRUE(address.has_value());
    EXPECT_TRUE(candidates.contains(*address)) << address->toStdString();
  }
}

} // namespace
} // namespace orvane
