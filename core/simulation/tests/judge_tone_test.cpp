// The block-by-block judge of a tone on made-up recordings: what it must let through (a
// neighbour's tone, a delay steered slowly) and what it must not (a gap, a skip, a level step).

#include "core/simulation/meeting_sim.h"

#include <cmath>
#include <gtest/gtest.h>
#include <numbers>

namespace kp::sim {
namespace {

TEST(JudgeTone, FindsEveryCutAndNothingElse) {
  constexpr double kHz = 850.0, kAmp = 0.125;
  struct Case {
    const char* name;
    int skip_samples;    // at 2 s, samples of the tone that never arrive
    int zero_samples;    // at 2 s, samples of silence instead of the tone
    double step_level;   // from 2 s on, the level times this
    double drift_ppm;    // the delay steered by this much
    double neighbour_hz; // another tone beside it (0: none)
    bool whole;
  };
  const Case cases[] = {
      {"clean", 0, 0, 1.0, 0.0, 0.0, true},
      {"neighbours 150 Hz apart", 0, 0, 1.0, 0.0, 700.0, true},
      {"delay steered at 500 ppm", 0, 0, 1.0, 500.0, 1000.0, true},
      {"a tenth of a millisecond skipped", 5, 0, 1.0, 0.0, 0.0, false},
      {"a 5 ms gap", 0, 240, 1.0, 0.0, 0.0, false},
      {"a level 15% down", 0, 0, 0.85, 0.0, 0.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> x;
    double sent = 0.0; // the sent tone's sample index at this sample of the recording
    for (int n = 0; n < 4 * 48000; ++n) {
      if (n == 2 * 48000) sent += c.skip_samples;
      const bool gap = n >= 2 * 48000 && n < 2 * 48000 + c.zero_samples;
      const double level = kAmp * (n >= 2 * 48000 ? c.step_level : 1.0);
      double v = gap ? 0.0 : level * std::sin(2.0 * std::numbers::pi * kHz * sent / 48000.0);
      if (c.neighbour_hz > 0.0)
        v += kAmp * std::sin(2.0 * std::numbers::pi * c.neighbour_hz * n / 48000.0);
      x.push_back(static_cast<float>(v));
      sent += 1.0 + c.drift_ppm * 1e-6;
    }
    const ToneBlocks t = judge_tone(x, kHz, kAmp);
    EXPECT_EQ(t.whole(), c.whole) << t;
    EXPECT_GE(t.blocks, 398u);
  }
}

} // namespace
} // namespace kp::sim
