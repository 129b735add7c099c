// Speech-to-text of one capture file with whisper.cpp, behind a plain C interface.
//
// One transcriber holds one loaded speech model and is used by one thread at a time.
// Each successful transcription returns a result that the caller owns and releases with
// kp_transcript_destroy. Failures return null and copy a message into the caller's
// buffer (nothing is copied when the buffer is null or its length is 0; otherwise the
// message is truncated to length - 1 bytes and always NUL-terminated).
#ifndef KP_TRANSCRIBER_H
#define KP_TRANSCRIBER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kp_transcriber kp_transcriber;
typedef struct kp_transcript kp_transcript;

// Progress in percent. Called on whisper.cpp's own threads; returning false stops the run.
typedef bool (*kp_transcriber_progress_fn)(int32_t percent, void* context);

// Asked on the transcribing thread before the run and after every step of whisper's compute
// graphs (each layer's products and sums, in the encoder as in each decoded token); true stops
// the run. Asked that often so that a cancel takes effect at once, not at the end of an encoder
// pass that takes seconds on one core: it must answer at once without blocking (read an atomic
// flag, say).
typedef bool (*kp_transcriber_abort_fn)(void* context);

// Loads the model file. Affects the whole process: installs the library's log filter, which
// passes only its error lines to stderr.
kp_transcriber* kp_transcriber_create(const char* model_path, char* error, size_t error_len);
// The same, also stopping, with "cancelled", as soon as `abort` answers true while the file is
// read (a model of some hundred megabytes takes seconds to read on a busy machine) or when it
// is read, before the run state is made (a second or more on one core). abort may be null.
kp_transcriber* kp_transcriber_create_abortable(const char* model_path,
                                                kp_transcriber_abort_fn abort, void* abort_context,
                                                char* error, size_t error_len);
void kp_transcriber_destroy(kp_transcriber* transcriber);

// Transcribes a 16 kHz mono 16-bit PCM WAV file. language: a two-letter code, or null, ""
// or "auto" to detect it. progress may be null.
kp_transcript* kp_transcriber_transcribe(kp_transcriber* transcriber, const char* wav_path,
                                         const char* language, kp_transcriber_progress_fn progress,
                                         void* progress_context, char* error, size_t error_len);
// The same, also stopping, with "cancelled", as soon as `abort` answers true. abort may be null.
kp_transcript*
kp_transcriber_transcribe_abortable(kp_transcriber* transcriber, const char* wav_path,
                                    const char* language, kp_transcriber_progress_fn progress,
                                    void* progress_context, kp_transcriber_abort_fn abort,
                                    void* abort_context, char* error, size_t error_len);

size_t kp_transcript_segment_count(const kp_transcript* result);
// Seconds from the start of the file; 0.0 for null or an index out of range.
double kp_transcript_segment_start(const kp_transcript* result, size_t index);
// Owned by the result; "" for null or an index out of range.
const char* kp_transcript_segment_text(const kp_transcript* result, size_t index);
// The detected language code, or "".
const char* kp_transcript_language(const kp_transcript* result);
void kp_transcript_destroy(kp_transcript* result);

#ifdef __cplusplus
}
#endif

#endif
