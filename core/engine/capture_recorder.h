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
//
// Each file keeps time: a sample lands at its place from the stream's first audio even when
// the writes before it failed (a full disk), so the gap reads as silence and the phones'
// files stay aligned. A file that cannot be made yet is tried again with the next audio.
class CaptureRecorder {
public:
  static constexpr uint32_t kTaps = 33;
  static constexpr uint32_t kHistory = 32;
  static constexpr uint32_t kChunk = 4096;
  static constexpr uint32_t kOutBlock = 2048;
  static constexpr uint32_t kHeaderBytes = 44;
  static constexpr uint32_t kOutputRate = 16000; // samples per second in the files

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
  // Writes that did not land in full, and files that could not be made (a full disk, a 4 GiB
  // file).
  uint64_t write_failures() const { return write_failures_.load(std::memory_order_relaxed); }
  // Whether the latest write (or making of a file) failed: recordings are not being saved now.
  bool failing() const { return failing_.load(std::memory_order_relaxed); }
  // The errno of the latest failure; 0 when none failed since the start.
  int last_error() const { return last_error_.load(std::memory_order_relaxed); }

  // Audio of one phone's stream that is missing from its file, in 16 kHz samples.
  struct Loss {
    uint32_t peer_id = 0;
    uint64_t samples = 0;
  };
  // Every stream of the latest run that lost audio, in the order they first did; kept after the
  // stop until the next start. Any thread.
  std::vector<Loss> losses() const;
  std::string folder() const;

  static const float* decimation_filter();

private:
  struct Stream {
    uint32_t peer_id = 0;
    SampleRing ring;
    std::string path;
    int fd = -1;                  // -1 until the first recorded audio that could be written
    bool unwritable = false;      // another file holds the name: audio is dropped
    uint32_t position = 0;        // samples from the stream's first audio: where the next one lands
    uint32_t samples_written = 0; // the end of the audio that reached the file
    uint64_t lost = 0;            // samples that did not reach it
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
  void failed(int error);
  void note_loss(Stream& s, uint64_t samples);

  std::string folder_;
  uint32_t input_rate_ = 0;
  std::atomic<bool> running_{false};
  std::atomic<bool> recording_{true};
  std::atomic<uint64_t> write_failures_{0};
  std::atomic<bool> failing_{false};
  std::atomic<int> last_error_{0};
  mutable std::mutex losses_mutex_; // never held during file work
  std::vector<Loss> losses_;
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
