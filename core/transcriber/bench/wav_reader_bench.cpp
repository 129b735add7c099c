// Reading a capture file into float samples: a long meeting's stream should take a small
// fraction of the transcription that follows it.
#include "core/transcriber/wav_reader.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Stores v lowest byte first, the order RIFF fields use, whatever the host's byte order:
// 0x12345678 goes out as 78 56 34 12.
void put_u32(FILE* f, uint32_t v) {
  const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                              static_cast<unsigned char>(v >> 16),
                              static_cast<unsigned char>(v >> 24)};
  std::fwrite(b, 1, sizeof b, f);
}

void put_u16(FILE* f, uint16_t v) {
  const unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
  std::fwrite(b, 1, sizeof b, f);
}

// A capture file of the given length with a saw-tooth signal.
std::string write_capture(const std::filesystem::path& folder, int minutes) {
  const std::string path = (folder / "stream-1.wav").string();
  // The whole capture's sample count, one 16-bit mono sample each, so the header below gives its
  // data size as 2 * samples bytes.
  const uint32_t samples = static_cast<uint32_t>(minutes) * 60u * kp::kTranscribeRate;
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite("RIFF", 1, 4, f);
  // The RIFF size counts what follows this field: the 36 header bytes from "WAVE" through the data
  // size field, plus the samples.
  put_u32(f, 36 + 2 * samples);
  std::fwrite("WAVEfmt ", 1, 8, f);
  // The 16-byte PCM format chunk: tag 1, one channel, the rate, byte rate 2 * rate, block
  // alignment 2 and 16 bits.
  put_u32(f, 16);
  put_u16(f, 1);
  put_u16(f, 1);
  put_u32(f, kp::kTranscribeRate);
  put_u32(f, 2 * kp::kTranscribeRate);
  put_u16(f, 2);
  put_u16(f, 16);
  std::fwrite("data", 1, 4, f);
  put_u32(f, 2 * samples);
  std::vector<int16_t> block(16000);
  for (size_t i = 0; i < block.size(); ++i) {
    // The cast wraps i * 7 into int16's range, which makes the repeating saw-tooth.
    block[i] = static_cast<int16_t>(i * 7);
  }
  for (uint32_t written = 0; written < samples; written += 16000) {
    std::fwrite(block.data(), 2, block.size(), f);
  }
  std::fclose(f);
  return path;
}

void BM_ReadCaptureWav(benchmark::State& state) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "kp-transcriber-bench-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so pattern then names the folder it made.
  if (mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::filesystem::path folder = pattern;
  // The file is written once, before the timed loop, so only reading is measured; range(0) is the
  // minutes set at the bottom of the file (10 or 60).
  const std::string path = write_capture(folder, static_cast<int>(state.range(0)));
  std::vector<float> samples;
  // The same vector is handed to every iteration, so each read starts with the previous result
  // still in it.
  for (auto _ : state) {
    if (const std::string error = kp::read_capture_wav(path.c_str(), samples); !error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    benchmark::DoNotOptimize(samples.data());
  }
  // Counts the 16-bit input bytes, two per float sample, for every iteration run.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(samples.size()) * 2);
  state.counters["samples"] = static_cast<double>(samples.size());
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_ReadCaptureWav)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
