/*
 * Turns the system's interface list into plain entries and picks one IPv4 address from them.
 * localIPv4Address walks the getifaddrs list, records each entry's name, flags and numeric host
 * text, frees the list, and then hands the entries to pickLanAddress, which keeps the lowest-named
 * usable candidate.
 */
#include "app/system/lan_address.h"

#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

namespace orvane {

std::optional<QString> pickLanAddress(const std::vector<InterfaceAddress>& entries) {
  const InterfaceAddress* kept = nullptr;
  // The strict < below means an equal name never replaces the kept entry, so of two wlp2s0
  // addresses the first one listed wins.
  for (const InterfaceAddress& e : entries) {
    if (!e.hasAddress || !e.ipv4 || !e.up || e.loopback) continue;
    if (!e.name.startsWith(u"eth") && !e.name.startsWith(u"en") && !e.name.startsWith(u"wl")) {
      continue;
    }
    if (!e.text || e.text->startsWith(u"169.254.")) continue;
    // QString's < compares UTF-16 code units: plain character order for interface names.
    if (kept == nullptr || e.name < kept->name) kept = &e;
  }
  if (kept == nullptr) return std::nullopt;
  return kept->text;
}

std::optional<QString> localIPv4Address() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0 || list == nullptr) return std::nullopt;
  std::vector<InterfaceAddress> entries;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    InterfaceAddress e;
    e.name = QString::fromLocal8Bit(i->ifa_name);
    e.hasAddress = i->ifa_addr != nullptr;
    // hasAddress is tested first because ifa_addr can be null for interfaces that carry no
    // address.
    e.ipv4 = e.hasAddress && i->ifa_addr->sa_family == AF_INET;
    e.up = (i->ifa_flags & IFF_UP) != 0;
    e.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    if (e.ipv4) {
      char host[NI_MAXHOST] = {};
      if (getnameinfo(i->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0,
                      NI_NUMERICHOST) == 0) {
        e.text = QString::fromLatin1(host, static_cast<qsizetype>(strnlen(host, sizeof host)));
      }
    }
    entries.push_back(std::move(e));
  }
  // The entries hold their own QStrings, so the system list can be freed before picking.
  freeifaddrs(list);
  return pickLanAddress(entries);
}

} // namespace orvane
