/*
 * Checks read_capture_wav against WAV files built byte by byte. Each WavCase builds its bytes only
 * when its test runs. The parameterized test writes them into a temporary folder, reads them back,
 * and compares either the sample count or the exact error message. The riff helper wraps the
 * chunks and fills in the outer size. Three fixture tests cover scaling to floats, a missing file,
 * and a sparse file too long for the reader.
 */
#include "core/transcriber/tests/test_files.h"
#include "core/transcriber/wav_reader.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>

namespace kp::test {
namespace {

// Zero, half scale, both extremes and ±1: seven samples, 14 bytes, chosen so the scaling test
// checks both ends of the range.
const std::vector<int16_t> kSamples = {0, 16384, -32768, 32767, -1, 1, 100};

Bytes riff(const Bytes& chunks) {
  Bytes b;
  // The RIFF size counts the four bytes of "WAVE" plus every chunk after it, so 40 bytes of chunks
  // give a size of 44.
  b.text("RIFF").u32(static_cast<uint32_t>(4 + chunks.size())).text("WAVE").append(chunks);
  return b;
}

// Bare sample bytes with no id or size, for chunk() to wrap.
Bytes data_payload(const std::vector<int16_t>& samples = kSamples) {
  Bytes b;
  b.samples(samples);
  return b;
}

// A data chunk whose size field says `size` followed by the given samples.
Bytes data_with_size(uint32_t size, const std::vector<int16_t>& samples = kSamples) {
  // Built without chunk() so the size field can disagree with the samples that follow it.
  Bytes b;
  b.text("data").u32(size).samples(samples);
  return b;
}

struct WavCase {
  const char* name;
  // Called inside the test, so each case builds fresh bytes.
  std::function<Bytes()> file;
  const char* error;  // nullptr: accepted
  size_t samples = 0; // when accepted
};

// Lets gtest print the case name in failure output instead of the raw struct.
void PrintTo(const WavCase& c, std::ostream* os) { *os << c.name; }

const WavCase kCases[] = {
    {"capture_format", [] { return capture_wav(kSamples); }, nullptr, kSamples.size()},
    {"list_chunk_between_fmt_and_data",
     [] {
       Bytes info;
       // The reader must skip the whole LIST chunk by its size to reach data.
       info.text("INFOISFT").u32(6).text("orvan").text(std::string(1, '\0'));
       return riff(
           Bytes().chunk("fmt ", fmt_payload()).chunk("LIST", info).chunk("data", data_payload()));
     },
     nullptr, kSamples.size()},
    {"odd_chunk_with_pad_byte",
     [] {
       // The three-byte junk chunk is odd in length, so the case passes only if the reader also
       // skips the pad byte after it.
       return riff(Bytes()
                       .chunk("fmt ", fmt_payload())
                       .chunk("junk", Bytes().text("abc"))
                       .chunk("data", data_payload()));
     },
     nullptr, kSamples.size()},
    {"fmt_of_18_bytes",
     [] { return riff(Bytes().chunk("fmt ", fmt_payload().u16(0)).chunk("data", data_payload())); },
     nullptr, kSamples.size()},
    // A RIFF writer pads an odd "fmt " chunk like any other.
    {"fmt_of_odd_size_with_pad_byte",
     [] {
       return riff(Bytes().chunk("fmt ", fmt_payload().text("x")).chunk("data", data_payload()));
     },
     nullptr, kSamples.size()},
    {"fmt_of_14_bytes",
     [] {
       Bytes fmt14;
       // Fourteen bytes end before the bits-per-sample field, so the header is refused as
       // malformed.
       fmt14.u16(1).u16(1).u32(16000).u32(32000).u16(2);
       return riff(Bytes().chunk("fmt ", fmt14).chunk("data", data_payload()));
     },
     "malformed WAV header"},
    {"fmt_cut_short_by_end_of_file",
     [] { return riff(Bytes().text("fmt ").u32(16).u16(1).u16(1)); }, "malformed WAV header"},
    {"stereo_44100",
     [] {
       // The refusal message echoes the file's rate, channels and bits.
       return riff(Bytes().chunk("fmt ", fmt_payload(44100, 2)).chunk("data", data_payload()));
     },
     "unexpected audio format (44100 Hz, 2 ch, 16 bit); capture writes 16000 Hz mono 16-bit"},
    {"float_samples",
     [] {
       return riff(
           Bytes().chunk("fmt ", fmt_payload(16000, 1, 32, 3)).chunk("data", data_payload()));
     },
     "unexpected audio format (16000 Hz, 1 ch, 32 bit); capture writes 16000 Hz mono 16-bit"},
    {"not_pcm",
     [] {
       // Only the format tag differs from an accepted header, so the message shows values that
       // look valid.
       return riff(
           Bytes().chunk("fmt ", fmt_payload(16000, 1, 16, 3)).chunk("data", data_payload()));
     },
     "unexpected audio format (16000 Hz, 1 ch, 16 bit); capture writes 16000 Hz mono 16-bit"},
    {"data_size_zero_reads_to_end",
     [] { return riff(Bytes().chunk("fmt ", fmt_payload()).append(data_with_size(0))); }, nullptr,
     kSamples.size()},
    {"data_size_past_end_reads_to_end",
     [] { return riff(Bytes().chunk("fmt ", fmt_payload()).append(data_with_size(0x7ffffff0))); },
     nullptr, kSamples.size()},
    {"data_size_respected_before_next_chunk",
     [] {
       // A size of 4 is two samples; reading on would take the LIST chunk's bytes as audio.
       return riff(Bytes()
                       .chunk("fmt ", fmt_payload())
                       .append(data_with_size(4))
                       .chunk("LIST", Bytes().text("INFOjunkjunk")));
     },
     nullptr, 2},
    {"odd_data_length_ignores_last_byte",
     [] {
       // One whole sample plus a stray byte gives one sample, not two.
       return riff(Bytes().chunk("fmt ", fmt_payload()).chunk("data", Bytes().u16(7).text("z")));
     },
     nullptr, 1},
    {"header_only", [] { return capture_wav({}); }, "no audio in this stream"},
    {"single_byte_of_data",
     [] { return riff(Bytes().chunk("fmt ", fmt_payload()).chunk("data", Bytes().text("z"))); },
     "no audio in this stream"},
    {"ends_after_fmt", [] { return riff(Bytes().chunk("fmt ", fmt_payload())); },
     "WAV has no audio data"},
    {"ends_inside_chunk_id", [] { return riff(Bytes().text("fm")); }, "WAV has no audio data"},
    {"ends_inside_chunk_size", [] { return riff(Bytes().text("fmt ").u16(16)); },
     "WAV has no audio data"},
    {"chunk_larger_than_file",
     [] {
       // A size of 0xffffffff cannot be skipped within the file, so the reader never reaches any
       // data.
       return riff(Bytes().chunk("fmt ", fmt_payload()).text("LIST").u32(0xffffffff).text("ab"));
     },
     "WAV has no audio data"},
    {"data_before_fmt",
     [] { return riff(Bytes().chunk("data", data_payload()).chunk("fmt ", fmt_payload())); },
     "WAV data before format"},
    {"empty_file", [] { return Bytes(); }, "not a WAV file"},
    {"riff_header_cut_short", [] { return Bytes().text("RIFF").u32(4).text("WA"); },
     "not a WAV file"},
    {"rifx", [] { return Bytes().text("RIFX").u32(4).text("WAVE"); }, "not a WAV file"},
    {"not_wave", [] { return Bytes().text("RIFF").u32(4).text("AVI "); }, "not a WAV file"},
};

class WavReaderTest : public TempFolder, public ::testing::WithParamInterface<WavCase> {};

TEST_P(WavReaderTest, ReadsOrRefusesWithItsMessage) {
  const WavCase& c = GetParam();
  const std::string path = write("case.wav", c.file());
  std::vector<float> samples;
  // An empty string means success.
  const std::string error = read_capture_wav(path.c_str(), samples);
  if (c.error == nullptr) {
    // ASSERT so the count is not checked after an unexpected refusal.
    ASSERT_EQ(error, "");
    EXPECT_EQ(samples.size(), c.samples);
  } else {
    EXPECT_EQ(error, c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, WavReaderTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

using WavReaderFileTest = TempFolder;

TEST_F(WavReaderFileTest, ScalesSamplesToUnitRange) {
  const std::string path = write("a.wav", capture_wav(kSamples));
  std::vector<float> samples;
  ASSERT_EQ(read_capture_wav(path.c_str(), samples), "");
  // Each sample is divided by 32768: -32768 maps to exactly -1, 16384 to 0.5, and 32767 to just
  // under 1.
  const std::vector<float> expected = {
      0.0f, 0.5f, -1.0f, 32767.0f / 32768.0f, -1.0f / 32768, 1.0f / 32768, 100.0f / 32768};
  EXPECT_EQ(samples, expected);
}

TEST_F(WavReaderFileTest, MissingFileCannotBeOpened) {
  std::vector<float> samples;
  EXPECT_EQ(read_capture_wav(path("missing.wav").c_str(), samples), "cannot open audio file");
}

// A file still being written has data size 0 and is read to its end; past 2^31 samples the
// count no longer fits whisper.cpp's int and the file is refused before anything is read.
TEST_F(WavReaderFileTest, RefusesMoreSamplesThanAnIntHolds) {
  const std::string path =
      write("long.wav", riff(Bytes().chunk("fmt ", fmt_payload()).append(data_with_size(0, {}))));
  const auto header = std::filesystem::file_size(path);
  // 2 × 2^31 bytes is 2^31 16-bit samples, one more than a 32-bit int holds.
  std::filesystem::resize_file(path, header + 2ull * 0x80000000ull); // sparse
  std::vector<float> samples;
  EXPECT_EQ(read_capture_wav(path.c_str(), samples), "audio file too long to transcribe");
  // Nothing is appended when the file is refused.
  EXPECT_TRUE(samples.empty());
}

} // namespace
} // namespace kp::test
