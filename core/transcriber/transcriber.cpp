#include "core/transcriber/transcriber.h"

#include "core/transcriber/transcriber_threads.h"
#include "core/transcriber/wav_reader.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "whisper.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <new>
#include <sched.h>
#include <string>
#include <vector>

// The model and the run state are made apart: the state (the attention caches, some hundred
// megabytes to clear, and the graphs' buffers) is made only once the load was not cancelled.
struct kp_transcriber {
  whisper_context* context;
  whisper_state* state;
};

struct kp_transcript {
  std::vector<double> starts;
  std::vector<std::string> texts;
  std::string language;
};

namespace {

void transcriber_copy_error(char* buffer, size_t length, const char* message) {
  if (buffer == nullptr || length == 0) {
    return;
  }
  std::snprintf(buffer, length, "%s", message);
}

// Shared with whisper.cpp's threads for one transcribe call; only the flag is written there.
struct RunContext {
  kp_transcriber_progress_fn callback;
  void* callback_context;
  kp_transcriber_abort_fn abort;
  void* abort_context;
  std::atomic<bool> cancelled{false};
  int max_threads = 1;
  double others_running = -1; // smoothed; below 0 until the first look
};

// The run whisper_full works for on this thread, if any.
thread_local RunContext* t_run = nullptr;

// The cancel flag of the load or run on this thread, if any.
thread_local const std::atomic<bool>* t_cancelled = nullptr;

void transcriber_log_filter(ggml_log_level level, const char* text, void* /*user_data*/) {
  // What a cancelled load or run reports ("failed to encode", "not all tensors loaded") is
  // no error.
  const bool cancelled = t_cancelled != nullptr && t_cancelled->load();
  if (level == GGML_LOG_LEVEL_ERROR && text != nullptr && !cancelled) {
    std::fputs(text, stderr);
  }
}

void transcriber_progress_trampoline(whisper_context* /*context*/, whisper_state* /*state*/,
                                     int percentage, void* user_data) {
  auto* run = static_cast<RunContext*>(user_data);
  // whisper.cpp counts the last window whole, so its figure can pass 100.
  if (run->callback != nullptr &&
      !run->callback(std::clamp(percentage, 0, 100), run->callback_context)) {
    run->cancelled.exchange(true);
  }
}

bool transcriber_abort_check(void* user_data) {
  auto* run = static_cast<RunContext*>(user_data);
  if (!run->cancelled.load() && run->abort != nullptr && run->abort(run->abort_context)) {
    run->cancelled.store(true);
  }
  return run->cancelled.load();
}

// whisper.cpp asks its abort callback only once a window's encoder pass is done; inside the
// pass only the graph's own check (below) sees a cancel.
bool transcriber_encoder_begin(whisper_context* /*context*/, whisper_state* /*state*/,
                               void* user_data) {
  return !transcriber_abort_check(user_data);
}

// The threads the next graph gets, from the load of the machine now.
int threads_for_next_graph(RunContext& run);

kp_transcript* transcribe(kp_transcriber* transcriber, const char* wav_path, const char* language,
                          kp_transcriber_progress_fn progress, void* progress_context,
                          kp_transcriber_abort_fn abort, void* abort_context, std::string& error) {
  if (transcriber == nullptr || wav_path == nullptr || transcriber->context == nullptr ||
      transcriber->state == nullptr) {
    error = "transcriber not ready";
    return nullptr;
  }

  std::vector<float> samples;
  error = kp::read_capture_wav(wav_path, samples);
  if (!error.empty()) {
    return nullptr;
  }

  RunContext run{progress, progress_context, abort, abort_context};
  // The spectrogram of the whole file and the language detection come before whisper.cpp's
  // first check.
  if (transcriber_abort_check(&run)) {
    error = "cancelled";
    return nullptr;
  }
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  // The graphs' threads follow the load graph by graph (below); the spectrogram's and the
  // token sampling's threads, which whisper.cpp starts and joins itself, follow it as it is now.
  run.max_threads = kp::transcriber_thread_count();
  params.n_threads = threads_for_next_graph(run);
  params.translate = false;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.language = language != nullptr && language[0] != '\0' ? language : "auto";
  params.progress_callback = transcriber_progress_trampoline;
  params.progress_callback_user_data = &run;
  params.abort_callback = transcriber_abort_check;
  params.abort_callback_user_data = &run;
  params.encoder_begin_callback = transcriber_encoder_begin;
  params.encoder_begin_callback_user_data = &run;

  whisper_state* state = transcriber->state;
  t_run = &run;
  t_cancelled = &run.cancelled;
  const int rc = whisper_full_with_state(transcriber->context, state, params, samples.data(),
                                         static_cast<int>(samples.size()));
  t_run = nullptr;
  t_cancelled = nullptr;
  if (run.cancelled.load()) {
    error = "cancelled";
    return nullptr;
  }
  if (rc != 0) {
    char message[96];
    std::snprintf(message, sizeof message, "transcription failed (code %d)", rc);
    error = message;
    return nullptr;
  }

  auto* result = new kp_transcript;
  const int count = std::max(whisper_full_n_segments_from_state(state), 0);
  for (int i = 0; i < count; ++i) {
    const char* text = whisper_full_get_segment_text_from_state(state, i);
    if (text == nullptr) {
      continue;
    }
    // The library counts time in 10 ms steps.
    result->starts.push_back(static_cast<double>(whisper_full_get_segment_t0_from_state(state, i)) /
                             100.0);
    result->texts.emplace_back(text);
  }
  const int lang_id = whisper_full_lang_id_from_state(state);
  const char* code = lang_id >= 0 ? whisper_lang_str(lang_id) : nullptr;
  result->language = code != nullptr ? code : "";
  return result;
}

// Tasks the kernel counts as runnable right now, across the machine.
int runnable_tasks() {
  std::ifstream loadavg("/proc/loadavg");
  double one, five, fifteen;
  int running = 0;
  char slash;
  if (!(loadavg >> one >> five >> fifteen >> running >> slash)) {
    return -1;
  }
  return running;
}

// Between two graphs the run's worker threads are gone (ggml makes them per graph), so the
// only runnable task of ours is this thread.
int threads_for_next_graph(RunContext& run) {
  const int runnable = runnable_tasks();
  if (runnable < 1) {
    return run.max_threads;
  }
  const double others = runnable - 1;
  run.others_running = run.others_running < 0 ? others : 0.75 * run.others_running + 0.25 * others;
  cpu_set_t set;
  const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return kp::transcriber_threads_beside(run.max_threads, cores, run.others_running);
}

// The model file as whisper.cpp's loader reads it, the weights in chunks small enough that a
// cancel is seen within a fraction of a second even from a slow disk. Once cancelled, the
// weights that remain are skipped, while the small headers between them are still read: whisper.cpp
// then finishes a load that can be freed whole (a load it refuses midway leaks the model's
// buffers), and the caller throws it away.
class ModelFile {
public:
  ModelFile(const char* path, kp_transcriber_abort_fn abort, void* abort_context)
      : file_(std::fopen(path, "rb")), abort_(abort), abort_context_(abort_context) {}
  ~ModelFile() { close(); }
  ModelFile(const ModelFile&) = delete;
  ModelFile& operator=(const ModelFile&) = delete;

