#pragma once

// The phone client against the real desktop engine, which runs on the real plug-in's two pipes
// in the stand-in audio server and listens on 127.0.0.1: a meeting application on the pipes,
// the phone's audio threads, and an engine to start.

#include "core/client/client_handle.h"
#include "core/client/tests/test_desktop.h"
#include "core/engine/kp_engine.h"
#include "platform/audio/hardware.h"
#include "platform/audio/testing.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace kp::client_test {

using kp::test::eventually;
using namespace std::chrono_literals;

constexpr const char* kSpeakerUid = "nl.vardmoor.orvane.speaker";
constexpr const char* kMicUid = "nl.vardmoor.orvane.microphone";

struct ClientDeleter {
  void operator()(kp_client* c) const { kp_client_destroy(c); }
};
using ClientPtr = std::unique_ptr<kp_client, ClientDeleter>;

// Amplitude of the f Hz component of a mono block at 48 kHz (Goertzel).
inline double tone_amplitude(const float* x, size_t n, size_t stride, double f) {
  const double w = 2.0 * M_PI * f / 48000.0;
  const double k = 2.0 * std::cos(w);
  double s1 = 0.0, s2 = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double s0 = x[i * stride] + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
  return n ? 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(n) : 0.0;
}

inline void raise_to(std::atomic<double>& a, double v) {
  double cur = a.load();
  while (v > cur && !a.compare_exchange_weak(cur, v)) {
  }
}

// Plays the far end into the speaker pipe, as the meeting application would,
// and listens to the microphone pipe for the phones' 1 kHz tone.
class MeetingApp {
public:
  // keep_microphone: also keeps what the microphone pipe carries (its first channel), up to a
  // minute of it.
  explicit MeetingApp(hal::testing::AudioServerWithDriver& server, bool keep_microphone = false)
      : speaker_(server.device(kSpeakerUid)), mic_(server.device(kMicUid)) {
    if (keep_microphone) kept_.reserve(48000 * 60);
    AudioDeviceCreateIOProcID(speaker_, &MeetingApp::play, this, &play_proc_);
    AudioDeviceCreateIOProcID(mic_, &MeetingApp::record, this, &record_proc_);
    AudioDeviceStart(speaker_, play_proc_);
    AudioDeviceStart(mic_, record_proc_);
  }
  ~MeetingApp() {
    AudioDeviceDestroyIOProcID(speaker_, play_proc_);
    AudioDeviceDestroyIOProcID(mic_, record_proc_);
  }

  // Stops listening to the microphone pipe; what it kept can be read from then on.
  void stop_listening() { AudioDeviceStop(mic_, record_proc_); }
  const std::vector<float>& microphone() const { return kept_; }
  // How many frames of the microphone pipe it has kept so far.
  size_t kept_frames() const { return kept_frames_.load(std::memory_order_relaxed); }

