#pragma once

// The engine's three audio devices: the speaker pipe (the far end, read from its input), the
// microphone pipe (the phones' mix, played into its output) and an optional room output.
// The I/O threads exchange audio only through SampleRings and figures through atomics.

#include "core/dsp/gain.h"
#include "core/dsp/gap_concealer.h"
#include "core/dsp/rate_control.h"
#include "core/dsp/sample_ring.h"
#include "core/engine/room_check.h"
#include "core/engine/start_failure.h"
#include "platform/audio/hardware.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace kp {

struct AudioEngineTestAccess;

// Replaces the far end in `out` by the phones' mix; microphone pipe I/O thread.
using EngineCallback = void (*)(const float* far_end, float* out, uint32_t frames, void* ctx);

struct AudioEngineSettings {
  std::string speaker_uid;
  std::string mic_uid;
  std::string room_uid; // empty: no room output
  uint32_t block_frames = 128;
  double sample_rate = 48000.0;
  // The far end's fill towards the microphone pipe, when the pipes run on clocks of their own
  // (on one clock it needs no drift margin: see AudioEngine::open); the room output's always.
  double target_fill_ms = 25.0;
  double resync_ms = 60.0;
  uint64_t ring_frames = 16384;
};

struct AudioEngineStats {
  uint64_t speaker_callbacks = 0;
  uint64_t mic_callbacks = 0;
  uint64_t mic_underruns = 0;
  uint64_t speaker_overflows = 0;
  uint64_t resyncs = 0;
  double fill = 0.0;
  double fill_ms = 0.0;
  double drift_ppm = 0.0;
  float speaker_peak = 0.0f;
  float mic_peak = 0.0f;
  bool primed = false;
};

// The first device whose UID is exactly uid; 0 when none.
AudioObjectID find_audio_device_by_uid(const std::string& uid);

// Every buffer with data gets the mono sample on each channel of each of its frames, up to its
// own size; its frames beyond n are zeroed.
void fan_out_mono(AudioBufferList* list, uint32_t n, const float* mono);

class AudioEngine {
public:
  // How late a pipe's I/O cycle may come without the far end running short on the microphone
  // pipe, when the two pipes share one clock: the cover the far end's fill starts at, since the
  // first late cycle would otherwise find it short. Once cycles have come on time for
  // kFirstCoverHoldS since the start, or kCoverHoldS since the last late one, it shrinks to a
  // block beyond what the resampler reads ahead. A late cycle grows it back to the whole cover:
  // at once when the fill ran dry, else with no gap. The fill moves through the resampler at its
  // largest ratio (a block in 1.3 s), never cut. A start learns quickly that cycles come on time;
  // a machine seen busy is trusted again only after a minute, as a jitter buffer forgets quickly
  // at its start and slowly after.
  static constexpr double kCycleLateMs = 10.0;
  static constexpr double kFirstCoverHoldS = 10.0;
  static constexpr double kCoverHoldS = 60.0;

  AudioEngine() = default;
  ~AudioEngine();
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  // Set by the owner before open.
  void set_engine_callback(EngineCallback fn, void* ctx) {
    callback_ = fn;
    callback_ctx_ = ctx;
  }

  [[nodiscard]] std::string open(const AudioEngineSettings& settings);
  [[nodiscard]] std::string start();
  // Why the last open or start failed; none after a success.
  StartFailure failure() const { return failure_; }
  void stop();
  void close();

  AudioEngineStats stats() const;
  uint32_t channel_levels(float* out, uint32_t capacity) const;
  [[nodiscard]] std::string configure_device(AudioObjectID device, const char* label);

  bool has_room_output() const { return room_device_ != 0; }
  bool started() const { return started_; }
  // Plays the room-check chirp from its start at the room output's next render.
  void trigger_chirp() { chirp_.trigger.store(true, std::memory_order_release); }
  const Chirp& chirp() const { return chirp_; }