  bool is_open() const { return file_ != nullptr; }
  const std::atomic<bool>& cancelled() const { return cancelled_; }
  // Once the weights are in: one more look, as the run state is made next.
  bool cancelled_now() {
    if (!cancelled_.load() && abort_ != nullptr && abort_(abort_context_)) {
      cancelled_.store(true);
    }
    return cancelled_.load();
  }

  whisper_model_loader loader() {
    whisper_model_loader l{};
    l.context = this;
    l.read = [](void* self, void* output, size_t size) {
      return static_cast<ModelFile*>(self)->read(static_cast<char*>(output), size);
    };
    l.eof = [](void* self) { return static_cast<ModelFile*>(self)->ended_; };
    l.close = [](void* self) { static_cast<ModelFile*>(self)->close(); };
    return l;
  }

private:
  static constexpr size_t kChunkBytes = 4 << 20;
  // Larger than any of the header's reads (the mel filters are the largest, 64 kB).
  static constexpr size_t kWeightsBytes = 1 << 20;

  size_t read(char* output, size_t size) {
    size_t done = 0;
    while (done < size && !ended_) {
      const bool weights = size >= kWeightsBytes;
      if (weights && !cancelled_.load() && abort_ != nullptr && abort_(abort_context_)) {
        cancelled_.store(true);
      }
      // Left as they are, not zeroed: the model is thrown away, and pages never touched cost
      // nothing, where filling hundreds of megabytes takes seconds. A pipe cannot skip: it is
      // read on.
      if (weights && cancelled_.load() &&
          fseeko(file_, static_cast<off_t>(size - done), SEEK_CUR) == 0) {
        return size;
      }
      const size_t chunk = std::min(size - done, kChunkBytes);
      const size_t got = std::fread(output + done, 1, chunk, file_);
      done += got;
      ended_ = got < chunk;
    }
    std::fill(output + done, output + size, 0);
    return size;
  }