  // How many frames the microphone pipe has carried to it: the desktop's own clock, which a
  // busy machine slows down together with everything the desktop does.
  uint64_t frames() const { return frames_.load(std::memory_order_relaxed); }
  // Waits until the microphone pipe has carried `seconds` more of audio; no other deadline.
  void wait_pipe_seconds(double seconds) const {
    const uint64_t until = frames() + uint64_t(seconds * 48000.0);
    while (frames() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // Largest 1 kHz amplitude heard in one I/O cycle since the last reset.
  double heard() const { return heard_.load(); }
  void reset_heard() { heard_.store(0.0); }
  void set_far_end(bool on) { far_end_on_ = on; }

private:
  static OSStatus play(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                       const AudioTimeStamp*, AudioBufferList* out, const AudioTimeStamp*,
                       void* ctx) {
    auto* self = static_cast<MeetingApp*>(ctx);
    if (!self->far_end_on_ || out == nullptr || out->mNumberBuffers == 0) return 0;
    AudioBuffer& b = out->mBuffers[0];
    const UInt32 ch = std::max<UInt32>(b.mNumberChannels, 1);
    const size_t frames = b.mDataByteSize / (sizeof(float) * ch);
    auto* data = static_cast<float*>(b.mData);
    for (size_t i = 0; i < frames; ++i) {
      const float v = 0.4f * static_cast<float>(std::sin(self->phase_));
      self->phase_ += 2.0 * M_PI * 440.0 / 48000.0;
      if (self->phase_ > 2.0 * M_PI) self->phase_ -= 2.0 * M_PI;
      for (UInt32 c = 0; c < ch; ++c) data[i * ch + c] = v;
    }
    return 0;
  }

  static OSStatus record(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in,
                         const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*,
                         void* ctx) {
    auto* self = static_cast<MeetingApp*>(ctx);
    if (in == nullptr || in->mNumberBuffers == 0 || in->mBuffers[0].mData == nullptr) return 0;
    const AudioBuffer& b = in->mBuffers[0];
    const UInt32 ch = std::max<UInt32>(b.mNumberChannels, 1);
    const size_t frames = b.mDataByteSize / (sizeof(float) * ch);
    const auto* data = static_cast<const float*>(b.mData);
    raise_to(self->heard_, tone_amplitude(data, frames, ch, 1000.0));
    self->frames_.fetch_add(frames, std::memory_order_relaxed);
    for (size_t i = 0; i < frames && self->kept_.size() < self->kept_.capacity(); ++i)
      self->kept_.push_back(data[i * ch]); // within what was reserved: no allocation
    self->kept_frames_.store(self->kept_.size(), std::memory_order_relaxed);
    return 0;
  }

  AudioObjectID speaker_, mic_;
  AudioDeviceIOProcID play_proc_ = nullptr, record_proc_ = nullptr;
  std::atomic<bool> far_end_on_{true};
  double phase_ = 0.0; // the speaker's I/O thread only
  std::atomic<double> heard_{0.0};
  std::vector<float> kept_; // the microphone pipe's I/O thread only, until it stops
  std::atomic<size_t> kept_frames_{0};
  std::atomic<uint64_t> frames_{0};
};

// The phone's audio threads: a 1 kHz tone in, the loudest pulled block out.
class PhoneAudio {
public:
  explicit PhoneAudio(kp_client* c)
      : c_(c), capture_([this] { capture(); }), playback_([this] { playback(); }) {}
  ~PhoneAudio() { stop(); }
  void stop() {
    stop_ = true;
    if (capture_.joinable()) capture_.join();
    if (playback_.joinable()) playback_.join();
  }
  double loudest_pull() const { return loudest_.load(); }
  // What the speaker played, up to a minute of it; read once stopped.
  const std::vector<float>& played() const { return played_; }

private:
  void capture() {
    kp::test::ToneSource tone(0.5f, 1000.0);
    float block[480];
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      tone.fill(block, 480);
      kp_client_push_mic(c_, block, 480);
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  }
  void playback() {
    float block[480];
    played_.reserve(48000 * 60);
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      kp_client_pull_speaker(c_, block, 480);
      if (played_.size() + 480 <= played_.capacity())
        played_.insert(played_.end(), block, block + 480);
      raise_to(loudest_, tone_amplitude(block, 480, 1, 440.0));
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  }
  kp_client* c_;
  std::atomic<bool> stop_{false};
  std::atomic<double> loudest_{0.0};
  std::vector<float> played_;
  std::thread capture_, playback_;
};

class ClientEngine : public ::testing::Test {
protected:
  void SetUp() override {
    engine_ = kp_engine_create();
    capture_dir_ = std::filesystem::temp_directory_path() /
                   ("kp-client-capture-" + std::to_string(::getpid()));
    std::filesystem::create_directories(capture_dir_);
  }
  void TearDown() override {
    kp_engine_destroy(engine_);
    std::error_code ec;
    std::filesystem::remove_all(capture_dir_, ec);
  }

  void start(bool auto_approve, uint16_t port = 0, uint8_t key_fill = 0x42) {
    const auto key = kp::test::test_key(key_fill);
    kp_engine_config cfg{};
    cfg.speaker_uid = kSpeakerUid;
    cfg.mic_uid = kMicUid;
    cfg.name = "client-test-desk";
    cfg.pairing_key = key.data();
    cfg.pairing_key_len = key.size();
    cfg.port = port;
    cfg.max_phones = 8;
    cfg.automix = 1;
    cfg.auto_approve = auto_approve ? 1 : 0;
    const std::string dir = capture_dir_.string();
    cfg.capture_dir = dir.c_str();
    char err[256] = {};
    ASSERT_EQ(kp_engine_start(engine_, &cfg, err, sizeof err), 0) << err;
    ASSERT_TRUE(eventually([&] { return kp_engine_port(engine_) != 0; }));
    if (port != 0) {
      ASSERT_TRUE(eventually([&] { return kp_engine_port(engine_) == port; }));
    }
  }

  int connect(kp_client* c, std::string* err_out = nullptr, uint8_t key_fill = 0x42) {
    const auto key = kp::test::test_key(key_fill);
    char err[256] = {};
    const int rc = kp_client_connect_address(c, "127.0.0.1", kp_engine_port(engine_), key.data(),
                                             key.size(), "Engine phone", err, sizeof err);
    if (err_out) *err_out = err;
    return rc;
  }

  // The engine's record of the first listed phone with that state (or any).
  bool find_peer(kp_peer_info* out, int state = -1) {
    const size_t n = kp_engine_refresh_peers(engine_);
    for (size_t i = 0; i < n; ++i) {
      if (kp_engine_peer_info(engine_, i, out) && (state < 0 || out->state == uint32_t(state)))
        return true;
    }
    return false;
  }
  size_t peer_count() { return kp_engine_refresh_peers(engine_); }

  hal::testing::AudioServerWithDriver server_;
  kp_engine* engine_ = nullptr;
  std::filesystem::path capture_dir_;
};

} // namespace kp::client_test
