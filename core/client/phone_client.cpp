#include "core/client/phone_client.h"

#include "core/dsp/gain.h"
#include "core/link/now.h"
#include "platform/audio/realtime.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <random>
#include <sys/random.h>
#include <unistd.h>

namespace kp {

namespace {

constexpr uint32_t kIntMax = static_cast<uint32_t>(INT32_MAX);
// A voice frame travels whole in one message.
static_assert(kMaxAudioPayload <= kMaxPayload);
constexpr const char* kIdentity = "orvane";
constexpr const char* kDefaultName = "iPhone";
constexpr const char* kReachText =
    "Couldn't reach the desktop. Check the pairing code, and that both devices are on the same "
    "Wi-Fi.";

// A busy machine makes a worker at normal priority late, and each late step is a gap in what
// the phone sends and plays. Real-time as the desktop's tick has it, below the audio threads'
// priority so that it never holds up capture or playback; where that is refused, directly and
// by RealtimeKit, the lowest niceness allowed.
void raise_worker_priority() {
  (void)::pthread_setname_np(::pthread_self(), "kp-client");
  (void)hal::raise_thread(hal::kTickPriority);
}

double ns_to_ms(uint64_t ns) { return static_cast<double>(ns) / 1e6; }

} // namespace

DeviceId random_device_id() {
  DeviceId id{};
  size_t filled = 0;
  while (filled < id.size()) {
    const ssize_t n = ::getrandom(id.data() + filled, id.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (filled < id.size()) { // no getrandom: the library's device-backed source
    std::random_device rd;
    for (size_t i = 0; i < id.size(); i += 4) {
      const uint32_t v = rd();
      std::memcpy(id.data() + i, &v, 4);
    }
  }
  return id;
}

std::string handshake_failure_text(const std::string& service_name, const std::string& result) {
  if (!service_name.empty()) {
    // Nobody answered at any address it was found at: the pairing code never came into it.
    const size_t tried = result.find(net::kNoAnswerFrom);
    if (tried != std::string::npos) {
      return "Couldn't reach \"" + service_name + "\": " + result.substr(tried) +
             ". Check that it is still running, and that both devices are on the same Wi-Fi.";
    }
    return "Couldn't connect to \"" + service_name +
           "\". Check the pairing code, and that it is still running.";
  }
  return result.find("timed out") != std::string::npos ? std::string(kReachText) : result;
}

int parse_version_text(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<int64_t>(INT_MAX) + 1) return 0;
  }
  if (negative) value = -value;
  if (value > INT_MAX || value < INT_MIN) return 0;
  return static_cast<int>(value);
}

// ---- Creation and teardown -------------------------------------------------

std::unique_ptr<PhoneClient> PhoneClient::create(uint32_t sample_rate, uint32_t frame_tenths_ms,
                                                 uint32_t bitrate) {
  if (sample_rate > kIntMax || frame_tenths_ms > kIntMax || bitrate > kIntMax) return nullptr;
  std::unique_ptr<PhoneClient> c(new PhoneClient());
  c->codec_.sample_rate = static_cast<int32_t>(sample_rate ? sample_rate : kDefaultSampleRate);
  c->codec_.frame_length =
      static_cast<int32_t>(frame_tenths_ms ? frame_tenths_ms : kDefaultFrameTenths);
  c->codec_.bitrate = static_cast<int32_t>(bitrate ? bitrate : kDefaultBitrate);
  c->codec_.channels = 1;
  c->codec_.complexity = 5;
  c->codec_.inband_fec = true;
  c->codec_.expected_loss = 5;
  c->codec_.dtx = false;

  if (!c->rx_.init(ReceiveStream::voice_profile(c->codec_))) return nullptr;
  if (!c->encoder_.create(c->codec_)) return nullptr;

  const auto fs = static_cast<size_t>(c->encoder_.frame_size());
  c->frame_samples_.store(fs, std::memory_order_release);
  c->playout_concealer_.init(static_cast<float>(c->codec_.sample_rate), GapConcealer::kFadeMs);
  c->frame_.assign(fs, 0.0f);
  c->packet_.assign(kMaxAudioPayload, 0);
  c->mic_ring_.init(kMicRingFrames * fs);
  c->device_id_ = random_device_id();

  c->transport_ = std::make_unique<DtlsTransport>();
  c->link_ = c->transport_.get();
  c->gate_ = CallbackGate::open(c.get());
  c->transport_->set_receive_callback(&PhoneClient::on_datagram, c->gate_->ctx());
  return c;
}

PhoneClient::~PhoneClient() {
  if (transport_) {
    stop_worker();
    transport_->set_receive_callback(nullptr, nullptr);
    gate_->close();
    transport_.reset();
  }
  set_state(ClientState::Disconnected);
}

// ---- Connecting ------------------------------------------------------------

std::string PhoneClient::connect_service(const char* service_name, const uint8_t* key,
                                         size_t key_len, const char* name) {
  Target t;
  if (service_name) t.service = service_name;
  if (t.service.empty()) return fail(kKeyRequiredText);
  return connect(t, key, key_len, name);
}

std::string PhoneClient::connect_address(const char* host, uint16_t port, const uint8_t* key,
                                         size_t key_len, const char* name) {
  Target t;
  if (host) t.host = host;
  t.port = port;
  if (t.host.empty()) return fail(kKeyRequiredText);
  return connect(t, key, key_len, name);
}

std::string PhoneClient::fail(const std::string& text) {
  set_error(text);
  set_state(ClientState::Failed);
  return text;
}

std::string PhoneClient::connect(const Target& target, const uint8_t* key, size_t key_len,
                                 const char* name) {
  if (key == nullptr || key_len < 16) return fail(kKeyRequiredText);

  set_state(ClientState::Connecting);
  stop_worker();
  // Closing the previous session reported "disconnected"; this call is still connecting.
  set_state(ClientState::Connecting);
  reject_reason_.store(0, std::memory_order_release);
  set_error("");

  target_ = target;
  key_.assign(key, key + key_len);
  const bool by_name = !target_.service.empty();

  const DtlsCredentials credentials{key_, kIdentity};
  std::string err = by_name ? transport_->connect_service(target_.service, credentials)
                            : transport_->connect(target_.host, target_.port, credentials);
  if (!err.empty()) {
    transport_->close();
    return fail(err);
  }
  err = transport_->wait_connected(by_name ? kConnectServiceWaitMs : kConnectAddressWaitMs);
  if (!err.empty()) {
    // A handshake that finishes after we gave up must not leave a link the
    // desktop holds open for a phone that never says Hello.
    transport_->close();
    return fail(handshake_failure_text(by_name ? target_.service : std::string(), err));
  }
  start_session(name);
  return {};
}

void PhoneClient::start_session(const char* name) {
  open_session(name);
  run_.store(true, std::memory_order_release);
  worker_ = std::thread(&PhoneClient::worker, this);
}

void PhoneClient::start_by_hand(Transport* transport, const char* name) {
  link_ = transport;
  transport->set_receive_callback(&PhoneClient::on_datagram, gate_->ctx());
  by_hand_ = WorkerState{};
  open_session(name);
}

bool PhoneClient::step_by_hand() { return worker_step(by_hand_); }

void PhoneClient::open_session(const char* name) {
  ClientSessionConfig cfg;
  cfg.device_id = device_id();
  cfg.name = (name && *name) ? name : kDefaultName;
  session_config_ = cfg;
  {
    std::lock_guard<std::mutex> lk(lock_);
    session_.init(link_, session_config_, callbacks());
    set_state(ClientState::Handshaking);
    session_.start();
  }
}

void PhoneClient::stop_worker() {
  run_.store(false, std::memory_order_release);
  if (worker_.joinable()) worker_.join();
  {
    std::lock_guard<std::mutex> lk(lock_);
    session_.close();
  }
  transport_->close();
}

void PhoneClient::disconnect() {
  stop_worker();
  set_state(ClientState::Disconnected);
}

// ---- Worker ----------------------------------------------------------------

StepPace PhoneClient::worker_pace(uint64_t start_ns) {
  std::lock_guard<std::mutex> lk(lock_);
  const uint64_t period_ns = static_cast<uint64_t>(frame_samples()) * 1'000'000'000ull /
                             static_cast<uint64_t>(std::max(codec_.sample_rate, 1));
  return StepPace(period_ns, start_ns, StepPace::Behind::CatchUp);
}

void PhoneClient::worker() {
  raise_worker_priority();
  StepPace pace = worker_pace(now_ns());
  WorkerState w;
  while (run_.load(std::memory_order_acquire)) {
    if (worker_step(w)) reconnect();
    const uint64_t now = now_ns();
    const uint64_t due = next_step(pace, now);
    if (due > now) std::this_thread::sleep_for(std::chrono::nanoseconds(due - now));
  }
}

uint64_t PhoneClient::next_step(StepPace& pace, uint64_t now) {
  const uint64_t period = pace.period_ns();
  const uint64_t pushed_at = last_push_ns_.load(std::memory_order_acquire);
  const uint64_t frame = frame_samples();
  // No push yet, none for two periods (the capture stopped), or a whole frame left waiting
  // (a backlog worked off, or no session to send on): the worker's own pace.
  if (pushed_at == 0 || now > pushed_at + 2 * period || mic_ring_.available() >= frame)
    return pace.next(now);
  uint64_t due = pushed_at + period - kMicStepLeadNs;
  // Already past (the capture came early, or this step late): the next one.
  if (due <= now) due += period;
  // Should the pushes stop, the worker's own pace goes on from here.
  pace = StepPace(period, due, StepPace::Behind::CatchUp);
  return due;
}

bool PhoneClient::worker_step(WorkerState& w) {
  bool reconnect_now = false;
  const uint64_t before = now_ns();
  std::unique_lock<std::mutex> lk(lock_);
  const uint64_t acquired = now_ns();
  worst_lock_wait_ms_ = std::max(worst_lock_wait_ms_, ns_to_ms(acquired - before));
  // A step half a period or more behind its time: the worker stalled.
  const uint64_t period_ns = static_cast<uint64_t>(codec_.frame_length) * 100'000ull;
  const bool late = !w.first_step && 2 * (acquired - w.last_acquired) > 3 * period_ns;
  if (!w.first_step) {
    worst_step_gap_ms_ = std::max(worst_step_gap_ms_, ns_to_ms(acquired - w.last_acquired));
  }
  w.first_step = false;
  w.last_acquired = acquired;

  session_.tick();
  const SessionState s = session_.state();
  if (s == SessionState::Handshaking) {
    const uint64_t now = now_ns();
    if (!w.handshaking) {
      w.handshaking = true;
      w.handshake_start = now;
    } else {
      const bool lost = session_.accepted_before() || !link_->is_connected();
      if (now - w.handshake_start > (lost ? kReconnectAfterNs : kApprovalWaitNs)) {
        w.handshaking = false;
        reconnect_now = true;
      }
    }
  } else if (s == SessionState::Active) {
    w.handshaking = false;
    // Read once a step: a mute that lands within the step is as if it landed just after it.
    const bool muted = mic_muted_.load(std::memory_order_acquire);
    send_voice_frames(
        mic_ring_, encoder_, static_cast<uint32_t>(frame_samples()),
        {frame_.data(), packet_.data(), packet_.size()}, muted, audio_ts_, kSendRule,
        [&](const uint8_t* packet, size_t len, uint32_t timestamp) {
          if (session_.send_audio(packet, len, timestamp, muted ? kAudioFlagMicMuted : 0))
            packets_sent_.fetch_add(1, std::memory_order_relaxed);
        });

    if (late) rx_.note_stall();
    const uint64_t forgiven = playout_forgiven_.load(std::memory_order_relaxed);
    rx_.note_forgiven(forgiven - w.forgiven);
    w.forgiven = forgiven;
    // At the step's time: the stream starts as at the arrivals' phase, so a packet does not wait
    // out this step's phase against them on top of the delay held.
    rx_.pull_at(acquired);
    playout_excess_.store(static_cast<uint64_t>(std::max(0.0, rx_.excess())),
                          std::memory_order_release);

    if (w.ping_countdown <= 1) {
      (void)session_.send_ping(); // a lost ping leaves the round trip as it was
      w.ping_countdown = kPingEverySteps;
    } else {
      --w.ping_countdown;
    }

    if (status_countdown_-- <= 1) {
      StatusReport report;
      report.battery = battery_.load(std::memory_order_acquire);
      report.mic_peak = mic_peak_.load(std::memory_order_acquire);
      report.mic_muted = mic_muted_.load(std::memory_order_acquire);
      report.charging = charging_.load(std::memory_order_acquire);
      report.flags = speaker_muted_.load(std::memory_order_acquire) ? kStatusFlagSpeakerMuted : 0;
      (void)session_.send_status_report(report); // the next one follows in two seconds
      status_countdown_ = kStatusEverySteps;
    }
  }
  return reconnect_now;
}

void PhoneClient::reconnect() {
  reconnecting_.store(true, std::memory_order_release);
  transport_->close();
  const DtlsCredentials credentials{key_, kIdentity};
  std::string err = !target_.service.empty()
                        ? transport_->connect_service(target_.service, credentials)
                        : transport_->connect(target_.host, target_.port, credentials);
  bool stopped = false;
  if (err.empty()) {
    // Waited in slices so that a disconnect or destroy need not sit out the
    // whole handshake time.
    constexpr int kSliceMs = 50;
    int left = kReconnectWaitMs;
    for (;;) {
      const int slice = std::min(left, kSliceMs);
      err = transport_->wait_connected(slice);
      left -= slice;
      if (err.empty() || err.find("timed out") == std::string::npos || left <= 0) break;
      if (!run_.load(std::memory_order_acquire)) {
        stopped = true;
        break;
      }
    }
  }
  if (err.empty()) {
    std::lock_guard<std::mutex> lk(lock_);
    session_.init(link_, session_config_, callbacks());
    session_.start();
    begin_playout_change();
    rx_.reset();
    end_playout_change();
    reconnects_.fetch_add(1, std::memory_order_relaxed);
  } else if (!stopped) {
    set_error(err);
  }
  reconnecting_.store(false, std::memory_order_release);
}

// ---- Session callbacks (client lock held) -----------------------------------

ClientCallbacks PhoneClient::callbacks() {
  ClientCallbacks cb;
  cb.audio = &PhoneClient::on_audio;
  cb.state = &PhoneClient::on_state;
  cb.reject = &PhoneClient::on_reject;
  cb.accept = &PhoneClient::on_accept;
  cb.pong = &PhoneClient::on_pong;
  cb.recording_notice = &PhoneClient::on_recording_notice;
  cb.clock = &PhoneClient::clock;
  cb.ctx = this;
  return cb;
}

void PhoneClient::on_datagram(const uint8_t* data, size_t len, void* ctx) {
  CallbackGate::enter(ctx, [&](void* target) {
    auto* client = static_cast<PhoneClient*>(target);
    std::lock_guard<std::mutex> lk(client->lock_);
    client->session_.on_datagram(data, len);
  });
}

void PhoneClient::on_audio(uint32_t seq, uint32_t aux, uint8_t flags, const uint8_t* payload,
                           size_t len, void* ctx) {
  auto* self = static_cast<PhoneClient*>(ctx);
  self->packets_received_.fetch_add(1, std::memory_order_relaxed);
  // A packet the stream refuses (late, repeated, too large) is counted in its figures.
  (void)self->rx_.push_packet(seq, aux, flags, payload, len, now_ns());
}

void PhoneClient::on_state(SessionState s, void* ctx) {
  auto* self = static_cast<PhoneClient*>(ctx);
  if (s == SessionState::Active) {
    self->set_state(ClientState::Streaming);
    return;
  }
  self->recording_notice_.store(false, std::memory_order_release);
  switch (s) {
  case SessionState::Handshaking:
    self->set_state(ClientState::Handshaking);
    break;
  case SessionState::Rejected:
    self->set_state(ClientState::Rejected);
    break;
  case SessionState::Closed:
    self->set_state(ClientState::Disconnected);
    break;
  default:
    break;
  }
}

void PhoneClient::on_reject(uint8_t reason, void* ctx) {
  static_cast<PhoneClient*>(ctx)->reject_reason_.store(reason, std::memory_order_release);
}

void PhoneClient::on_accept(const AcceptPayload* accept, void* ctx) {
  if (accept) static_cast<PhoneClient*>(ctx)->apply_format(*accept);
}

void PhoneClient::on_pong(const PongPayload* pong, uint64_t received_ns, void* ctx) {
  if (!pong) return;
  // A refused sample (a round trip too long to trust) leaves the estimate as it was.
  (void)static_cast<PhoneClient*>(ctx)->clock_est_.add_sample(pong->ping_time_ns,
                                                              pong->responder_time_ns, received_ns);
}

void PhoneClient::on_recording_notice(bool on, void* ctx) {
  static_cast<PhoneClient*>(ctx)->recording_notice_.store(on, std::memory_order_release);
}

uint64_t PhoneClient::clock(void*) { return now_ns(); }

void PhoneClient::apply_format(const AcceptPayload& a) {
  VoiceEncoder::Config next = codec_;
  if (a.sample_rate != 0) next.sample_rate = static_cast<int32_t>(a.sample_rate);
  if (a.frame_length != 0) next.frame_length = a.frame_length;
  if (a.bitrate != 0) next.bitrate = static_cast<int32_t>(a.bitrate);
  if (next.sample_rate == codec_.sample_rate && next.frame_length == codec_.frame_length &&
      next.bitrate == codec_.bitrate) {
    return;
  }
  // Going back to the settings in use cannot fail: they were taken before.
  if (!encoder_.create(next)) {
    set_error(kFormatText);
    (void)encoder_.create(codec_);
    return;
  }
  begin_playout_change();
  if (!rx_.init(ReceiveStream::voice_profile(next))) {
    set_error(kFormatText);
    (void)encoder_.create(codec_);
    (void)rx_.init(ReceiveStream::voice_profile(codec_));
    end_playout_change();
    return;
  }
  end_playout_change();
  codec_ = next;
  const auto fs = static_cast<size_t>(encoder_.frame_size());
  frame_.assign(fs, 0.0f);
  frame_samples_.store(fs, std::memory_order_release);
}

// ---- Playout ring hand-over --------------------------------------------------

void PhoneClient::begin_playout_change() {
  playout_gen_.fetch_add(1, std::memory_order_seq_cst);
  // A pull that got in before the bump finishes its copy; it is short.
  for (int spins = 0; playout_readers_.load(std::memory_order_seq_cst) != 0; ++spins) {
    if (spins < 64) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
}

void PhoneClient::end_playout_change() { playout_gen_.fetch_add(1, std::memory_order_release); }

// ---- Audio threads -----------------------------------------------------------

size_t PhoneClient::push_mic(const float* samples, size_t n, uint64_t at_ns) {
  if (samples == nullptr || n == 0) return 0;
  float peak = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float a = std::fabs(samples[i]);
    if (a > peak) peak = a; // NaN never wins
  }
  mic_peak_.store(peak, std::memory_order_release);
  // A clock read (in user space, no system call) where the platform gave no time of its own.
  const uint64_t at = at_ns != 0 ? at_ns : std::max<uint64_t>(now_ns(), 1);
  if (first_push_ns_.load(std::memory_order_relaxed) == 0) {
    uint64_t none = 0;
    first_push_ns_.compare_exchange_strong(none, at, std::memory_order_acq_rel);
  }
  mic_samples_pushed_.fetch_add(n, std::memory_order_relaxed);
  const auto written = static_cast<size_t>(mic_ring_.write(samples, n));
  if (written < n) mic_overflows_.fetch_add(1, std::memory_order_relaxed);
  last_push_ns_.store(at, std::memory_order_release);
  return written;
}

size_t PhoneClient::pull_speaker(float* out, size_t n) {
  if (out == nullptr || n == 0) return 0;
  if (speaker_muted_.load(std::memory_order_acquire)) {
    std::fill(out, out + n, 0.0f);
    speaker_peak_.store(0.0f, std::memory_order_release);
    return n;
  }
  const ScopedFlushDenormals ftz; // the concealment fades out through subnormals
  size_t got = 0;
  playout_readers_.fetch_add(1, std::memory_order_seq_cst);
  const uint32_t gen = playout_gen_.load(std::memory_order_seq_cst);
  if ((gen & 1u) == 0) {
    if (gen != playout_seen_) { // a new stream owes nothing for the old one's gaps
      playout_seen_ = gen;
      playout_owed_ = 0;
      playout_started_ = false;
    }
    // What a gap bridged is skipped once audio is back, so that the gap does not add to the
    // delay: as far as the stream holds more than its target (a worker that came late left the
    // audio waiting; audio that never came is not owed), and never so much that this pull runs
    // short again (the worker tops the ring up before the next).
    const uint64_t excess = playout_excess_.load(std::memory_order_acquire);
    const uint64_t available = rx_.output.available();
    if (excess == 0 && available > 0) {
      playout_forgiven_.fetch_add(playout_owed_, std::memory_order_relaxed);
      playout_owed_ = 0;
    }
    const uint64_t skip =
        std::min<uint64_t>(std::min(playout_owed_, excess), available > n ? available - n : 0);
    rx_.output.skip(skip);
    playout_owed_ -= skip;
    got = static_cast<size_t>(rx_.output.read(out, n));
    playout_started_ = playout_started_ || got > 0;
  }
  playout_readers_.fetch_sub(1, std::memory_order_release);
  if (got < n) {
    speaker_underruns_.fetch_add(1, std::memory_order_relaxed);
    if (playout_started_) playout_owed_ += n - got;
  }
  playout_concealer_.process(out, got, n);
  const float gain = speaker_gain_.load(std::memory_order_acquire);
  float peak = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    out[i] *= gain;
    const float a = std::fabs(out[i]);
    if (a > peak) peak = a;
  }
  speaker_peak_.store(peak, std::memory_order_release);
  return got;
}