  void close() {
    if (file_ != nullptr) {
      std::fclose(file_);
      file_ = nullptr;
    }
  }

  FILE* file_;
  kp_transcriber_abort_fn abort_;
  void* abort_context_;
  bool ended_ = false;
  std::atomic<bool> cancelled_{false};
};

} // namespace

// whisper.cpp computes every graph of a run (the encoder's, each token's) through this call,
// but hands neither its abort callback nor a say in the thread count to the CPU backend that
// runs them. The link routes its calls here (--wrap, see CMakeLists.txt), so that a cancel
// stops a graph after the node in hand rather than after a whole encoder pass, and so that
// each graph gets only the cores other work leaves free: ggml's threads spin at every node's
// barrier, and one of them preempted holds up all the others.
extern "C" ggml_status __real_ggml_backend_sched_graph_compute(ggml_backend_sched_t sched,
                                                               ggml_cgraph* graph);

extern "C" ggml_status __wrap_ggml_backend_sched_graph_compute(ggml_backend_sched_t sched,
                                                               ggml_cgraph* graph) {
  RunContext* run = t_run;
  if (run == nullptr) {
    return __real_ggml_backend_sched_graph_compute(sched, graph);
  }
  const int threads = threads_for_next_graph(*run);
  const int backends = ggml_backend_sched_get_n_backends(sched);
  for (int i = 0; i < backends; ++i) {
    ggml_backend_t backend = ggml_backend_sched_get_backend(sched, i);
    if (ggml_backend_is_cpu(backend)) {
      ggml_backend_cpu_set_abort_callback(backend, transcriber_abort_check, run);
      ggml_backend_cpu_set_n_threads(backend, threads);
    }
  }
  const ggml_status status = __real_ggml_backend_sched_graph_compute(sched, graph);
  for (int i = 0; i < backends; ++i) {
    ggml_backend_t backend = ggml_backend_sched_get_backend(sched, i);
    if (ggml_backend_is_cpu(backend)) {
      ggml_backend_cpu_set_abort_callback(backend, nullptr, nullptr);
    }
  }
  return status;
}

int kp::transcriber_threads_beside(int max_threads, int allowed_cores, double others_running) {
  const int free_cores = static_cast<int>(allowed_cores - others_running);
  return std::clamp(free_cores, 1, std::max(max_threads, 1));
}

