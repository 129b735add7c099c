// Small WAV files and a private folder for the transcriber tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace kp::test {

// Little-endian byte builder for RIFF files.
class Bytes {
public:
  Bytes& text(const std::string& s) {
    data_ += s;
    return *this;
  }
  Bytes& u16(uint32_t v) {
    for (int i = 0; i < 2; ++i) {
      data_ += static_cast<char>(v >> (8 * i) & 0xff);
    }
    return *this;
  }
  Bytes& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      data_ += static_cast<char>(v >> (8 * i) & 0xff);
    }
    return *this;
  }
  Bytes& samples(const std::vector<int16_t>& values) {
    for (int16_t v : values) {
      u16(static_cast<uint16_t>(v));
    }
    return *this;
  }
  Bytes& append(const Bytes& other) {
    data_ += other.data_;
    return *this;
  }
  // A whole chunk: id, size, payload and, for an odd size, the pad byte.
  Bytes& chunk(const std::string& id, const Bytes& payload) {
    text(id).u32(static_cast<uint32_t>(payload.size())).append(payload);
    if (payload.size() % 2 != 0) {
      data_ += '\0';
    }
    return *this;
  }
  size_t size() const { return data_.size(); }
  const std::string& str() const { return data_; }

private:
  std::string data_;
};

// The "fmt " payload: PCM tag, channels, rate, byte rate, block alignment, bits.
inline Bytes fmt_payload(uint32_t rate = 16000, uint32_t channels = 1, uint32_t bits = 16,
                         uint32_t tag = 1) {
  Bytes b;
  b.u16(tag)
      .u16(channels)
      .u32(rate)
      .u32(rate * channels * bits / 8)
      .u16(channels * bits / 8)
      .u16(bits);
  return b;
}

// Exactly what the capture recorder writes: a 44-byte header and the samples.
inline Bytes capture_wav(const std::vector<int16_t>& samples) {
  const auto data_bytes = static_cast<uint32_t>(2 * samples.size());
  Bytes b;
  b.text("RIFF").u32(36 + data_bytes).text("WAVEfmt ").u32(16).append(fmt_payload());
  b.text("data").u32(data_bytes).samples(samples);
  return b;
}

// Seconds of a voice-like signal: a wobbling tone with noise and pauses.
inline std::vector<int16_t> speechlike(double seconds) {
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 0.05);
  std::vector<int16_t> out(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    const double gate = std::fmod(t, 2.0) < 1.4 ? 1.0 : 0.05;
    const double v =
        gate * 0.4 * std::sin(2 * M_PI * (180 + 40 * std::sin(3 * t)) * t) + noise(rng);
    out[i] = static_cast<int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32767));
  }
  return out;
}

// A folder of its own for each test process; removed with the fixture.
class TempFolder : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kp-transcriber-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  std::string write(const std::string& name, const Bytes& bytes) const {
    const std::string path = (folder_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes.str();
    return path;
  }
  std::string path(const std::string& name) const { return (folder_ / name).string(); }

  std::filesystem::path folder_;
};

} // namespace kp::test
