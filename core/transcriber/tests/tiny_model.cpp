/*
 * Writes a whisper.cpp model file with random weights: the header sizes, a mel filter table, a
 * short token list, then every tensor by name. Writer streams everything through one FILE and only
 * remembers a failed write, so the caller learns of any failure once, from close(). block writes
 * one layer's tensors, and decoder layers add cross-attention to it. All weights come from one
 * seeded generator, so a given seed reproduces the same file on one build.
 */
#include "core/transcriber/tests/tiny_model.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <random>
#include <vector>

namespace kp::test {
namespace {

// Sizes: the vocabulary and the audio context are what whisper.cpp's decoding rules and
// 30 s windows assume; everything else is as small as the loader allows.
constexpr int32_t kVocab = 51865; // multilingual
constexpr int32_t kAudioCtx = 1500;
// The fields are in WhisperShape order: width 64, 1 head, 1 layer, text context 16.
constexpr WhisperShape kTinyShape{64, 1, 1, 16};
constexpr int32_t kMels = 80;
constexpr int32_t kFft = 201;
constexpr int32_t kTextTokens = 95;
constexpr uint32_t kMagic = 0x67676d6c; // "ggml"

enum class Type { F32 = 0, F16 = 1 };

// IEEE half precision, truncated; values too small for a normal half become zero.
uint16_t to_half(float f) {
  uint32_t x;
  std::memcpy(&x, &f, sizeof x);
  const auto sign = static_cast<uint16_t>(x >> 16 & 0x8000);
  const int exponent = static_cast<int>(x >> 23 & 0xff) - 127 + 15;
  if (exponent <= 0) {
    return sign;
  }
  if (exponent >= 31) {
    // Values too large for a half become infinity, keeping their sign.
    return sign | 0x7c00;
  }
  // The mantissa keeps only its top 10 of 23 bits; the dropped bits are cut off, not rounded.
  return static_cast<uint16_t>(sign | exponent << 10 | (x & 0x7fffff) >> 13);
}

class Writer {
public:
  Writer(const std::string& path, unsigned seed)
      : file_(std::fopen(path.c_str(), "wb")), rng_(seed), dist_(-0.1f, 0.1f) {}
  ~Writer() {
    if (file_ != nullptr) {
      std::fclose(file_);
    }
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  bool ok() const { return file_ != nullptr && !failed_; }
  // Fails if the file never opened, if fclose fails or if any earlier write failed; file_ is
  // cleared so the destructor does nothing more.
  bool close() {
    const bool closed = file_ != nullptr && std::fclose(file_) == 0;
    file_ = nullptr;
    return closed && !failed_;
  }

  void byte(char c) { bytes(&c, 1); }
  void i32(int32_t v) { bytes(&v, sizeof v); } // the host is little-endian, like the format
  // Values are uniform in [-0.1, 0.1) times scale.
  void random_floats(size_t n, float scale = 1.0f) {
    std::vector<float> values(n);
    for (float& v : values) {
      v = dist_(rng_) * scale;
    }
    bytes(values.data(), values.size() * sizeof(float));
  }

  void random_halves(size_t n) {
    std::vector<uint16_t> values(n);
    for (uint16_t& v : values) {
      v = to_half(dist_(rng_));
    }
    bytes(values.data(), values.size() * sizeof(uint16_t));
  }

  // Header: dims, name length, type, extents innermost first; then name and data.
  void tensor(const std::string& name, std::initializer_list<int32_t> extents,
              Type type = Type::F32) {
    i32(static_cast<int32_t>(extents.size()));
    i32(static_cast<int32_t>(name.size()));
    i32(static_cast<int32_t>(type));
    // The value count is the product of the extents: {3, 80, 64} gives 15360.
    size_t count = 1;
    for (int32_t e : extents) {
      i32(e);
      count *= static_cast<size_t>(e);
    }
    bytes(name.data(), name.size());
    if (type == Type::F16) {
      random_halves(count);
    } else {
      random_floats(count);
    }
  }

private:
  void bytes(const void* data, size_t size) {
    // Once set, failed_ stays set; later writes are still tried, but ok() and close() report the
    // failure.
    if (file_ == nullptr || std::fwrite(data, 1, size, file_) != size) {
      failed_ = true;
    }
  }

  FILE* file_;
  bool failed_ = false;
  std::mt19937 rng_;
  std::uniform_real_distribution<float> dist_;
};

// s is the layer width, and the MLP's hidden size is 4 * s (256 for width 64); of the projections,
// only the key has no bias tensor.
void block(Writer& w, const std::string& prefix, int32_t s, bool cross) {
  const auto attention = [&](const std::string& attn, const std::string& ln) {
    w.tensor(prefix + ln + ".weight", {s});
    w.tensor(prefix + ln + ".bias", {s});
    w.tensor(prefix + attn + ".query.weight", {s, s}, Type::F16);
    w.tensor(prefix + attn + ".query.bias", {s});
    w.tensor(prefix + attn + ".key.weight", {s, s}, Type::F16);
    w.tensor(prefix + attn + ".value.weight", {s, s}, Type::F16);
    w.tensor(prefix + attn + ".value.bias", {s});
    w.tensor(prefix + attn + ".out.weight", {s, s}, Type::F16);
    w.tensor(prefix + attn + ".out.bias", {s});
  };
  w.tensor(prefix + "mlp_ln.weight", {s});
  w.tensor(prefix + "mlp_ln.bias", {s});
  w.tensor(prefix + "mlp.0.weight", {s, 4 * s}, Type::F16);
  w.tensor(prefix + "mlp.0.bias", {4 * s});
  w.tensor(prefix + "mlp.2.weight", {4 * s, s}, Type::F16);
  w.tensor(prefix + "mlp.2.bias", {s});
  attention("attn", "attn_ln");
  if (cross) {
    attention("cross_attn", "cross_attn_ln");
  }
}

} // namespace

bool write_tiny_whisper_model(const std::string& path, unsigned seed) {
  return write_random_whisper_model(path, kTinyShape, seed);
}

bool write_random_whisper_model(const std::string& path, const WhisperShape& shape, unsigned seed) {
  // The same width serves as both the encoder's and the decoder's state.
  const int32_t width = shape.state;

  Writer w(path, seed);
  if (!w.ok()) {
    return false;
  }
  w.i32(static_cast<int32_t>(kMagic));
  // Order: vocabulary, audio context, encoder width, heads and layers, text context, decoder
  // width, heads and layers, mels, and then the f16 flag.
  for (int32_t v : {kVocab, kAudioCtx, width, shape.heads, shape.layers, shape.text_ctx, width,
                    shape.heads, shape.layers, kMels, 1 /* f16 matrices */}) {
    w.i32(v);
  }
  w.i32(kMels);
  w.i32(kFft);
  // The mel filter table, 80 × 201 floats, scaled into [-0.01, 0.01).
  w.random_floats(static_cast<size_t>(kMels) * kFft, 0.1f);
  // The first token texts: printable ASCII (the decoder looks up " "); the loader names all
  // the others itself.
  w.i32(kTextTokens);
  // Each entry is a length of 1 and one character, so tokens 0 to 94 run from ' ' to '~'.
  for (int32_t i = 0; i < kTextTokens; ++i) {
    w.i32(1);
    w.byte(static_cast<char>(' ' + i));
  }

  w.tensor("encoder.positional_embedding", {width, kAudioCtx});
  w.tensor("encoder.conv1.weight", {3, kMels, width}, Type::F16);
  w.tensor("encoder.conv1.bias", {1, width});
  w.tensor("encoder.conv2.weight", {3, width, width}, Type::F16);
  w.tensor("encoder.conv2.bias", {1, width});
  w.tensor("encoder.ln_post.weight", {width});
  w.tensor("encoder.ln_post.bias", {width});
  for (int i = 0; i < shape.layers; ++i) {
    block(w, "encoder.blocks." + std::to_string(i) + ".", width, false);
  }
  w.tensor("decoder.positional_embedding", {width, shape.text_ctx});
  // For kTinyShape this is 64 × 51865 halves, about 6.6 MB, which is the bulk of the file.
  w.tensor("decoder.token_embedding.weight", {width, kVocab}, Type::F16);
  w.tensor("decoder.ln.weight", {width});
  w.tensor("decoder.ln.bias", {width});
  for (int i = 0; i < shape.layers; ++i) {
    block(w, "decoder.blocks." + std::to_string(i) + ".", width, true);
  }
  // The result covers every write made above, not only the final fclose.
  return w.close();
}

} // namespace kp::test
