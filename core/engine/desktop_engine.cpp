#include "core/engine/desktop_engine.h"

#include "core/dsp/voice_send.h"
#include "core/engine/desktop_name.h"
#include "core/link/dtls_transport.h"
#include "core/link/now.h"
#include "core/link/transport.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace kp {

namespace {

constexpr uint64_t kApprovalTimeoutNs = 30'000'000'001ull; // more than 30 s
constexpr uint64_t kKeepaliveNs = 10'000'000'000ull;
constexpr size_t kMixMinusSamples = 4096;
// A phone's backlog is worked off at most this many frames per tick.
constexpr size_t kMaxFramesPerSend = 4;
// One frame whenever one is ready; more only beyond one frame of slack, since the rings of all
// phones fill in step from the same device blocks.
constexpr VoiceSendRule kSendRule{kMaxFramesPerSend, 1};
// Below this many phones a tick's per-phone work stays on the tick thread: waking helpers would
// cost more than it saves.
constexpr size_t kSpreadFromPhones = 4;

// Exempt from duplicate eviction: bytes 0xC0, 0xC1, ... 0xDF.
constexpr DeviceId exempt_device_id() {
  DeviceId id{};
  for (size_t k = 0; k < id.size(); ++k) id[k] = static_cast<uint8_t>(0xC0 + k);
  return id;
}

bool all_zero(const DeviceId& id) {
  return std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; });
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Peer

DesktopEngine::Peer::Peer(DesktopEngine* owner) : engine(owner) {}

