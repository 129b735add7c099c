#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kp {

// A Hann-windowed linear sweep played on the room output; phones that hear it send it back.
struct Chirp {
  // The voice band, which every phone's microphone and the voice coder carry.
  double start_hz = 300.0;
  double end_hz = 3000.0;
  double duration_s = 0.2;
  double rate = 48000.0;
  float amplitude = 0.2f;
  // Playback state of the room output's instance; position == length() while idle.
  uint64_t position = 0;
  std::atomic<bool> trigger{false};

  Chirp() = default;
  explicit Chirp(double rate_hz) : rate(rate_hz) {}
  Chirp(double start, double end, double duration, double rate_hz, float amp)
      : start_hz(start), end_hz(end), duration_s(duration), rate(rate_hz), amplitude(amp) {}
  Chirp(const Chirp& o) { *this = o; }
  Chirp& operator=(const Chirp& o);

  uint64_t length() const;
  float sample(uint64_t n) const;
  // Adds the rest of the sweep into block while it plays; room output I/O thread only.
  void add_into(float* block, size_t count);
};

// One phone's recording of what came back after the chirp; guarded by the phone's mutex.
struct RoomCheckCapture {
  Chirp chirp;
  std::vector<float> buffer;
  uint64_t position = 0;
  bool armed = false;

  // Sizes the buffer for the chirp plus extra_s; leaves it disarmed.
  void arm(const Chirp& settings, double extra_s);
  void push(const float* samples, size_t count);
};

struct ChirpDetection {
  bool valid = false;
  double delay_ms = 0.0;
  double peak = 0.0;
  double second_peak = 0.0;
  double floor = 0.0;
};

// Normalised cross-correlation of the capture against its chirp.
ChirpDetection detect_chirp(const RoomCheckCapture& capture);

// heard: a clear, single correlation peak well above the noise floor.
bool chirp_heard(const ChirpDetection& d);

struct RoomCheckResult {
  uint32_t peer_id = 0;
  std::string name;
  double delay_ms = 0.0;
  double peak = 0.0;
  bool heard = false;
};

} // namespace kp
