/*
 * Helpers for the end-to-end tests. tone_amplitude measures a tone's level. MeetingApp plays a
 * sine into the speaker pipe and records the microphone pipe's first channel into a buffer that
 * the test thread drains. TonePhone makes 10 ms frames of its own tone plus the room's sound,
 * encodes them and sends them over a loopback link or DTLS, and keeps what it decodes from the
 * engine. PhoneDriver's thread pumps every link and steps every phone on a 10 ms grid. TonePhone's
 * mutex serializes datagram callbacks, the driver's steps and the test's queries, which come from
 * different threads.
 */
#include "core/engine/tests/engine_e2e_support.h"

#include "core/link/now.h"
#include "testing/test_threads.h"

#include <chrono>
#include <cmath>
#include <numbers>

namespace kp::e2e {

namespace {
// 480 frames at 48 kHz is 10 ms, the same as the driver's step.
constexpr double kRate = 48000.0;
constexpr uint32_t kFrame = 480;
constexpr double kTwoPi = 2.0 * std::numbers::pi;
} // namespace

// For each full 100 ms block, this correlates the windowed samples with a complex exponential at
// hz, which is a single DFT bin, and averages the blocks' amplitudes. Input shorter than one block
// gives 0, and a trailing partial block is ignored: at 48 kHz, 12000 samples give two 4800-sample
// blocks.
double tone_amplitude(const std::vector<float>& x, double hz, double rate) {
  // Hann-windowed 100 ms blocks: wide enough bins that drift correction (a hertz or so) and
  // concealed packets do not hide a tone, and low enough leakage to tell a neighbour apart.
  const size_t block = static_cast<size_t>(rate / 10);
  if (x.size() < block) return 0.0;
  // Radians per sample: 440 Hz at 48 kHz is about 0.0576.
  const double w = kTwoPi * hz / rate;
  double sum = 0.0;
  size_t blocks = 0;
  for (size_t start = 0; start + block <= x.size(); start += block, ++blocks) {
    double re = 0.0, im = 0.0, wsum = 0.0;
    for (size_t n = 0; n < block; ++n) {
      const double win = 0.5 * (1.0 - std::cos(kTwoPi * static_cast<double>(n) / block));
      const double v = x[start + n] * win;
      re += v * std::cos(w * static_cast<double>(n));
      im -= v * std::sin(w * static_cast<double>(n));
      wsum += win;
    }
    // Dividing by the window's sum undoes its gain, and the factor 2 restores the half of a real
    // sine's energy that sits at -hz. A steady sine of amplitude 0.25 therefore reads about 0.25.
    sum += 2.0 * std::sqrt(re * re + im * im) / wsum;
  }
  return sum / static_cast<double>(blocks);
}

// ---------------------------------------------------------------------------------------------

MeetingApp::MeetingApp(AudioObjectID speaker_pipe, AudioObjectID mic_pipe, double hz,
                       float amplitude)
    : speaker_(speaker_pipe), mic_(mic_pipe), increment_(kTwoPi * hz / kRate),
      amplitude_(amplitude) {
  // 2^22 mono samples is about 87 s at 48 kHz; take_recording drains it in 65536-sample chunks.
  recorded_.init(1u << 22);
  chunk_.resize(1u << 16);
  // Both I/O procs are created and started at once, so playing and recording run from
  // construction.
  AudioDeviceCreateIOProcID(speaker_, &MeetingApp::play, this, &play_proc_);
  AudioDeviceCreateIOProcID(mic_, &MeetingApp::record, this, &record_proc_);
  AudioDeviceStart(speaker_, play_proc_);
  AudioDeviceStart(mic_, record_proc_);
}

MeetingApp::~MeetingApp() {
  stop_playing();
  AudioDeviceDestroyIOProcID(mic_, record_proc_);
}

// Clearing play_proc_ makes a second call do nothing, so the destructor can call this after a test
// already has.
void MeetingApp::stop_playing() {
  if (!play_proc_) return;
  AudioDeviceStop(speaker_, play_proc_);
  AudioDeviceDestroyIOProcID(speaker_, play_proc_);
  play_proc_ = nullptr;
}

// Writes the same sample to every channel of the first buffer. The frame count comes from the byte
// size, with a channel count of 0 taken as 1.
OSStatus MeetingApp::play(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                          const AudioTimeStamp*, AudioBufferList* out, const AudioTimeStamp*,
                          void* ctx) {
  auto* self = static_cast<MeetingApp*>(ctx);
  if (!out || out->mNumberBuffers == 0 || !out->mBuffers[0].mData) return 0;
  AudioBuffer& b = out->mBuffers[0];
  const uint32_t ch = std::max<uint32_t>(b.mNumberChannels, 1);
  const uint32_t frames = b.mDataByteSize / (ch * sizeof(float));
  auto* data = static_cast<float*>(b.mData);
  for (uint32_t i = 0; i < frames; ++i) {
    const float v = self->amplitude_ * static_cast<float>(std::sin(self->phase_));
    self->phase_ += self->increment_;
    // Wrapping keeps the phase within one turn, so it never grows without bound over a long run.
    if (self->phase_ > kTwoPi) self->phase_ -= kTwoPi;
    for (uint32_t c = 0; c < ch; ++c) data[i * ch + c] = v;
  }
  return 0;
}

// Keeps only the first channel and at most 4096 frames of each call.
OSStatus MeetingApp::record(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in,
                            const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*,
                            void* ctx) {
  auto* self = static_cast<MeetingApp*>(ctx);
  if (!in || in->mNumberBuffers == 0 || !in->mBuffers[0].mData) return 0;
  const AudioBuffer& b = in->mBuffers[0];
  const uint32_t ch = std::max<uint32_t>(b.mNumberChannels, 1);
  const uint32_t frames = b.mDataByteSize / (ch * sizeof(float));
  const auto* data = static_cast<const float*>(b.mData);
  float mono[4096];
  const uint32_t n = std::min<uint32_t>(frames, 4096);
  for (uint32_t i = 0; i < n; ++i) mono[i] = data[i * ch];
  self->recorded_.write(mono, n);
  return 0;
}

// Reads until the buffer yields nothing, so the result holds everything recorded since the last
// call.
std::vector<float> MeetingApp::take_recording() {
  std::vector<float> out;
  uint64_t got;
  while ((got = recorded_.read(chunk_.data(), chunk_.size())) > 0)
    out.insert(out.end(), chunk_.begin(), chunk_.begin() + static_cast<std::ptrdiff_t>(got));
  return out;
}

// ---------------------------------------------------------------------------------------------

TonePhone::TonePhone(std::string phone_name, uint8_t id_byte, double tone_hz, bool room)
    : name(std::move(phone_name)), hz(tone_hz), hears_room(room) {
  id_.fill(id_byte);
  VoiceEncoder::Config codec;
  EXPECT_TRUE(encoder_.create(codec));
  // The receive stream is set up with the voice profile of the same codec settings the encoder
  // uses.
  EXPECT_TRUE(downlink_.init(ReceiveStream::voice_profile(codec)));
  room_.init(1u << 16);
  frame_.assign(kFrame, 0.0f);
  room_frame_.assign(kFrame, 0.0f);
}

TonePhone::~TonePhone() { disconnect(); }

// Under the mutex, the phone binds the session to the transport and registers for datagrams. The
// downlink and send timestamp are reset so a reconnect starts fresh. Received audio goes into the
// downlink with its arrival time.
void TonePhone::attach(Transport* transport) {
  ClientSessionConfig cfg;
  cfg.device_id = id_;
  cfg.name = name;
  ClientCallbacks cb;
  cb.audio = [](uint32_t seq, uint32_t aux, uint8_t flags, const uint8_t* payload, size_t len,
                void* ctx) {
    auto* self = static_cast<TonePhone*>(ctx);
    self->audio_packets_.fetch_add(1);
    self->downlink_.push_packet(seq, aux, flags, payload, len, now_ns());
  };
  cb.clock = [](void*) { return now_ns(); };
  cb.ctx = this;
  std::lock_guard lock(mutex_);
  transport_ = transport;
  session_.init(transport, cfg, cb);
  transport->set_receive_callback(&TonePhone::on_datagram, this);
  downlink_.reset();
  timestamp_ = 0;
  session_.start();
}

// Runs on whichever thread the transport delivers on; the mutex keeps it from overlapping step.
void TonePhone::on_datagram(const uint8_t* data, size_t len, void* ctx) {
  auto* self = static_cast<TonePhone*>(ctx);
  std::lock_guard lock(self->mutex_);
  self->session_.on_datagram(data, len);
}

// The phone takes endpoint1 with 5 ms delay plus the given jitter and loss. The engine gets
// endpoint0.
std::shared_ptr<Transport> TonePhone::connect_simulated(uint64_t seed, uint64_t jitter_ns,
                                                        double loss) {
  disconnect();
  auto link = std::make_shared<LoopbackLink>(seed);
  LoopbackLink::Settings s;
  s.delay_ns = 5'000'000;
  s.jitter_ns = jitter_ns;
  s.loss_probability = loss;
  link->set_settings(s);
  {
    std::lock_guard lock(mutex_);
    link_ = link;
  }
  attach(&link->endpoint1);
  // This aliasing pointer points at endpoint0 but shares ownership of the whole link, so the link
  // lives while the engine holds it.
  return std::shared_ptr<Transport>(link, &link->endpoint0);
}

// Returns an empty string once connected, or the transport's error text; the wait has no deadline
// but the test program's own.
std::string TonePhone::connect_dtls(uint16_t port, const std::vector<uint8_t>& key) {
  disconnect();
  auto t = std::make_shared<DtlsTransport>();
  DtlsCredentials creds;
  creds.key = key;
  creds.identity = "orvane";
  if (auto err = t->connect("127.0.0.1", port, creds); !err.empty()) return err;
  if (auto err = t->wait_connected(kp::test::kNoDeadlineMs); !err.empty()) return err;
  {
    std::lock_guard lock(mutex_);
    dtls_ = t;
  }
  attach(t.get());
  return {};
}

// Under the lock, the callback is detached and the session is rebound to nothing, so step then
// sees no transport. The transports are moved out and closed after the lock is released.
void TonePhone::disconnect() {
  std::shared_ptr<DtlsTransport> dtls;
  std::shared_ptr<LoopbackLink> link;
  {
    std::lock_guard lock(mutex_);
    if (transport_) transport_->set_receive_callback(nullptr, nullptr);
    transport_ = nullptr;
    session_.init(nullptr, ClientSessionConfig{}, ClientCallbacks{});
    dtls = std::move(dtls_);
    link = std::move(link_);
  }
  if (dtls) dtls->close();
  if (link) link->endpoint1.set_connected(false);
}

// The link is copied under the lock but pumped outside it, since pumping may deliver datagrams to
// on_datagram, which takes the mutex.
void TonePhone::pump(uint64_t ns) {
  std::shared_ptr<LoopbackLink> link;
  {
    std::lock_guard lock(mutex_);
    link = link_;
  }
  if (link) link->pump(ns);
}

// Only phones that hear the room keep it: the first channel, at most 2048 frames a call.
void TonePhone::hear_room(const float* interleaved, uint32_t frames, uint32_t channels) {
  if (!hears_room) return;
  float mono[2048];
  const uint32_t n = std::min<uint32_t>(frames, 2048);
  for (uint32_t i = 0; i < n; ++i) mono[i] = interleaved[i * channels];
  room_.write(mono, n);
}

// The room's frame is mixed in only when a full 480 samples are waiting; otherwise the phone sends
// its tone alone. Encoding happens before the lock is taken.
void TonePhone::step() {
  // The room's sound, as this phone's microphone picks it up, under its own voice.
  std::fill(room_frame_.begin(), room_frame_.end(), 0.0f);
  if (hears_room && room_.available() >= kFrame) room_.read(room_frame_.data(), kFrame);
  for (uint32_t i = 0; i < kFrame; ++i) {
    frame_[i] = 0.25f * static_cast<float>(std::sin(phase_)) + 0.8f * room_frame_[i];
    phase_ += kTwoPi * hz / kRate;
    if (phase_ > kTwoPi) phase_ -= kTwoPi;
  }
  uint8_t packet[kMaxAudioPayload];
  const int32_t len = encoder_.encode(frame_.data(), kFrame, packet, sizeof packet);

  std::lock_guard lock(mutex_);
  if (!transport_) return;
  session_.tick();
  if (session_.state() != SessionState::Active) return;
  if (len > 0) session_.send_audio(packet, static_cast<size_t>(len), timestamp_, 0);
  timestamp_ += kFrame;
  StatusReport report;
  report.battery = 0.5f;
  report.flags = speaker_muted_ ? kStatusFlagSpeakerMuted : 0;
  // timestamp_ advances only on frames sent while Active, so a report goes out every 20 such
  // frames: at 9600, 19200 and so on, which is every 200 ms.
  if (timestamp_ % (kFrame * 20) == 0) session_.send_status_report(report);
  downlink_.pull();
  float out[kFrame];
  const uint64_t got = downlink_.output.read(out, kFrame);
  heard_.insert(heard_.end(), out, out + got);
}

// Sends a report at once instead of waiting for the next periodic one, and also sets the flag
// those later reports carry.
void TonePhone::set_speaker_muted(bool muted) {
  std::lock_guard lock(mutex_);
  speaker_muted_ = muted;
  StatusReport report;
  report.battery = 0.5f;
  report.flags = muted ? kStatusFlagSpeakerMuted : 0;
  session_.send_status_report(report);
}

bool TonePhone::active() {
  std::lock_guard lock(mutex_);
  return session_.state() == SessionState::Active;
}

uint32_t TonePhone::peer_id() {
  std::lock_guard lock(mutex_);
  return session_.accepted_format().peer_id;
}

// Swapping hands over everything heard and leaves the phone an empty vector.
std::vector<float> TonePhone::take_heard() {
  std::lock_guard lock(mutex_);
  std::vector<float> out;
  out.swap(heard_);
  return out;
}

// ---------------------------------------------------------------------------------------------

PhoneDriver::PhoneDriver(std::vector<TonePhone*> phones)
    : phones_(std::move(phones)), thread_([this] { run(); }) {}

// Stops the loop and joins, so the phones must outlive the driver.
PhoneDriver::~PhoneDriver() {
  running_.store(false);
  thread_.join();
}

// About every 1 ms, each link is pumped by the wall time since the last pass, and due phone steps
// run on a 10 ms grid, at most 5 per pass. After a 300 ms stall, 5 steps run, next_step is still
// 250 ms behind, and the grid is reset to now, dropping the backlog.
void PhoneDriver::run() {
  using clock = std::chrono::steady_clock;
  auto next_step = clock::now();
  auto last_pump = clock::now();
  while (running_.load()) {
    const auto now = clock::now();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_pump).count();
    last_pump = now;
    for (auto* p : phones_) p->pump(static_cast<uint64_t>(elapsed));
    // Catch up after a stall, as a phone's audio clock would keep running.
    int steps = 0;
    while (now >= next_step && steps++ < 5) {
      for (auto* p : phones_) p->step();
      next_step += std::chrono::milliseconds(10);
    }
    if (now > next_step + std::chrono::milliseconds(100)) next_step = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

} // namespace kp::e2e
