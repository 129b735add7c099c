#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kp {

// The desktop's DNS-SD service type and domain: the listener advertises it under them, the
// phone's browser looks for them and a connect by service name resolves them, so the three
// must agree.
inline constexpr const char* kServiceType = "_orvane._udp";
inline constexpr const char* kServiceDomain = "local.";

struct DiscoveredService {
  std::string name;    // DNS-SD instance name: the desktop's name
  std::string version; // TXT "v"; empty when absent or empty
};

// The phone's browser for desktops on the local network.
class Discovery {
public:
  Discovery();
  ~Discovery();
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  // Empty on success or when already browsing; otherwise one error text.
  [[nodiscard]] std::string start();
  // Stops browsing and empties the list. Not called concurrently with start.
  void stop();
  // A snapshot in the order found; any thread.
  std::vector<DiscoveredService> results() const;

  struct Impl;

private:
  std::shared_ptr<Impl> impl_;
};

} // namespace kp
