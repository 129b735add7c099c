/*
 * Bridges gaps in a sample stream from its last kHistory fresh samples, read backwards from the
 * newest and then forwards again, over and over, scaled by a gain that is multiplied by decay_ at
 * each sample. process takes a block's fresh samples first, crossfading them over a running
 * continuation, stores their tail as history and restarts position and gain; the block's remaining
 * samples then come from next().
 */
#include "core/dsp/gap_concealer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kp {

void GapConcealer::init(float sample_rate, float fade_ms) {
  const double samples = static_cast<double>(sample_rate) * fade_ms * 0.001;
  // A zero or negative fade gives a decay of 0, so only the first continued sample is heard and
  // the rest are silence.
  decay_ = samples > 0.0 ? static_cast<float>(std::exp(-1.0 / samples)) : 0.0f;
  reset();
}

void GapConcealer::reset() {
  history_.fill(0.0f);
  position_ = 0;
  gain_ = 1.0f;
}

float GapConcealer::next() {
  // Back through the history from its newest sample, then forward again: continuous at both
  // turns, and never a jump back to the start of the waveform.
  const uint64_t m = position_ % (2 * uint64_t{kHistory});
  // With kHistory 128: m 0 reads index 127 (newest), m 127 reads 0, m 128 reads 0 again and m 255
  // reads 127, so each turn repeats its end sample.
  const uint64_t index = m < kHistory ? kHistory - 1 - m : m - kHistory;
  const float v = history_[index] * gain_;
  gain_ *= decay_;
  ++position_;
  return v;
}

void GapConcealer::process(float* block, uint64_t fresh, uint64_t n) {
  fresh = std::min(fresh, n);
  if (fresh > 0) {
    if (position_ > 0) {
      const uint64_t f = std::min<uint64_t>(fresh, kCrossfade);
      for (uint64_t k = 0; k < f; ++k) {
        // The fresh weight rises from 1/(f+1) to f/(f+1); with f 64 the first sample is 1/65
        // fresh, so neither end of the fade is a step.
        const float w = static_cast<float>(k + 1) / static_cast<float>(f + 1);
        block[k] = block[k] * w + next() * (1.0f - w);
      }
    }
    if (fresh >= kHistory) {
      std::memcpy(history_.data(), block + fresh - kHistory, kHistory * sizeof(float));
    } else {
      // Shifts the kept history left by fresh samples so that it stays oldest first before the new
      // ones are appended.
      std::memmove(history_.data(), history_.data() + fresh, (kHistory - fresh) * sizeof(float));
      std::memcpy(history_.data() + kHistory - fresh, block, fresh * sizeof(float));
    }
    position_ = 0;
    gain_ = 1.0f;
  }
  for (uint64_t k = fresh; k < n; ++k) block[k] = next();
}

} // namespace kp