  static OSStatus speaker_pipe_ioproc(AudioObjectID device, const AudioTimeStamp* now,
                                      const AudioBufferList* input,
                                      const AudioTimeStamp* input_time, AudioBufferList* output,
                                      const AudioTimeStamp* output_time, void* client);
  static OSStatus mic_pipe_ioproc(AudioObjectID device, const AudioTimeStamp* now,
                                  const AudioBufferList* input, const AudioTimeStamp* input_time,
                                  AudioBufferList* output, const AudioTimeStamp* output_time,
                                  void* client);
  static OSStatus room_output_ioproc(AudioObjectID device, const AudioTimeStamp* now,
                                     const AudioBufferList* input, const AudioTimeStamp* input_time,
                                     AudioBufferList* output, const AudioTimeStamp* output_time,
                                     void* client);

  // The I/O steps, public for tests that drive them with their own buffer lists.
  void on_speaker_input(const AudioBufferList* list, uint32_t frames);
  void render_mic(AudioBufferList* list, uint32_t frames);
  void render_room(AudioBufferList* list, uint32_t frames);

private:
  friend struct AudioEngineTestAccess;

  // Keeps the reason beside the text it returns.
  std::string fail(StartFailure why, std::string text) {
    failure_ = why;
    return text;
  }

  AudioEngineSettings settings_;
  StartFailure failure_ = StartFailure::none;
  AudioObjectID speaker_device_ = 0;
  AudioObjectID mic_device_ = 0;
  AudioObjectID room_device_ = 0;
  AudioDeviceIOProcID speaker_proc_ = nullptr;
  AudioDeviceIOProcID mic_proc_ = nullptr;
  AudioDeviceIOProcID room_proc_ = nullptr;
  bool started_ = false;

  SampleRing ring_a_; // speaker pipe to microphone pipe
  SampleRing ring_b_; // speaker pipe to room output
  Chirp chirp_;

  std::vector<float> mono_;
  std::atomic<uint32_t> channel_count_{0};

  std::vector<float> mic_scratch_;
  std::vector<float> far_copy_;
  std::vector<float> mic_input_;
  float mic_leftover_[64] = {};
  uint64_t mic_leftover_count_ = 0;
  Resampler mic_resampler_;
  DriftController mic_drift_;
  double mic_target_ = 0.0;    // samples
  bool mic_locked_ = false;    // the pipes share one clock: the far end is read at its own rate
  double mic_floor_ = 0.0;     // the far end's fill on one clock while no cycle comes late
  double mic_cover_ = 0.0;     // the same once one has
  double mic_level_ = 0.0;     // where the fill stands on its way to the target, cycles on time
  uint64_t mic_on_time_ = 0;   // samples rendered since the last cycle came late
  bool mic_late_seen_ = false; // a cycle has come late since the start
  std::atomic<bool> primed_{false};
  GapConcealer far_concealer_; // the far end's gaps on the microphone path
  std::atomic<double> last_fill_{0.0};
  std::atomic<double> last_ratio_{1.0};

  std::vector<float> room_scratch_;
  std::vector<float> room_input_;
  float room_leftover_[64] = {};
  uint64_t room_leftover_count_ = 0;
  Resampler room_resampler_;
  DriftController room_drift_;
  std::atomic<bool> room_primed_{false};
  double room_target_ = 0.0;

  LevelMeter speaker_meter_;
  LevelMeter mic_meter_;
  // The meters belong to their I/O threads; these copies are what other threads read.
  std::atomic<float> speaker_peak_{0.0f};
  std::atomic<float> mic_peak_{0.0f};
  std::atomic<float> level_copy_[16] = {};

  std::atomic<uint64_t> speaker_callbacks_{0};
  std::atomic<uint64_t> mic_callbacks_{0};
  std::atomic<uint64_t> mic_underruns_{0};
  std::atomic<uint64_t> speaker_overflows_{0};
  std::atomic<uint64_t> resyncs_{0};

  EngineCallback callback_ = nullptr;
  void* callback_ctx_ = nullptr;
};

} // namespace kp
