#include "core/engine/capture_recorder.h"
#include "core/link/tests/real_component.h"
#include "testing/test_threads.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kp {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "capture-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  std::string file(uint32_t id) const { return path + "/stream-" + std::to_string(id) + ".wav"; }
  std::string path;
};

std::vector<uint8_t> slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint16_t u16(const std::vector<uint8_t>& b, size_t at) { return b[at] | b[at + 1] << 8; }

std::vector<int16_t> samples_of(const std::vector<uint8_t>& b) {
  std::vector<int16_t> s;
  for (size_t i = 44; i + 1 < b.size(); i += 2) s.push_back(static_cast<int16_t>(u16(b, i)));
  return s;
}

void expect_header(const std::vector<uint8_t>& b, uint32_t samples) {
  ASSERT_GE(b.size(), 44u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
  EXPECT_EQ(u32(b, 4), 36 + 2 * samples);
  EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(u32(b, 16), 16u);
  EXPECT_EQ(u16(b, 20), 1u);
  EXPECT_EQ(u16(b, 22), 1u);
  EXPECT_EQ(u32(b, 24), 16000u);
  EXPECT_EQ(u32(b, 28), 32000u);
  EXPECT_EQ(u16(b, 32), 2u);
  EXPECT_EQ(u16(b, 34), 16u);
  EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
  EXPECT_EQ(u32(b, 40), 2 * samples);
  EXPECT_EQ(b.size(), 44u + 2 * samples);
}

std::vector<float> tone(size_t n, float amp = 0.5f) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = amp * std::sin(2 * M_PI * 440 * i / 48000.0);
  return v;
}

// No deadline but the test program's own; true, so a check reads as what it waits for.
bool eventually(const std::function<bool()>& cond) {
  test::wait_until(cond, std::chrono::milliseconds(2));
  return true;
}

// Waits until the writer has emptied a ring and finished that pass.
void wait_drained(CaptureRecorder& rec, SampleRing* ring) {
  test::wait_until([&] { return ring->available() == 0; });
  // Opening a stream takes the mutex the writer holds for a whole pass, so the
  // pass that emptied the ring is over when it returns, however slow the machine.
  ASSERT_NE(rec.open_stream(0xFFFFFFFFu), nullptr);
}

