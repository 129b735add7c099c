// A whisper.cpp model file with random weights, small enough to write in every test.
#pragma once

#include <string>

namespace kp::test {

// One encoder and one decoder layer of width 64 (matrices in f16, as real models) over the full
// multilingual vocabulary and the standard 30 s audio window, so that language detection,
// timestamps and segmenting all run. Returns false when the file cannot be written.
bool write_tiny_whisper_model(const std::string& path, unsigned seed = 1);

} // namespace kp::test
