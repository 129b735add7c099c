/*
 * Advertises a service, browses for services with their TXT records, and resolves one instance to
 * addresses, all through the Avahi client library. Each of the three object types owns an
 * AvahiLoop, whose threaded poll runs every Avahi callback on its own thread. The client state
 * callback builds the entry group, the browser or the resolvers once the client is running. The
 * browser keeps per-name state built from (interface, protocol) reports and posts changes to the
 * caller's queue through a shared Core, which cancel can silence. The resolver chains service
 * browser, per-report resolver and A/AAAA record browsers, with a separate whole-name resolve that
 * only decides give-up.
 */
#include "platform/net/dnssd.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/defs.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace kp::net {

// A key already present keeps its position and only has its value replaced; a new key is appended.
// For example, setting a=1, then b, then a=2 leaves entries a=2 and b, in that order.
void TxtRecord::set_key(const std::string& key, std::optional<std::string> value) {
  for (auto& e : entries_) {
    if (e.key == key) {
      e.value = std::move(value);
      return;
    }
  }
  entries_.push_back(Entry{key, std::move(value)});
}

// The pointer points into entries_, so a later set_key that appends can invalidate it.
const TxtRecord::Entry* TxtRecord::access_key(const std::string& key) const {
  for (const auto& e : entries_)
    if (e.key == key) return &e;
  return nullptr;
}

bool same_instance_name(const std::string& a, const std::string& b) {
  // DNS compares names ignoring the case of ASCII letters only; other bytes must match.
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  // Unequal lengths return false before std::equal runs, because the three-iterator form only
  // bounds the walk by a. For example, "Room" and "ROOM" match, but "Room" and "Rooms" do not.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(static_cast<unsigned char>(x)) == lower(static_cast<unsigned char>(y));
         });
}

namespace {

// Avahi's default domain is the local one; passing null keeps its own spelling of it.
const char* avahi_domain(const std::string& domain) {
  // Both "local" and "local." map to null. Otherwise the pointer is domain's own buffer, so it
  // stays valid only while the caller's string lives.
  return domain.empty() || domain == "local." || domain == "local" ? nullptr : domain.c_str();
}

TxtRecord txt_from(AvahiStringList* list) {
  TxtRecord txt;
  // Avahi keeps the list newest first; restore the published order.
  std::vector<AvahiStringList*> items;
  // The list is singly linked, so its nodes are gathered into a vector before they can be walked
  // in reverse.
  for (AvahiStringList* l = list; l; l = avahi_string_list_get_next(l)) items.push_back(l);
  std::reverse(items.begin(), items.end());
  for (AvahiStringList* l : items) {
    char* key = nullptr;
    char* value = nullptr;
    size_t size = 0;
    // Nodes that fail to parse, or that have no key, are skipped.
    if (avahi_string_list_get_pair(l, &key, &value, &size) < 0 || !key) continue;
    std::optional<std::string> v;
    // An absent value marks a bare key, while "key=" gives an empty value. The size-aware
    // constructor keeps any embedded NUL bytes.
    if (value) v = std::string(value, size);
    // After the reversal the first occurrence in published order wins, and later duplicates of a
    // key are dropped.
    if (!txt.access_key(key)) txt.set_key(key, std::move(v));
    // Both strings are allocated by avahi_string_list_get_pair, so they are freed here whether or
    // not they were used.
    avahi_free(key);
    avahi_free(value);
  }
  return txt;
}

// avahi_string_list_add prepends, so the list comes out newest first, which is the order txt_from
// reverses. The caller owns the list and must free it.
AvahiStringList* txt_to(const TxtRecord& txt) {
  AvahiStringList* list = nullptr;
  for (const auto& e : txt.entries()) {
    list = e.value ? avahi_string_list_add_pair_arbitrary(
                         list, e.key.c_str(), reinterpret_cast<const uint8_t*>(e.value->data()),
                         e.value->size())
                   : avahi_string_list_add(list, e.key.c_str());
  }
  return list;
}

// One Avahi client on its own event thread. Callbacks run on that thread.
class AvahiLoop {
public:
  // The steps run in order: create the poll, bind the client to it, then start the thread. After a
  // failure the partial state stays behind for the destructor to free.
  bool start(AvahiClientCallback callback, void* userdata, AvahiClientFlags flags) {
    poll_ = avahi_threaded_poll_new();
    if (!poll_) return false;
    int error = 0;
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), flags, callback, userdata, &error);
    if (!client_) return false;
    return avahi_threaded_poll_start(poll_) == 0;
  }
  // Stops the event thread first, so no callback runs once this returns.
  void stop() {
    if (poll_) avahi_threaded_poll_stop(poll_);
  }
  // The thread is stopped before the client is freed, and the poll is freed last because the
  // client was created on it.
  ~AvahiLoop() {
    stop();
    if (client_) avahi_client_free(client_);
    if (poll_) avahi_threaded_poll_free(poll_);
  }
  // Taking the poll's lock lets code on another thread touch Avahi objects while the event thread
  // is running.
  void lock() { avahi_threaded_poll_lock(poll_); }
  void unlock() { avahi_threaded_poll_unlock(poll_); }
  AvahiClient* client() const { return client_; }

