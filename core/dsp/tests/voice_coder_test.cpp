/*
 * Checks VoiceEncoder and VoiceDecoder: which settings create accepts and the frame size each
 * gives, that objects never created answer -1 and leave caller buffers untouched, and a real
 * libopus round trip with concealment and a packet too large for the output buffer.
 */
#include "core/dsp/voice_coder.h"

#include <cmath>
#include <gtest/gtest.h>
#include <vector>

namespace kp {
namespace {

// Builds a Config from a rate, a frame length in tenths of a millisecond and a channel count,
// leaving bitrate and the rest at their defaults.
VoiceEncoder::Config config(int32_t rate, int32_t tenths, int32_t channels = 1) {
  VoiceEncoder::Config c;
  c.sample_rate = rate;
  c.frame_length = tenths;
  c.channels = channels;
  return c;
}

TEST(VoiceCoder, CreateTable) {
  struct Case {
    int32_t rate, tenths, channels;
    bool ok;
    // frame is the expected frame_size, e.g. 48000 × 25 / 10000 = 120; −1 skips that check for
    // rates such as 44100 and 0, which pass the local checks but are refused by libopus.
    int32_t frame;
  } cases[] = {
      {48000, 100, 1, true, 480}, {16000, 100, 1, true, 160}, {48000, 25, 1, true, 120},
      {48000, 200, 1, true, 960}, {48000, 0, 1, false, 0},    {48000, 30, 1, false, 0},
      {48000, -100, 1, false, 0}, {44100, 100, 1, false, -1}, {0, 100, 1, false, -1},
      {48000, 100, 2, false, 0},  {48000, 100, 0, false, 0},
  };
  for (const Case& c : cases) {
    VoiceEncoder enc;
    VoiceDecoder dec;
    EXPECT_EQ(enc.create(config(c.rate, c.tenths, c.channels)), c.ok) << c.rate << "/" << c.tenths;
    EXPECT_EQ(dec.create(config(c.rate, c.tenths, c.channels)), c.ok) << c.rate << "/" << c.tenths;
    EXPECT_EQ(enc.valid(), c.ok);
    EXPECT_EQ(dec.valid(), c.ok);
    if (c.frame >= 0) {
      EXPECT_EQ(enc.frame_size(), c.frame);
      EXPECT_EQ(dec.frame_size(), c.frame);
    }
  }
}

TEST(VoiceCoder, UncreatedHoldersFailCleanly) {
  VoiceEncoder enc;
  VoiceDecoder dec;
  // Only pcm[0] is 0.25; it and packet[0] are checked afterwards to show nothing was written.
  float pcm[480] = {0.25f};
  uint8_t packet[8] = {42};
  EXPECT_EQ(enc.encode(pcm, 480, packet, sizeof packet), -1);
  EXPECT_EQ(packet[0], 42);
  EXPECT_EQ(dec.decode(packet, 8, pcm, 480), -1);
  EXPECT_EQ(dec.conceal(pcm, 480), -1);
  EXPECT_EQ(pcm[0], 0.25f);
  // Called only to show that reset returns without a decoder.
  dec.reset();
}

TEST(VoiceCoder, RoundTripConcealAndOversizedPacket) {
  VoiceEncoder enc;
  VoiceDecoder dec;
  ASSERT_TRUE(enc.create(VoiceEncoder::Config{}));
  // The second create destroys the first encoder before building a new one.
  ASSERT_TRUE(enc.create(VoiceEncoder::Config{})); // replaces; ASan would report a leak
  ASSERT_TRUE(dec.create(VoiceEncoder::Config{}));
  std::vector<float> pcm(480), out(480);
  uint8_t packet[kMaxAudioPayload];
  double energy = 0;
  for (int f = 0; f < 20; ++f) {
    // The phase uses f × 480 + i, so the 440 Hz sine runs on unbroken across frames.
    for (int i = 0; i < 480; ++i) pcm[i] = 0.4f * std::sin(2 * M_PI * 440 * (f * 480 + i) / 48000);
    const int32_t len = enc.encode(pcm.data(), 480, packet, sizeof packet);
    ASSERT_GT(len, 0);
    ASSERT_EQ(dec.decode(packet, len, out.data(), 480), 480);
    // Only frames 11 to 19 are measured, nine frames in all, which is the 9 × 480 divisor below.
    if (f > 10) {
      for (float v : out) energy += v * v;
    }
  }
  // The mean square of a sine of amplitude 0.4 is 0.4² / 2 = 0.08, so at least half of that must
  // come back.
  EXPECT_GT(energy / (9 * 480), 0.04); // a 0.4 sine carries 0.08
  EXPECT_EQ(dec.conceal(out.data(), 480), 480);

  // A 20 ms packet does not fit a 10 ms buffer.
  VoiceEncoder enc20;
  ASSERT_TRUE(enc20.create(config(48000, 200)));
  std::vector<float> pcm20(960, 0.1f);
  const int32_t len = enc20.encode(pcm20.data(), 960, packet, sizeof packet);
  ASSERT_GT(len, 0);
  // A 960-sample packet decoded into room for 480 makes libopus return a negative error.
  EXPECT_LT(dec.decode(packet, len, out.data(), 480), 0);
  dec.reset();
  EXPECT_EQ(dec.conceal(out.data(), 480), 480);
}

} // namespace
} // namespace kp
