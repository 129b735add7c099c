#pragma once

// How much of a phone's decoded voice a tick moves into its mixer slot. Tick thread only.
// Moving a frame a tick keeps every phone's receive stream decoding a frame a tick; topping the
// slot up to a fixed fill instead would follow the device's 3-or-4-block rhythm, and since all
// slots drain in step, every phone would decode two frames on the same tick. The slot holds the
// stream's decoded reserve: the stream counts it in its delay.

#include <algorithm>
#include <cstdint>

namespace kp {

struct SlotRefill {
  // Slot fill after a tick: at least `fill`, at most `fill + block`. A frame a tick stays in
  // that band while the device keeps pace (its blocks stray from the frame by less than one
  // block); a start, a late tick, or a device that stalled, is made good at once.
  struct Levels {
    uint64_t fill = 0;  // the slot's fill once built up (the mixer's start fill)
    uint64_t frame = 0; // decoded samples per frame
    uint64_t block = 0; // the device's block
  };

  bool filled = false; // the slot's fill has been built up

  // Samples to move now into a slot holding `in_slot`.
  uint64_t want(uint64_t in_slot, const Levels& l) const {
    const uint64_t top = l.fill + l.block;
    if (filled && in_slot + l.frame >= l.fill && in_slot + l.frame <= top) return l.frame;
    // Back to the band's top, not its floor: a fill on the floor would stray out again at the
    // device's next long turn. The slot's fill is part of the stream's delay, so it is built
    // at once, never a frame a tick (which would add the build-up's length to the delay).
    return top > in_slot ? top - in_slot : 0;
  }

  // Samples to move now, with `decoded` ready in the stream.
  uint64_t take(uint64_t in_slot, uint64_t decoded, const Levels& l) {
    // A stream with nothing decoded is starting or has run dry: the fill is built up again.
    if (decoded == 0) filled = false;
    const uint64_t n = std::min(want(in_slot, l), decoded);
    if (in_slot + n >= l.fill) filled = true;
    return n;
  }
};

} // namespace kp
