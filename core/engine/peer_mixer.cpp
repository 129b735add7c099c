#include "core/engine/peer_mixer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kp {

namespace {

// What a handle can carry above the index.
constexpr uint32_t kGenerationMask = (1u << (32 - PeerMixer::kHandleIndexBits)) - 1;
constexpr uint32_t kActive = 1u;
constexpr auto kRelaxed = std::memory_order_relaxed;

// Both limiters, the one on each phone's mix-minus and the master on the microphone pipe. The
// ceiling is -1 dBFS because lossy coding comes after either (Opus to the phone, the meeting
// program's own codec) and lifts peaks a little. The look-ahead (1.3 ms at 48 kHz) is long
// enough for the gain to come down over a peak without a click and too short to be heard as
// delay; the release lets the gain back up within a syllable without pumping on low voices.
constexpr uint32_t kLimiterLookAhead = 64; // samples
constexpr float kLimiterCeiling = 0.891f;  // -1 dBFS
constexpr float kLimiterReleaseMs = 80.0f;

// The block, in samples, that the level and pair time constants are counted in (10 ms at
// 48 kHz): a coefficient applies once per pull_block, whatever the block's length.
constexpr double kNominalBlock = 480.0;

float level_coefficient(float rate, float ms) {
  const double b = static_cast<double>(rate) * ms * 0.001 / kNominalBlock;
  const double c = b > 1.0 ? std::exp(-1.0 / b) : std::exp(-1.0);
  return static_cast<float>(1.0 - c);
}

} // namespace

PeerMixer::PeerMixer(const Config& config)
    : config_(config), count_(std::min<uint64_t>(config.max_peers, kMaxSlots)) {
  const float rate = config.sample_rate;
  slots_ = std::make_unique<Slot[]>(count_);
  for (uint64_t i = 0; i < count_; ++i) {
    Slot& s = slots_[i];
    s.meter.init(rate);
    s.ring.init(config.ring_samples);
    s.block = std::make_unique<float[]>(config.block_max);
    s.user_ramp.init(rate, config.gain_ramp_ms, 0.0f);
    s.balance_ramp.init(rate, config.automix_ramp_ms, 1.0f);
    s.limiter.init(kLimiterLookAhead, rate, kLimiterCeiling, kLimiterReleaseMs);
    s.concealer.init(rate, GapConcealer::kFadeMs);
  }
  pairs_ = std::make_unique<Pair[]>(count_ * count_);
  master_ramp_.init(rate, config.gain_ramp_ms, 1.0f);
  master_limiter_.init(kLimiterLookAhead, rate, kLimiterCeiling, kLimiterReleaseMs);
  before_ = std::make_unique<float[]>(config.block_max);
  after_ = std::make_unique<float[]>(config.block_max);
  attack_coef_ = level_coefficient(rate, config.attack_ms);
  release_coef_ = level_coefficient(rate, config.release_ms);
  alpha_ =
      std::exp(-kNominalBlock / (std::max(static_cast<double>(config.correlation_time_s), 0.1) *
                                 static_cast<double>(rate)));
}

PeerMixer::Slot* PeerMixer::resolve(uint32_t handle) const {
  const size_t index = slot_of(handle);
  if (handle == 0 || index >= count_) return nullptr;
  Slot& s = slots_[index];
  const uint32_t st = s.state.load(std::memory_order_acquire);
  if (!(st & kActive) || ((st >> 1) & kGenerationMask) != (handle >> kHandleIndexBits))
    return nullptr;
  return &s;
}

