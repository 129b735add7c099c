#pragma once

// What the opaque C handles hold; for the interface's implementation and for
// tests that look behind it.

#include "core/client/kp_client.h"
#include "core/client/phone_client.h"
#include "core/link/discovery.h"

#include <memory>
#include <mutex>
#include <vector>

struct kp_client {
  std::unique_ptr<kp::PhoneClient> impl;
};

struct kp_browser {
  kp::Discovery discovery;
  std::mutex lock; // guards the snapshot
  std::vector<kp::DiscoveredService> snapshot;
};
