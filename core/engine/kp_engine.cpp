/*
 * Puts DesktopEngine behind an opaque C handle. kp_engine owns the engine, plus what the C side
 * must keep between calls: the running flag, the last start's reason, the published name and a
 * peer snapshot. kp_engine_start checks the configuration in a fixed order and then copies it into
 * a DesktopEngine::Config. Every failure goes through fail, which records the reason and copies
 * the message out. Listing calls copy the engine's vectors into caller arrays, capped at max.
 * kp_engine_peer_info reads only the snapshot taken by the latest kp_engine_refresh_peers.
 */
#include "core/engine/kp_engine.h"

#include "core/engine/desktop_engine.h"
#include "core/engine/kp_engine_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

// The per-handle state. running follows this handle's own start and stop calls, while the
// already-running check asks the engine itself.
struct kp_engine {
  kp_engine() = default;
  explicit kp_engine(kp::DesktopEngine::Dependencies dependencies)
      : engine(std::move(dependencies)) {}

  kp::DesktopEngine engine;
  bool running = false;
  uint32_t start_failure = KP_START_OK;
  mutable std::string name; // as last published; see kp_engine_name
  // Filled by kp_engine_refresh_peers and indexed by kp_engine_peer_info. It is unchanged until
  // the next refresh, so an index stays valid between refreshes.
  std::vector<kp::PeerSnapshot> snapshot;
};

// The C interface numbers a phone's state as the wire does.
static_assert(KP_PEER_IDLE == int(kp::SessionState::Idle) &&
              KP_PEER_HANDSHAKING == int(kp::SessionState::Handshaking) &&
              KP_PEER_AWAITING_APPROVAL == int(kp::SessionState::AwaitingApproval) &&
              KP_PEER_ACTIVE == int(kp::SessionState::Active) &&
              KP_PEER_REJECTED == int(kp::SessionState::Rejected) &&
              KP_PEER_CLOSED == int(kp::SessionState::Closed));

// The C interface numbers a start's failure as the engine does.
static_assert(KP_START_OK == int(kp::StartFailure::none) &&
              KP_START_MISSING_CONFIGURATION == int(kp::StartFailure::missing_configuration) &&
              KP_START_SHORT_KEY == int(kp::StartFailure::short_key) &&
              KP_START_PIPES_NOT_CHOSEN == int(kp::StartFailure::pipes_not_chosen) &&
              KP_START_SAME_DEVICE == int(kp::StartFailure::same_device) &&
              KP_START_ALREADY_RUNNING == int(kp::StartFailure::already_running) &&
              KP_START_SPEAKER_MISSING == int(kp::StartFailure::speaker_missing) &&
              KP_START_MIC_MISSING == int(kp::StartFailure::mic_missing) &&
              KP_START_ROOM_MISSING == int(kp::StartFailure::room_missing) &&
              KP_START_RATE_REFUSED == int(kp::StartFailure::rate_refused) &&
              KP_START_DEVICE_REFUSED == int(kp::StartFailure::device_refused) &&
              KP_START_PORT_TAKEN == int(kp::StartFailure::port_taken) &&
              KP_START_PORT_REFUSED == int(kp::StartFailure::port_refused) &&
              KP_START_LISTENER_FAILED == int(kp::StartFailure::listener_failed) &&
              KP_START_INTERNAL == int(kp::StartFailure::internal));

namespace {

// Copies at most err_len - 1 bytes and zero-fills the rest, so the text is always terminated; for
// example, err_len 8 with "missing configuration" yields "missing".
void copy_error(char* err, size_t err_len, const std::string& text) {
  if (!err || err_len == 0) return;
  const size_t n = std::min(text.size(), err_len - 1);
  std::memcpy(err, text.data(), n);
  std::memset(err + n, 0, err_len - n);
}

// The reason is stored only when there is a handle. With a null handle, kp_engine_start_failure
// reports KP_START_MISSING_CONFIGURATION by itself.
int fail(kp_engine* e, uint32_t why, char* err, size_t err_len, const char* text) {
  if (e) e->start_failure = why;
  copy_error(err, err_len, text);
  return -1;
}

} // namespace

