/*
 * Simulates a two-ended datagram link in memory. An endpoint's send goes through enqueue, which
 * applies the MTU, down, loss and duplication settings and stamps each record with a due time and
 * a sequence number shared by both sides. pump later hands due records to the opposite endpoint's
 * callback. All link state, and each endpoint's callback pair, is guarded by the link's one mutex.
 */
#include "core/link/loopback.h"

#include <utility>

namespace kp {

// ---- LoopbackEndpoint -------------------------------------------------------

bool LoopbackEndpoint::send(const uint8_t* data, size_t len) {
  if (link_ == nullptr || !is_connected()) return false;
  return link_->enqueue(side_, data, len);
}

void LoopbackEndpoint::set_receive_callback(DatagramCallback fn, void* ctx) {
  // Set under the link's lock because pump copies fn_ and ctx_ together under it, so a delivery
  // never pairs a new function with an old context.
  std::lock_guard lock(link_->mutex_);
  fn_ = fn;
  ctx_ = ctx;
}

bool LoopbackEndpoint::is_connected() const { return connected_.load(std::memory_order_acquire); }

void LoopbackEndpoint::set_connected(bool connected) {
  connected_.store(connected, std::memory_order_release);
}

// ---- LoopbackLink -----------------------------------------------------------

LoopbackLink::LoopbackLink(uint64_t seed) : rng_(static_cast<uint32_t>(seed)) {}

LoopbackLink::Settings LoopbackLink::settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

void LoopbackLink::set_settings(const Settings& settings) {
  std::lock_guard lock(mutex_);
  settings_ = settings;
}

uint64_t LoopbackLink::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

LoopbackLink::Counters LoopbackLink::counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

size_t LoopbackLink::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_.size();
}

double LoopbackLink::uniform_from(uint32_t first, uint32_t second) {
  // second fills the high 32 bits; dropping 11 leaves 53, and scaling by 2^-53 maps them to [0,
  // 1): all-ones input gives (2^53 - 1) / 2^53.
  const uint64_t bits = uint64_t{second} << 32 | first;
  return static_cast<double>(bits >> 11) * 0x1.0p-53;
}

double LoopbackLink::draw_uniform() {
  const uint32_t first = static_cast<uint32_t>(rng_());
  const uint32_t second = static_cast<uint32_t>(rng_());
  return uniform_from(first, second);
}

uint64_t LoopbackLink::draw_jitter() {
  return std::uniform_int_distribution<uint64_t>(0, settings_.jitter_ns)(rng_);
}

uint64_t LoopbackLink::due_time() {
  return now_ + settings_.delay_ns + (settings_.jitter_ns > 0 ? draw_jitter() : 0);
}

bool LoopbackLink::enqueue(uint32_t sender_side, const uint8_t* data, size_t len) {
  std::lock_guard lock(mutex_);
  // Every call counts as sent, oversize ones included, and the MTU test comes first, so an
  // oversize datagram is refused even while the link is down.
  ++counters_.sent;
  if (len > settings_.mtu) {
    ++counters_.oversize;
    return false;
  }
  if (settings_.down) {
    ++counters_.dropped_down;
    return true;
  }
  // Each probability is tested only when above zero, so a zero setting takes nothing from the
  // generator and later jitter draws stay the same.
  if (settings_.loss_probability > 0.0 && settings_.loss_probability > draw_uniform()) {
    ++counters_.lost;
    return true;
  }
  in_flight_.push_back(Record{due_time(), next_sequence_++, sender_side & 1u,
                              std::vector<uint8_t>(data, data + len)});
  if (settings_.duplicate_probability > 0.0 && settings_.duplicate_probability > draw_uniform()) {
    ++counters_.duplicated;
    // The copy keeps the original's sequence number but draws its own due time, so with jitter it
    // may arrive first.
    Record copy = in_flight_.back();
    copy.due_ns = due_time();
    in_flight_.push_back(std::move(copy));
  }
  return true;
}

void LoopbackLink::pump(uint64_t elapsed_ns) {
  std::unique_lock lock(mutex_);
  const uint64_t target = now_ + elapsed_ns;
  for (;;) {
    auto next = in_flight_.end();
    // Finds the earliest record due by target, ties going to the lower sequence: due 5 with
    // sequence 9 and due 5 with sequence 3 deliver sequence 3 first.
    for (auto it = in_flight_.begin(); it != in_flight_.end(); ++it) {
      if (it->due_ns > target) continue;
      if (next == in_flight_.end() || it->due_ns < next->due_ns ||
          (it->due_ns == next->due_ns && it->sequence < next->sequence))
        next = it;
    }
    if (next == in_flight_.end()) {
      now_ = target;
      return;
    }
    Record record = std::move(*next);
    in_flight_.erase(next);
    // The clock steps to each due time, so a callback reading now() sees its delivery time, and
    // whatever it sends that falls due by target arrives in this same pump.
    now_ = record.due_ns;

    LoopbackEndpoint& receiver = endpoint(record.sender_side ^ 1u);
    const DatagramCallback fn = receiver.fn_;
    void* const ctx = receiver.ctx_;
    if (!receiver.is_connected() || fn == nullptr) continue;
    uint64_t& highest = highest_delivered_[record.sender_side];
    // Counted per sender against its highest delivered sequence; a duplicate carrying an equal
    // number is not a reorder.
    if (record.sequence < highest) ++counters_.reordered;
    highest = record.sequence > highest ? record.sequence : highest;
    ++counters_.delivered;

    // Call out unlocked: the receiver may send, or take its own lock.
    lock.unlock();
    fn(record.bytes.data(), record.bytes.size(), ctx);
    lock.lock();
  }
}

} // namespace kp