private:
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
};

class AvahiAdvertisement final : public Advertisement {
public:
  AvahiAdvertisement(const AdvertiseDescriptor& d, uint16_t port)
      : descriptor_(d), name_(d.service.name), port_(port) {}
  // The loop stops first, so no callback can touch group_ while it is being freed. The group is
  // also freed before loop_'s destructor frees the client.
  ~AvahiAdvertisement() override {
    loop_.stop();
    if (group_) avahi_entry_group_free(group_);
  }
  bool start() {
    // Waits for a daemon that is not up yet rather than giving up on the advertisement.
    return loop_.start(&client_changed, this, AVAHI_CLIENT_NO_FAIL);
  }
  std::string name() const override {
    std::lock_guard lock(name_lock_);
    return name_;
  }

private:
  // A running client publishes. A collision or re-registration resets the group, withdrawing its
  // entries; because publish only fills an empty group, the next running notice publishes again.
  static void client_changed(AvahiClient* c, AvahiClientState state, void* userdata) {
    auto* self = static_cast<AvahiAdvertisement*>(userdata);
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      self->publish(c);
      break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
      if (self->group_) avahi_entry_group_reset(self->group_);
      break;
    default:
      break;
    }
  }

  // Other group states are ignored. On a collision the service is renamed, the group is emptied,
  // and the service is republished under the new name.
  static void group_changed(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
    auto* self = static_cast<AvahiAdvertisement*>(userdata);
    if (state != AVAHI_ENTRY_GROUP_COLLISION) return;
    self->take_alternative_name();
    avahi_entry_group_reset(g);
    self->publish(avahi_entry_group_get_client(g));
  }

  // The group is created only once. A group that already holds entries is left as it is, so
  // repeated running notices do not add duplicates.
  void publish(AvahiClient* c) {
    if (!group_) group_ = avahi_entry_group_new(c, &group_changed, this);
    if (!group_ || !avahi_entry_group_is_empty(group_)) return;
    // Without a descriptor TXT record, null is passed and no TXT strings are added.
    AvahiStringList* txt = descriptor_.txt ? txt_to(*descriptor_.txt) : nullptr;
    int r = avahi_entry_group_add_service_strlst(
        group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name_.c_str(),
        descriptor_.service.type.c_str(), avahi_domain(descriptor_.service.domain), nullptr, port_,
        txt);
    // The list is freed right after the call, whatever the call returned.
    avahi_string_list_free(txt);
    // A local name clash takes the next alternative name and tries again, recursing until the add
    // stops reporting a collision.
    if (r == AVAHI_ERR_COLLISION) {
      take_alternative_name();
      publish(c);
      return;
    }
    // Any other error leaves the group empty and uncommitted, so a later running notice tries
    // again.
    if (r == 0) avahi_entry_group_commit(group_);
  }

  // On the Avahi thread; name() reads it from others.
  void take_alternative_name() {
    // Only the Avahi thread writes name_, so it can be read here without the lock. The lock only
    // keeps name() from reading in the middle of the assignment.
    char* alternative = avahi_alternative_service_name(name_.c_str());
    std::lock_guard lock(name_lock_);
    name_ = alternative;
    avahi_free(alternative);
  }

  AdvertiseDescriptor descriptor_;
  // It is mutable so that the const name() can lock it.
  mutable std::mutex name_lock_;
  std::string name_;
  uint16_t port_;
  AvahiEntryGroup* group_ = nullptr;
  AvahiLoop loop_; // declared last: stopped first
};

