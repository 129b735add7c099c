/*
 * Parses a RIFF/WAVE file chunk by chunk into float samples, returning an empty string on success
 * or a message for the user. read_capture_wav checks the 12-byte RIFF/WAVE header and then walks
 * the chunk headers. A fmt chunk fills a Format record, unknown chunks are skipped along with
 * their pad byte, and the first data chunk ends the walk through read_data. read_data needs an
 * earlier fmt chunk describing 16 kHz mono 16-bit PCM. A data size is trusted only when it is
 * nonzero and fits in the bytes left in the file; otherwise samples are read to the end of the
 * file.
 */
#include "core/transcriber/wav_reader.h"

#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/types.h>

namespace kp {
namespace {

// The deleter lets File close the stream on every return path of read_capture_wav.
struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

bool read_u16(FILE* file, uint16_t& value) {
  unsigned char b[2];
  if (std::fread(b, 1, sizeof b, file) != sizeof b) {
    return false;
  }
  // Little-endian: the bytes 0x34, 0x12 give 0x1234. A short read returns false before this line,
  // leaving value untouched.
  value = static_cast<uint16_t>(b[0] | b[1] << 8);
  return true;
}

bool read_u32(FILE* file, uint32_t& value) {
  unsigned char b[4];
  if (std::fread(b, 1, sizeof b, file) != sizeof b) {
    return false;
  }
  // Each byte is widened to uint32_t before shifting, so b[3] << 24 cannot shift into the sign bit
  // of an int.
  value = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
          static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
  return true;
}

using ChunkId = std::array<char, 4>;

bool read_id(FILE* file, ChunkId& id) {
  return std::fread(id.data(), 1, id.size(), file) == id.size();
}

// name is a four-character literal plus its terminator; only the four characters are compared.
bool is(const ChunkId& id, const char (&name)[5]) { return std::memcmp(id.data(), name, 4) == 0; }

// RIFF pads every chunk of odd size with one byte that its size does not count.
void skip_chunk_bytes(FILE* file, uint64_t bytes, uint32_t chunk_size) {
  // A seek that fails leaves the next read to fail, which says what is wrong with the file.
  (void)fseeko(file, static_cast<off_t>(bytes + (chunk_size & 1u)), SEEK_CUR);
}

// Measures from the current position to the end by seeking there and back; if the position is
// unknown or the seek fails, the answer is 0.
int64_t bytes_left(FILE* file) {
  const off_t here = ftello(file);
  if (here < 0 || fseeko(file, 0, SEEK_END) != 0) {
    return 0;
  }
  const off_t end = ftello(file);
  // Should the way back fail, the samples read from the end come out short, never wrong.
  (void)fseeko(file, here, SEEK_SET);
  return end > here ? static_cast<int64_t>(end - here) : 0;
}

// The caller knows at most this many 16-bit samples are there; a short file yields fewer.
void read_samples(FILE* file, uint64_t count, std::vector<float>& samples) {
  // Decoding in blocks keeps raw a fixed 16 KiB stack buffer, whatever the file's length.
  constexpr size_t kBlock = 8192;
  unsigned char raw[kBlock * 2];
  samples.clear();
  samples.reserve(count);
  while (count > 0) {
    const size_t want = count < kBlock ? static_cast<size_t>(count) : kBlock;
    // With an element size of 2, fread counts whole samples only, so a trailing odd byte is never
    // decoded.
    const size_t got = std::fread(raw, 2, want, file);
    for (size_t i = 0; i < got; ++i) {
      // The bytes 0x00, 0x80 form 0x8000, which as int16 is -32768 and scales to exactly -1.0;
      // 0xFF, 0x7F give 32767, just under 1.0.
      const auto value =
          static_cast<int16_t>(static_cast<uint16_t>(raw[2 * i] | raw[2 * i + 1] << 8));
      samples.push_back(static_cast<float>(value) * (1.0f / 32768.0f));
    }
    // A short read means end of file or an error; the samples decoded so far are kept.
    if (got < want) {
      break;
    }
    count -= got;
  }
}

struct Format {
  uint16_t tag = 0;
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  uint16_t bits_per_sample = 0;
  // Set once a fmt chunk has parsed; read_data refuses a data chunk without it.
  bool seen = false;
};

constexpr const char* kNoAudioData = "WAV has no audio data";

std::string read_format(FILE* f, uint32_t size, Format& format) {
  uint32_t byte_rate = 0;
  uint16_t block_align = 0;
  // The size check comes first, so a fmt chunk shorter than the 16 fixed bytes is rejected before
  // anything is read; byte_rate and block_align are read only to move past them.
  if (size < 16 || !read_u16(f, format.tag) || !read_u16(f, format.channels) ||
      !read_u32(f, format.sample_rate) || !read_u32(f, byte_rate) || !read_u16(f, block_align) ||
      !read_u16(f, format.bits_per_sample)) {
    return "malformed WAV header";
  }
  // Bytes beyond the fixed 16, plus the pad byte of an odd size, are skipped so the next read
  // lands on the next chunk ID.
  skip_chunk_bytes(f, size - 16u, size);
  format.seen = true;
  return {};
}

std::string read_data(FILE* f, uint32_t size, const Format& format, std::vector<float>& samples) {
  if (!format.seen) {
    return "WAV data before format";
  }
  // Only tag 1 (PCM) with one channel, 16 bits and kTranscribeRate is accepted; any other format
  // returns a message naming what was found.
  if (format.tag != 1 || format.channels != 1 || format.bits_per_sample != 16 ||
      format.sample_rate != kTranscribeRate) {
    char message[160];
    std::snprintf(message, sizeof message,
                  "unexpected audio format (%u Hz, %u ch, %u bit); capture writes %d Hz "
                  "mono 16-bit",
                  static_cast<unsigned>(format.sample_rate), static_cast<unsigned>(format.channels),
                  static_cast<unsigned>(format.bits_per_sample), static_cast<int>(kTranscribeRate));
    return message;
  }
  // A file still being written, or whose header was never rewritten, is read to its end.
  const int64_t left = bytes_left(f);
  // A header size of 0 with 32000 bytes left gives length 32000 and count 16000, one second at 16
  // kHz. If bytes_left failed, left is 0, so count is 0 and the empty result reports no audio.
  const uint64_t length = size >= 1 && size <= left ? size : static_cast<uint64_t>(left);
  const uint64_t count = length / 2;
  // whisper.cpp takes the sample count as an int.
  if (count > static_cast<uint64_t>(INT_MAX)) {
    return "audio file too long to transcribe";
  }
  read_samples(f, count, samples);
  if (samples.empty()) {
    return "no audio in this stream";
  }
  return {};
}

} // namespace

std::string read_capture_wav(const char* path, std::vector<float>& samples) {
  File file(std::fopen(path, "rb"));
  if (!file) {
    return "cannot open audio file";
  }
  FILE* f = file.get();

  ChunkId riff;
  ChunkId wave;
  uint32_t riff_size = 0;
  if (!read_id(f, riff) || !read_u32(f, riff_size) || !read_id(f, wave) || !is(riff, "RIFF") ||
      !is(wave, "WAVE")) {
    return "not a WAV file";
  }

  Format format;
  ChunkId id;
  // Running out of chunks before a data chunk, at any of the three reads, reports no audio data.
  if (!read_id(f, id)) {
    return kNoAudioData;
  }
  for (;;) {
    uint32_t size = 0;
    if (!read_u32(f, size)) {
      return kNoAudioData;
    }
    if (is(id, "fmt ")) {
      if (std::string error = read_format(f, size, format); !error.empty()) {
        return error;
      }
    } else if (is(id, "data")) {
      // The first data chunk ends the walk; chunks after it are never read.
      return read_data(f, size, format, samples);
    } else {
      // An unknown chunk is skipped whole, its pad byte included.
      skip_chunk_bytes(f, size, size);
    }
    if (!read_id(f, id)) {
      return kNoAudioData;
    }
  }
}

} // namespace kp
