#include "core/engine/capture_recorder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kp {

namespace {

// 2 × samples must still fit the header's 32-bit RIFF size.
constexpr uint32_t kMaxSamples = (0xFFFFFFFFu - 36u) / 2u;

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Writes all of [data, data+len) at offset; returns the bytes that landed.
size_t write_at(int fd, const uint8_t* data, size_t len, off_t offset) {
  size_t done = 0;
  while (done < len) {
    const ssize_t r = ::pwrite(fd, data + done, len - done, offset + static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

int16_t to_pcm(float y) {
  if (y != y) return 0; // NaN
  if (y < -1.0f) return -32767;
  return static_cast<int16_t>(std::nearbyint(std::min(y, 1.0f) * 32767.0f));
}

} // namespace

bool write_wav_header(int fd, uint32_t samples) {
  uint8_t h[CaptureRecorder::kHeaderBytes];
  std::memcpy(h, "RIFF", 4);
  put32(h + 4, 36u + 2u * samples);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, 16);
  put16(h + 20, 1);
  put16(h + 22, 1);
  put32(h + 24, 16000);
  put32(h + 28, 32000);
  put16(h + 32, 2);
  put16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, 2u * samples);
  return write_at(fd, h, sizeof h, 0) == sizeof h;
}

const float* CaptureRecorder::decimation_filter() {
  static const struct Table {
    float tap[kTaps];
    Table() {
      constexpr double kPi = 3.14159265358979323846;
      double sum = 0.0;
      for (uint32_t t = 0; t < kTaps; ++t) {
        const int n = static_cast<int>(t) - 16;
        const double ideal =
            n == 0 ? 0.2833333333333333 : std::sin(n * 0.890117918517108) / (n * kPi);
        const double w = 0.54 - 0.46 * std::cos(2.0 * kPi * t / 32.0);
        tap[t] = static_cast<float>(w * ideal);
        sum += tap[t];
      }
      for (float& v : tap) v = static_cast<float>(v / sum);
    }
  } table;
  return table.tap;
}

CaptureRecorder::~CaptureRecorder() { stop(); }

std::string CaptureRecorder::folder() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return folder_;
}

bool CaptureRecorder::start(const std::string& folder, uint32_t input_rate) {
  if (running_.load(std::memory_order_acquire) || input_rate == 0) return false;
  failing_.store(false, std::memory_order_relaxed);
  last_error_.store(0, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(losses_mutex_);
    losses_.clear();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    folder_ = folder;
    input_rate_ = input_rate;
  }
  running_.store(true, std::memory_order_release);
  writer_ = std::thread([this] { writer_loop(); });
  return true;
}