// Reports are kept per (interface, protocol); a service is one result across all of them.
using ReportKey = std::pair<AvahiIfIndex, AvahiProtocol>;

class AvahiBrowser final : public Browser, public std::enable_shared_from_this<AvahiBrowser> {
public:
  AvahiBrowser(std::string type, std::string domain)
      : type_(std::move(type)), domain_(std::move(domain)) {}
  ~AvahiBrowser() override { cancel(); }

  // The queue must be set before start, since start refuses to run without one.
  void set_queue(QueuePtr queue) override { queue_ = std::move(queue); }
  // The handler lives in core_, so queued events see it once cancel has cleared it.
  void set_results_changed_handler(ResultsHandler h) override { core_->handler = std::move(h); }

  bool start() override {
    // A second start is refused, so one browser never gets two clients. A failed loop is dropped,
    // which allows start to be retried.
    if (!queue_ || loop_) return false;
    core_->queue = queue_;
    loop_ = std::make_unique<AvahiLoop>();
    if (!loop_->start(&client_changed, this, AVAHI_CLIENT_NO_FAIL)) {
      loop_.reset();
      return false;
    }
    return true;
  }

  // The cancelled flag and the handler are cleared from within the queue, so a posted event that
  // runs later finds both cleared. A repeated call, such as the one from the destructor, skips
  // this step and finds loop_ already null.
  void cancel() override {
    if (queue_ && !core_->cancelled) {
      auto core = core_;
      queue_->sync([core] {
        core->cancelled = true;
        core->handler = nullptr;
      });
    }
    // The flag is also set when there is no queue, so emit posts nothing afterwards.
    core_->cancelled = true;
    if (loop_) {
      // The event thread is stopped before the resolvers and the browser are freed, so no callback
      // can run on freed Avahi objects.
      loop_->stop();
      for (auto& [name, service] : services_)
        for (auto& [key, resolver] : service.resolvers) avahi_service_resolver_free(resolver);
      services_.clear();
      if (browser_) avahi_service_browser_free(browser_);
      browser_ = nullptr;
      loop_.reset();
    }
  }

private:
  // What the queue side needs; outlives the browser while events are in flight.
  struct Core {
    QueuePtr queue;
    ResultsHandler handler;
    // The flag is atomic because cancel writes it on the caller's thread while emit and queued
    // events read it on other threads.
    std::atomic<bool> cancelled{false};
  };

  // resolvers holds the live resolver for each report, and resolved holds the reports that
  // produced FOUND. current is the last result emitted; it is null until the first FOUND and
  // non-null whenever resolved is not empty.
  struct Service {
    std::map<ReportKey, AvahiServiceResolver*> resolvers;
    std::set<ReportKey> resolved;
    BrowseResultPtr current;
  };

  static void client_changed(AvahiClient* c, AvahiClientState state, void* userdata) {
    auto* self = static_cast<AvahiBrowser*>(userdata);
    // The browser is made once, on the first running notice; later notices keep it.
    if (state != AVAHI_CLIENT_S_RUNNING || self->browser_) return;
    self->browser_ =
        avahi_service_browser_new(c, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, self->type_.c_str(),
                                  avahi_domain(self->domain_), AvahiLookupFlags(0), &browsed, self);
  }

