/*
 * Holds listener-side datagrams in fixed per-thread lanes and sends those of each socket in one
 * `send_many` call at flush. A Scope points this thread's `t_lane` at one lane.
 * `hold_in_current_batch` copies the destination and bytes into that lane's next free slot, or
 * returns false so the caller sends at once. `flush` groups every used slot by its ServerPort,
 * counts failures, then releases the held references and empties the lanes.
 */
#include "platform/net/server_port.h"

#include <cstring>

namespace kp::net {

namespace {
constexpr size_t kMaxHeld = 1472; // the largest datagram a connection hands on
} // namespace

struct SendBatch::Impl {
  struct Held {
    std::shared_ptr<detail::ServerPort> port; // keeps the socket's owner until the flush
    SendFailures failures;
    sockaddr_storage to{};
    socklen_t to_len = 0;
    uint8_t* data = nullptr; // a slot of its lane's bytes
    size_t len = 0;
    bool taken = false;
  };
  struct Lane {
    std::vector<Held> held;
    std::vector<uint8_t> bytes;
    size_t used = 0;
  };

  std::vector<Lane> lanes;
  // Flush scratch, room for every datagram of every lane.
  std::vector<Held*> order;
  std::vector<Held*> group;
  std::vector<mmsghdr> messages;
  std::vector<iovec> vectors;
  std::unique_ptr<bool[]> failed;
};

namespace {
thread_local SendBatch::Impl::Lane* t_lane = nullptr;
} // namespace

SendBatch::SendBatch(size_t lanes, size_t datagrams_per_lane) : impl_(std::make_unique<Impl>()) {
  impl_->lanes.resize(lanes);
  for (auto& lane : impl_->lanes) {
    lane.held.resize(datagrams_per_lane);
    lane.bytes.resize(datagrams_per_lane * kMaxHeld);
    // Each slot points into `bytes` at `i * kMaxHeld`. `bytes` is never resized afterwards, so
    // these pointers stay valid.
    for (size_t i = 0; i < datagrams_per_lane; ++i) lane.held[i].data = &lane.bytes[i * kMaxHeld];
  }
  const size_t total = lanes * datagrams_per_lane;
  impl_->order.reserve(total);
  // A single port may own every held datagram, so the flush scratch is sized for the total;
  // `order` is only reserved so its push_backs allocate nothing.
  impl_->group.resize(total);
  impl_->messages.resize(total);
  impl_->vectors.resize(total);
  impl_->failed = std::make_unique<bool[]>(total);
}

SendBatch::~SendBatch() { flush(); }

SendBatch::Scope::Scope(SendBatch& batch, size_t lane) {
  // An out-of-range lane leaves `t_lane` null, so sends on this thread are not held.
  t_lane = lane < batch.impl_->lanes.size() ? &batch.impl_->lanes[lane] : nullptr;
}

SendBatch::Scope::~Scope() { t_lane = nullptr; }

void SendBatch::flush() {
  Impl& b = *impl_;
  b.order.clear();
  for (auto& lane : b.lanes)
    for (size_t i = 0; i < lane.used; ++i) b.order.push_back(&lane.held[i]);
  // One system call per socket: the desktop's phones all share the listener's.
  for (Impl::Held* first : b.order) {
    // A slot already sent with an earlier group is skipped. Example: order A(p1), B(p2), C(p1)
    // sends A and C together, then B, then skips C.
    if (first->taken) continue;
    detail::ServerPort* port = first->port.get();
    size_t count = 0;
    for (Impl::Held* h : b.order) {
      if (h->taken || h->port.get() != port) continue;
      h->taken = true;
      b.vectors[count] = iovec{h->data, h->len};
      b.messages[count] = mmsghdr{};
      b.messages[count].msg_hdr.msg_name = &h->to;
      b.messages[count].msg_hdr.msg_namelen = h->to_len;
      b.messages[count].msg_hdr.msg_iov = &b.vectors[count];
      b.messages[count].msg_hdr.msg_iovlen = 1;
      b.failed[count] = false;
      b.group[count++] = h;
    }
    port->send_many(b.messages.data(), count, b.failed.get());
    for (size_t i = 0; i < count; ++i)
      if (b.failed[i] && b.group[i]->failures) b.group[i]->failures->fetch_add(1);
  }
  // Dropping the port references here lets a ServerPort go once the flush is done; clearing
  // `taken` readies the slots for reuse.
  for (Impl::Held* h : b.order) {
    h->port.reset();
    h->failures.reset();
    h->taken = false;
  }
  for (auto& lane : b.lanes) lane.used = 0;
}

namespace detail {

bool hold_in_current_batch(const std::shared_ptr<ServerPort>& port,
                           const asio::ip::udp::endpoint& peer, const uint8_t* data, size_t len,
                           const SendFailures& failures) {
  SendBatch::Impl::Lane* lane = t_lane;
  // Not held (false): no open scope, a full lane, a datagram over `kMaxHeld`, or an address too
  // large for `sockaddr_storage`.
  if (!lane || lane->used == lane->held.size() || len > kMaxHeld ||
      peer.size() > sizeof(sockaddr_storage))
    return false;
  SendBatch::Impl::Held& h = lane->held[lane->used++];
  h.port = port;
  h.failures = failures;
  std::memcpy(&h.to, peer.data(), peer.size());
  h.to_len = static_cast<socklen_t>(peer.size());
  std::memcpy(h.data, data, len);
  h.len = len;
  return true;
}

} // namespace detail
} // namespace kp::net