SampleRing* CaptureRecorder::open_stream(uint32_t peer_id) {
  // Tested under the mutex: a stream added once the writer has made its last
  // pass would keep its file open and its ring past the stop.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!running_.load(std::memory_order_acquire)) return nullptr;
  auto s = std::make_unique<Stream>();
  s->peer_id = peer_id;
  char name[32];
  std::snprintf(name, sizeof name, "stream-%u.wav", peer_id);
  s->path = folder_ + "/" + name;
  // Refused at once where the file could never be made; the making itself waits
  // for audio (create_file).
  struct stat folder {};
  if (::stat(folder_.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) return nullptr;
  if (::access(s->path.c_str(), F_OK) == 0) return nullptr;
  s->ring.init(uint64_t{10} * input_rate_);
  s->work.resize(kHistory + kChunk);
  SampleRing* ring = &s->ring;
  streams_.push_back(std::move(s));
  return ring;
}

void CaptureRecorder::close_stream(uint32_t peer_id) {
  std::lock_guard<std::mutex> lock(closing_mutex_);
  closing_.push_back(peer_id);
}

void CaptureRecorder::close_handed_over() {
  std::vector<uint32_t> ids;
  {
    std::lock_guard<std::mutex> lock(closing_mutex_);
    ids.swap(closing_);
  }
  for (uint32_t id : ids) {
    auto it = std::find_if(streams_.begin(), streams_.end(),
                           [id](const auto& s) { return s->peer_id == id; });
    if (it == streams_.end()) continue;
    drain_stream(**it, true);
    finalize_stream(**it);
    streams_.erase(it);
  }
}

void CaptureRecorder::stop() {
  if (!running_.exchange(false, std::memory_order_acq_rel)) return;
  {
    std::lock_guard<std::mutex> lock(mutex_); // no wake-up lost between test and wait
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  streams_.clear();
  std::lock_guard<std::mutex> closing(closing_mutex_);
  closing_.clear();
}

void CaptureRecorder::writer_loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (running_.load(std::memory_order_acquire)) {
    close_handed_over();
    for (auto& s : streams_) drain_stream(*s, false);
    wake_.wait_for(lock, std::chrono::milliseconds(100),
                   [this] { return !running_.load(std::memory_order_acquire); });
  }
  for (auto& s : streams_) {
    drain_stream(*s, true);
    finalize_stream(*s);
  }
}

std::vector<CaptureRecorder::Loss> CaptureRecorder::losses() const {
  std::lock_guard<std::mutex> lock(losses_mutex_);
  return losses_;
}

void CaptureRecorder::failed(int error) {
  write_failures_.store(write_failures_.load(std::memory_order_relaxed) + 1,
                        std::memory_order_relaxed);
  last_error_.store(error, std::memory_order_relaxed);
  failing_.store(true, std::memory_order_relaxed);
}

void CaptureRecorder::note_loss(Stream& s, uint64_t samples) {
  if (samples == 0) return;
  s.lost += samples;
  std::lock_guard<std::mutex> lock(losses_mutex_);
  auto it = std::find_if(losses_.begin(), losses_.end(),
                         [&s](const Loss& l) { return l.peer_id == s.peer_id; });
  if (it == losses_.end()) it = losses_.insert(losses_.end(), Loss{s.peer_id, 0});
  it->samples = s.lost;
}

bool CaptureRecorder::append(Stream& s, const int16_t* samples, uint32_t count) {
  if (count == 0) return true;
  const uint32_t n = std::min(count, kMaxSamples - s.position);
  size_t landed = 0;
  if (n > 0 && create_file(s)) {
    uint8_t bytes[2 * kOutBlock];
    for (uint32_t i = 0; i < n; ++i) put16(bytes + 2 * i, static_cast<uint16_t>(samples[i]));
    const off_t at = kHeaderBytes + off_t{2} * s.position;
    landed = write_at(s.fd, bytes, 2 * size_t{n}, at);
    // Only whole samples that reached the file count; a torn one is overwritten by silence or
    // by the next write at the same position.
    const uint32_t whole = static_cast<uint32_t>(landed / 2);
    if (whole > 0) s.samples_written = std::max(s.samples_written, s.position + whole);
    if (landed == 2 * size_t{n}) {
      failing_.store(false, std::memory_order_relaxed);
    } else {
      failed(errno);
    }
  }
  // The stream keeps its place in time whatever landed: the next audio goes where it belongs,
  // after a hole that reads as silence.
  s.position += n;
  note_loss(s, count - landed / 2);
  if (n < count && s.fd >= 0) failed(EFBIG);
  return landed == 2 * size_t{count};
}

void CaptureRecorder::drain_stream(Stream& s, bool final) {
  float* work = s.work.data();
  if (!recording_.load(std::memory_order_relaxed)) {
    while (s.ring.read(work, kChunk) > 0) {
    }
    std::fill(std::begin(s.history), std::end(s.history), 0.0f);
    s.phase = 0;
    return;
  }
  const float* tap = decimation_filter();
  int16_t out[kOutBlock];
  for (;;) {
    const uint64_t got = s.ring.read(work + kHistory, kChunk);
    if (got == 0) break;
    // The file is made by the audio actually read (in append), not by a look at the ring
    // beforehand: audio that lands between the two would be drained with no file to take it.
    std::memcpy(work, s.history, sizeof s.history);
    uint32_t collected = 0;
    const uint64_t end = kHistory + got;
    for (uint64_t k = kHistory; k < end; ++k) {
      if (s.phase == 0) {
        double y = 0.0;
        for (uint32_t t = 0; t < kTaps; ++t) y += tap[t] * work[k - t];
        out[collected++] = to_pcm(static_cast<float>(y));
        if (collected == kOutBlock) {
          (void)append(s, out, collected); // a failure is counted and its audio is lost
          collected = 0;
        }
      }
      s.phase = (s.phase + 1) % 3;
    }
    (void)append(s, out, collected);
    // A failed rewrite leaves the count behind the samples until the next chunk's rewrite.
    if (s.fd >= 0) (void)write_wav_header(s.fd, s.samples_written);
    std::memcpy(s.history, work + got, sizeof s.history);
    if (got < kChunk && !final) break;
  }
}

bool CaptureRecorder::create_file(Stream& s) {
  if (s.fd >= 0) return true;
  if (s.unwritable) return false;
  // Exclusive: a clash with an existing file (another session's, another
  // run's) is an error, never a truncation of someone's recording.
  s.fd = ::open(s.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  const int error = s.fd < 0 ? errno : 0;
  if (s.fd >= 0 && write_wav_header(s.fd, 0)) return true;
  const int header_error = s.fd >= 0 ? errno : error;
  if (s.fd >= 0) {
    ::close(s.fd);
    ::unlink(s.path.c_str());
    s.fd = -1;
  }
  // Anything but a name taken is tried again with the next audio: space may come back.
  if (error == EEXIST) s.unwritable = true;
  failed(header_error);
  return false;
}

void CaptureRecorder::finalize_stream(Stream& s) {
  if (s.fd < 0) return;
  // The last try: a file that refuses it keeps its count from the last rewrite that worked.
  (void)write_wav_header(s.fd, s.samples_written);
  ::close(s.fd);
  s.fd = -1;
}

} // namespace kp
