#pragma once

// How both ends turn the audio waiting to go out into voice packets: whole frames only, oldest
// first, a bounded number per step, each stamped with the running sample timestamp. The
// timestamp moves on for every frame taken, whether it was encoded and sent or not, so a
// receiver sees a frame lost, never the stream shifted. Takes no lock and allocates nothing; the
// caller holds whatever guards the ring's reading end, the encoder and the buffers.

#include "core/dsp/sample_ring.h"
#include "core/dsp/voice_coder.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace kp {

struct VoiceSendRule {
  // A backlog is worked off at most this many frames per step.
  size_t max_frames = 4;
  // A frame after the first goes only while this many more frames wait behind it. One frame of
  // slack keeps a sender whose audio arrives in blocks that do not divide the frame from sending
  // nothing in one step and two in the next; none sends every whole frame at once.
  size_t slack_frames = 0;
};

// Room for one frame: `frame` holds frame_samples samples, `packet` packet_bytes bytes.
struct VoiceSendBuffers {
  float* frame = nullptr;
  uint8_t* packet = nullptr;
  size_t packet_bytes = 0;
};

// Takes frames of frame_samples from `ring` as `rule` allows, silenced when `silence`, encodes
// each and calls send(packet, length, timestamp) for every one that encoded.
template <class Send>
void send_voice_frames(SampleRing& ring, VoiceEncoder& encoder, uint32_t frame_samples,
                       const VoiceSendBuffers& buffers, bool silence, uint32_t& timestamp,
                       const VoiceSendRule& rule, Send&& send) {
  for (size_t taken = 0;
       taken < rule.max_frames &&
       ring.available() >= uint64_t{frame_samples} * (taken == 0 ? 1 : 1 + rule.slack_frames);
       ++taken) {
    ring.read(buffers.frame, frame_samples);
    if (silence) std::fill(buffers.frame, buffers.frame + frame_samples, 0.0f);
    const int32_t n = encoder.encode(buffers.frame, static_cast<int32_t>(frame_samples),
                                     buffers.packet, static_cast<int32_t>(buffers.packet_bytes));
    if (n > 0) send(buffers.packet, static_cast<size_t>(n), timestamp);
    timestamp += frame_samples;
  }
}

} // namespace kp