  static void browsed(AvahiServiceBrowser* b, AvahiIfIndex iface, AvahiProtocol proto,
                      AvahiBrowserEvent event, const char* name, const char* type,
                      const char* domain, AvahiLookupResultFlags, void* userdata) {
    auto* self = static_cast<AvahiBrowser*>(userdata);
    if (!name) return;
    ReportKey key{iface, proto};
    if (event == AVAHI_BROWSER_NEW) {
      // The name's entry is created on its first NEW report.
      Service& s = self->services_[name];
      // A repeated NEW for the same (interface, protocol) is ignored. Browser events other than
      // NEW and REMOVE are ignored as well.
      if (s.resolvers.count(key)) return;
      AvahiServiceResolver* r = avahi_service_resolver_new(
          avahi_service_browser_get_client(b), iface, proto, name, type, domain, AVAHI_PROTO_UNSPEC,
          AvahiLookupFlags(0), &resolved, self);
      // If the resolver cannot be made, the entry may stay with both sets empty until a REMOVE for
      // it erases it.
      if (r) s.resolvers[key] = r;
    } else if (event == AVAHI_BROWSER_REMOVE) {
      auto it = self->services_.find(name);
      if (it == self->services_.end()) return;
      Service& s = it->second;
      if (auto r = s.resolvers.find(key); r != s.resolvers.end()) {
        avahi_service_resolver_free(r->second);
        s.resolvers.erase(r);
      }
      // Only a report that had resolved changes the result. For example, with eth0 IPv4 and eth0
      // IPv6 resolved (interfaces 2), removing IPv6 emits InterfaceRemoved with interfaces 1, and
      // removing the last report emits Removed with a null new result.
      if (s.resolved.erase(key)) {
        BrowseResultPtr old = s.current;
        if (s.resolved.empty()) {
          s.current = nullptr;
          self->emit(old, nullptr, kBrowseRemoved);
        } else {
          // A copy is made so that the result already handed to handlers is never changed.
          auto next = std::make_shared<BrowseResult>(*old);
          next->interfaces = s.resolved.size();
          s.current = next;
          self->emit(old, next, kBrowseInterfaceRemoved);
        }
      }
      // The entry is kept while any resolver or any resolved report remains.
      if (s.resolvers.empty() && s.resolved.empty()) self->services_.erase(it);
    }
  }

  static void resolved(AvahiServiceResolver* r, AvahiIfIndex iface, AvahiProtocol proto,
                       AvahiResolverEvent event, const char* name, const char* type,
                       const char* domain, const char*, const AvahiAddress*, uint16_t,
                       AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
    auto* self = static_cast<AvahiBrowser*>(userdata);
    if (!name) return;
    auto it = self->services_.find(name);
    if (it == self->services_.end()) return;
    Service& s = it->second;
    ReportKey key{iface, proto};
    if (event != AVAHI_RESOLVER_FOUND) {
      // This report could not be resolved; the service stays as the others describe it.
      if (auto f = s.resolvers.find(key); f != s.resolvers.end() && f->second == r) {
        avahi_service_resolver_free(r);
        s.resolvers.erase(f);
      }
      if (s.resolvers.empty() && s.resolved.empty()) self->services_.erase(it);
      return;
    }
    TxtRecord record = txt_from(txt);
    // new_report is false when an already-resolved report delivers FOUND again.
    bool new_report = s.resolved.insert(key).second;
    BrowseResultPtr old = s.current;
    // On the first FOUND the service's name, type and domain come from this report, and later
    // reports never change them.
    if (!old) {
      auto added = std::make_shared<BrowseResult>();
      added->service = ServiceInstance{name, type ? type : "", domain ? domain : ""};
      added->txt = std::move(record);
      added->interfaces = 1;
      s.current = added;
      self->emit(nullptr, added, kBrowseAdded);
      return;
    }
    // For example, a second report with the same TXT emits InterfaceAdded only. A repeat FOUND
    // with a different TXT emits TxtChanged, and a repeat with the same TXT emits nothing.
    unsigned changes = new_report ? kBrowseInterfaceAdded : kBrowseIdentical;
    // Records compare their entries in order, so the same keys in a different order count as a
    // change.
    if (!(record == old->txt)) changes |= kBrowseTxtChanged;
    if (changes == kBrowseIdentical) return;
    auto next = std::make_shared<BrowseResult>(*old);
    next->txt = std::move(record);
    next->interfaces = s.resolved.size();
    s.current = next;
    self->emit(old, next, changes);
  }

  // The lambda holds core by shared_ptr, so it stays valid after the browser is gone. cancelled is
  // checked both before posting and when the event runs. batch_complete is passed as true.
  void emit(BrowseResultPtr old_result, BrowseResultPtr new_result, unsigned changes) {
    auto core = core_;
    if (core->cancelled || !core->queue) return;
    core->queue->async([core, old_result, new_result, changes] {
      if (core->cancelled || !core->handler) return;
      core->handler(old_result, new_result, changes, true);
    });
  }

  std::string type_, domain_;
  QueuePtr queue_;
  std::shared_ptr<Core> core_ = std::make_shared<Core>();
  // On the Avahi thread.
  AvahiServiceBrowser* browser_ = nullptr;
  std::map<std::string, Service> services_;
  // It is null before start and after cancel.
  std::unique_ptr<AvahiLoop> loop_;
};