uint32_t PeerMixer::add_peer() {
  for (uint64_t i = 0; i < count_; ++i) {
    Slot& s = slots_[i];
    // Free: inactive, and the I/O thread has seen this very generation
    // released and faded out; it leaves such a slot alone until the next
    // claim is published, so the ring and the figures can be prepared here.
    // The I/O thread resets its own state (meter, limiter, level, balancing)
    // when it sees the new generation.
    const uint32_t st = s.state.load(std::memory_order_acquire);
    if (st & kActive) continue;
    if (s.idle_generation.load(std::memory_order_acquire) != (st >> 1)) continue;
    s.ring.reset();
    s.muted.store(0, kRelaxed);
    s.user_gain.store(1.0f, kRelaxed);
    s.user_target.store(config_.gain_scale, kRelaxed);
    s.room_group.store(0, kRelaxed);
    s.peak.store(0.0f, kRelaxed);
    s.rms.store(0.0f, kRelaxed);
    s.share.store(1.0f, kRelaxed);
    s.mask.store(0, kRelaxed);
    s.underruns.store(0, kRelaxed);
    s.concealed.store(0, kRelaxed);
    uint32_t gen = ((st >> 1) + 1) & 0x7FFFFFFFu;
    if ((gen & kGenerationMask) == 0) gen += 1; // never a generation a handle cannot tell apart
    // Publishing last: the I/O thread counts the slot as live only after its
    // acquire load sees this, and with it everything prepared above.
    s.state.store(gen << 1 | kActive, std::memory_order_release);
    return static_cast<uint32_t>(i) | ((gen & kGenerationMask) << kHandleIndexBits);
  }
  return 0;
}

void PeerMixer::remove_peer(uint32_t handle) {
  Slot* s = resolve(handle);
  if (!s) return;
  s->user_target.store(0.0f, kRelaxed);
  s->state.store(s->state.load(kRelaxed) & ~kActive, std::memory_order_release);
}

bool PeerMixer::set_gain(uint32_t handle, float gain) {
  Slot* s = resolve(handle);
  if (!s) return false;
  const float g = gain > 0.0f ? gain : 0.0f; // NaN too
  s->user_gain.store(g, kRelaxed);
  if (!s->muted.load(kRelaxed)) s->user_target.store(g * config_.gain_scale, kRelaxed);
  return true;
}

bool PeerMixer::set_muted(uint32_t handle, bool muted) {
  Slot* s = resolve(handle);
  if (!s) return false;
  s->muted.store(muted ? 1 : 0, kRelaxed);
  s->user_target.store(muted ? 0.0f : s->user_gain.load(kRelaxed) * config_.gain_scale, kRelaxed);
  return true;
}

bool PeerMixer::set_room_group(uint32_t handle, uint32_t group) {
  Slot* s = resolve(handle);
  if (!s) return false;
  s->room_group.store(group, kRelaxed);
  return true;
}

void PeerMixer::set_master_gain(float gain) {
  master_target_.store(gain > 0.0f ? gain : 0.0f, kRelaxed);
}

PeerMixer::PeerLevels PeerMixer::peer_levels(uint32_t handle) const {
  PeerLevels l;
  const Slot* s = resolve(handle);
  if (!s) return l;
  l.peak = s->peak.load(kRelaxed);
  l.rms = s->rms.load(kRelaxed);
  l.gain = s->user_gain.load(kRelaxed);
  l.muted = s->muted.load(kRelaxed);
  l.active = 1;
  l.automix_share = s->share.load(kRelaxed);
  l.same_room_mask = s->mask.load(kRelaxed);
  l.underruns = s->underruns.load(kRelaxed);
  return l;
}

SampleRing* PeerMixer::peer_ring(uint32_t handle) {
  Slot* s = resolve(handle);
  return s ? &s->ring : nullptr;
}

uint64_t PeerMixer::concealed_samples(uint32_t handle) const {
  const Slot* s = resolve(handle);
  return s ? s->concealed.load(std::memory_order_acquire) : 0;
}

