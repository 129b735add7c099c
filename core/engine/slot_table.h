#pragma once

// Where the microphone pipe's I/O thread writes each mixer slot's mix-minus: the send ring of
// the phone in that slot. And the rule that frees a phone that leaves: its entry is cleared
// first, then the phone is retired, and it is freed only once every I/O cycle that began
// before its retirement has ended, since such a cycle may still hold its ring. One I/O thread
// runs the cycles, so they end in the order they began, and a count of each tells it.
//
// Threads: the I/O thread brackets each cycle with begin_cycle and end_cycle and reads entries
// in between; it takes no lock. Entries change under `mutex()`, which the engine also holds
// for the mixer's slot claims and releases. The tick thread retires and frees phones; a stop
// takes the rest once the tick has ended.

#include "core/dsp/sample_ring.h"
#include "platform/sync/mutex.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kp {

struct EnginePeer;

class SlotTable {
public:
  using PeerRef = std::shared_ptr<EnginePeer>;

  Mutex& mutex() RETURN_CAPABILITY(mutex_) { return mutex_; }
  // Under mutex(), before the I/O thread runs: `count` empty entries.
  void reset(size_t count) REQUIRES(mutex_);
  // Under mutex(); an entry beyond the table is ignored.
  void set(size_t slot, SampleRing* ring) REQUIRES(mutex_) {
    if (slot < count_) entries_[slot].store(ring);
  }
  void clear_all() REQUIRES(mutex_) {
    for (size_t i = 0; i < count_; ++i) entries_[i].store(nullptr);
  }
  size_t size() const { return count_; }

  // I/O thread.
  void begin_cycle() { begun_.fetch_add(1); }
  SampleRing* ring(size_t slot) const { return entries_[slot].load(); }
  void end_cycle() { ended_.fetch_add(1); }

  // Tick thread: a phone whose entry is cleared waits here for the cycles that may still hold
  // its ring.
  void retire(PeerRef peer);
  // Tick thread: lets go of the phones no cycle can still reach; of all when no I/O thread runs.
  void free_retired(bool io_stopped);
  // Tick thread: whether a phone still waits to be freed.
  bool has_retired() const { return !retired_.empty(); }
  // Once the tick has ended: every retired phone, for the caller to let go of.
  void take_retired(std::vector<PeerRef>& out);

private:
  struct Retired {
    PeerRef peer;
    uint64_t begun_mark; // cycles begun when it was retired
  };

  Mutex mutex_;
  // Replaced only before the I/O thread runs; the entries themselves are atomics it reads.
  std::unique_ptr<std::atomic<SampleRing*>[]> entries_;
  size_t count_ = 0;
  std::atomic<uint64_t> begun_{0};
  std::atomic<uint64_t> ended_{0};
  std::vector<Retired> retired_;
};

} // namespace kp
