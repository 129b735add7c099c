// This machine's IPv4 address on the local network, for the connect hint that lets a phone
// connect by address when DNS-SD fails. No state; callable from the main thread.
#pragma once

#include <QString>
#include <optional>
#include <vector>

namespace orvane {

// One entry of the interface list, as the picker needs it.
struct InterfaceAddress {
  QString name;
  bool hasAddress = false;
  bool ipv4 = false;
  bool up = false;
  bool loopback = false;
  std::optional<QString> text; // numeric host text; none when it could not be made
};

// Of the wired and wireless interfaces (names beginning "eth", "en" or "wl") that are up, not
// loopback and carry a readable IPv4 address that is not link-local: the address of the lowest
// name in plain character order (en10 before en2); on equal names the first one listed.
std::optional<QString> pickLanAddress(const std::vector<InterfaceAddress>& entries);

// The picker over the system's interface list; none when there is no list or no candidate.
std::optional<QString> localIPv4Address();

} // namespace orvane