void PeerMixer::pull_block(uint64_t frames) {
  const ScopedFlushDenormals ftz;
  const uint64_t n = std::min(config_.block_max, frames);
  block_len_ = n;
  double sum = 0.0;
  uint32_t counted = 0;
  for (uint64_t i = 0; i < count_; ++i) {
    Slot& s = slots_[i];
    if (!begin_block(s)) continue;
    read_block(s, n);
    if (s.is_active && !s.muted.load(kRelaxed)) {
      sum += s.level;
      counted += 1;
    }
  }
  detect_same_room();
  apply_gains(sum, counted, n);
}

bool PeerMixer::begin_block(Slot& s) {
  const uint32_t st = s.state.load(std::memory_order_acquire);
  const bool active = (st & kActive) != 0;
  const uint32_t gen = st >> 1;
  // An inactive slot always heads for 0, whatever a late setter wrote.
  const float target = active ? s.user_target.load(kRelaxed) : 0.0f;
  s.is_active = active;
  s.user_ramp.target = target;
  s.live = active || s.user_ramp.current != 0.0f;
  if (!s.live) {
    s.level = 0.0f;
    // Released and silent: from here on this block and the next ones leave
    // the slot alone until a new claim is published.
    if (s.idle_generation.load(kRelaxed) != gen) {
      s.idle_generation.store(gen, std::memory_order_release);
    }
    return false;
  }
  if (active) {
    if (gen != s.seen_generation) { // a new claim: start this phone afresh
      s.seen_generation = gen;
      s.meter.reset();
      s.limiter.reset();
      s.level = 0.0f;
      s.balance_ramp.current = s.balance_ramp.target = 1.0f;
      s.playing = false;
      s.short_ = false;
      s.concealer.reset();
    }
  }
  return true;
}

void PeerMixer::read_block(Slot& s, uint64_t n) {
  // A ring that runs short (its producer came late) is bridged by the concealer, never by
  // zeros, and plays on as soon as audio is back. The bridged samples are counted: the
  // producer skips as many, so that a gap costs the phone's delay nothing.
  float* buf = s.block.get();
  if (!s.playing && s.ring.available() >= std::max<uint64_t>(config_.start_fill, 1))
    s.playing = true;
  const uint64_t got = s.playing ? s.ring.read(buf, n) : 0;
  if (s.playing && got < n) {
    if (!s.short_) s.underruns.store(s.underruns.load(kRelaxed) + 1, kRelaxed);
    s.concealed.store(s.concealed.load(kRelaxed) + (n - got), std::memory_order_release);
  }
  s.short_ = s.playing && got < n;
  s.concealer.process(buf, got, n);
  s.meter.process(buf, n);
  s.peak.store(s.meter.peak, kRelaxed);
  s.rms.store(s.meter.rms, kRelaxed);

  // Four partial sums: independent lanes rather than one serial chain of additions.
  double part[4] = {};
  uint64_t k = 0;
  for (; k + 4 <= n; k += 4) {
    for (uint64_t j = 0; j < 4; ++j) part[j] += static_cast<double>(buf[k + j]) * buf[k + j];
  }
  for (; k < n; ++k) part[0] += static_cast<double>(buf[k]) * buf[k];
  const double sq = (part[0] + part[1]) + (part[2] + part[3]);
  const float rms = n > 0 ? static_cast<float>(std::sqrt(sq / static_cast<double>(n))) : 0.0f;
  s.level += (rms - s.level) * (rms > s.level ? attack_coef_ : release_coef_);
  if (s.level < kFlushBelow) s.level = 0.0f;
}

void PeerMixer::apply_gains(double sum, uint32_t counted, uint64_t n) {
  const bool balance = config_.automix && counted >= 2;
  for (uint64_t i = 0; i < count_; ++i) {
    Slot& s = slots_[i];
    if (!s.live) continue;
    float* buf = s.block.get();
    if (balance) {
      const double wd = (s.level + 1e-9) / (sum + counted * 1e-9);
      float w = static_cast<float>(wd);
      w = w < config_.automix_floor ? config_.automix_floor : std::min(1.0f, w);
      s.share.store(w, kRelaxed);
      s.balance_ramp.target = w;
      s.balance_ramp.apply(buf, n);
    } else {
      s.share.store(1.0f, kRelaxed);
      s.balance_ramp.target = 1.0f;
    }
    s.user_ramp.apply(buf, n);
  }
}