// The instance is browsed for on every interface and family; each report's SRV record gives
// the host and port there, and the host's A and AAAA records there give every address. One
// resolve of the whole name runs beside them only for the daemon's verdict that there is none.
class AvahiResolve final : public ServiceResolve {
public:
  AvahiResolve(std::function<void(const ResolvedAddress&)> found, std::function<void()> not_found)
      : found_(std::move(found)), not_found_(std::move(not_found)) {}
  // The loop stops before anything is freed. Record browser slots whose creation failed hold null
  // and are skipped.
  ~AvahiResolve() override {
    loop_.stop();
    for (auto& [key, host] : hosts_)
      for (AvahiRecordBrowser* b : host.records)
        if (b) avahi_record_browser_free(b);
    for (auto& [key, resolver] : resolvers_) avahi_service_resolver_free(resolver);
    if (verdict_) avahi_service_resolver_free(verdict_);
    if (browser_) avahi_service_browser_free(browser_);
  }

  // instance_ is set before the loop starts, because the callbacks read it.
  bool start(const ServiceInstance& instance) {
    instance_ = instance;
    // With no flags, a missing daemon makes client creation fail and start return false, instead
    // of waiting. A client that fails later reaches give_up through client_changed.
    return loop_.start(&client_changed, this, AvahiClientFlags(0));
  }

private:
  // The addresses of one host as announced on one interface, with the port its SRV record gave.
  struct HostLookup {
    // The record callbacks receive the HostLookup rather than the resolve, so they need this
    // pointer to report.
    AvahiResolve* owner = nullptr;
    AvahiIfIndex iface = AVAHI_IF_UNSPEC;
    uint16_t port = 0;
    AvahiRecordBrowser* records[2] = {nullptr, nullptr}; // A, AAAA
  };

  static void client_changed(AvahiClient* c, AvahiClientState state, void* userdata) {
    auto* self = static_cast<AvahiResolve*>(userdata);
    if (state == AVAHI_CLIENT_FAILURE) {
      self->give_up();
      return;
    }
    if (state != AVAHI_CLIENT_S_RUNNING || self->browser_) return;
    const ServiceInstance& instance = self->instance_;
    self->browser_ = avahi_service_browser_new(c, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                               instance.type.c_str(), avahi_domain(instance.domain),
                                               AvahiLookupFlags(0), &browsed, self);
    self->verdict_ = avahi_service_resolver_new(
        c, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, instance.name.c_str(), instance.type.c_str(),
        avahi_domain(instance.domain), AVAHI_PROTO_UNSPEC, AVAHI_LOOKUP_NO_ADDRESS, &judged, self);
    // If either lookup could not be made, the resolve gives up; give_up itself keeps not_found to
    // one call.
    if (!self->browser_ || !self->verdict_) self->give_up();
  }

  static void judged(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                     const char*, const char*, const char*, const char*, const AvahiAddress*,
                     uint16_t, AvahiStringList*, AvahiLookupResultFlags, void* userdata) {
    auto* self = static_cast<AvahiResolve*>(userdata);
    // FOUND is ignored here, because addresses come only from the per-report path; a failure or
    // timeout gives up.
    if (event != AVAHI_RESOLVER_FOUND) self->give_up();
  }

  static void browsed(AvahiServiceBrowser* b, AvahiIfIndex iface, AvahiProtocol proto,
                      AvahiBrowserEvent event, const char* name, const char* type,
                      const char* domain, AvahiLookupResultFlags, void* userdata) {
    auto* self = static_cast<AvahiResolve*>(userdata);
    // Only NEW reports whose name matches are followed. Removals are ignored, so the lookups run
    // until destruction.
    if (event != AVAHI_BROWSER_NEW || !name || !same_instance_name(self->instance_.name, name))
      return;
    ReportKey key{iface, proto};
    // Each report key gets one resolver; a repeated NEW is ignored.
    if (self->resolvers_.count(key)) return;
    AvahiServiceResolver* r = avahi_service_resolver_new(
        avahi_service_browser_get_client(b), iface, proto, name, type, domain, AVAHI_PROTO_UNSPEC,
        AVAHI_LOOKUP_NO_ADDRESS, &resolved, self);
    if (r) self->resolvers_[key] = r;
  }