// Records `input` in chunks of `chunk` samples (0: all at once) and returns the file.
std::vector<uint8_t> record(const std::vector<float>& input, size_t chunk) {
  TempDir dir;
  CaptureRecorder rec;
  EXPECT_TRUE(rec.start(dir.path, 48000));
  SampleRing* ring = rec.open_stream(1);
  EXPECT_NE(ring, nullptr);
  if (chunk == 0) chunk = input.size();
  for (size_t at = 0; at < input.size(); at += chunk) {
    const size_t n = std::min(chunk, input.size() - at);
    EXPECT_EQ(ring->write(input.data() + at, n), n);
    if (chunk < input.size()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  rec.stop();
  return slurp(dir.file(1));
}

// A file is made by the first recorded audio: a phone that joined and never streamed while
// notes were taken leaves none behind.
TEST(CaptureRecorder, NoFileUntilAudioIsRecorded) {
  TempDir dir;
  CaptureRecorder rec;
  rec.set_recording(false);
  ASSERT_TRUE(rec.start(dir.path, 48000));
  SampleRing* ring = rec.open_stream(7);
  ASSERT_NE(ring, nullptr);
  EXPECT_EQ(ring->capacity(), 524288u);
  ASSERT_NE(rec.open_stream(9), nullptr); // joins, never streams
  EXPECT_FALSE(fs::exists(dir.file(7)));
  auto audio = tone(48000);
  ring->write(audio.data(), audio.size());
  wait_drained(rec, ring);
  EXPECT_FALSE(fs::exists(dir.file(7))) << "audio while not recording makes no file";
  rec.set_recording(true);
  ring->write(audio.data(), audio.size());
  rec.stop();
  expect_header(slurp(dir.file(7)), 16000);
  EXPECT_FALSE(fs::exists(dir.file(9)));
  EXPECT_EQ(rec.open_stream(8), nullptr);
}

TEST(CaptureRecorder, ThreeSecondsGiveExactlyFortyEightThousandSamples) {
  const auto b = record(tone(144000), 0);
  expect_header(b, 48000);
}

TEST(CaptureRecorder, OutputDoesNotDependOnChunking) {
  const auto input = tone(144000 + 7);
  const auto whole = record(input, 0);
  for (size_t chunk : {480u, 4096u, 4097u, 1u << 14}) {
    EXPECT_EQ(record(input, chunk), whole) << chunk;
  }
  expect_header(whole, 48003); // one output for every three inputs, phase carried
}

TEST(CaptureRecorder, ClippingAndUnityGainAtDc) {
  struct Case {
    float in;
    int16_t out;
  } cases[] = {{1.5f, 32767},
               {-1.5f, -32767},
               {1.0f, 32767},
               {-1.0f, -32767},
               {0.25f, static_cast<int16_t>(std::lround(0.25 * 32767))}};
  for (const Case& c : cases) {
    const auto s = samples_of(record(std::vector<float>(4800, c.in), 0));
    ASSERT_EQ(s.size(), 1600u);
    for (size_t i = 11; i < s.size(); ++i) { // the first 33 inputs fill the filter
      ASSERT_NEAR(s[i], c.out, 1) << c.in << " at " << i;
      ASSERT_NE(s[i], -32768);
    }
  }
}

TEST(CaptureRecorder, SwitchOffDiscardsAndRestartsFromZeroHistory) {
  TempDir dir;
  CaptureRecorder rec;
  ASSERT_TRUE(rec.start(dir.path, 48000));
  SampleRing* ring = rec.open_stream(3);
  ASSERT_NE(ring, nullptr);
  rec.set_recording(false);
  const auto junk = tone(12345, 0.9f);
  ring->write(junk.data(), junk.size());
  wait_drained(rec, ring);
  EXPECT_FALSE(fs::exists(dir.file(3)));

  rec.set_recording(true);
  const auto later = tone(9600, 0.3f);
  ring->write(later.data(), later.size());
  rec.stop();
  // The same as a fresh recording of the later audio alone.
  EXPECT_EQ(slurp(dir.file(3)), record(later, 0));
}

TEST(CaptureRecorder, StartStopRules) {
  TempDir a, b;
  CaptureRecorder rec;
  EXPECT_FALSE(rec.start(a.path, 0));
  ASSERT_TRUE(rec.start(a.path, 48000));
  EXPECT_FALSE(rec.start(b.path, 48000));
  EXPECT_EQ(rec.folder(), a.path);
  const auto audio = tone(4800);
  ASSERT_EQ(rec.open_stream(1)->write(audio.data(), audio.size()), audio.size());
  rec.stop();
  rec.stop();
  EXPECT_TRUE(fs::exists(a.file(1)));
  EXPECT_FALSE(fs::exists(b.file(1)));
  // A new start with a new folder begins a new set of files.
  ASSERT_TRUE(rec.start(b.path, 48000));
  ASSERT_EQ(rec.open_stream(1)->write(audio.data(), audio.size()), audio.size());
  rec.stop();
  EXPECT_TRUE(fs::exists(b.file(1)));
}

TEST(CaptureRecorder, NeverOverwritesAnExistingFile) {
  TempDir dir;
  {
    std::ofstream f(dir.file(5), std::ios::binary);
    f << "someone's recording";
  }
  CaptureRecorder rec;
  ASSERT_TRUE(rec.start(dir.path, 48000));
  EXPECT_EQ(rec.open_stream(5), nullptr);
  EXPECT_EQ(rec.open_stream(6)->capacity(), 524288u);
  rec.stop();
  const auto b = slurp(dir.file(5));
  EXPECT_EQ(std::string(b.begin(), b.end()), "someone's recording");

  CaptureRecorder nowhere;
  ASSERT_TRUE(nowhere.start(dir.path + "/missing", 48000));
  EXPECT_EQ(nowhere.open_stream(1), nullptr);
}

TEST(CaptureRecorder, ClosingAStreamFinalisesItsFile) {
  TempDir dir;
  CaptureRecorder rec;
  ASSERT_TRUE(rec.start(dir.path, 48000));
  // A phone that reconnects gets a new id each time; each old stream is closed.
  for (uint32_t id = 1; id <= 20; ++id) {
    SampleRing* ring = rec.open_stream(id);
    ASSERT_NE(ring, nullptr);
    const auto audio = tone(4800);
    ring->write(audio.data(), audio.size());
    rec.close_stream(id);
    // The writer appends the samples before it rewrites the header: wait for both.
    ASSERT_TRUE(eventually([&] {
      const auto b = slurp(dir.file(id));
      return b.size() == 44 + 2 * 1600 && u32(b, 40) == 2 * 1600;
    }));
    expect_header(slurp(dir.file(id)), 1600);
  }
  rec.close_stream(1);  // already closed: ignored
  rec.close_stream(99); // never opened
  rec.stop();
}

// Closing is the tick thread's call: it hands the file work to the writer and never waits
// for the writer's pass, however slow the storage. The test holds a pass open (the writer
// keeps the recorder's mutex for a whole pass), so the verdict does not depend on timing.
} // namespace
struct CaptureRecorderTestAccess {
  static std::mutex& pass_mutex(CaptureRecorder& rec) { return rec.mutex_; }
};
namespace {

TEST(CaptureRecorder, ClosingAStreamNeverWaitsForTheWritersPass) {
  TempDir dir;
  CaptureRecorder rec;
  ASSERT_TRUE(rec.start(dir.path, 48000));
  SampleRing* ring = rec.open_stream(100);
  ASSERT_NE(ring, nullptr);
  const auto audio = tone(4800);
  ring->write(audio.data(), audio.size());

  std::atomic<bool> closed{false};
  std::unique_lock<std::mutex> pass(CaptureRecorderTestAccess::pass_mutex(rec));
  test::JoiningThread tick([&] {
    rec.close_stream(100);
    closed = true;
  });
  // A close that waited on the pass would never end while it is held here: the test then
  // runs into its time-out.
  EXPECT_TRUE(eventually([&] { return closed.load(); })) << "closing waited for the writer's pass";
  pass.unlock();
  tick.join();
  // The writer then does the file work that was handed to it.
  ASSERT_TRUE(eventually([&] { return slurp(dir.file(100)).size() == 44 + 2 * 1600; }));
  expect_header(slurp(dir.file(100)), 1600);
  rec.stop();
}

TEST(CaptureRecorder, HeaderCountsOnlyWhatReachedTheDisk) {
  // A file size limit stands in for a full disk.
  TempDir dir;
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 44 + 2 * 5001 + 1; // not even a whole number of samples
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  CaptureRecorder rec;
  ASSERT_TRUE(rec.start(dir.path, 48000));
  SampleRing* ring = rec.open_stream(1);
  ASSERT_NE(ring, nullptr);
  const auto audio = tone(48000 * 2);
  ring->write(audio.data(), audio.size());
  rec.stop();
  setrlimit(RLIMIT_FSIZE, &old);
  const auto b = slurp(dir.file(1));
  const uint32_t data = u32(b, 40);
  EXPECT_EQ(data, 2u * 5001);
  EXPECT_EQ(u32(b, 4), 36 + data);
  EXPECT_GE(b.size(), 44u + data);
  EXPECT_GT(rec.write_failures(), 0u);
}

// A tmpfs of its own in a mount namespace of this process's own, which a test fills up and
// frees again: the kernel's own answers to a full disk. Where mounting is refused, `why` says so.
struct SmallDisk {
  explicit SmallDisk(size_t kibibytes) {
    static const bool own = ::unshare(CLONE_NEWNS) == 0 &&
                            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    if (!own) {
      why = std::string("no mount namespace of its own: ") + std::strerror(errno);
      return;
    }
    const std::string options = "size=" + std::to_string(kibibytes) + "k,mode=0755";
    if (::mount("capture-test", dir.path.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      why = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted = true;
  }
  ~SmallDisk() {
    if (mounted) ::umount2(dir.path.c_str(), MNT_DETACH);
  }
  // Takes every free byte, down to the last one.
  void fill() {
    const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::vector<char> page(4096, 'f');
    for (size_t size = page.size(); size > 0; size /= 2) {
      while (::write(fd, page.data(), size) > 0) {
      }
    }
    ::close(fd);
  }
  void release() { ::unlink(filler().c_str()); }
  std::string filler() const { return dir.path + "/filler"; }

  TempDir dir;
  bool mounted = false;
  std::string why;
};

// A meeting of 7 s whose disk is full from second 1 to second 5; phone 1 speaks throughout,
// phone 2 is first heard at second 2. Time is counted in 100 ms steps of audio, each drained
// before the next, so the disk fills and frees at exact places in the streams.
TEST(CaptureRecorder, AStreamKeepsItsPlaceInTimeWhileTheDiskIsFull) {
  SmallDisk disk(1024);
  if (!disk.why.empty()) KP_CANNOT_RUN(disk.why);
  constexpr size_t kStep = 4800;      // 100 ms at 48 kHz
  constexpr uint32_t kOutStep = 1600; // the same at 16 kHz
  const auto first = tone(70 * kStep, 0.5f);
  std::vector<float> second(50 * kStep);
  for (size_t i = 0; i < second.size(); ++i)
    second[i] = 0.3f * std::sin(2 * M_PI * 300 * i / 48000.0);

  CaptureRecorder rec;
  ASSERT_TRUE(rec.start(disk.dir.path, 48000));
  SampleRing* one = rec.open_stream(1);
  ASSERT_NE(one, nullptr);
  SampleRing* two = nullptr;
  for (size_t step = 0; step < 70; ++step) {
    SCOPED_TRACE(step);
    if (step == 10) {
      disk.fill();
      EXPECT_FALSE(rec.failing());
    }
    if (step == 50) {
      EXPECT_TRUE(rec.failing()) << "the failure shows while it lasts";
      EXPECT_EQ(rec.last_error(), ENOSPC);
      EXPECT_FALSE(fs::exists(disk.dir.file(2)));
      disk.release();
    }
    if (step == 20) two = rec.open_stream(2);
    ASSERT_EQ(one->write(first.data() + step * kStep, kStep), kStep);
    if (two != nullptr) {
      ASSERT_EQ(two->write(second.data() + (step - 20) * kStep, kStep), kStep);
    }
    wait_drained(rec, one);
    if (two != nullptr) wait_drained(rec, two);
  }
  EXPECT_FALSE(rec.failing());
  rec.stop();
  EXPECT_GT(rec.write_failures(), 0u);

  // Each file as long as its stream, its gap silent, and the audio after the gap where it
  // belongs: equal to a recording on a disk that never filled.
  const struct {
    uint32_t id;
    const std::vector<float>& input;
    uint32_t gap_begin, gap_end; // in 16 kHz samples
  } streams[] = {{1, first, 10 * kOutStep, 50 * kOutStep}, {2, second, 0, 30 * kOutStep}};
  // A file's last page may take a few samples more after the disk filled.
  constexpr uint32_t kPageSamples = 2048;
  const auto losses = rec.losses();
  ASSERT_EQ(losses.size(), 2u);
  for (const auto& s : streams) {
    SCOPED_TRACE(s.id);
    const auto file = slurp(disk.dir.file(s.id));
    const uint32_t total = static_cast<uint32_t>(s.input.size() / 3);
    expect_header(file, total);
    const auto got = samples_of(file);
    const auto want = samples_of(record(s.input, 0));
    ASSERT_EQ(got.size(), want.size());
    for (uint32_t i = 0; i < total; ++i) {
      if (i >= s.gap_begin + kPageSamples && i < s.gap_end) {
        ASSERT_EQ(got[i], 0) << "the gap is silent at " << i;
      } else if (i < s.gap_begin || i >= s.gap_end) {
        ASSERT_EQ(got[i], want[i]) << "the audio is at its place at " << i;
      }
    }
    const auto loss = std::find_if(losses.begin(), losses.end(),
                                   [&s](const auto& l) { return l.peer_id == s.id; });
    ASSERT_NE(loss, losses.end());
    EXPECT_LE(loss->samples, s.gap_end - s.gap_begin);
    EXPECT_GE(loss->samples, s.gap_end - s.gap_begin - kPageSamples);
  }
}

size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Phones join while the recorder stops: a stream opened in that moment is
// either finalised by the last pass or not opened at all, never left with
// an open file that nothing will close.
TEST(CaptureRecorder, StreamsOpenedWhileStoppingAreNeverLeftOpen) {
  const size_t before = open_descriptors();
  {
    CaptureRecorder rec;
    std::atomic<uint32_t> next_id{1};
    for (int round = 0; round < 20; ++round) {
      TempDir dir;
      ASSERT_TRUE(rec.start(dir.path, 100)); // small rings: many streams
      std::atomic<bool> done{false};
      std::atomic<uint32_t> opened{0};
      std::vector<test::JoiningThread> joiners;
      for (int t = 0; t < 4; ++t) {
        joiners.emplace_back(
            [&] {
              while (!done.load()) {
                if (rec.open_stream(next_id.fetch_add(1))) opened.fetch_add(1);
              }
            },
            [&] { done = true; });
      }
      while (opened.load() < 8) std::this_thread::yield();
      rec.stop();
      done = true;
      for (auto& t : joiners) t.join();
      for (const auto& e : fs::directory_iterator(dir.path)) {
        const auto b = slurp(e.path().string());
        ASSERT_GE(b.size(), 44u);
        EXPECT_EQ(u32(b, 40), 0u);
      }
    }
  }
  EXPECT_EQ(open_descriptors(), before);
}

TEST(CaptureRecorder, DecimationFilterHasUnityDcGainAndIsSymmetric) {
  const float* tap = CaptureRecorder::decimation_filter();
  double sum = 0;
  for (uint32_t t = 0; t < CaptureRecorder::kTaps; ++t) sum += tap[t];
  EXPECT_NEAR(sum, 1.0, 1e-6);
  for (uint32_t t = 0; t < 16; ++t) EXPECT_EQ(tap[t], tap[32 - t]);
  EXPECT_EQ(CaptureRecorder::decimation_filter(), tap);
}

} // namespace
} // namespace kp
