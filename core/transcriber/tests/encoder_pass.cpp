/*
 * Loads a whisper model and turns 30 s of the speech-like test signal into a mel spectrogram on
 * one thread. It then times only the encoder call, on the calling thread's CPU clock. The context
 * is freed on every path once it has loaded.
 */
#include "core/transcriber/tests/encoder_pass.h"

#include "core/transcriber/tests/test_files.h"
#include "whisper.h"

#include <ctime>

namespace kp::test {

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double encoder_pass_cpu_seconds(const std::string& path) {
  whisper_context* context =
      whisper_init_from_file_with_params(path.c_str(), whisper_context_default_params());
  if (context == nullptr) {
    return -1;
  }
  std::vector<float> samples;
  // Dividing by 32768 scales each int16 sample into [-1, 1).
  for (int16_t s : speechlike(30.0)) {
    samples.push_back(static_cast<float>(s) / 32768.0f);
  }
  double seconds = -1;
  if (whisper_pcm_to_mel(context, samples.data(), static_cast<int>(samples.size()), 1) == 0) {
    const double begin = thread_cpu_seconds();
    if (whisper_encode(context, 0, 1) == 0) {
      seconds = thread_cpu_seconds() - begin;
    }
  }
  whisper_free(context);
  return seconds;
}

} // namespace kp::test
