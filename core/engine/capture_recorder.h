#pragma once

#include "core/dsp/sample_ring.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kp {

// Records each phone's decoded 48 kHz voice as a 16 kHz 16-bit mono WAV file
// `stream-<peer id>.wav` in a session folder. The tick thread writes into each
// stream's ring without a lock; a writer thread drains the rings every 100 ms,
// filters, decimates 3:1 and appends to the file, rewriting the header after
// every chunk so that the file is a complete WAV file at all times.
class CaptureRecorder {
public:
  static constexpr uint32_t kTaps = 33;
  static constexpr uint32_t kHistory = 32;
  static constexpr uint32_t kChunk = 4096;
  static constexpr uint32_t kOutBlock = 2048;
  static constexpr uint32_t kHeaderBytes = 44;

  CaptureRecorder() = default;
  ~CaptureRecorder();
  CaptureRecorder(const CaptureRecorder&) = delete;
  CaptureRecorder& operator=(const CaptureRecorder&) = delete;

  [[nodiscard]] bool start(const std::string& folder, uint32_t input_rate);
  // The ring to write this phone's audio into, or null (not running, no such
  // folder, or the file exists: an existing file is never overwritten). The
  // file is made when the first recorded audio reaches it, so a phone that
  // never streamed while recording leaves none.
  [[nodiscard]] SampleRing* open_stream(uint32_t peer_id);
  // Hands the final drain and close of one phone's file, and the freeing of its
  // ring, to the writer's next pass; never waits for the writer. The caller must
  // have stopped writing into the ring. An unknown id is ignored.
  void close_stream(uint32_t peer_id);
  void stop();

  void set_recording(bool on) { recording_.store(on, std::memory_order_relaxed); }
  bool recording() const { return recording_.load(std::memory_order_relaxed); }
  bool running() const { return running_.load(std::memory_order_acquire); }
  // Chunks that could not be written in full (a full disk, a 4 GiB file).
  uint64_t write_failures() const { return write_failures_.load(std::memory_order_relaxed); }
  std::string folder() const;

  static const float* decimation_filter();

private:
  struct Stream {
    uint32_t peer_id = 0;
    SampleRing ring;
    std::string path;
    int fd = -1;             // -1 until the first recorded audio
    bool unwritable = false; // the file could not be made: audio is dropped
    uint32_t samples_written = 0;
    float history[kHistory] = {};
    uint32_t phase = 0;
    std::vector<float> work;
  };

  friend struct CaptureRecorderTestAccess; // holds a writer pass open in tests

  void writer_loop();
  void close_handed_over();
  void drain_stream(Stream& s, bool final);
  void finalize_stream(Stream& s);
  [[nodiscard]] bool create_file(Stream& s);
  [[nodiscard]] bool append(Stream& s, const int16_t* samples, uint32_t count);

  std::string folder_;
  uint32_t input_rate_ = 0;
  std::atomic<bool> running_{false};
  std::atomic<bool> recording_{true};
  std::atomic<uint64_t> write_failures_{0};
  std::thread writer_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::unique_ptr<Stream>> streams_;
  // Held only to hand ids over, never during file work: the tick thread takes it.
  std::mutex closing_mutex_;
  std::vector<uint32_t> closing_;
};

// Rewrites the 44-byte header of a 16 kHz mono 16-bit WAV file at offset 0.
[[nodiscard]] bool write_wav_header(int fd, uint32_t samples_written);

} // namespace kp
