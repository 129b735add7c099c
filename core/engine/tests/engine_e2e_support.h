#pragma once

// End-to-end helpers: a "meeting application" on the two pipes, a room output whose sound the
// phones nearby pick up, phones that speak a tone and record what they are sent, and a driver
// thread that runs the phones and their simulated links in real time.

#include "core/dsp/receive_stream.h"
#include "core/dsp/sample_ring.h"
#include "core/dsp/voice_coder.h"
#include "core/link/client_session.h"
#include "core/link/dtls_transport.h"
#include "core/link/loopback.h"
#include "platform/audio/hardware.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kp::e2e {

// A receive stream's figures, read every few milliseconds from a phone's join on.
struct StreamReading {
  double t = 0.0; // seconds since the join
  double drift_ppm = 0.0;
  double buffered_ms = 0.0;
  double target_ms = 0.0;    // the jitter buffer's
  double estimate_ppm = 0.0; // the skew learnt, which drift_ppm includes
};

inline double mean_between(const std::vector<StreamReading>& r, double from, double to,
                           double StreamReading::*field) {
  double sum = 0.0;
  size_t n = 0;
  for (const auto& x : r)
    if (x.t >= from && x.t < to) sum += x.*field, ++n;
  return n ? sum / static_cast<double>(n) : NAN;
}

// Mean amplitude of the component at hz over 100 ms blocks.
double tone_amplitude(const std::vector<float>& x, double hz, double rate = 48000.0);

// Plays a tone into the speaker pipe and records the microphone pipe, as a meeting
// application would.
class MeetingApp {
public:
  MeetingApp(AudioObjectID speaker_pipe, AudioObjectID mic_pipe, double hz, float amplitude);
  ~MeetingApp();
  // The application stops playing into the speaker pipe and lets go of its output.
  void stop_playing();
  // Everything the microphone pipe delivered since the last call.
  std::vector<float> take_recording();

private:
  static OSStatus play(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                       const AudioTimeStamp*, AudioBufferList* out, const AudioTimeStamp*,
                       void* ctx);
  static OSStatus record(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in,
                         const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*, void* ctx);
  AudioObjectID speaker_, mic_;
  AudioDeviceIOProcID play_proc_ = nullptr, record_proc_ = nullptr;
  double phase_ = 0.0, increment_;
  float amplitude_;
  SampleRing recorded_;
  std::vector<float> chunk_;
};

class TonePhone {
public:
  TonePhone(std::string name, uint8_t id_byte, double hz, bool hears_room);
  ~TonePhone();

  // Connects over a new simulated link (jitter, loss); returns the desktop's end.
  std::shared_ptr<Transport> connect_simulated(uint64_t seed, uint64_t jitter_ns, double loss);
  // Connects over DTLS to 127.0.0.1:port; empty on success.
  std::string connect_dtls(uint16_t port, const std::vector<uint8_t>& key);
  void disconnect();

  // Driver thread: one 10 ms step.
  void step();
  // Driver thread: advance the simulated link.
  void pump(uint64_t ns);
  // Room output I/O thread: what the room plays reaches this phone's microphone.
  void hear_room(const float* interleaved, uint32_t frames, uint32_t channels);

  void set_speaker_muted(bool muted);
  bool active();
  uint32_t peer_id();
  // Downlink audio received since the last call.
  std::vector<float> take_heard();
  uint64_t audio_packets() const { return audio_packets_.load(); }

  const std::string name;
  const double hz;
  const bool hears_room;

private:
  static void on_datagram(const uint8_t* data, size_t len, void* ctx);
  void attach(Transport* transport);

  std::mutex mutex_;
  ClientSession session_;
  VoiceEncoder encoder_;
  ReceiveStream downlink_;
  DeviceId id_{};
  std::shared_ptr<LoopbackLink> link_;
  std::shared_ptr<DtlsTransport> dtls_;
  Transport* transport_ = nullptr;
  double phase_ = 0.0;
  uint32_t timestamp_ = 0;
  bool speaker_muted_ = false;
  SampleRing room_;
  std::vector<float> frame_, room_frame_, heard_;
  std::atomic<uint64_t> audio_packets_{0};
};

// Steps every phone every 10 ms against a monotonic deadline and pumps the simulated links.
class PhoneDriver {
public:
  explicit PhoneDriver(std::vector<TonePhone*> phones);
  ~PhoneDriver();

private:
  void run();
  std::vector<TonePhone*> phones_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

} // namespace kp::e2e
