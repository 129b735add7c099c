#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct OpusEncoder;
struct OpusDecoder;

// Results across the signal path: a set-up that can fail (the coders' create, the jitter buffer's
// and the receive stream's init) answers false, and leaves an object that does nothing, when its
// settings cannot work; it must be read ([[nodiscard]]). What runs per packet or block never fails
// its caller: a refused packet (insert or push_packet false) is a packet lost, which the receiver
// conceals; calls that move samples or bytes answer how many they moved (the coders a negative
// libopus error code instead), and the jitter buffer's pop what it found.

namespace kp {

// The largest encoded voice frame either end sends: the buffer it is encoded into, so the encoder
// keeps every packet within it, and the size of a jitter buffer's packet slot.
inline constexpr size_t kMaxAudioPayload = 1200;

// Owns one libopus encoder at the link's fixed voice settings.
class VoiceEncoder {
public:
  // Each setting with its unit, the values that work and its default. A create with another
  // rate, channel count or frame length fails; libopus clamps a bitrate outside its range and
  // keeps its own default for a complexity or loss outside theirs.
  struct Config {
    // Hz: 8000, 12000, 16000, 24000 or 48000; default 48000, the engine's processing rate.
    int32_t sample_rate = 48000;
    // 1 (mono voice; any other count fails the create); default 1.
    int32_t channels = 1;
    // Bits per second, 6000 to 510000 for speech; default 24000.
    int32_t bitrate = 24000;
    // Tenths of a millisecond: 25, 50, 100, 200, 400, 600, 800, 1000 or 1200; default 100
    // (10 ms, the tick's period).
    int32_t frame_length = 100;
    // Encoder effort, 0 (least) to 10; default 5.
    int32_t complexity = 5;
    // In-band forward error correction, so that a lost frame can be rebuilt; default on.
    bool inband_fec = true;
    // The loss the encoder plans its correction for, in percent, 0 to 100; default 5.
    int32_t expected_loss = 5;
    // Discontinuous transmission (no frames in silence); default off.
    bool dtx = false;
  };

  // rate × tenths / 10000, truncated; 0 for a frame length Opus cannot code.
  [[nodiscard]] static int32_t frame_size_of(const Config& config);

  VoiceEncoder();
  ~VoiceEncoder();
  VoiceEncoder(const VoiceEncoder&) = delete;
  VoiceEncoder& operator=(const VoiceEncoder&) = delete;

  [[nodiscard]] bool create(const Config& config);
  [[nodiscard]] int32_t encode(const float* frame, int32_t samples, uint8_t* out, int32_t capacity);
  int32_t frame_size() const { return box_->frame_size; }
  bool valid() const { return box_->enc != nullptr; }

private:
  struct Box {
    OpusEncoder* enc = nullptr;
    int32_t frame_size = 0;
  };
  std::unique_ptr<Box> box_;
};

// Owns one libopus decoder.
class VoiceDecoder {
public:
  VoiceDecoder();
  ~VoiceDecoder();
  VoiceDecoder(const VoiceDecoder&) = delete;
  VoiceDecoder& operator=(const VoiceDecoder&) = delete;

  [[nodiscard]] bool create(const VoiceEncoder::Config& config);
  [[nodiscard]] int32_t decode(const uint8_t* packet, int32_t length, float* out, int32_t room);
  int32_t conceal(float* out, int32_t samples);
  void reset();
  int32_t frame_size() const { return box_->frame_size; }
  bool valid() const { return box_->dec != nullptr; }

private:
  struct Box {
    OpusDecoder* dec = nullptr;
    int32_t frame_size = 0;
  };
  std::unique_ptr<Box> box_;
};

} // namespace kp