// ---- Settings and figures ------------------------------------------------------

ClientState PhoneClient::state() const {
  if (reconnecting_.load(std::memory_order_acquire)) return ClientState::Connecting;
  return state_.load(std::memory_order_acquire);
}

void PhoneClient::set_error(const std::string& text) {
  std::lock_guard<std::mutex> lk(error_lock_);
  error_ = text;
}

std::string PhoneClient::last_error() const {
  std::lock_guard<std::mutex> lk(error_lock_);
  return error_;
}

void PhoneClient::set_device_id(const uint8_t* id) {
  if (id == nullptr) return;
  std::lock_guard<std::mutex> lk(id_lock_);
  std::memcpy(device_id_.data(), id, device_id_.size());
}

DeviceId PhoneClient::device_id() const {
  std::lock_guard<std::mutex> lk(id_lock_);
  return device_id_;
}

void PhoneClient::set_speaker_gain(float gain) {
  // NaN or infinity would reach every sample played; silence is the safe reading.
  if (!std::isfinite(gain) || gain < 0.0f) gain = 0.0f;
  speaker_gain_.store(gain, std::memory_order_release);
}

void PhoneClient::set_battery(float level, bool charging) {
  if (!std::isfinite(level) || level < 0.0f) level = -1.0f;
  battery_.store(level, std::memory_order_release);
  charging_.store(charging, std::memory_order_release);
}

