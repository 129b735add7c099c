/* Plain C interface of the phone-role client: a kp_client connects to a desktop, streams the
 * microphone and plays the desktop's audio; a kp_browser lists desktops on the local network.
 * Every function accepts a null handle and no exception crosses this interface. Control calls come
 * from one thread; kp_client_push_mic from the capture thread and kp_client_pull_speaker from the
 * playback thread, neither of which ever blocks. */
#ifndef KP_CLIENT_H
#define KP_CLIENT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kp_client kp_client;
typedef struct kp_browser kp_browser;

/* kp_client_state values. */
enum {
  KP_CLIENT_IDLE = 0,
  KP_CLIENT_CONNECTING = 1, /* also while the worker reconnects */
  KP_CLIENT_HANDSHAKING = 2,
  KP_CLIENT_STREAMING = 3,
  KP_CLIENT_REJECTED = 4,
  KP_CLIENT_FAILED = 5,
  KP_CLIENT_DISCONNECTED = 6
};

typedef struct kp_client_stats_info {
  uint64_t packets_sent;      /* audio messages the transport accepted */
  uint64_t packets_received;  /* audio messages from the desktop */
  uint64_t frames_decoded;    /* receive stream: decoded packets */
  uint64_t frames_lost;       /* receive stream: frames concealed for missing packets */
  uint64_t jitter_lost;       /* jitter buffer: lost count */
  uint64_t reconnects;        /* worker reconnects plus repeated accepts of the current session */
  uint64_t mic_overflows;     /* microphone pushes that did not fit entirely */
  uint64_t speaker_underruns; /* speaker pulls that found too few samples */
  double buffered_ms;         /* jitter buffer, pending decoded audio and playout ring */
  double target_ms;           /* jitter buffer target delay */
  double playout_ms;          /* playout ring */
  double lock_wait_ms;        /* worst wait of the worker for the client lock */
  double step_gap_ms;         /* worst time between two worker steps */
  double jitter_ms;
  double drift_ppm;
  double rtt_ms;      /* smoothed round trip; 0 until a pong was accepted */
  float mic_peak;     /* last microphone block */
  float speaker_peak; /* last speaker block, after gain; 0 while muted */
  double mic_rate;    /* microphone samples per second since the first push, after 1 s */
  double app_figure;  /* last kp_client_set_app_figure value */
} kp_client_stats_info;

/* 0 in any argument selects its default (48000 Hz, 100 tenths of a ms, 24000 bit/s).
 * NULL when the codec cannot be set up. */
kp_client* kp_client_create(uint32_t sample_rate, uint32_t frame_tenths_ms, uint32_t bitrate);
/* Stops the worker, closes the session (Bye when streaming) and the link, frees. */
void kp_client_destroy(kp_client* c);

/* Blocking (up to 8 s). 0: the link is up and the worker runs (state 2 until the desktop
 * accepts); -1: failed, message copied into err (cut to err_len - 1 bytes, zero-filled and
 * always terminated). name NULL or "" sends "iPhone". */
int kp_client_connect(kp_client* c, const char* service_name, const uint8_t* key, size_t key_len,
                      const char* name, char* err, size_t err_len);
/* As kp_client_connect, by host and port (up to 6 s). */
int kp_client_connect_address(kp_client* c, const char* host, uint16_t port, const uint8_t* key,
                              size_t key_len, const char* name, char* err, size_t err_len);
/* Stops the worker, closes the session and the link; the client can connect again. */
void kp_client_disconnect(kp_client* c);

int kp_client_state(const kp_client* c);
int kp_client_reject_reason(const kp_client* c);
/* Copy owned by the calling thread; valid until its next call of this function or its end. */
const char* kp_client_last_error(const kp_client* c);
size_t kp_client_frame_samples(const kp_client* c);

size_t kp_client_push_mic(kp_client* c, const float* samples, size_t n);
/* The same with the capture callback's time as the platform gives it, in nanoseconds of
 * CLOCK_MONOTONIC (kp_client_push_mic reads the clock itself): the client steps by these times. */
size_t kp_client_push_mic_at(kp_client* c, const float* samples, size_t n, uint64_t at_ns);
/* Always fills n samples (silence where the ring fell short); returns those taken from it. */
size_t kp_client_pull_speaker(kp_client* c, float* out, size_t n);

/* 32 bytes: the device id of the next connect. */
void kp_client_set_device_id(kp_client* c, const uint8_t* id);
void kp_client_set_mic_muted(kp_client* c, bool muted);
void kp_client_set_speaker_muted(kp_client* c, bool muted);
bool kp_client_mic_muted(const kp_client* c);
bool kp_client_speaker_muted(const kp_client* c);
bool kp_client_recording_notice(const kp_client* c);
/* Negative, NaN or infinite gains are stored as 0. */
void kp_client_set_speaker_gain(kp_client* c, float gain);
void kp_client_set_app_figure(kp_client* c, double value);
/* level 0..1; negative, NaN or infinite: unknown. */
void kp_client_set_battery(kp_client* c, float level, bool charging);
void kp_client_stats(const kp_client* c, kp_client_stats_info* out);

kp_browser* kp_browser_create(void);
void kp_browser_destroy(kp_browser* b);
int kp_browser_start(kp_browser* b, char* err, size_t err_len);
void kp_browser_stop(kp_browser* b);
/* Takes a snapshot of the desktops found so far; the name and version calls read it. */
size_t kp_browser_refresh(kp_browser* b);
size_t kp_browser_name(kp_browser* b, size_t index, char* out, size_t len);
/* The TXT "v" value as a number; 0 when empty, not a number or out of range. */
int kp_browser_version(kp_browser* b, size_t index);

#ifdef __cplusplus
}
#endif

#endif /* KP_CLIENT_H */
