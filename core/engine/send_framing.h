#pragma once

// Where a phone's frames begin in the mix-minus its send ring gets. Tick thread only.
// The tick sends every frame that is whole by then, so where the frames end against the tick
// decides how long each one waits. The device's blocks do not divide the frame: what a tick
// finds moves in a short pattern that repeats (128-frame blocks bring 4, 4, 4, then 3 blocks a
// tick). Laid at random, the frames would each wait for up to a tick, or end just past the tick
// at the pattern's low point, where a tick would find none and the next two. So the pattern is
// watched for a few ticks from the phone's start (a frame of slack kept meanwhile, as the frames
// still lie at random) and the frames are then laid, once, to become whole at its low point:
// each tick then finds exactly one, with no more left over than the pattern's own swing. A late
// block only sends a frame a tick later and the next tick takes both.
//
// A tick thread that came so late that its pace restarted is no longer where the frames were
// laid for, and its ticks may keep finding a frame one short at the pattern's low point: a
// frame late, then two, again and again, which the phone would take for a sender that keeps
// stalling. Once that repeats, a frame of slack is kept (the frames wait up to a tick longer)
// rather than the audio cut to lay the frames anew. It is kept only while it is needed: once no
// tick for kCleanTicks in a row has leant on it (the tick's pace moved again, or the device's
// clock carried the pattern past it), it goes out with the next frame and the frames wait a
// tick less again.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace kp {

class SendFraming {
public:
  // Ticks watched before the first frame: the whole pattern of blocks of up to 256 frames.
  static constexpr size_t kWatchTicks = 8;
  // Ticks that find no whole frame, this many within kRepeatTicks: the low point keeps coming
  // short.
  static constexpr uint32_t kRepeats = 3;
  static constexpr uint64_t kRepeatTicks = 3 * kWatchTicks;
  // Ticks in a row, 2 s, that did not lean on the slack before it goes: many times the blocks'
  // pattern, so that its low point has been seen clean.
  static constexpr uint32_t kCleanTicks = 200;

  // Samples to drop, oldest first, from a ring holding `available` at this tick, before its
  // frames of `frame` samples are taken: none while the pattern is watched, then once fewer
  // than a frame, to lay the frames.
  uint64_t drop(uint64_t available, uint64_t frame) {
    ++ticks_;
    frame_ = frame;
    if (framed_) return 0;
    // What the blocks brought since the last tick, against a frame a tick.
    const uint64_t came = available - std::min(left_, available);
    if (!watching_ || came == 0) {
      // What waited before the first tick is no part of the pattern, nor is a tick to which no
      // block came.
      watching_ = true;
      restart();
      return 0;
    }
    deviation_ += static_cast<int64_t>(came) - static_cast<int64_t>(frame);
    seen_[watched_++ % kWatchTicks] = deviation_;
    if (watched_ < kWatchTicks) return 0;
    const int64_t low = *std::min_element(seen_.begin(), seen_.end());
    const auto keep = static_cast<uint64_t>(deviation_ - low);
    // A stall within the watch leaves no steady pattern: watch again.
    if (keep >= frame || keep > available) {
      restart();
      return 0;
    }
    framed_ = true;
    return (available - keep) % frame;
  }

  // After the tick's frames went: how many, and what they left in the ring.
  void sent(uint64_t frames, uint64_t left) {
    const uint64_t before = left_; // what the last tick left
    left_ = left;
    if (!framed_) return;
    if (frames == 0) {
      // A tick that found no whole frame.
      if (short_count_ > 0 && ticks_ - first_short_ > kRepeatTicks) short_count_ = 0;
      if (short_count_ == 0) first_short_ = ticks_;
      if (++short_count_ >= kRepeats) slack_ = true;
      clean_ = 0;
    } else if (slack_) {
      // A tick leant on the slack when the last one held a frame back and this one, without
      // it, would have found none.
      const bool leant = before >= frame_ && left + frames * frame_ < 2 * frame_;
      clean_ = leant ? 0 : clean_ + 1;
      if (clean_ >= kCleanTicks) {
        slack_ = false;
        clean_ = 0;
        short_count_ = 0;
      }
    }
  }

  // After a tick that sent the phone nothing on purpose: what it left in the ring.
  void held(uint64_t left) { left_ = left; }

  // The ring starts anew (the framing starts with it).
  void reset() { *this = SendFraming{}; }

  bool framed() const { return framed_; }
  // Whether a frame of slack is kept: also while the pattern is watched.
  bool slack() const { return slack_ || !framed_; }

private:
  void restart() {
    watched_ = 0;
    deviation_ = 0;
  }

  bool framed_ = false;
  bool watching_ = false;
  bool slack_ = false;
  uint64_t left_ = 0;
  int64_t deviation_ = 0; // blocks' samples less a frame a tick, summed over the watch
  size_t watched_ = 0;
  std::array<int64_t, kWatchTicks> seen_{};
  uint64_t ticks_ = 0;
  uint32_t short_count_ = 0;
  uint32_t clean_ = 0; // ticks in a row that had no need of the slack
  uint64_t frame_ = 0;
  uint64_t first_short_ = 0; // the tick of the first repeat counted
};

} // namespace kp
