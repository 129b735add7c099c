// Reads a capture WAV file (16 kHz mono 16-bit PCM) into float samples for transcription.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kp {

inline constexpr uint32_t kTranscribeRate = 16000;

// On success fills samples (each int16 / 32768) and returns an empty string; otherwise the
// message for the user. Accepts files still being written: a data size of 0 or past the end
// of the file means "up to the end of the file".
[[nodiscard]] std::string read_capture_wav(const char* path, std::vector<float>& samples);

} // namespace kp