extern "C" {

kp_engine* kp_engine_create(void) { return new kp_engine; }

// The engine is stopped before the handle that owns it is freed.
void kp_engine_destroy(kp_engine* e) {
  if (!e) return;
  e->engine.stop();
  delete e;
}

// The checks run in a fixed order, and the first one that fails decides the reason; for example, a
// 10-byte key with identical speaker and mic UIDs reports KP_START_SHORT_KEY.
int kp_engine_start(kp_engine* e, const kp_engine_config* cfg, char* err, size_t err_len) {
  if (!e || !cfg)
    return fail(e, KP_START_MISSING_CONFIGURATION, err, err_len, "missing configuration");
  if (!cfg->pairing_key || cfg->pairing_key_len < 16)
    return fail(e, KP_START_SHORT_KEY, err, err_len,
                "a pairing key of at least 16 bytes is required");
  if (!cfg->speaker_uid || !cfg->mic_uid)
    return fail(e, KP_START_PIPES_NOT_CHOSEN, err, err_len,
                "both a speaker pipe and a microphone pipe must be chosen");
  if (std::strcmp(cfg->speaker_uid, cfg->mic_uid) == 0)
    return fail(e, KP_START_SAME_DEVICE, err, err_len,
                "The speaker and microphone devices must be different. One virtual device is a "
                "single loopback pipe and cannot serve as both.");
  // The application always stops first; a second start must not build a second engine.
  if (e->engine.running())
    return fail(e, KP_START_ALREADY_RUNNING, err, err_len, "the engine is already running");

  // Optional texts that are null or empty leave the Config's own defaults untouched.
  kp::DesktopEngine::Config c;
  c.speaker_uid = cfg->speaker_uid;
  c.mic_uid = cfg->mic_uid;
  if (cfg->room_uid && cfg->room_uid[0]) c.room_uid = cfg->room_uid;
  c.port = cfg->port;
  if (cfg->max_phones) c.max_peers = cfg->max_phones; // 0: the engine's default
  c.automix = cfg->automix != 0;
  c.accept_any = cfg->auto_approve != 0;
  if (cfg->capture_dir && cfg->capture_dir[0]) c.capture_dir = cfg->capture_dir;
  if (cfg->name) c.name = cfg->name;
  // The key bytes are copied, so the caller's buffer need not outlive the call.
  c.pairing_key.assign(cfg->pairing_key, cfg->pairing_key + cfg->pairing_key_len);

  // Empty text means success. Otherwise the engine's own failure value is passed through
  // unchanged, which is valid because the static_assert above ties the two numberings together.
  const std::string error = e->engine.start(c);
  if (!error.empty())
    return fail(e, static_cast<uint32_t>(e->engine.start_failure()), err, err_len, error.c_str());
  e->start_failure = KP_START_OK;
  // The name is cached now so that it still reads after a stop.
  e->name = e->engine.desktop_name();
  e->running = true;
  return 0;
}

void kp_engine_stop(kp_engine* e) {
  if (!e) return;
  e->engine.stop();
  e->running = false;
}

uint32_t kp_engine_start_failure(const kp_engine* e) {
  return e ? e->start_failure : uint32_t{KP_START_MISSING_CONFIGURATION};
}

bool kp_engine_is_running(const kp_engine* e) { return e && e->running; }

// The returned pointer refers to the handle's string, which the next call here may reassign.
const char* kp_engine_name(const kp_engine* e) {
  if (!e) return "";
  // While running, DNS-SD may rename the desktop at any time; after a stop the last name stays.
  if (e->running) e->name = e->engine.desktop_name();
  return e->name.c_str();
}

uint16_t kp_engine_port(const kp_engine* e) { return e ? e->engine.listen_port() : 0; }

size_t kp_engine_refresh_peers(kp_engine* e) {
  if (!e) return 0;
  e->snapshot = e->engine.snapshot_peers();
  return e->snapshot.size();
}

bool kp_engine_peer_info(const kp_engine* e, size_t index, kp_peer_info* out) {
  // The index is checked against the last refresh. Before any refresh the snapshot is empty, so
  // every index fails.
  if (!e || !out || index >= e->snapshot.size()) return false;
  const kp::PeerSnapshot& s = e->snapshot[index];
  std::memset(out, 0, sizeof *out);
  out->peer_id = s.peer_id;
  // The name is cut to 63 bytes; the memset above supplies the terminator.
  const size_t n = std::min<size_t>(s.name.size(), sizeof out->name - 1);
  std::memcpy(out->name, s.name.data(), n);
  std::memcpy(out->device_id, s.device_id.data(), sizeof out->device_id);
  const auto state = static_cast<uint32_t>(s.state);
  // Any state beyond KP_PEER_CLOSED reads as KP_PEER_IDLE, so callers only ever see the six listed
  // values.
  out->state = state <= KP_PEER_CLOSED ? state : uint32_t{KP_PEER_IDLE};
  out->approved = s.approved;
  out->muted = s.muted;
  out->mic_only = s.mic_only;
  // Any set bit in the mask, whether from a shared room group or detection, counts as sharing a
  // room.
  out->same_room = s.same_room_mask != 0;
  out->peak = s.peak;
  out->rms = s.rms;
  out->gain = s.gain;
  out->automix_share = s.automix_share;
  out->battery = s.battery;
  out->buffered_ms = s.buffered_ms;
  out->jitter_ms = s.jitter_ms;
  out->drift_ppm = s.drift_ppm;
  out->rtt_ms = s.rtt_ms;
  out->packets_in = s.packets_in;
  out->lost = s.lost;
  out->concealed = s.concealed;
  out->seconds_silent = s.seconds_silent;
  out->answered = s.answered;
  return true;
}

void kp_engine_status(const kp_engine* e, kp_status_info* out) {
  if (!e || !out) return;
  std::memset(out, 0, sizeof *out);
  const kp::AudioEngineStats a = e->engine.audio_stats();
  out->running = e->running;
  // A peak at or below 0.0005 counts as silence on that pipe.
  out->speaker_active = a.speaker_peak > 0.0005f;
  out->mic_active = a.mic_peak > 0.0005f;
  out->speaker_peak = a.speaker_peak;
  out->mic_peak = a.mic_peak;
  out->underruns = a.mic_underruns;
  out->overflows = a.speaker_overflows;
  out->limiter_db = e->engine.limiter_db();
  out->active_phones = e->engine.streaming_count();
  out->max_phones = e->engine.streaming_cap();
  out->admission_rejects = e->engine.admission_refusals();
  const kp::CaptureRecorder& recorder = e->engine.recorder();
  out->recording_failures = recorder.write_failures();
  out->recording_failing = recorder.failing() ? 1 : 0;
  out->recording_error = recorder.last_error();
}

size_t kp_engine_recording_losses(const kp_engine* e, kp_recording_loss* out, size_t max) {
  if (!e || !out || max == 0) return 0;
  const std::vector<kp::CaptureRecorder::Loss> losses = e->engine.recorder().losses();
  const size_t n = std::min(max, losses.size());
  for (size_t i = 0; i < n; ++i) {
    out[i].peer_id = losses[i].peer_id;
    // Seconds are samples divided by kOutputRate; for example, twice that rate's worth of samples
    // reads as 2.0.
    out[i].lost_seconds = static_cast<double>(losses[i].samples) / kp::CaptureRecorder::kOutputRate;
  }
  return n;
}

void kp_engine_set_max_phones(kp_engine* e, uint32_t max_phones) {
  if (e) e->engine.set_max_phones(max_phones);
}

void kp_engine_set_auto_approve(kp_engine* e, bool on) {
  if (e) e->engine.set_accept_any(on);
}

void kp_engine_set_recording_notice(kp_engine* e, bool on) {
  if (e) e->engine.set_recording_notice(on);
}

bool kp_engine_approve_peer(kp_engine* e, uint32_t peer_id) {
  return e && e->engine.approve_peer(peer_id);
}

bool kp_engine_reject_peer(kp_engine* e, uint32_t peer_id) {
  return e && e->engine.reject_peer(peer_id);
}

bool kp_engine_set_peer_gain(kp_engine* e, uint32_t peer_id, float gain) {
  return e && e->engine.set_peer_gain(peer_id, gain);
}

bool kp_engine_set_peer_muted(kp_engine* e, uint32_t peer_id, bool muted) {
  return e && e->engine.set_peer_muted(peer_id, muted);
}

bool kp_engine_set_peer_room_group(kp_engine* e, uint32_t peer_id, uint32_t group) {
  return e && e->engine.set_peer_room_group(peer_id, group);
}

bool kp_engine_start_room_check(kp_engine* e) { return e && e->engine.start_room_check(); }

bool kp_engine_room_check_running(kp_engine* e) { return e && e->engine.room_check_running(); }

size_t kp_engine_room_check_results(kp_engine* e, kp_room_check* out, size_t max) {
  if (!e || !out || max == 0) return 0;
  const std::vector<kp::RoomCheckResult> results = e->engine.room_check_results();
  const size_t n = std::min(max, results.size());
  for (size_t i = 0; i < n; ++i) {
    out[i].peer_id = results[i].peer_id;
    // snprintf cuts the name to 63 bytes and terminates it.
    std::snprintf(out[i].name, sizeof out[i].name, "%s", results[i].name.c_str());
    out[i].peak = results[i].peak;
    out[i].heard = results[i].heard;
  }
  return n;
}

void kp_engine_set_mix_gain(kp_engine* e, float gain) {
  if (e) e->engine.set_mix_gain(gain);
}

void kp_engine_set_approved_devices(kp_engine* e, const uint8_t* ids, size_t count) {
  // Null ids with count 0 pass an empty list and clear the allowlist; null ids with a non-zero
  // count change nothing.
  if (!e || (!ids && count > 0)) return;
  std::vector<kp::DeviceId> list(count);
  // The ids lie 32 bytes apart, so a count of 3 reads 96 bytes from ids.
  for (size_t i = 0; i < count; ++i) std::memcpy(list[i].data(), ids + i * 32, 32);
  e->engine.set_approved_devices(std::move(list));
}

} // extern "C"

// Returns null for a null handle; the engine stays owned by the handle.
kp::DesktopEngine* kp_engine_core(kp_engine* e) { return e ? &e->engine : nullptr; }

kp_engine* kp_engine_create_with(kp::DesktopEngine::Dependencies dependencies) {
  return new kp_engine(std::move(dependencies));
}
