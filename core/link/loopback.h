#pragma once

// An in-process simulated datagram link: two transports joined by a fixed
// delay, random jitter, loss and duplication, and the reordering jitter
// causes. Time moves only through pump(), so a fixed seed gives the same
// deliveries at the same simulated times on every run.
//
// Sends may come from any thread; pump() from one thread at a time, and the
// receive callbacks run inside it without the link's lock held, so a
// receiver may take its own lock and send from inside its callback.

#include "core/link/transport.h"
#include "core/link/wire.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <vector>

namespace kp {

class LoopbackLink;

class LoopbackEndpoint final : public Transport {
public:
  LoopbackEndpoint(const LoopbackEndpoint&) = delete;
  LoopbackEndpoint& operator=(const LoopbackEndpoint&) = delete;

  bool send(const uint8_t* data, size_t len) override;
  void set_receive_callback(DatagramCallback fn, void* ctx) override;
  bool is_connected() const override;

  // Connected from construction; a disconnected endpoint neither sends nor
  // receives.
  void set_connected(bool connected);
  uint32_t side() const { return side_; }

private:
  friend class LoopbackLink;
  LoopbackEndpoint(LoopbackLink* link, uint32_t side) : link_(link), side_(side) {}

  LoopbackLink* link_ = nullptr;
  uint32_t side_ = 0;
  DatagramCallback fn_ = nullptr; // fn_ and ctx_ under the link's lock
  void* ctx_ = nullptr;
  std::atomic<bool> connected_{true};
};

class LoopbackLink {
public:
  struct Settings {
    double loss_probability = 0.0;
    double duplicate_probability = 0.0;
    uint64_t delay_ns = 1'000'000;
    uint64_t jitter_ns = 0; // each datagram gets an extra 0..jitter_ns, inclusive
    bool down = false;      // drop everything, though sends still succeed
    uint64_t mtu = kMaxDatagram;
  };

  struct Counters {
    uint64_t sent = 0;
    uint64_t delivered = 0;
    uint64_t lost = 0;
    uint64_t dropped_down = 0;
    uint64_t oversize = 0;
    uint64_t duplicated = 0;
    uint64_t reordered = 0;
  };

  explicit LoopbackLink(uint64_t seed);
  LoopbackLink(const LoopbackLink&) = delete;
  LoopbackLink& operator=(const LoopbackLink&) = delete;

  LoopbackEndpoint endpoint0{this, 0};
  LoopbackEndpoint endpoint1{this, 1};
  LoopbackEndpoint& endpoint(uint32_t side) { return side == 0 ? endpoint0 : endpoint1; }

  Settings settings() const;
  void set_settings(const Settings& settings);

  // Called by the endpoints; true when the datagram was taken (even if it is
  // then lost), false only when it exceeds the MTU.
  bool enqueue(uint32_t sender_side, const uint8_t* data, size_t len);
  // Advances the link's clock by elapsed_ns, delivering everything due in
  // order of due time, then sequence.
  void pump(uint64_t elapsed_ns);

  uint64_t now() const;
  Counters counters() const;
  size_t in_flight() const;

  // A uniform real in [0, 1) from two consecutive generator outputs. Only the
  // top 53 bits are used, so it can never round up to 1.0.
  static double uniform_from(uint32_t first, uint32_t second);

private:
  friend class LoopbackEndpoint;

  struct Record {
    uint64_t due_ns;
    uint64_t sequence;
    uint32_t sender_side;
    std::vector<uint8_t> bytes;
  };

  double draw_uniform();
  uint64_t draw_jitter();
  uint64_t due_time();

  mutable std::mutex mutex_;
  Settings settings_{};
  std::deque<Record> in_flight_;
  std::mt19937 rng_;
  uint64_t now_ = 0;
  uint64_t next_sequence_ = 0;
  uint64_t highest_delivered_[2] = {0, 0};
  Counters counters_{};
};

} // namespace kp
