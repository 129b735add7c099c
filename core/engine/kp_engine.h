/* Plain C interface of the desktop engine. Every function accepts a null handle: queries then
 * return 0, false or "" (kp_engine_start_failure: the missing configuration), commands do
 * nothing, and kp_engine_start fails with its message.
 * Calls on one handle must come from one thread at a time.
 *
 * Results: kp_engine_start answers 0, or -1 with the reason copied out (and its value kept for
 * kp_engine_start_failure); a command on a phone
 * answers false when it was not carried out (no such phone, or none in a state to take it); a
 * listing answers how many entries it wrote. The engine's C++ parts behind it answer alike: the
 * reason as text, empty on success, where a user must read it; false for what was not done; 0
 * or null for a claim that found nothing free; [[nodiscard]] where the answer must be read. */
#ifndef KP_ENGINE_H
#define KP_ENGINE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kp_engine kp_engine;

typedef struct kp_engine_config {
  const char* speaker_uid;    /* speaker-pipe device UID (required) */
  const char* mic_uid;        /* microphone-pipe device UID (required) */
  const char* room_uid;       /* room-output UID; NULL or "": none */
  const char* name;           /* advertised name; NULL or "": derived from the machine */
  const uint8_t* pairing_key; /* pre-shared key bytes (required) */
  size_t pairing_key_len;     /* at least 16 */
  uint16_t port;              /* UDP port; 0: chosen by the system */
  uint32_t max_phones;        /* mixer slots and first streaming cap; 0 means 4 */
  uint8_t automix;            /* automatic balancing (non-zero: on) */
  uint8_t auto_approve;       /* approve every phone without asking (non-zero: on) */
  const char* capture_dir;    /* folder for stream-<id>.wav; NULL or "": no capture */
} kp_engine_config;

typedef struct kp_status_info {
  uint8_t running;
  uint8_t speaker_active; /* speaker-pipe peak > 0.0005 */
  uint8_t mic_active;     /* microphone-pipe peak > 0.0005 */
  float speaker_peak;
  float mic_peak;
  uint64_t underruns; /* microphone-pipe underruns */
  uint64_t overflows; /* speaker-pipe ring overflows */
  double limiter_db;  /* master limiter gain reduction */
  uint32_t active_phones;
  uint32_t max_phones;
  uint64_t admission_rejects;
  uint64_t recording_failures; /* recording writes (and files) that failed since the start */
  uint8_t recording_failing;   /* the latest recording write failed: recordings are not saved now */
  int32_t recording_error;     /* errno of the latest recording failure; 0: none since the start */
} kp_status_info;

/* Audio missing from one phone's recording (stream-<peer_id>.wav) of the latest run. */
typedef struct kp_recording_loss {
  uint32_t peer_id;
  double lost_seconds; /* silence in the file where its audio could not be written */
} kp_recording_loss;

/* kp_peer_info.state values: the phone's session state, numbered as on the wire. */
enum {
  KP_PEER_IDLE = 0,
  KP_PEER_HANDSHAKING = 1,
  KP_PEER_AWAITING_APPROVAL = 2,
  KP_PEER_ACTIVE = 3,
  KP_PEER_REJECTED = 4,
  KP_PEER_CLOSED = 5
};

typedef struct kp_peer_info {
  uint32_t peer_id;
  char name[64];
  uint8_t device_id[32];
  uint32_t state; /* a KP_PEER_ value */
  uint8_t approved;
  uint8_t muted;
  uint8_t mic_only;
  uint8_t same_room;
  float peak;
  float rms;
  float gain;
  float automix_share;
  float battery; /* 0..1; negative: unknown */
  double buffered_ms;
  double jitter_ms;
  double drift_ppm;
  double rtt_ms; /* 0: the desktop pings no phone; a phone measures its own round trip */
  uint64_t packets_in;
  uint64_t lost;
  uint64_t concealed;
  double seconds_silent; /* since the phone's last datagram */
  uint8_t answered;      /* active and heard from since it was let in: it is there */
} kp_peer_info;

typedef struct kp_room_check {
  uint32_t peer_id;
  char name[64];
  double peak;
  bool heard;
} kp_room_check;

typedef struct kp_audio_device {
  char uid[128];
  char name[128];
  uint32_t in_channels;
  uint32_t out_channels;
} kp_audio_device;