DesktopEngine::Peer::~Peer() {
  // No datagram may reach this phone once its memory goes.
  if (transport) transport->set_receive_callback(nullptr, nullptr);
  if (gate) gate->close();
  if (engine) engine->give_back_place(*this);
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

DesktopEngine::DesktopEngine() : engine_gate_(CallbackGate::open(this)) {}

DesktopEngine::~DesktopEngine() {
  // Late hand-overs from the listener find nothing from here on.
  engine_gate_->close();
  stop();
}

std::string DesktopEngine::start(const Config& config) {
  std::unique_lock life(lifecycle_);
  if (running_.load()) return "the engine is already running";

  config_ = config;
  config_.max_peers = std::min<uint64_t>(config_.max_peers, kMaxSlots);
  accept_any_.store(config_.accept_any);
  if (streaming_cap_.load() == 0) streaming_cap_.store(static_cast<uint32_t>(config_.max_peers));
  // The recorder refuses only a second start, and every way out of a run stops it.
  if (!config_.capture_dir.empty())
    (void)recorder_.start(config_.capture_dir, static_cast<uint32_t>(config_.opus.sample_rate));
  config_.mode = 1;
  EngineTestPath::Settings ts;
  ts.rate = config_.opus.sample_rate;
  ts.tone_test = config_.tone_test;
  ts.tone_amplitude = config_.tone_amplitude;
  ts.echo_cancel = config_.echo_cancel;
  ts.echo_taps = config_.echo_taps;
  ts.echo_delay_ms = config_.echo_delay_ms;
  test_path_.configure(ts);

  PeerMixer::Config mc;
  mc.sample_rate = static_cast<float>(config_.opus.sample_rate);
  mc.block_max = 2048;
  mc.max_peers = config_.max_peers;
  mc.ring_samples = 8192;
  mc.automix = config_.automix;
  mc.automix_floor = 0.05f;
  mc.automix_ramp_ms = 25.0f;
  mc.attack_ms = 8.0f;
  mc.release_ms = 180.0f;
  mc.same_room_detection = false;
  mc.detection_on = 0.85f;
  mc.detection_off = 0.65f;
  mc.correlation_time_s = 3.0f;
  mc.detection_minimum = 500;
  mc.variance_floor = 1e-6f;
  mc.gain_ramp_ms = 15.0f;
  mc.gain_scale = 0.5f;
  mc.start_fill = slot_fill_samples();
  {
    std::lock_guard slots(slot_mutex_);
    mixer_ = std::make_unique<PeerMixer>(mc);
    slot_count_ = config_.max_peers;
    mix_minus_.assign(slot_count_, std::vector<float>(kMixMinusSamples, 0.0f));
    mix_minus_ptrs_.resize(slot_count_);
    for (size_t i = 0; i < slot_count_; ++i) mix_minus_ptrs_[i] = mix_minus_[i].data();
    slot_table_ = std::make_unique<std::atomic<SampleRing*>[]>(slot_count_);
    for (size_t i = 0; i < slot_count_; ++i) slot_table_[i].store(nullptr);
  }
  mixer_->set_master_gain(mix_gain_);
  audio_.set_engine_callback(&DesktopEngine::engine_audio_callback, this);

  auto fail = [&](std::string error) {
    listener_.stop();
    audio_.close();
    recorder_.stop();
    release_all_peers();
    tick_workers_.stop();
    running_.store(false);
    return error;
  };

  AudioEngineSettings as;
  as.speaker_uid = config_.speaker_uid;
  as.mic_uid = config_.mic_uid;
  as.room_uid = config_.room_uid;
  as.mode = config_.mode;
  as.block_frames = config_.block_frames;
  as.sample_rate = config_.sample_rate;
  as.target_fill_ms = config_.target_fill_ms;
  as.resync_ms = config_.resync_ms;
  as.ring_frames = config_.ring_frames;
  if (auto err = audio_.open(as); !err.empty()) return fail(err);
  if (auto err = audio_.start(); !err.empty()) return fail(err);

  {
    VoiceEncoder probe;
    if (!probe.create(config_.opus)) return fail("could not initialise the Opus encoder");
    frame_size_ = static_cast<uint32_t>(probe.frame_size());
  }
  tick_workers_.start(tick_helpers_);
  // One encode scratch and packet buffer per thread the tick's work can run on.
  encode_scratch_.assign(frame_size_ * tick_workers_.threads(), 0.0f);
  tick_live_.reserve(64);
  tick_ids_.reserve(64);
  tick_states_.reserve(64);
  tick_closed_.reserve(64);
  packet_.assign(kMaxAudioPayload * tick_workers_.threads(), 0);
  send_batch_ = std::make_unique<DatagramBatch>(tick_workers_.threads(),
                                                kMaxFramesPerSend * config_.max_peers);

  name_ = config_.name.empty() ? derived_desktop_name() : config_.name;

  if (!manual_listener_) {
    DtlsCredentials creds;
    creds.key = config_.pairing_key;
    creds.identity = config_.psk_identity;
    if (auto err = listener_.listen(config_.port, creds, &DesktopEngine::on_transport,
                                    engine_gate_->ctx(), name_);
        !err.empty())
      return fail(err);
  }

  start_time_.store(now_ns());
  running_.store(true);

  test_path_.reset();
  if (!manual_tick_) {
    try {
      tick_thread_ = std::thread(&DesktopEngine::tick_loop, this);
    } catch (...) {
      return fail("thread constructor failed");
    }
  }
  return {};
}

void DesktopEngine::stop() {
  running_.store(false);
  if (tick_thread_.joinable()) tick_thread_.join();
  tick_workers_.stop();
  // Waits for a hand-over in progress; later ones find the engine stopped.
  std::unique_lock life(lifecycle_);
  recorder_.stop();
  listener_.stop();
  audio_.close();
  release_all_peers();
}

void DesktopEngine::release_all_peers() {
  std::vector<PeerRef> doomed;
  {
    std::lock_guard lock(peers_mutex_);
    {
      std::lock_guard slots(slot_mutex_);
      for (size_t i = 0; i < slot_count_; ++i) slot_table_[i].store(nullptr);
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
    for (auto& r : removed_) doomed.push_back(std::move(r.peer));
    removed_.clear();
  }
  doomed.clear();
}

uint16_t DesktopEngine::listen_port() const { return listener_.port(); }

TickTimes DesktopEngine::tick_times() const {
  TickTimes t;
  for (size_t i = 0; i < TickTimes::kBuckets; ++i)
    t.counts[i] = tick_buckets_[i].load(std::memory_order_relaxed);
  return t;
}

EngineCounters DesktopEngine::counters() const {
  EngineCounters c;
  c.ticks = ticks_.load();
  c.overruns = overruns_.load();
  c.frames_mixed = frames_mixed_.load();
  {
    std::lock_guard lock(peers_mutex_);
    c.phones = peers_.size();
  }
  const uint64_t started = start_time_.load();
  c.seconds_since_start = started ? static_cast<double>(now_ns() - started) * 1e-9 : 0.0;
  return c;
}

void DesktopEngine::tick_loop() {
  enter_tick_thread("kp-tick");
  using clock = std::chrono::steady_clock;
  const auto period = std::chrono::nanoseconds(
      static_cast<uint64_t>(frame_size_ / static_cast<double>(config_.opus.sample_rate) * 1e9));
  auto deadline = clock::now();
  if (!running_.load()) return;
  do {
    deadline += period;
    const auto begun = clock::now();
    tick();
    const auto now = clock::now();
    const auto took = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - begun).count());
    tick_buckets_[std::min<uint64_t>(took / TickTimes::kBucketNs, TickTimes::kBuckets - 1)]
        .fetch_add(1, std::memory_order_relaxed);
    if (now <= deadline) {
      std::this_thread::sleep_for(deadline - clock::now());
    } else {
      overruns_.fetch_add(1, std::memory_order_relaxed);
      deadline = now;
    }
  } while (running_.load());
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
  std::shared_lock life(lifecycle_, std::try_to_lock);
  if (!life.owns_lock() || !running_.load() || !transport) return false;

  auto peer = std::make_shared<Peer>(this);
  peer->id = next_peer_id_.fetch_add(1);
  peer->connected_at = now_ns();
  peer->transport = std::move(transport);
  peer->name = "unknown device";

  if (!peer->stream.init(ReceiveStream::voice_profile(config_.opus))) return false;
  if (!peer->encoder.create(config_.opus)) return false;
  peer->scratch.assign(4 * frame_size_, 0.0f);
  peer->send_ring.init(50 * frame_size_);
  peer->clock.init({0.125, 2'000'000'000ull});
  test_path_.init_phone(peer->test);

  {
    std::lock_guard slots(slot_mutex_);
    const uint32_t handle = mixer_->add_peer();
    peer->mixer_handle = handle;
    if (handle) {
      const size_t slot = handle & 0xff;
      if (slot < slot_count_) slot_table_[slot].store(&peer->send_ring);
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
  sc.accept.version = 1;
  sc.accept.sample_rate = static_cast<uint32_t>(config_.opus.sample_rate);
  sc.accept.frame_length = static_cast<uint16_t>(config_.opus.frame_length);
  sc.accept.bitrate = static_cast<uint32_t>(config_.opus.bitrate);
  sc.accept.peer_id = peer->id;
  sc.keepalive_timeout_ns = kKeepaliveNs;
  sc.lowest_version = 1;
  sc.highest_version = 1;
  SessionCallbacks cb;
  cb.allow = &DesktopEngine::on_session_allow;
  cb.known_device = &DesktopEngine::on_session_known_device;
  cb.approval_request = &DesktopEngine::on_session_approval_request;
  cb.name = &DesktopEngine::on_session_name;
  cb.audio = &DesktopEngine::on_session_audio;
  cb.status_report = &DesktopEngine::on_session_status_report;
  cb.state = &DesktopEngine::on_session_state;
  cb.clock = &DesktopEngine::session_clock;
  cb.ctx = peer.get();
  peer->session.init(peer->transport.get(), sc, cb);
  peer->gate = CallbackGate::open(peer.get());
  peer->transport->set_receive_callback(&DesktopEngine::on_datagram, peer->gate->ctx());

  std::lock_guard lock(peers_mutex_);
  peers_.push_back(std::move(peer));
  return true;
}

void DesktopEngine::on_datagram(const uint8_t* data, size_t len, void* ctx) {
  CallbackGate::enter(ctx, [&](void* target) {
    auto* peer = static_cast<Peer*>(target);
    std::lock_guard lock(peer->mutex);
    peer->session.on_datagram(data, len);
    peer->engine->send_due_notice(*peer);
  });
}

// ---------------------------------------------------------------------------------------------
// Session callbacks (under the phone's mutex)

bool DesktopEngine::on_session_allow(const uint8_t*, void* ctx) {
  auto* peer = static_cast<Peer*>(ctx);
  DesktopEngine& e = *peer->engine;
  if (peer->holds_stream.load()) return true;
  uint32_t count = e.streaming_count_.load();
  while (count < e.streaming_cap_.load()) {
    if (e.streaming_count_.compare_exchange_weak(count, count + 1)) {
      peer->holds_stream.store(true);
      return true;
    }
  }
  e.admission_refusals_.fetch_add(1);
  return false;
}

bool DesktopEngine::on_session_known_device(const uint8_t* device_id, void* ctx) {
  auto* peer = static_cast<Peer*>(ctx);
  std::memcpy(peer->device_id.data(), device_id, peer->device_id.size());
  DesktopEngine& e = *peer->engine;
  if (e.accept_any_.load() || e.is_approved_device(device_id)) {
    peer->approved.store(true);
    return true;
  }
  return peer->approved.load();
}

void DesktopEngine::on_session_approval_request(const uint8_t*, const char* name, void* ctx) {
  auto* peer = static_cast<Peer*>(ctx);
  if (name) peer->name = name;
}

void DesktopEngine::on_session_name(const char* name, void* ctx) {
  auto* peer = static_cast<Peer*>(ctx);
  if (name && name[0] != '\0') peer->name = name;
}

void DesktopEngine::on_session_audio(uint32_t seq, uint32_t aux, uint8_t flags,
                                     const uint8_t* payload, size_t len, void* ctx) {
  auto* peer = static_cast<Peer*>(ctx);
  peer->stream.push_packet(seq, aux, flags, payload, len, now_ns());
}

void DesktopEngine::on_session_status_report(const StatusReport* report, void* ctx) {
  auto* peer = static_cast<Peer*>(ctx);
  if (!report) return;
  peer->last_status = *report;
  peer->mic_only.store((report->flags & kStatusFlagSpeakerMuted) != 0);
}

void DesktopEngine::on_session_state(SessionState state, void* ctx) {
  auto* peer = static_cast<Peer*>(ctx);
  switch (state) {
  case SessionState::Idle:
  case SessionState::Rejected:
  case SessionState::Closed:
    peer->dead.store(true);
    peer->engine->give_back_place(*peer);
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

void DesktopEngine::give_back_place(Peer& peer) {
  if (!peer.holds_stream.exchange(false)) return;
  uint32_t count = streaming_count_.load();
  while (count > 0 && !streaming_count_.compare_exchange_weak(count, count - 1)) {
  }
}

// ---------------------------------------------------------------------------------------------
// Commands

template <typename Fn>
bool DesktopEngine::with_peer(uint32_t peer_id, bool need_slot, Fn&& fn) {
  std::lock_guard lock(peers_mutex_);
  for (auto& p : peers_) {
    if (p->id != peer_id) continue;
    if (need_slot && p->mixer_handle == 0) continue;
    return fn(*p);
  }
  return false;
}

bool DesktopEngine::approve_peer(uint32_t peer_id) {
  return with_peer(peer_id, false, [&](Peer& p) {
    p.approved.store(true);
    std::lock_guard l(p.mutex);
    p.session.approve();
    send_due_notice(p);
    return true;
  });
}

bool DesktopEngine::reject_peer(uint32_t peer_id) {
  return with_peer(peer_id, false, [&](Peer& p) {
    p.approved.store(false);
    std::lock_guard l(p.mutex);
    p.session.deny();
    return true;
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
  std::lock_guard lock(peers_mutex_);
  for (auto& p : peers_) {
    std::lock_guard l(p->mutex);
    // False for a phone not yet active, which gets the notice when it becomes active.
    (void)p->session.send_recording_notice(notes);
  }
}

void DesktopEngine::set_approved_devices(std::vector<DeviceId> ids) {
  std::lock_guard lock(allow_mutex_);
  allowlist_ = std::move(ids);
}

bool DesktopEngine::is_approved_device(const uint8_t* id) {
  std::lock_guard lock(allow_mutex_);
  return std::any_of(allowlist_.begin(), allowlist_.end(),
                     [&](const DeviceId& d) { return std::memcmp(d.data(), id, d.size()) == 0; });
}

void DesktopEngine::set_max_phones(uint32_t cap) {
  streaming_cap_.store(std::min<uint32_t>(cap, kMaxSlots));
}

void DesktopEngine::set_mix_gain(float gain) {
  mix_gain_ = std::max(gain, 0.0f);
  if (mixer_) mixer_->set_master_gain(mix_gain_);
}

std::vector<PeerSnapshot> DesktopEngine::snapshot_peers() {
  std::vector<PeerRef> list;
  {
    std::lock_guard lock(peers_mutex_);
    list = peers_;
  }
  std::vector<PeerSnapshot> out;
  out.reserve(list.size());
  const uint64_t now = now_ns();
  for (auto& p : list) {
    PeerSnapshot s;
    uint32_t handle = 0;
    {
      std::lock_guard l(p->mutex);
      s.peer_id = p->id;
      s.name = p->name;
      s.device_id = p->device_id;
      s.approved = p->approved.load();
      s.state = p->session.state();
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
      s.rtt_ms = p->clock.round_trip_ms();
      s.seconds_connected = static_cast<double>(now - p->connected_at) * 1e-9;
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
// Tick

void DesktopEngine::tick() {
  const bool publish_tones = test_path_.next_tick();
  ticks_.fetch_add(1, std::memory_order_relaxed);
  evict_peers();
  reap_removed_peers();
  // Each phone's receive and send work runs on one thread at a time, under its own lock, and
  // one pass ends for every phone before the next begins.
  const bool spread = tick_live_.size() >= kSpreadFromPhones;
  receive_pass(spread);
  if (publish_tones) publish_tone_matrix();
  send_pass(spread);
  tick_live_.clear();
}

// Takes the peer list, each phone's mutex in turn, and the slot lock when a phone leaves.
// Leaves the phones that stay in tick_live_; those that go move to removed_.
void DesktopEngine::evict_peers() {
  tick_live_.clear();
  std::lock_guard lock(peers_mutex_);
  const size_t count = peers_.size();
  tick_ids_.resize(count);
  tick_states_.resize(count);
  for (size_t i = 0; i < count; ++i) {
    std::lock_guard l(peers_[i]->mutex);
    tick_ids_[i] = peers_[i]->device_id;
    tick_states_[i] = peers_[i]->session.state();
  }
  // Of two phones with one device id, the older connection goes.
  static constexpr DeviceId kExempt = exempt_device_id();
  for (size_t i = 0; i < count; ++i) {
    Peer& p = *peers_[i];
    if (p.dead.load() || all_zero(tick_ids_[i]) || tick_ids_[i] == kExempt) continue;
    for (size_t j = 0; j < count; ++j) {
      Peer& q = *peers_[j];
      if (j == i || q.dead.load() || tick_ids_[j] != tick_ids_[i]) continue;
      Peer& older = q.connected_at > p.connected_at ? p : q;
      older.dead.store(true);
      give_back_place(older);
      if (&older == &p) break;
    }
  }
  // Dead links, and phones that never became active in time.
  const uint64_t now = now_ns();
  bool any_dead = false;
  for (size_t i = 0; i < count; ++i) {
    Peer& p = *peers_[i];
    if (!p.transport->is_connected()) p.dead.store(true);
    if (tick_states_[i] != SessionState::Active && now - p.connected_at >= kApprovalTimeoutNs)
      p.dead.store(true);
    if (p.dead.load()) {
      any_dead = true;
    } else {
      tick_live_.push_back(peers_[i]);
    }
  }
  if (!any_dead) return;
  {
    std::lock_guard slots(slot_mutex_);
    for (auto& p : peers_) {
      if (!p->dead.load() || p->mixer_handle == 0) continue;
      const size_t slot = p->mixer_handle & 0xff;
      if (slot < slot_count_) slot_table_[slot].store(nullptr);
      mixer_->remove_peer(p->mixer_handle);
      p->mixer_handle = 0;
    }
  }
  // Every callback that began before this point may still write into the old rings.
  const uint64_t mark = audio_enter_.load();
  auto keep = std::stable_partition(peers_.begin(), peers_.end(),
                                    [](const PeerRef& p) { return !p->dead.load(); });
  for (auto it = keep; it != peers_.end(); ++it) {
    give_back_place(**it);
    if ((*it)->capture_ring) {
      tick_closed_.push_back((*it)->id);
      (*it)->capture_ring = nullptr;
    }
    removed_.push_back({std::move(*it), mark});
  }
  peers_.erase(keep, peers_.end());
}

// Takes no engine lock; the recorder's briefly, to hand a capture stream over.
void DesktopEngine::reap_removed_peers() {
  // A removed phone is released once no microphone callback can still hold its send ring.
  if (!removed_.empty()) {
    const uint64_t finished = audio_exit_.load();
    const bool audio_idle = !audio_.started();
    auto done = std::stable_partition(removed_.begin(), removed_.end(), [&](const Removed& r) {
      return !(audio_idle || finished >= r.enter_mark);
    });
    removed_.erase(done, removed_.end());
  }
  // A departed phone's 10 s ring is not kept for the whole meeting (phones that reconnect
  // would pile them up). Nothing writes into it any more; the writer completes its file.
  for (uint32_t id : tick_closed_) recorder_.close_stream(id);
  tick_closed_.clear();
}

// Each phone under its own mutex, on the tick's worker threads.
void DesktopEngine::receive_pass(bool spread) {
  auto receive = [this](size_t index, size_t) { receive_phone(*tick_live_[index]); };
  tick_workers_.for_each(tick_live_.size(), spread, receive);
}

// Each phone's decoded voice into its mixer slot and capture.
void DesktopEngine::receive_phone(Peer& p) {
  const uint32_t frame = frame_size_;
  const SlotRefill::Levels slot_levels{slot_fill_samples(), frame, config_.block_frames};
  std::lock_guard l(p.mutex);
  p.session.check_timeout();
  const bool active = p.session.state() == SessionState::Active;
  const uint32_t handle = p.mixer_handle;
  SampleRing* ring = handle ? mixer_->peer_ring(handle) : nullptr;
  if (!ring || !active) {
    // A phone that is not active is neither mixed nor recorded.
    p.stream.pull(0, frame);
    p.stream.output.skip(std::min<uint64_t>(p.stream.output.available(), frame));
    return;
  }
  // The slot holds the stream's decoded reserve, so the stream counts it in its delay. What
  // the slot bridged while it ran short is skipped here, so that the gap does not add to it.
  const uint64_t in_slot = ring->available();
  const uint64_t owed = mixer_->concealed_samples(handle) - p.slot_skipped;
  p.stream.pull(in_slot, p.refill.want(in_slot, slot_levels) + owed);
  uint64_t decoded = p.stream.output.available();
  // A stream run dry has nothing queued to skip: the delay the gap took is gone with it.
  const uint64_t skip = decoded == 0 ? owed : std::min(owed, decoded);
  p.stream.output.skip(std::min(skip, decoded));
  decoded -= std::min(skip, decoded);
  p.slot_skipped += skip;
  const uint64_t n =
      std::min<uint64_t>(p.refill.take(in_slot, decoded, slot_levels), p.scratch.size());
  if (n == 0) return;
  p.stream.output.read(p.scratch.data(), n);
  if (room_check_started_.load()) p.room_capture.push(p.scratch.data(), n);
  if (test_path_.on()) test_path_.run(p.test, p.scratch.data(), n);
  // A full ring drops the rest: the slot's mixer and the capture writer never hold the tick up.
  (void)ring->write(p.scratch.data(), n);
  if (p.capture_ring) (void)p.capture_ring->write(p.scratch.data(), n);
  p.frames_received.fetch_add(n, std::memory_order_relaxed);
}

// Each phone under its own mutex, on the tick's worker threads; what they send is held per
// thread and goes out for every phone together once the pass is over.
void DesktopEngine::send_pass(bool spread) {
  auto send = [this](size_t index, size_t worker) {
    const DatagramBatch::Scope batched(*send_batch_, worker);
    send_phone(*tick_live_[index], worker);
  };
  tick_workers_.for_each(tick_live_.size(), spread, send);
  if (send_batch_) send_batch_->flush();
}

// Each active phone's mix-minus, up to four frames per tick.
void DesktopEngine::send_phone(Peer& p, size_t worker) {
  const uint32_t frame = frame_size_;
  std::lock_guard l(p.mutex);
  if (p.session.state() != SessionState::Active) {
    // Until it is active a phone hears nothing, and gets no backlog when approved.
    p.send_ring.skip(p.send_ring.available());
    return;
  }
  if (p.mic_only.load()) {
    while (p.send_ring.available() >= frame) p.send_ring.skip(frame);
    return;
  }
  float* scratch = encode_scratch_.data() + worker * frame;
  uint8_t* packet = packet_.data() + worker * kMaxAudioPayload;
  send_voice_frames(p.send_ring, p.encoder, frame, {scratch, packet, kMaxAudioPayload}, false,
                    p.send_timestamp, kSendRule,
                    [&p](const uint8_t* data, size_t len, uint32_t timestamp) {
                      // A refused datagram is one lost, which the phone's stream conceals.
                      (void)p.session.send_audio(data, len, timestamp, 0);
                    });
}

// ---------------------------------------------------------------------------------------------
// Microphone pipe

void DesktopEngine::engine_audio_callback(const float* far_end, float* out, uint32_t frames,
                                          void* ctx) {
  static_cast<DesktopEngine*>(ctx)->process_audio(far_end, out, frames);
}

void DesktopEngine::process_audio(const float* far_end, float* out, uint32_t frames) {
  audio_enter_.fetch_add(1);
  const uint32_t n = std::min<uint32_t>(frames, kMixMinusSamples);
  mixer_->pull_block(n);
  mixer_->mix_all(out, n);
  frames_mixed_.fetch_add(n, std::memory_order_relaxed);
  test_path_.record_far_end(far_end, n);
  const uint32_t mask =
      mixer_->mix_minus_all(far_end, n, mix_minus_ptrs_.data(), mix_minus_ptrs_.size(), n);
  for (size_t i = 0; i < slot_count_; ++i) {
    if (!((mask >> (i % 32)) & 1u)) continue;
    SampleRing* ring = slot_table_[i].load();
    if (!ring) continue;
    test_path_.add_tone(i, mix_minus_ptrs_[i], n);
    (void)ring->write(mix_minus_ptrs_[i], n); // a send ring the tick has not drained drops it
  }
  audio_exit_.fetch_add(1);
}

// ---------------------------------------------------------------------------------------------
// Room check

bool DesktopEngine::start_room_check() {
  if (!audio_.has_room_output()) return false;
  {
    std::lock_guard lock(peers_mutex_);
    const Chirp chirp(300.0, 3000.0, 0.2, config_.opus.sample_rate, 0.2f);
    for (auto& p : peers_) {
      std::lock_guard l(p->mutex);
      if (p->mixer_handle == 0) continue;
      p->room_capture.arm(chirp, 0.5);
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
  std::lock_guard lock(peers_mutex_);
  for (auto& p : peers_) {
    std::lock_guard l(p->mutex);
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
    std::lock_guard lock(peers_mutex_);
    for (auto& p : peers_) {
      if (copies.size() == 4) break;
      std::lock_guard l(p->mutex);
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
  std::lock_guard lock(peers_mutex_);
  for (auto& p : peers_) {
    const uint32_t handle = p->mixer_handle;
    const size_t slot = handle & 0xff;
    if (!handle || slot >= kTestSlots) continue;
    std::lock_guard l(p->mutex);
    test_path_.publish(slot, p->test);
  }
}

bool DesktopEngine::set_peer_echo_delay(uint32_t peer_id, double ms) {
  return with_peer(peer_id, false, [&](Peer& p) {
    std::lock_guard l(p.mutex);
    test_path_.set_echo_delay(p.test, ms);
    return true;
  });
}

EchoStats DesktopEngine::echo_stats() {
  EchoStats s;
  std::lock_guard lock(peers_mutex_);
  for (auto& p : peers_) {
    if (s.count == kTestSlots) break;
    std::lock_guard l(p->mutex);
    if (p->mixer_handle == 0 || p->test.echo_count == 0) continue;
    s.peer_ids[s.count] = p->id;
    s.erle_db[s.count] = p->test.take_erle_db();
    ++s.count;
  }
  return s;
}

} // namespace kp