VoiceEncoder::Config PhoneClient::codec() const {
  std::lock_guard<std::mutex> lk(lock_);
  return codec_;
}

uint64_t PhoneClient::worker_cpu_ns() {
  if (!run_.load(std::memory_order_acquire) || !worker_.joinable()) return 0;
  clockid_t id;
  if (pthread_getcpuclockid(worker_.native_handle(), &id) != 0) return 0;
  timespec ts{};
  if (clock_gettime(id, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void PhoneClient::stats(kp_client_stats_info* out) const {
  if (out == nullptr) return;
  *out = kp_client_stats_info{};
  out->packets_sent = packets_sent_.load(std::memory_order_relaxed);
  out->packets_received = packets_received_.load(std::memory_order_relaxed);
  out->mic_overflows = mic_overflows_.load(std::memory_order_relaxed);
  out->speaker_underruns = speaker_underruns_.load(std::memory_order_relaxed);
  out->mic_peak = mic_peak_.load(std::memory_order_acquire);
  out->speaker_peak = speaker_peak_.load(std::memory_order_acquire);
  out->app_figure = app_figure_.load(std::memory_order_acquire);
  const uint64_t first = first_push_ns_.load(std::memory_order_acquire);
  if (first != 0) {
    const uint64_t now = now_ns();
    if (now > first && now - first > 1'000'000'000ull) {
      out->mic_rate = static_cast<double>(mic_samples_pushed_.load(std::memory_order_relaxed)) /
                      (static_cast<double>(now - first) / 1e9);
    }
  }

  std::lock_guard<std::mutex> lk(lock_);
  const ReceiveStream::Stats s = rx_.stats();
  out->frames_decoded = s.decoded;
  out->frames_lost = s.lost;
  out->jitter_lost = s.jitter_buffer.lost;
  out->buffered_ms = s.total_buffered_ms;
  out->target_ms = s.target_ms;
  out->jitter_ms = s.jitter_ms;
  out->drift_ppm = s.drift_ppm;
  out->lock_wait_ms = worst_lock_wait_ms_;
  out->step_gap_ms = worst_step_gap_ms_;
  out->playout_ms = codec_.sample_rate > 0 ? static_cast<double>(rx_.output.available()) * 1000.0 /
                                                 static_cast<double>(codec_.sample_rate)
                                           : 0.0;
  out->reconnects =
      reconnects_.load(std::memory_order_relaxed) + session_.counters().repeated_accepts;
  out->rtt_ms = clock_est_.round_trip_ms();
}

} // namespace kp
