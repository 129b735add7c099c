#pragma once

// Test helper: a stand-in audio server running with the real OrvaneAudio.driver
// bundle installed into a fresh temporary system root.
//
//   #include "platform/audio/testing.h"      // link: orvane_audio_testing
//
//   TEST(Engine, Opens) {
//     hal::testing::AudioServerWithDriver server;                // real-time clocks
//     AudioObjectID speaker = server.device("nl.vardmoor.orvane.speaker");
//     ...
//   }
//
//   hal::testing::AudioServerWithDriver server(hal::ClockKind::Manual);
//   server.advance_frames(512);   // host time += 512 frames at 48 kHz; due cycles run
//
// Each instance makes its own root under $TMPDIR (so parallel test processes do
// not meet) and removes it when destroyed; only one may live at a time in a process.
// Linking orvane_audio_testing also makes the build build the bundle first.

#include "platform/audio/hardware.h"

#include <cstdint>
#include <string>

namespace hal::testing {

// The longest single wait of a real-time I/O thread between cycles (0, the default: one wait
// to the next cycle). Benchmarks only, to run the server as it once slept, in slices.
void set_io_wait_slice(uint64_t ns);

// Where the build put OrvaneAudio.driver.
std::string built_driver_bundle();

// Copies a bundle folder into <root>/Library/Audio/Plug-Ins/HAL/.
void install_bundle(const std::string& root, const std::string& bundle_path);

class AudioServerWithDriver {
public:
  explicit AudioServerWithDriver(ClockKind clock = ClockKind::RealTime,
                                 UInt32 default_buffer_frames = 512);
  ~AudioServerWithDriver();
  AudioServerWithDriver(const AudioServerWithDriver&) = delete;
  AudioServerWithDriver& operator=(const AudioServerWithDriver&) = delete;

  const std::string& root() const { return root_; }
  // Client-side device id by UID, 0 when none.
  AudioObjectID device(const std::string& uid) const;
  // The loaded OrvaneAudio driver (AudioServerPlugInDriverRef), to call it directly.
  void* driver() const;
  // Manual clock only.
  void advance_frames(uint64_t frames, double sample_rate = 48000.0);

private:
  std::string root_;
};

} // namespace hal::testing