  static void resolved(AvahiServiceResolver* r, AvahiIfIndex iface, AvahiProtocol,
                       AvahiResolverEvent event, const char*, const char*, const char*,
                       const char* host_name, const AvahiAddress*, uint16_t port, AvahiStringList*,
                       AvahiLookupResultFlags, void* userdata) {
    auto* self = static_cast<AvahiResolve*>(userdata);
    if (event != AVAHI_RESOLVER_FOUND || !host_name) return;
    // A host reported through both IPv4 and IPv6 on one interface gets a single HostLookup, and it
    // keeps the port from the first report.
    auto [it, added] = self->hosts_.try_emplace({iface, host_name});
    if (!added) return;
    HostLookup& host = it->second;
    host.owner = self;
    host.iface = iface;
    host.port = port;
    const uint16_t types[2] = {AVAHI_DNS_TYPE_A, AVAHI_DNS_TYPE_AAAA};
    // Both families are browsed on this interface. The userdata is the map node, which stays at
    // the same address. A record browser that fails to be created leaves its slot null.
    for (int i = 0; i < 2; ++i)
      host.records[i] = avahi_record_browser_new(avahi_service_resolver_get_client(r), iface,
                                                 AVAHI_PROTO_UNSPEC, host_name, AVAHI_DNS_CLASS_IN,
                                                 types[i], AvahiLookupFlags(0), &recorded, &host);
  }

  static void recorded(AvahiRecordBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event,
                       const char*, uint16_t, uint16_t type, const void* rdata, size_t size,
                       AvahiLookupResultFlags, void* userdata) {
    auto* host = static_cast<HostLookup*>(userdata);
    if (event != AVAHI_BROWSER_NEW || !rdata) return;
    // Only A and AAAA records were requested, so anything that is not A is treated as AAAA.
    const int family = type == AVAHI_DNS_TYPE_A ? AF_INET : AF_INET6;
    // A length that does not match the family is dropped before inet_ntop: an A record must be 4
    // bytes and an AAAA record 16.
    if (size != (family == AF_INET ? 4u : 16u)) return;
    char text[INET6_ADDRSTRLEN];
    if (!inet_ntop(family, rdata, text, sizeof text)) return;
    host->owner->report(ResolvedAddress{text, host->port, int(host->iface)});
  }

  void report(const ResolvedAddress& address) {
    // The same address, port and interface arriving from two record browsers is reported only
    // once.
    if (std::find(reported_.begin(), reported_.end(), address) != reported_.end()) return;
    reported_.push_back(address);
    found_(address);
  }

  // Once an address is out, the attempts on it decide; a daemon lost later takes nothing back.
  void give_up() {
    // not_found runs at most once, and never after found has run.
    if (gave_up_ || !reported_.empty()) return;
    gave_up_ = true;
    not_found_();
  }

  std::function<void(const ResolvedAddress&)> found_;
  std::function<void()> not_found_;
  ServiceInstance instance_;
  // On the Avahi thread.
  AvahiServiceBrowser* browser_ = nullptr;
  AvahiServiceResolver* verdict_ = nullptr;
  std::map<ReportKey, AvahiServiceResolver*> resolvers_;
  std::map<std::pair<AvahiIfIndex, std::string>, HostLookup> hosts_; // nodes stay put
  std::vector<ResolvedAddress> reported_;
  bool gave_up_ = false;
  AvahiLoop loop_;
};

} // namespace

std::shared_ptr<Browser> Browser::create(const std::string& type, const std::string& domain,
                                         bool /*include_peer_to_peer: Avahi browses all links*/) {
  // The browser is returned unstarted; the caller sets the queue and the handler, then calls
  // start.
  if (type.empty()) return nullptr;
  return std::make_shared<AvahiBrowser>(type, domain);
}

std::unique_ptr<Advertisement> Advertisement::start(const AdvertiseDescriptor& descriptor,
                                                    uint16_t port) {
  auto a = std::make_unique<AvahiAdvertisement>(descriptor, port);
  // If start fails, the object is destroyed here, which stops its loop.
  if (!a->start()) return nullptr;
  return a;
}

std::unique_ptr<ServiceResolve>
ServiceResolve::start(const ServiceInstance& instance,
                      std::function<void(const ResolvedAddress&)> found,
                      std::function<void()> not_found) {
  auto r = std::make_unique<AvahiResolve>(std::move(found), std::move(not_found));
  if (!r->start(instance)) return nullptr;
  return r;
}

} // namespace kp::net
