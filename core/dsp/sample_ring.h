#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace kp {

// Lock-free single-producer, single-consumer ring of float samples. One thread
// writes, one thread reads; init and reset only while neither side runs.
class SampleRing {
public:
  // Larger requests are capped here: no stream in the system needs more than a
  // few seconds, and an absurd size must not loop or overflow.
  static constexpr uint64_t kMaxCapacity = uint64_t{1} << 24;

  SampleRing() = default;
  SampleRing(const SampleRing&) = delete;
  SampleRing& operator=(const SampleRing&) = delete;

  // Capacity becomes the smallest power of two strictly above the request
  // (one slot always stays empty), capped at kMaxCapacity.
  void init(uint64_t requested) {
    uint64_t cap = 1;
    const uint64_t want = std::min(requested, kMaxCapacity - 1) + 1;
    while (cap < want) cap <<= 1;
    storage_ = std::make_unique<float[]>(cap); // value-initialised: zeros
    capacity_ = cap;
    mask_ = cap - 1;
    write_.store(0, std::memory_order_relaxed);
    read_.store(0, std::memory_order_relaxed);
  }

  void reset() {
    write_.store(0, std::memory_order_relaxed);
    read_.store(0, std::memory_order_relaxed);
    if (storage_) std::memset(storage_.get(), 0, capacity_ * sizeof(float));
  }

  // Producer. Writes what fits and returns how much; a full ring drops the rest, since a
  // writer never waits for its reader. Writers that only count or ignore the loss say so.
  uint64_t write(const float* src, uint64_t n) {
    if (capacity_ == 0) return 0; // never sized
    const uint64_t w = write_.load(std::memory_order_relaxed);
    const uint64_t r = read_.load(std::memory_order_acquire);
    const uint64_t k = std::min(n, capacity_ - 1 - (w - r));
    if (k == 0) return 0;
    const uint64_t slot = w & mask_;
    const uint64_t first = std::min(k, capacity_ - slot);
    std::memcpy(storage_.get() + slot, src, first * sizeof(float));
    if (k > first) std::memcpy(storage_.get(), src + first, (k - first) * sizeof(float));
    write_.store(w + k, std::memory_order_release);
    return k;
  }

  // Consumer.
  uint64_t read(float* dst, uint64_t n) {
    const uint64_t r = read_.load(std::memory_order_relaxed);
    const uint64_t w = write_.load(std::memory_order_acquire);
    const uint64_t k = std::min(n, w - r);
    if (k == 0) return 0;
    const uint64_t slot = r & mask_;
    const uint64_t first = std::min(k, capacity_ - slot);
    std::memcpy(dst, storage_.get() + slot, first * sizeof(float));
    if (k > first) std::memcpy(dst + first, storage_.get(), (k - first) * sizeof(float));
    read_.store(r + k, std::memory_order_release);
    return k;
  }

  // Consumer.
  void skip(uint64_t n) {
    const uint64_t r = read_.load(std::memory_order_relaxed);
    const uint64_t w = write_.load(std::memory_order_acquire);
    read_.store(r + std::min(n, w - r), std::memory_order_release);
  }

  // Any thread. The read counter is loaded first: it never passes the write
  // counter, so a later load of the write counter cannot be below it. From a
  // third thread the pair is not taken at one instant, hence the clamp.
  uint64_t available() const {
    const uint64_t r = read_.load(std::memory_order_acquire);
    const uint64_t w = write_.load(std::memory_order_acquire);
    return std::min(w - r, capacity_ == 0 ? 0 : capacity_ - 1);
  }

  uint64_t free_space() const { return capacity_ == 0 ? 0 : capacity_ - 1 - available(); }

  uint64_t capacity() const { return capacity_; }

private:
  std::unique_ptr<float[]> storage_;
  uint64_t capacity_ = 0;
  uint64_t mask_ = 0;
  alignas(64) std::atomic<uint64_t> write_{0};
  alignas(64) std::atomic<uint64_t> read_{0};
};

} // namespace kp
