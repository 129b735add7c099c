/*
 * Between start and stop, a QTimer calls refresh every 15 s; each refresh replaces the address
 * with the lookup's result, even none, and always emits addressChanged.
 */
#include "app/controller/local_address_watch.h"

namespace orvane {

LocalAddressWatch::LocalAddressWatch(Lookup lookup, QObject* parent)
    : QObject(parent), lookup_(std::move(lookup)) {
  timer_.setInterval(15000);
  connect(&timer_, &QTimer::timeout, this, &LocalAddressWatch::refresh);
}

void LocalAddressWatch::start() {
  refresh();
  timer_.start();
}

void LocalAddressWatch::stop() { timer_.stop(); }

void LocalAddressWatch::refresh() {
  address_ = lookup_();
  emit addressChanged();
}

} // namespace orvane