int kp::transcriber_thread_count() {
  // The cores this process may run on: a container or a pinned process gets fewer than the
  // machine has, and whisper's threads spin at every sync point.
  cpu_set_t set;
  const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::min(std::max(cores, 2), 9) - 1;
}

extern "C" {

kp_transcriber* kp_transcriber_create(const char* model_path, char* error, size_t error_len) {
  return kp_transcriber_create_abortable(model_path, nullptr, nullptr, error, error_len);
}

kp_transcriber* kp_transcriber_create_abortable(const char* model_path,
                                                kp_transcriber_abort_fn abort, void* abort_context,
                                                char* error, size_t error_len) {
  if (model_path == nullptr || model_path[0] == '\0') {
    transcriber_copy_error(error, error_len, "no model path");
    return nullptr;
  }
  whisper_log_set(transcriber_log_filter, nullptr);
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = true;
  whisper_context* context = nullptr;
  ModelFile file(model_path, abort, abort_context);
  if (file.is_open()) {
    whisper_model_loader loader = file.loader();
    t_cancelled = &file.cancelled();
    try {
      context = whisper_init_with_params_no_state(&loader, params);
    } catch (...) {
      context = nullptr;
    }
    t_cancelled = nullptr;
  }
  if (file.cancelled_now()) {
    whisper_free(context);
    transcriber_copy_error(error, error_len, "cancelled");
    return nullptr;
  }
  whisper_state* state = nullptr;
  if (context != nullptr) {
    try {
      state = whisper_init_state(context);
    } catch (...) {
      state = nullptr;
    }
  }
  auto* transcriber =
      state != nullptr ? new (std::nothrow) kp_transcriber{context, state} : nullptr;
  if (transcriber == nullptr) {
    whisper_free_state(state);
    whisper_free(context);
    transcriber_copy_error(error, error_len, "could not load the speech model");
  }
  return transcriber;
}

void kp_transcriber_destroy(kp_transcriber* transcriber) {
  if (transcriber == nullptr) {
    return;
  }
  whisper_free_state(transcriber->state);
  whisper_free(transcriber->context);
  delete transcriber;
}

kp_transcript* kp_transcriber_transcribe(kp_transcriber* transcriber, const char* wav_path,
                                         const char* language, kp_transcriber_progress_fn progress,
                                         void* progress_context, char* error, size_t error_len) {
  return kp_transcriber_transcribe_abortable(transcriber, wav_path, language, progress,
                                             progress_context, nullptr, nullptr, error, error_len);
}

kp_transcript*
kp_transcriber_transcribe_abortable(kp_transcriber* transcriber, const char* wav_path,
                                    const char* language, kp_transcriber_progress_fn progress,
                                    void* progress_context, kp_transcriber_abort_fn abort,
                                    void* abort_context, char* error, size_t error_len) {
  std::string message;
  kp_transcript* result = nullptr;
  try {
    result = transcribe(transcriber, wav_path, language, progress, progress_context, abort,
                        abort_context, message);
  } catch (const std::bad_alloc&) {
    message = "not enough memory to transcribe this file";
  } catch (...) {
    message = "transcription failed";
  }
  if (result == nullptr) {
    transcriber_copy_error(error, error_len, message.c_str());
  }
  return result;
}

size_t kp_transcript_segment_count(const kp_transcript* result) {
  return result != nullptr ? result->texts.size() : 0;
}

double kp_transcript_segment_start(const kp_transcript* result, size_t index) {
  return result != nullptr && index < result->starts.size() ? result->starts[index] : 0.0;
}

const char* kp_transcript_segment_text(const kp_transcript* result, size_t index) {
  return result != nullptr && index < result->texts.size() ? result->texts[index].c_str() : "";
}

const char* kp_transcript_language(const kp_transcript* result) {
  return result != nullptr ? result->language.c_str() : "";
}

void kp_transcript_destroy(kp_transcript* result) { delete result; }

} // extern "C"
