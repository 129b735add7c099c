#include "core/engine/desktop_engine.h"

#include "core/engine/desktop_name.h"
#include "core/link/dtls_transport.h"
#include "core/link/now.h"
#include "core/link/transport.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace kp {

namespace {

// The least each phone's mixer slot holds after a tick, in frames: the receive stream's decoded
// reserve (its 30 ms base target), kept in the slot so that it covers the frame until the next
// tick, a 128-frame device block and some 17 ms of the tick's own lateness; the mixer bridges
// anything later.
constexpr uint32_t kSlotFillFrames = 3;
// A phone's receive scratch, in frames: the most a tick moves into its mixer slot at once. From
// empty that is the slot's fill and a device block (of up to a frame) on top.
constexpr uint32_t kReceiveScratchFrames = kSlotFillFrames + 1;
// The room check's results name at most this many phones, the first to join: each detection
// costs some 2.3e8 multiply-adds at 48 kHz, on the caller's thread.
constexpr size_t kRoomCheckMostPhones = 4;
// How long after the chirp a phone's recording runs: the chirp's way back through the phone,
// the link and the desktop's jitter buffer takes well under this.
constexpr double kChirpReturnS = 0.5;
// A phone's send ring, in frames (half a second): the mix-minus a late tick missed is still
// there for it to work off; beyond that the I/O thread drops what does not fit.
constexpr uint32_t kSendRingFrames = 50;

// The mixer's own defaults but for what the engine's configuration decides.
PeerMixer::Config mixer_config(const DesktopEngine::Config& config, uint64_t start_fill) {
  PeerMixer::Config mc;
  mc.sample_rate = static_cast<float>(config.opus.sample_rate);
  mc.max_peers = config.max_peers;
  mc.automix = config.automix;
  mc.start_fill = start_fill;
  return mc;
}

AudioEngineSettings audio_settings(const DesktopEngine::Config& config) {
  AudioEngineSettings as;
  as.speaker_uid = config.speaker_uid;
  as.mic_uid = config.mic_uid;
  as.room_uid = config.room_uid;
  as.block_frames = config.block_frames;
  as.sample_rate = config.sample_rate;
  as.target_fill_ms = config.target_fill_ms;
  as.resync_ms = config.resync_ms;
  as.ring_frames = config.ring_frames;
  return as;
}

EngineTestPath::Settings test_path_settings(const DesktopEngine::Config& config) {
  EngineTestPath::Settings ts;
  ts.rate = config.opus.sample_rate;
  ts.tone_test = config.tone_test;
  ts.tone_amplitude = config.tone_amplitude;
  ts.echo_cancel = config.echo_cancel;
  ts.echo_taps = config.echo_taps;
  ts.echo_delay_ms = config.echo_delay_ms;
  return ts;
}

// The product's listener.
class DtlsPhoneListener final : public PhoneListener {
public:
  std::string listen(uint16_t port, const DtlsCredentials& credentials,
                     DtlsListener::TransportHandler on_transport, void* ctx,
                     const std::string& name) override {
    return listener_.listen(port, credentials, on_transport, ctx, name);
  }
  void stop() override { listener_.stop(); }
  uint16_t port() const override { return listener_.port(); }
  std::string advertised_name() const override { return listener_.advertised_name(); }
  DtlsListener::Failure last_failure() const override { return listener_.last_failure(); }

private:
  DtlsListener listener_;
};

// The product's tick: a thread of its own.
class TickThread final : public TickRunner {
public:
  ~TickThread() override { join(); }
  std::string start(std::function<void()> loop, std::function<void()>) override {
    try {
      thread_ = std::thread(std::move(loop));
    } catch (...) {
      return "thread constructor failed";
    }
    return {};
  }
  void join() override {
    if (thread_.joinable()) thread_.join();
  }

private:
  std::thread thread_;
};

StartFailure listen_failure(DtlsListener::Failure failure) {
  switch (failure) {
  case DtlsListener::Failure::port_taken:
    return StartFailure::port_taken;
  case DtlsListener::Failure::port_refused:
    return StartFailure::port_refused;
  case DtlsListener::Failure::none:
  case DtlsListener::Failure::other:
    break;
  }
  return StartFailure::listener_failed;
}

// Why a start refuses the configuration, or empty. Refused here, before anything starts, rather
// than cut short further in (a block on every cycle, a ring or a slot count at its making).
std::string config_error(const DesktopEngine::Config& c) {
  using E = DesktopEngine;
  if (c.block_frames == 0 || c.block_frames > E::kMaxBlockFrames)
    return "block_frames must be 1 to " + std::to_string(E::kMaxBlockFrames) +
           " (the most the mixer mixes at once)";
  if (c.max_peers > E::kMaxSlots)
    return "max_peers must be 0 to " + std::to_string(E::kMaxSlots) + " (the mixer's slots)";
  if (c.ring_frames > E::kMaxRingFrames)
    return "ring_frames must be at most " + std::to_string(E::kMaxRingFrames) +
           " (the most a ring holds)";
  if (c.echo_taps > UINT32_MAX)
    return "echo_taps must be at most " + std::to_string(UINT32_MAX) +
           " (the canceller counts its taps in 32 bits)";
  return {};
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Lifecycle

DesktopEngine::DesktopEngine(Dependencies dependencies)
    : listener_(dependencies.listener ? std::move(dependencies.listener)
                                      : std::make_unique<DtlsPhoneListener>()),
      tick_runner_(dependencies.tick ? std::move(dependencies.tick)
                                     : std::make_shared<TickThread>()),
      tick_helpers_(dependencies.tick_helpers), engine_gate_(CallbackGate::open(this)) {}

DesktopEngine::~DesktopEngine() {
  // Late hand-overs from the listener find nothing from here on.
  engine_gate_->close();
  stop();
}

std::string DesktopEngine::start(const Config& config) {
  WriterLock life(lifecycle_);
  if (running_.load()) {
    start_failure_ = StartFailure::already_running;
    return "the engine is already running";
  }
  start_failure_ = StartFailure::none;
  if (auto error = config_error(config); !error.empty()) {
    start_failure_ = StartFailure::internal;
    return error;
  }

  config_ = config;
  admission_->set_accept_any(config_.accept_any);
  admission_->set_cap_unless_set(static_cast<uint32_t>(config_.max_peers));
  // The recorder refuses only a second start, and every way out of a run stops it.
  if (!config_.capture_dir.empty())
    (void)recorder_.start(config_.capture_dir, static_cast<uint32_t>(config_.opus.sample_rate));
  test_path_.configure(test_path_settings(config_));
  make_mixer();
  audio_.set_engine_callback(&DesktopEngine::engine_audio_callback, this);

  if (auto err = audio_.open(audio_settings(config_)); !err.empty())
    return fail_start(audio_.failure(), err);
  if (auto err = audio_.start(); !err.empty()) return fail_start(audio_.failure(), err);

  {
    VoiceEncoder probe;
    if (!probe.create(config_.opus))
      return fail_start(StartFailure::internal, "could not initialise the Opus encoder");
    frame_size_ = static_cast<uint32_t>(probe.frame_size());
  }
  prepare_tick();

  name_ = config_.name.empty() ? derived_desktop_name() : config_.name;

  {
    DtlsCredentials creds;
    creds.key = config_.pairing_key;
    creds.identity = config_.psk_identity;
    if (auto err = listener_->listen(config_.port, creds, &DesktopEngine::on_transport,
                                     engine_gate_->ctx(), name_);
        !err.empty())
      return fail_start(listen_failure(listener_->last_failure()), err);
  }

  start_time_.store(now_ns());
  running_.store(true);

  test_path_.reset();
  if (auto err = tick_runner_->start([this] { tick_loop(); }, [this] { tick(); }); !err.empty())
    return fail_start(StartFailure::internal, err);
  return {};
}

std::string DesktopEngine::fail_start(StartFailure why, std::string error) {
  start_failure_ = why;
  listener_->stop();
  audio_.close();
  recorder_.stop();
  release_all_peers();
  tick_workers_.stop();
  running_.store(false);
  return error;
}

uint64_t DesktopEngine::slot_fill_samples() const {
  return kSlotFillFrames * static_cast<uint64_t>(VoiceEncoder::frame_size_of(config_.opus));
}

// Under the lifecycle lock, before the I/O thread runs; takes the slot lock.
void DesktopEngine::make_mixer() {
  MutexLock slots(slots_.mutex());
  mixer_ = std::make_unique<PeerMixer>(mixer_config(config_, slot_fill_samples()));
  slots_.reset(config_.max_peers);
  mix_minus_.assign(slots_.size(), std::vector<float>(kMixMinusSamples, 0.0f));
  mix_minus_ptrs_.resize(slots_.size());
  for (size_t i = 0; i < slots_.size(); ++i) mix_minus_ptrs_[i] = mix_minus_[i].data();
  mixer_->set_master_gain(mix_gain_);
}

void DesktopEngine::stop() {
  running_.store(false);
  tick_wake_.fetch_add(1);
  tick_wake_.notify_all();
  tick_runner_->join();
  tick_workers_.stop();
  // Waits for a hand-over in progress; later ones find the engine stopped.
  WriterLock life(lifecycle_);
  recorder_.stop();
  listener_->stop();
  audio_.close();
  release_all_peers();
}

void DesktopEngine::release_all_peers() {
  std::vector<PeerRef> doomed;
  {
    MutexLock lock(peers_mutex_);
    {
      MutexLock slots(slots_.mutex());
      slots_.clear_all();
      for (auto& p : peers_) {
        if (p->mixer_handle && mixer_) mixer_->remove_peer(p->mixer_handle);
        p->mixer_handle = 0;
      }
    }
    // Released from the end of the list to its front.
    while (!peers_.empty()) {
      doomed.push_back(std::move(peers_.back()));
      peers_.pop_back();
    }
    slots_.take_retired(doomed);
  }
  doomed.clear();
}

uint16_t DesktopEngine::listen_port() const { return listener_->port(); }

std::string DesktopEngine::desktop_name() const {
  std::string published = listener_->advertised_name();
  return published.empty() ? name_ : published;
}

TickTimes DesktopEngine::tick_times() const {
  TickTimes t;
  for (size_t i = 0; i < TickTimes::kBuckets; ++i)
    t.counts[i] = tick_buckets_[i].load(std::memory_order_relaxed);
  t.overflow = tick_buckets_[TickTimes::kBuckets].load(std::memory_order_relaxed);
  t.max_ns = tick_max_ns_.load(std::memory_order_relaxed);
  return t;
}

void DesktopEngine::restart_tick_times() {
  for (auto& b : tick_buckets_) b.store(0, std::memory_order_relaxed);
  tick_max_ns_.store(0, std::memory_order_relaxed);
}

EngineCounters DesktopEngine::counters() const {
  EngineCounters c;
  c.ticks = ticks_.load();
  c.overruns = overruns_.load();
  c.frames_mixed = frames_mixed_.load();
  {
    MutexLock lock(peers_mutex_);
    c.phones = peers_.size();
  }
  const uint64_t started = start_time_.load();
  c.seconds_since_start = started ? static_cast<double>(now_ns() - started) * 1e-9 : 0.0;
  return c;
}

std::vector<std::shared_ptr<DesktopEngine::Peer>> DesktopEngine::peers_for_test() const {
  MutexLock lock(peers_mutex_);
  return peers_;
}

// ---------------------------------------------------------------------------------------------
// Phones joining

void DesktopEngine::on_transport(std::shared_ptr<DtlsTransport> transport, void* ctx) {
  CallbackGate::enter(ctx, [&](void* engine) {
    // A phone turned away has had its answer; its transport closes as it goes out of scope.
    (void)static_cast<DesktopEngine*>(engine)->add_peer(
        std::shared_ptr<Transport>(std::move(transport)));
  });
}

bool DesktopEngine::add_peer(std::shared_ptr<Transport> transport) {
  // A hand-over during a start or a stop is refused, not waited for: the listener's thread
  // must never block on the engine's own shutdown.
  if (!lifecycle_.try_lock_shared()) return false;
  ReaderLock life(lifecycle_, std::adopt_lock);
  if (!running_.load() || !transport) return false;

  auto peer = std::make_shared<Peer>(this, admission_);
  peer->id = next_peer_id_.fetch_add(1);
  peer->connected_at = now_ns();
  peer->transport = std::move(transport);
  peer->scratch.assign(kReceiveScratchFrames * frame_size_, 0.0f);
  peer->send_ring.init(kSendRingFrames * frame_size_);
  // No other thread reaches the phone yet; its lock is taken for the rule's sake.
  {
    MutexLock l(peer->mutex);
    peer->name = "unknown device";
    if (!peer->stream.init(ReceiveStream::voice_profile(config_.opus))) return false;
    if (!peer->encoder.create(config_.opus)) return false;
    test_path_.init_phone(peer->test);
  }

  {
    MutexLock slots(slots_.mutex());
    const uint32_t handle = mixer_->add_peer();
    peer->mixer_handle = handle;
    if (handle) {
      const size_t slot = PeerMixer::slot_of(handle);
      slots_.set(slot, &peer->send_ring);
      MutexLock l(peer->mutex);
      test_path_.claim_slot(slot, peer->id, peer->test);
    }
  }
  if (!peer->mixer_handle) {
    // Best effort: a phone whose reject is lost gives up on its own.
    (void)send_stateless_reject(peer->transport.get(), RejectReason::NoSlot);
    return false;
  }

  peer->capture_ring = recorder_.open_stream(peer->id);

  SessionConfig sc;
  sc.accept.sample_rate = static_cast<uint32_t>(config_.opus.sample_rate);
  sc.accept.frame_length = static_cast<uint16_t>(config_.opus.frame_length);
  sc.accept.bitrate = static_cast<uint32_t>(config_.opus.bitrate);
  sc.accept.peer_id = peer->id;
  SessionCallbacks cb;
  cb.allow = &PhoneAdmission::on_allow;
  cb.known_device = &PhoneAdmission::on_known_device;
  cb.approval_request = &PhoneAdmission::on_approval_request;
  cb.name = &DesktopEngine::on_session_name;
  cb.audio = &DesktopEngine::on_session_audio;
  cb.status_report = &DesktopEngine::on_session_status_report;
  cb.state = &DesktopEngine::on_session_state;
  cb.clock = &DesktopEngine::session_clock;
  cb.ctx = peer.get();
  {
    MutexLock l(peer->mutex);
    peer->session.init(peer->transport.get(), sc, cb);
  }
  peer->gate = CallbackGate::open(peer.get());
  peer->transport->set_receive_callback(&DesktopEngine::on_datagram, peer->gate->ctx());

  MutexLock lock(peers_mutex_);
  peers_.push_back(std::move(peer));
  tick_wake_.fetch_add(1);
  tick_wake_.notify_all();
  return true;
}

void DesktopEngine::on_datagram(const uint8_t* data, size_t len, void* ctx) {
  CallbackGate::enter(ctx, [&](void* target) {
    auto* peer = static_cast<Peer*>(target);
    MutexLock lock(peer->mutex);
    peer->session.on_datagram(data, len);
    peer->engine->send_due_notice(*peer);
  });
}

// ---------------------------------------------------------------------------------------------
// Session callbacks (under the phone's mutex)

void DesktopEngine::on_session_name(const char* name, void* ctx) {
  auto* peer = static_cast<Peer*>(ctx);
  peer->mutex.assert_held();
  if (name && name[0] != '\0') peer->name = name;
}

void DesktopEngine::on_session_audio(uint32_t seq, uint32_t aux, uint8_t flags,
                                     const uint8_t* payload, size_t len, void* ctx) {
  auto* peer = static_cast<Peer*>(ctx);
  peer->mutex.assert_held();
  peer->stream.push_packet(seq, aux, flags, payload, len, now_ns());
}

void DesktopEngine::on_session_status_report(const StatusReport* report, void* ctx) {
  auto* peer = static_cast<Peer*>(ctx);
  peer->mutex.assert_held();
  if (!report) return;
  peer->last_status = *report;
  peer->mic_only.store((report->flags & kStatusFlagSpeakerMuted) != 0);
}

void DesktopEngine::on_session_state(SessionState state, void* ctx) {
  auto* peer = static_cast<Peer*>(ctx);
  peer->mutex.assert_held();
  switch (state) {
  case SessionState::Idle:
  case SessionState::Rejected:
  case SessionState::Closed:
    peer->dead.store(true);
    peer->admission->give_back(*peer);
    break;
  case SessionState::Active:
    // Sent once the session call that made it active has returned (no re-entry).
    peer->notice_due = true;
    break;
  default:
    break;
  }
}

uint64_t DesktopEngine::session_clock(void*) { return now_ns(); }

void DesktopEngine::send_due_notice(Peer& peer) {
  if (!peer.notice_due) return;
  peer.notice_due = false;
  // False when the session is no longer active or the datagram did not go out: nothing to redo.
  (void)peer.session.send_recording_notice(recorder_.recording() && recorder_.running());
}

// ---------------------------------------------------------------------------------------------
// Commands

template <typename Fn>
bool DesktopEngine::with_peer(uint32_t peer_id, bool need_slot, Fn&& fn) {
  MutexLock lock(peers_mutex_);
  for (auto& p : peers_) {
    if (p->id != peer_id) continue;
    if (need_slot && p->mixer_handle == 0) continue;
    return fn(*p);
  }
  return false;
}

// Each answers whether the phone's session took the command: a phone that is not waiting, or
// that went away while it waited, is not let in, and the caller must not act as if it were.
bool DesktopEngine::approve_peer(uint32_t peer_id) {
  return with_peer(peer_id, false, [&](Peer& p) {
    MutexLock l(p.mutex);
    if (!p.session.approve()) return false;
    p.approved.store(true);
    send_due_notice(p);
    return true;
  });
}

bool DesktopEngine::reject_peer(uint32_t peer_id) {
  return with_peer(peer_id, false, [&](Peer& p) {
    p.approved.store(false);
    MutexLock l(p.mutex);
    return p.session.deny();
  });
}

bool DesktopEngine::set_peer_gain(uint32_t peer_id, float gain) {
  return with_peer(peer_id, true,
                   [&](Peer& p) { return mixer_->set_gain(p.mixer_handle, std::max(gain, 0.0f)); });
}

bool DesktopEngine::set_peer_muted(uint32_t peer_id, bool muted) {
  return with_peer(peer_id, true,
                   [&](Peer& p) { return mixer_->set_muted(p.mixer_handle, muted); });
}

bool DesktopEngine::set_peer_room_group(uint32_t peer_id, uint32_t group) {
  return with_peer(peer_id, true,
                   [&](Peer& p) { return mixer_->set_room_group(p.mixer_handle, group); });
}

void DesktopEngine::set_recording_notice(bool on) {
  recorder_.set_recording(on);
  const bool notes = on && recorder_.running();
  MutexLock lock(peers_mutex_);
  for (auto& p : peers_) {
    MutexLock l(p->mutex);
    // False for a phone not yet active, which gets the notice when it becomes active.
    (void)p->session.send_recording_notice(notes);
  }
}

void DesktopEngine::set_mix_gain(float gain) {
  mix_gain_ = std::max(gain, 0.0f);
  if (mixer_) mixer_->set_master_gain(mix_gain_);
}

std::vector<PeerSnapshot> DesktopEngine::snapshot_peers() {
  std::vector<PeerRef> list;
  {
    MutexLock lock(peers_mutex_);
    list = peers_;
  }
  std::vector<PeerSnapshot> out;
  out.reserve(list.size());
  const uint64_t now = now_ns();
  for (auto& p : list) {
    PeerSnapshot s;
    uint32_t handle = 0;
    {
      MutexLock l(p->mutex);
      s.peer_id = p->id;
      s.name = p->name;
      s.device_id = p->device_id;
      s.approved = p->approved.load();
      s.state = p->session.state();
      s.answered = p->session.answered();
      s.battery = p->last_status.battery;
      s.mic_only = p->mic_only.load();
      const ReceiveStream::Stats rs = p->stream.stats();
      s.jitter_ms = rs.jitter_ms;
      s.target_ms = rs.target_ms;
      s.buffered_ms = rs.total_buffered_ms;
      s.drift_ppm = rs.drift_ppm;
      s.packets_in = rs.packets;
      s.lost = rs.jitter_buffer.lost;
      s.concealed = rs.lost;
      s.frames_received = p->frames_received.load();
      s.seconds_connected = static_cast<double>(now - p->connected_at) * 1e-9;
      const uint64_t heard = p->session.last_receive_ns();
      s.seconds_silent = now > heard ? static_cast<double>(now - heard) * 1e-9 : 0.0;
      handle = p->mixer_handle;
    }
    if (handle && mixer_) {
      const PeerMixer::PeerLevels lv = mixer_->peer_levels(handle);
      s.peak = lv.peak;
      s.rms = lv.rms;
      s.gain = lv.gain;
      s.muted = lv.muted != 0;
      s.slot_in_use = lv.active != 0;
      s.ring_underruns = lv.underruns;
      s.automix_share = lv.automix_share;
      s.same_room_mask = lv.same_room_mask;
    }
    out.push_back(std::move(s));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Room check

bool DesktopEngine::start_room_check() {
  if (!audio_.has_room_output()) return false;
  {
    MutexLock lock(peers_mutex_);
    const Chirp chirp(config_.opus.sample_rate);
    for (auto& p : peers_) {
      MutexLock l(p->mutex);
      if (p->mixer_handle == 0) continue;
      p->room_capture.arm(chirp, kChirpReturnS);
      p->room_capture.position = 0;
      p->room_capture.armed = true;
    }
  }
  room_check_started_.store(true);
  audio_.trigger_chirp();
  return true;
}

bool DesktopEngine::room_check_running() {
  if (!room_check_started_.load()) return false;
  MutexLock lock(peers_mutex_);
  for (auto& p : peers_) {
    MutexLock l(p->mutex);
    if (p->mixer_handle && p->room_capture.armed &&
        p->room_capture.position < p->room_capture.buffer.size())
      return true;
  }
  return false;
}

std::vector<RoomCheckResult> DesktopEngine::room_check_results() {
  struct Copy {
    uint32_t id;
    std::string name;
    RoomCheckCapture capture;
  };
  std::vector<Copy> copies;
  {
    MutexLock lock(peers_mutex_);
    for (auto& p : peers_) {
      if (copies.size() == kRoomCheckMostPhones) break;
      MutexLock l(p->mutex);
      if (p->mixer_handle == 0) continue;
      copies.push_back({p->id, p->name, p->room_capture});
    }
  }
  std::vector<RoomCheckResult> results;
  for (auto& c : copies) {
    const ChirpDetection d = detect_chirp(c.capture);
    results.push_back({c.id, c.name, d.delay_ms, d.peak, chirp_heard(d)});
  }
  return results;
}

// ---------------------------------------------------------------------------------------------
// Test tones and echo canceller (off unless configured)

void DesktopEngine::publish_tone_matrix() {
  MutexLock lock(peers_mutex_);
  for (auto& p : peers_) {
    const uint32_t handle = p->mixer_handle;
    const size_t slot = PeerMixer::slot_of(handle);
    if (!handle || slot >= kTestSlots) continue;
    MutexLock l(p->mutex);
    test_path_.publish(slot, p->test);
  }
}

bool DesktopEngine::set_peer_echo_delay(uint32_t peer_id, double ms) {
  return with_peer(peer_id, false, [&](Peer& p) {
    MutexLock l(p.mutex);
    test_path_.set_echo_delay(p.test, ms);
    return true;
  });
}

EchoStats DesktopEngine::echo_stats() {
  EchoStats s;
  MutexLock lock(peers_mutex_);
  for (auto& p : peers_) {
    if (s.count == kTestSlots) break;
    MutexLock l(p->mutex);
    if (p->mixer_handle == 0 || p->test.echo_count == 0) continue;
    s.peer_ids[s.count] = p->id;
    s.erle_db[s.count] = p->test.take_erle_db();
    ++s.count;
  }
  return s;
}

} // namespace kp
