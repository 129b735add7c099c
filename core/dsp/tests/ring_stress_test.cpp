// Two-thread and third-thread checks of the lock-free ring; run under TSan too.
#include "core/dsp/sample_ring.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace kp {
namespace {

// The producer writes 2,000,000 numbered samples in blocks of 333 and the consumer reads in blocks
// of 257, so block edges rarely line up with each other or with the 1024-slot wrap, while a third
// thread reads the fill figures.
TEST(SampleRingStress, ProducerConsumerSeeEverySampleInOrder) {
  SampleRing ring;
  ring.init(1000); // capacity 1024: transfers wrap constantly
  constexpr uint64_t kTotal = 2'000'000;
  std::atomic<bool> bad_figure{false};
  std::atomic<bool> done{false};

  std::thread producer([&] {
    std::vector<float> buf(333);
    uint64_t next = 0;
    while (next < kTotal) {
      const uint64_t n = std::min<uint64_t>(buf.size(), kTotal - next);
      // Indices are taken modulo 16777216 (2^24) because every integer below that converts to
      // float exactly, so the reader's exact comparison holds for each index.
      for (uint64_t i = 0; i < n; ++i) buf[i] = static_cast<float>((next + i) % 16777216);
      // write may accept fewer than n when the ring is full, so next advances only by what was
      // taken and the rest is offered again on the next pass.
      next += ring.write(buf.data(), n);
      // The ring holds at most capacity − 1 samples, so any larger figure is counted as bad.
      if (ring.free_space() > ring.capacity() - 1) bad_figure = true;
    }
  });
  std::thread observer([&] { // a third thread reading the figures
    while (!done.load()) {
      if (ring.available() > ring.capacity() - 1) bad_figure = true;
      if (ring.free_space() > ring.capacity() - 1) bad_figure = true;
    }
  });

  std::vector<float> buf(257);
  uint64_t expected = 0;
  bool in_order = true;
  while (expected < kTotal) {
    const uint64_t got = ring.read(buf.data(), buf.size());
    for (uint64_t i = 0; i < got; ++i) {
      if (buf[i] != static_cast<float>((expected + i) % 16777216)) in_order = false;
    }
    expected += got;
    // An empty skip from the reading thread, at an irregular subset of reads, must drop nothing,
    // or the order check above fails.
    if (expected % 7 == 3) ring.skip(0);
  }
  producer.join();
  // done is set only after the producer has joined, so the observer reads the figures for the
  // whole transfer.
  done = true;
  observer.join();
  EXPECT_TRUE(in_order);
  EXPECT_FALSE(bad_figure.load());
  // The producer writes exactly kTotal samples and the loop reads exactly that many, so nothing
  // should be left.
  EXPECT_EQ(ring.available(), 0u);
}

} // namespace
} // namespace kp