kp_engine* kp_engine_create(void);
void kp_engine_destroy(kp_engine* e);

/* Why the latest kp_engine_start on a handle failed, beside its message: the message is for the
 * log and may be reworded; what a user is told follows from this value alone. */
enum {
  KP_START_OK = 0,
  KP_START_MISSING_CONFIGURATION = 1,
  KP_START_SHORT_KEY = 2,
  KP_START_PIPES_NOT_CHOSEN = 3,
  KP_START_SAME_DEVICE = 4, /* the speaker and microphone pipes are one device */
  KP_START_ALREADY_RUNNING = 5,
  KP_START_SPEAKER_MISSING = 6, /* no device with speaker_uid */
  KP_START_MIC_MISSING = 7,     /* no device with mic_uid */
  KP_START_ROOM_MISSING = 8,    /* no device with room_uid */
  KP_START_RATE_REFUSED = 9,    /* a pipe would not take the engine's sample rate */
  KP_START_DEVICE_REFUSED = 10, /* the audio server would not run a device */
  KP_START_PORT_TAKEN = 11,     /* another socket holds the UDP port */
  KP_START_PORT_REFUSED = 12,   /* the system would not let the engine bind the port */
  KP_START_LISTENER_FAILED = 13,
  KP_START_INTERNAL = 14 /* the codec, a thread or the engine's own settings */
};

/* 0: running; -1: error, message copied into err (truncated, always terminated), and its
 * KP_START_ reason kept for kp_engine_start_failure. */
int kp_engine_start(kp_engine* e, const kp_engine_config* cfg, char* err, size_t err_len);
/* The KP_START_ reason of the latest kp_engine_start: KP_START_OK after a success and before
 * any start; a null handle reads KP_START_MISSING_CONFIGURATION, as its start fails. */
uint32_t kp_engine_start_failure(const kp_engine* e);
void kp_engine_stop(kp_engine* e);
bool kp_engine_is_running(const kp_engine* e);
/* The name phones find the desktop by: while running, the one DNS-SD publishes now (the
 * daemon's alternative when another desktop on the network has the name); after a stop, the
 * last one. Owned by the handle; valid until the next kp_engine_name, start or destroy. */
const char* kp_engine_name(const kp_engine* e);
uint16_t kp_engine_port(const kp_engine* e);

size_t kp_engine_refresh_peers(kp_engine* e);
bool kp_engine_peer_info(const kp_engine* e, size_t index, kp_peer_info* out);
void kp_engine_status(const kp_engine* e, kp_status_info* out);
/* The latest run's phones whose recordings lost audio, kept after the stop until the next start;
 * returns how many records were written. */
size_t kp_engine_recording_losses(const kp_engine* e, kp_recording_loss* out, size_t max);

void kp_engine_set_max_phones(kp_engine* e, uint32_t max_phones);
void kp_engine_set_auto_approve(kp_engine* e, bool on);
void kp_engine_set_recording_notice(kp_engine* e, bool on);

/* False when the phone was not waiting for approval, or went away while it waited: nothing was
 * done, and the phone is not let in (or refused). */
bool kp_engine_approve_peer(kp_engine* e, uint32_t peer_id);
bool kp_engine_reject_peer(kp_engine* e, uint32_t peer_id);
bool kp_engine_set_peer_gain(kp_engine* e, uint32_t peer_id, float gain);
bool kp_engine_set_peer_muted(kp_engine* e, uint32_t peer_id, bool muted);
bool kp_engine_set_peer_room_group(kp_engine* e, uint32_t peer_id, uint32_t group);

bool kp_engine_start_room_check(kp_engine* e);
bool kp_engine_room_check_running(kp_engine* e);
size_t kp_engine_room_check_results(kp_engine* e, kp_room_check* out, size_t max);

void kp_engine_set_mix_gain(kp_engine* e, float gain);
/* count ids of 32 bytes each, back to back; replaces the allowlist. */
void kp_engine_set_approved_devices(kp_engine* e, const uint8_t* ids, size_t count);

/* The system's audio devices, in its order; returns how many records were written. */
size_t kp_list_audio_devices(kp_audio_device* out, size_t max);

#ifdef __cplusplus
}
#endif

#endif /* KP_ENGINE_H */
