/*
 * Each wrapper keeps its libopus handle and its frame size in a heap-allocated Box. create first
 * destroys any handle already held, then refuses settings that are not mono or whose frame length
 * Opus cannot code, and only then asks libopus for a new handle; the encoder's settings are
 * applied through encoder_ctl after that. encode, decode, conceal and reset check the handle
 * first, so a wrapper without one answers −1 or does nothing.
 */
#include "core/dsp/voice_coder.h"

#include <opus/opus.h>

namespace kp {

namespace {

// Opus codes frames of 2.5, 5, 10, 20, 40, 60, 80, 100 and 120 ms only.
bool valid_frame_length(int32_t tenths) {
  switch (tenths) {
  case 25:
  case 50:
  case 100:
  case 200:
  case 400:
  case 600:
  case 800:
  case 1000:
  case 1200:
    return true;
  default:
    return false;
  }
}

// The whole signal path is mono: a second channel would make every decode
// write twice the room its caller gave.
bool usable(const VoiceEncoder::Config& c) {
  // Rates are left to libopus, which refuses any it cannot run.
  return c.channels == 1 && valid_frame_length(c.frame_length);
}

} // namespace

int32_t VoiceEncoder::frame_size_of(const Config& c) {
  if (!valid_frame_length(c.frame_length)) return 0;
  // The product is taken in 64 bits before dividing: 48000 × 100 / 10000 = 480 samples.
  return static_cast<int32_t>(static_cast<int64_t>(c.sample_rate) * c.frame_length / 10000);
}

VoiceEncoder::VoiceEncoder() : box_(std::make_unique<Box>()) {}

VoiceEncoder::~VoiceEncoder() {
  if (box_->enc) opus_encoder_destroy(box_->enc);
}

bool VoiceEncoder::create(const Config& c) {
  // The old handle goes before the settings are checked, so a refused create leaves no encoder and
  // valid() turns false.
  if (box_->enc) {
    opus_encoder_destroy(box_->enc);
    box_->enc = nullptr;
  }
  if (!usable(c)) {
    box_->frame_size = 0;
    return false;
  }
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(c.sample_rate, c.channels, OPUS_APPLICATION_VOIP, &err);
  // Creation counts only when libopus returned both a handle and OPUS_OK; a handle that came with
  // an error is destroyed.
  if (!enc || err != OPUS_OK) {
    if (enc) opus_encoder_destroy(enc);
    return false;
  }
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(c.bitrate));
  opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(c.complexity));
  opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(c.inband_fec ? 1 : 0));
  opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(c.expected_loss));
  opus_encoder_ctl(enc, OPUS_SET_DTX(c.dtx ? 1 : 0));
  box_->enc = enc;
  box_->frame_size = frame_size_of(c);
  return box_->frame_size != 0;
}

int32_t VoiceEncoder::encode(const float* frame, int32_t samples, uint8_t* out, int32_t capacity) {
  if (!box_->enc) return -1;
  return opus_encode_float(box_->enc, frame, samples, out, capacity);
}

VoiceDecoder::VoiceDecoder() : box_(std::make_unique<Box>()) {}

VoiceDecoder::~VoiceDecoder() {
  if (box_->dec) opus_decoder_destroy(box_->dec);
}

bool VoiceDecoder::create(const VoiceEncoder::Config& c) {
  if (box_->dec) {
    opus_decoder_destroy(box_->dec);
    box_->dec = nullptr;
  }
  if (!usable(c)) {
    box_->frame_size = 0;
    return false;
  }
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(c.sample_rate, c.channels, &err);
  if (!dec || err != OPUS_OK) {
    if (dec) opus_decoder_destroy(dec);
    return false;
  }
  box_->dec = dec;
  box_->frame_size = VoiceEncoder::frame_size_of(c);
  return box_->frame_size != 0;
}

int32_t VoiceDecoder::decode(const uint8_t* packet, int32_t length, float* out, int32_t room) {
  if (!box_->dec) return -1;
  // The final 0 decodes the packet itself rather than rebuilding the frame before it from its
  // in-band correction data.
  return opus_decode_float(box_->dec, packet, length, out, room, 0);
}

int32_t VoiceDecoder::conceal(float* out, int32_t samples) {
  if (!box_->dec) return -1;
  // A null packet of length 0 asks libopus to conceal `samples` samples from the decoder's
  // history.
  return opus_decode_float(box_->dec, nullptr, 0, out, samples, 0);
}

void VoiceDecoder::reset() {
  // OPUS_RESET_STATE clears the decoder's history but keeps the handle, so the decoder stays
  // usable.
  if (box_->dec) opus_decoder_ctl(box_->dec, OPUS_RESET_STATE);
}

} // namespace kp
