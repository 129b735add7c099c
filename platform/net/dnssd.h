#pragma once

// DNS-SD through the Avahi daemon: advertising a service, browsing for services with
// their TXT records, and resolving one instance to an address.

#include "platform/net/queue.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kp::net {

struct ServiceInstance {
  std::string name;
  std::string type;   // "_orvane._udp"
  std::string domain; // "local."
  bool operator==(const ServiceInstance&) const = default;
};

// Whether two instance names name the same service: as DNS compares them, "Room Desk" and
// "room desk" are one.
bool same_instance_name(const std::string& a, const std::string& b);

// Keys are unique; a key may stand without a value ("flag") or with an empty one.
class TxtRecord {
public:
  struct Entry {
    std::string key;
    std::optional<std::string> value;
    bool operator==(const Entry&) const = default;
  };
  void set_key(const std::string& key, std::optional<std::string> value);
  // Null when the key is absent; otherwise its value, which may itself be absent.
  const Entry* access_key(const std::string& key) const;
  const std::vector<Entry>& entries() const { return entries_; }
  bool operator==(const TxtRecord&) const = default;

private:
  std::vector<Entry> entries_;
};

struct AdvertiseDescriptor {
  ServiceInstance service;
  std::optional<TxtRecord> txt;
};

// One published service, as advertised on one or more interfaces.
struct BrowseResult {
  ServiceInstance service;
  TxtRecord txt;
  size_t interfaces = 0;
};
using BrowseResultPtr = std::shared_ptr<const BrowseResult>;

enum BrowseChange : unsigned {
  kBrowseIdentical = 0,
  kBrowseAdded = 1u << 0,
  kBrowseRemoved = 1u << 1,
  kBrowseInterfaceAdded = 1u << 2,
  kBrowseInterfaceRemoved = 1u << 3,
  kBrowseTxtChanged = 1u << 4,
};

class Browser {
public:
  // old_result is null for an addition, new_result null for a removal.
  using ResultsHandler = std::function<void(BrowseResultPtr old_result, BrowseResultPtr new_result,
                                            unsigned changes, bool batch_complete)>;

  // Null for an empty type.
  static std::shared_ptr<Browser> create(const std::string& type, const std::string& domain,
                                         bool include_peer_to_peer);
  virtual ~Browser() = default;
  virtual void set_queue(QueuePtr queue) = 0;
  virtual void set_results_changed_handler(ResultsHandler handler) = 0;
  // False when the DNS-SD client could not be set up at all.
  [[nodiscard]] virtual bool start() = 0;
  // No handler runs after this returns.
  virtual void cancel() = 0;
};
using BrowserPtr = std::shared_ptr<Browser>;

// Keeps one service advertised while it lives.
class Advertisement {
public:
  // Null when the DNS-SD client could not be set up. A name taken by another service is
  // replaced by the daemon's alternative name.
  static std::unique_ptr<Advertisement> start(const AdvertiseDescriptor& descriptor, uint16_t port);
  virtual ~Advertisement() = default;
  // The name it is published under now: the descriptor's, or the daemon's alternative once
  // another service had it. Any thread.
  virtual std::string name() const = 0;
};

struct ResolvedAddress {
  std::string address; // numeric
  uint16_t port = 0;
  int interface_index = 0; // where it was announced: the scope of a link-local address
  bool operator==(const ResolvedAddress&) const = default;
};

// Resolves one instance to every address it is announced at, on every interface and in both
// families. found runs once for each address and port as it turns up, on an Avahi thread, for
// as long as the handle lives: a name may be answered on one link long after another.
// not_found runs instead, once, when the daemon finds no such instance in its lookup time or no
// DNS-SD client can be had. Destroying the handle ends the lookup; neither runs after that.
class ServiceResolve {
public:
  static std::unique_ptr<ServiceResolve> start(const ServiceInstance& instance,
                                               std::function<void(const ResolvedAddress&)> found,
                                               std::function<void()> not_found);
  virtual ~ServiceResolve() = default;
};

} // namespace kp::net