void PeerMixer::detect_same_room() {
  uint32_t group[kMaxSlots];
  for (uint64_t i = 0; i < count_; ++i) {
    slots_[i].io_mask = 0;
    group[i] = slots_[i].is_active ? slots_[i].room_group.load(kRelaxed) : 0;
    slots_[i].io_group = group[i];
  }
  for (uint64_t i = 0; i < count_; ++i) {
    if (group[i] == 0) continue;
    for (uint64_t j = i + 1; j < count_; ++j) {
      if (group[j] != group[i]) continue;
      slots_[i].io_mask |= 1u << j;
      slots_[j].io_mask |= 1u << i;
    }
  }

  if (config_.same_room_detection) {
    const double a = alpha_;
    const double b = 1.0 - a;
    for (uint64_t i = 0; i < count_; ++i) {
      for (uint64_t j = i + 1; j < count_; ++j) {
        Pair& p = pair(i, j);
        if (!slots_[i].is_active || !slots_[j].is_active) {
          p = Pair{};
          continue;
        }
        const double x = slots_[i].level;
        const double y = slots_[j].level;
        p.mean_x = a * p.mean_x + b * x;
        p.mean_y = a * p.mean_y + b * y;
        p.xy = a * p.xy + b * x * y;
        p.xx = a * p.xx + b * x * x;
        p.yy = a * p.yy + b * y * y;
        const double var_x = p.xx - p.mean_x * p.mean_x;
        const double var_y = p.yy - p.mean_y * p.mean_y;
        if (var_x >= config_.variance_floor && var_y >= config_.variance_floor) {
          if (p.count < config_.detection_minimum) p.count += 1;
          const double corr = (p.xy - p.mean_x * p.mean_y) / std::sqrt(var_x * var_y);
          if (!p.detected) {
            p.detected = corr > config_.detection_on && p.count >= config_.detection_minimum;
          } else {
            p.detected = corr >= config_.detection_off;
          }
        }
        if (p.detected) {
          slots_[i].io_mask |= 1u << j;
          slots_[j].io_mask |= 1u << i;
        }
      }
    }
  }
  for (uint64_t i = 0; i < count_; ++i) slots_[i].mask.store(slots_[i].io_mask, kRelaxed);
}

void PeerMixer::mix_all(float* output, uint64_t frames) {
  const ScopedFlushDenormals ftz;
  const uint64_t n = std::min(block_len_, frames);
  std::memset(output, 0, n * sizeof(float));
  for (uint64_t i = 0; i < count_; ++i) {
    const Slot& s = slots_[i];
    if (!s.live) continue;
    const float* buf = s.block.get();
    for (uint64_t k = 0; k < n; ++k) output[k] += buf[k];
  }
  master_ramp_.target = master_target_.load(kRelaxed);
  master_ramp_.apply(output, n);
  master_limiter_.process(output, n);
  master_reduction_db_.store(master_limiter_.gain_reduction_db(), kRelaxed);
  if (frames > n) std::memset(output + n, 0, (frames - n) * sizeof(float));
}

