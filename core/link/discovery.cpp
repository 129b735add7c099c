/*
 * Keeps the list of desktops found by DNS-SD browsing. start makes a browser, gives it a private
 * queue and a handler bound to the shared Impl, and stores it only once it has started. changed
 * runs on that queue and edits results under the mutex, results copies the list out, and stop
 * cancels the browser and empties the list.
 */
#include "core/link/discovery.h"

#include "platform/net/dnssd.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace kp {

struct Discovery::Impl {
  net::BrowserPtr browser; // null when not browsing
  net::QueuePtr queue = net::make_queue("nl.vardmoor.orvane.browse");
  mutable std::mutex mutex;
  std::vector<DiscoveredService> results;

  void changed(const net::BrowseResultPtr& old_result, const net::BrowseResultPtr& new_result,
               unsigned changes) {
    std::lock_guard lock(mutex);
    // Removal is tested first, so a change flagged as both removal and addition only removes.
    if (changes & net::kBrowseRemoved) {
      // Added entries never have an empty name, so a removal without an old result removes
      // nothing.
      std::string name = old_result ? old_result->service.name : std::string();
      std::erase_if(results, [&](const DiscoveredService& s) { return s.name == name; });
    } else if (changes & net::kBrowseAdded) {
      if (!new_result || new_result->service.name.empty()) return;
      const std::string& name = new_result->service.name;
      std::string version;
      if (const auto* v = new_result->txt.access_key("v"); v && v->value && !v->value->empty())
        version = *v->value;
      bool listed = std::any_of(results.begin(), results.end(),
                                [&](const DiscoveredService& s) { return s.name == name; });
      // A name already listed is not added again, and it keeps its first version.
      if (!listed) results.push_back(DiscoveredService{name, version});
    }
    // Interface and TXT changes leave the list as it is.
  }
};

Discovery::Discovery() : impl_(std::make_shared<Impl>()) {}

Discovery::~Discovery() { stop(); }

std::string Discovery::start() {
  if (impl_->browser) return {};
  auto browser = net::Browser::create(kServiceType, kServiceDomain, /*include_peer_to_peer=*/true);
  if (!browser) return "could not create a browse descriptor";
  browser->set_queue(impl_->queue);
  browser->set_results_changed_handler(
      [impl = impl_](net::BrowseResultPtr old_result, net::BrowseResultPtr new_result,
                     unsigned changes, bool) { impl->changed(old_result, new_result, changes); });
  // A browser that fails to start is not stored, so a later start tries again from scratch.
  if (!browser->start()) return "could not create a browser";
  impl_->browser = std::move(browser);
  return {};
}

void Discovery::stop() {
  // The browser guarantees no handler runs once cancel returns, so no stale result can
  // land in the emptied list.
  if (auto browser = std::exchange(impl_->browser, nullptr)) browser->cancel();
  std::lock_guard lock(impl_->mutex);
  impl_->results.clear();
}

std::vector<DiscoveredService> Discovery::results() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->results;
}

} // namespace kp
