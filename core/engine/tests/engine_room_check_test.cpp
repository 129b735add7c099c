/*
 * Tests the room check: a Hann-windowed chirp, the capture that records after it plays, and
 * detect_chirp, which finds the chirp's delay in a capture and judges whether it was heard. Each
 * capture is armed with a chirp. The test mixes copies of that chirp into the buffer at chosen
 * sample offsets, then sets position to mark how much was recorded before detecting.
 */
#include "core/engine/room_check.h"

#include <cmath>
#include <gtest/gtest.h>
#include <random>

namespace {

// Arms for a 300–3000 Hz chirp lasting 0.2 s at 48 kHz, plus 0.5 s of listening, so the buffer
// holds 9600 + 24000 = 33600 samples. Position and armed are then set explicitly, so each test
// starts from an empty, recording capture.
kp::RoomCheckCapture armed_capture() {
  kp::RoomCheckCapture c;
  c.arm(kp::Chirp(300.0, 3000.0, 0.2, 48000.0, 0.2f), 0.5);
  c.position = 0;
  c.armed = true;
  return c;
}

// Adds the chirp, scaled by gain, into the buffer from sample at onward; at plus the chirp's
// length must not pass the buffer's end.
void add_chirp(kp::RoomCheckCapture& c, uint64_t at, float gain) {
  for (uint64_t i = 0; i < c.chirp.length(); ++i) c.buffer[at + i] += gain * c.chirp.sample(i);
}

TEST(Chirp, ShapeAndPlayback) {
  kp::Chirp chirp(300.0, 3000.0, 0.2, 48000.0, 0.2f);
  EXPECT_EQ(chirp.length(), 9600u);
  EXPECT_EQ(chirp.sample(0), 0.0f); // Hann window starts at zero
  EXPECT_EQ(chirp.sample(9600), 0.0f);
  float peak = 0.0f;
  for (uint64_t i = 0; i < 9600; ++i) peak = std::max(peak, std::fabs(chirp.sample(i)));
  EXPECT_NEAR(peak, 0.2f, 0.01f);

  chirp.position = 0;
  std::vector<float> block(4000, 0.0f);
  double energy = 0.0;
  // Four 4000-sample blocks cover 16000 samples, so the last block starts at 12000, past the
  // chirp's 9600, and must stay silent.
  for (int pass = 0; pass < 4; ++pass) {
    std::fill(block.begin(), block.end(), 0.0f);
    chirp.add_into(block.data(), block.size());
    for (float v : block) energy += v * v;
    if (pass == 3) {
      for (float v : block) EXPECT_EQ(v, 0.0f); // finished after 9600 samples
    }
  }
  EXPECT_EQ(chirp.position, 9600u);
  EXPECT_GT(energy, 0.0);
}

TEST(RoomCheckCapture, FillsThenDisarms) {
  auto c = armed_capture();
  ASSERT_EQ(c.buffer.size(), 33600u);
  std::vector<float> frame(480, 0.5f);
  // 69 frames of 480 fill 33120 samples, one frame short of the buffer.
  for (int i = 0; i < 69; ++i) c.push(frame.data(), frame.size());
  EXPECT_TRUE(c.armed);
  c.push(frame.data(), frame.size()); // 70 × 480 = 33600
  EXPECT_FALSE(c.armed);
  EXPECT_EQ(c.position, 33600u);
  // A push after the buffer is full changes nothing.
  c.push(frame.data(), frame.size());
  EXPECT_EQ(c.position, 33600u);
}

TEST(DetectChirp, ChirpAtHundredMillisecondsIsHeard) {
  auto c = armed_capture();
  // 4800 samples at 48 kHz is 100 ms.
  add_chirp(c, 4800, 1.0f);
  c.position = c.buffer.size();
  const auto d = kp::detect_chirp(c);
  EXPECT_TRUE(d.valid);
  EXPECT_NEAR(d.peak, 1.0, 1e-3);
  EXPECT_DOUBLE_EQ(d.delay_ms, 100.0);
  EXPECT_NEAR(d.floor, 4.0 / std::sqrt(9600.0), 1e-12);
  EXPECT_TRUE(kp::chirp_heard(d));
}

TEST(DetectChirp, QuietChirpInNoiseIsHeardAndNoiseAloneIsNot) {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  auto noisy = armed_capture();
  for (auto& v : noisy.buffer) v = noise(rng);
  noisy.position = noisy.buffer.size();
  const auto none = kp::detect_chirp(noisy);
  EXPECT_LT(none.peak, 2.0 * none.floor);
  EXPECT_FALSE(kp::chirp_heard(none));

  // 12000 samples at 48 kHz is 250 ms.
  add_chirp(noisy, 12000, 0.5f);
  const auto heard = kp::detect_chirp(noisy);
  EXPECT_TRUE(kp::chirp_heard(heard));
  EXPECT_NEAR(heard.delay_ms, 250.0, 0.1);
}

TEST(DetectChirp, TooShortCapturesAndDoubleChirps) {
  auto c = armed_capture();
  add_chirp(c, 0, 1.0f);
  // A capture no longer than the chirp is not valid; one sample more already gives a result.
  c.position = 9600;
  EXPECT_FALSE(kp::detect_chirp(c).valid);
  c.position = 9601; // two lags, the first one the chirp itself
  const auto two = kp::detect_chirp(c);
  EXPECT_TRUE(two.valid);
  EXPECT_DOUBLE_EQ(two.delay_ms, 0.0);

  auto twice = armed_capture();
  add_chirp(twice, 4800, 1.0f);
  // With two equal peaks, the strongest is not 1.4 times the runner-up, so the chirp is not taken
  // as heard.
  add_chirp(twice, 4800 + 2400, 1.0f); // 50 ms later, equally strong
  twice.position = twice.buffer.size();
  const auto d = kp::detect_chirp(twice);
  EXPECT_GE(d.second_peak * 1.4, d.peak);
  EXPECT_FALSE(kp::chirp_heard(d));
}

} // namespace