uint32_t PeerMixer::mix_minus_all(const float* far_end, uint64_t far_count, float* const* outputs,
                                  uint64_t output_count, uint64_t frames) {
  const ScopedFlushDenormals ftz;
  const uint64_t n = std::min(block_len_, frames);
  const uint64_t slots = std::min(count_, output_count);
  // Every mix-minus is built by adding the others' blocks, never as "all minus
  // own": the float residue of a subtraction would carry a phone's own voice
  // back to it.
  if (!config_.same_room_detection) {
    mix_minus_grouped(far_end, far_count, outputs, slots, n);
  } else {
    for (uint64_t i = 0; i < slots; ++i) {
      Slot& s = slots_[i];
      float* out = outputs[i];
      if (!s.is_active || !out) continue;
      const uint64_t f = far_end ? std::min(n, far_count) : 0;
      if (f > 0) std::memcpy(out, far_end, f * sizeof(float));
      if (n > f) std::memset(out + f, 0, (n - f) * sizeof(float));
      for (uint64_t j = 0; j < count_; ++j) {
        const Slot& o = slots_[j];
        if (j == i || !o.live || (s.io_mask >> j & 1u)) continue;
        const float* buf = o.block.get();
        for (uint64_t k = 0; k < n; ++k) out[k] += buf[k];
      }
    }
  }
  uint32_t filled = 0;
  for (uint64_t i = 0; i < slots; ++i) {
    Slot& s = slots_[i];
    float* out = outputs[i];
    if (!s.is_active || !out) continue;
    s.limiter.process(out, n);
    if (frames > n) std::memset(out + n, 0, (frames - n) * sizeof(float));
    filled |= 1u << i;
  }
  return filled;
}

// With exclusions from room groups only, the audible phones fall into units:
// each ungrouped phone alone, each room group together. A listener hears
// every unit but its own, which is the sum of the units before it plus the
// sum of those after it: two running sums instead of one sum per listener.
void PeerMixer::mix_minus_grouped(const float* far_end, uint64_t far_count, float* const* outputs,
                                  uint64_t slots, uint64_t n) {
  uint32_t order[kMaxSlots]; // live slots, grouped by unit in order of first appearance
  uint32_t unit_end[kMaxSlots];
  uint32_t units = 0, placed = 0;
  bool taken[kMaxSlots] = {};
  for (uint32_t i = 0; i < count_; ++i) {
    if (!slots_[i].live || taken[i]) continue;
    order[placed++] = i;
    taken[i] = true;
    const uint32_t g = slots_[i].io_group;
    if (g != 0) {
      for (uint32_t j = i + 1; j < count_; ++j) {
        if (!taken[j] && slots_[j].live && slots_[j].io_group == g) {
          order[placed++] = j;
          taken[j] = true;
        }
      }
    }
    unit_end[units++] = placed;
  }
  auto listener = [&](uint32_t i) -> float* {
    return i < slots && slots_[i].is_active ? outputs[i] : nullptr;
  };

  float* before = before_.get();
  const uint64_t f = far_end ? std::min(n, far_count) : 0;
  if (f > 0) std::memcpy(before, far_end, f * sizeof(float));
  if (n > f) std::memset(before + f, 0, (n - f) * sizeof(float));
  // Active slots that are not live do not exist: active implies live.
  uint32_t start = 0;
  for (uint32_t u = 0; u < units; ++u) {
    for (uint32_t p = start; p < unit_end[u]; ++p) {
      if (float* out = listener(order[p])) std::memcpy(out, before, n * sizeof(float));
    }
    for (uint32_t p = start; p < unit_end[u]; ++p) {
      const float* buf = slots_[order[p]].block.get();
      for (uint64_t k = 0; k < n; ++k) before[k] += buf[k];
    }
    start = unit_end[u];
  }

  float* after = after_.get();
  std::memset(after, 0, n * sizeof(float));
  for (uint32_t u = units; u-- > 0;) {
    const uint32_t first = u == 0 ? 0 : unit_end[u - 1];
    for (uint32_t p = first; p < unit_end[u]; ++p) {
      if (float* out = listener(order[p])) {
        for (uint64_t k = 0; k < n; ++k) out[k] += after[k];
      }
    }
    for (uint32_t p = first; p < unit_end[u]; ++p) {
      const float* buf = slots_[order[p]].block.get();
      for (uint64_t k = 0; k < n; ++k) after[k] += buf[k];
    }
  }
}

} // namespace kp
