// A whisper.cpp model file with random weights, small enough to write in every test.
#pragma once

#include <string>

namespace kp::test {

// One encoder and one decoder layer of width 64 (matrices in f16, as real models) over the full
// multilingual vocabulary and the standard 30 s audio window, so that language detection,
// timestamps and segmenting all run. Returns false when the file cannot be written.
bool write_tiny_whisper_model(const std::string& path, unsigned seed = 1);

// The shape of a real model size: its width, heads and layers, for the encoder and the decoder
// alike, and the decoder's context.
struct WhisperShape {
  int state, heads, layers, text_ctx;
};
inline constexpr WhisperShape kBaseShape{512, 8, 6, 448};
// What the program downloads ("ggml-small.bin", about 487 MB).
inline constexpr WhisperShape kSmallShape{768, 12, 12, 448};

// A model of that shape with random weights: each pass costs what the real model's does.
bool write_random_whisper_model(const std::string& path, const WhisperShape& shape,
                                unsigned seed = 1);

} // namespace kp::test
