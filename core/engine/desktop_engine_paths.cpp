// The engine's two audio paths. The tick, every frame on the tick thread (its per-phone work
// spread over the helpers), keeps the phone list clean, moves each phone's decoded voice into its
// mixer slot and capture stream, and encodes and sends each active phone its mix-minus; it takes
// the locks each step names. The microphone pipe's procedure, on the audio I/O thread, mixes all
// phones into the pipe and writes each phone's mix-minus into its send ring: it takes no lock,
// allocates nothing and makes no system call. What the two share is listed in desktop_engine.h.

#include "core/dsp/voice_send.h"
#include "core/engine/desktop_engine.h"
#include "core/link/now.h"
#include "core/link/transport.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace kp {

namespace {

constexpr uint64_t kApprovalTimeoutNs = 30'000'000'001ull; // more than 30 s
// A phone's backlog is worked off at most this many frames per tick.
constexpr size_t kMaxFramesPerSend = 4;
// Every frame that is whole by the tick, as SendFraming lays the frames; a frame of slack only
// where it finds the tick no longer where the frames were laid for.
constexpr VoiceSendRule kSendRule{kMaxFramesPerSend, 0};
constexpr VoiceSendRule kSlackRule{kMaxFramesPerSend, 1};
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
// Tick

// At start, under the lifecycle lock, before the tick runs.
void DesktopEngine::prepare_tick() {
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
}

StepPace DesktopEngine::tick_pace(uint64_t start_ns) const {
  const auto period =
      static_cast<uint64_t>(frame_size_ / static_cast<double>(config_.opus.sample_rate) * 1e9);
  return StepPace(period, start_ns, StepPace::Behind::Restart);
}

void DesktopEngine::tick_loop() {
  enter_tick_thread("kp-tick");
  StepPace pace = tick_pace(now_ns());
  if (!running_.load()) return;
  do {
    const uint64_t begun = now_ns();
    tick();
    const uint64_t now = now_ns();
    const uint64_t took = now - begun;
    tick_buckets_[std::min<uint64_t>(took / TickTimes::kBucketNs, TickTimes::kBuckets)].fetch_add(
        1, std::memory_order_relaxed);
    if (took > tick_max_ns_.load(std::memory_order_relaxed)) // this thread alone raises it
      tick_max_ns_.store(took, std::memory_order_relaxed);
    if (sleep_while_idle()) {
      pace = tick_pace(now_ns()); // a wake is no late tick
      continue;
    }
    const uint64_t due = pace.next(now);
    if (pace.late()) overruns_.fetch_add(1, std::memory_order_relaxed);
    const uint64_t at = now_ns();
    if (due > at) std::this_thread::sleep_for(std::chrono::nanoseconds(due - at));
  } while (running_.load());
}

// With no phone and none left to free, nothing is due until one arrives: the tick thread sleeps
// until add_peer or a stop bumps tick_wake_. The count is read before the list is looked at, so
// an arrival after the look finds the wait already over.
bool DesktopEngine::sleep_while_idle() {
  const uint32_t seen = tick_wake_.load();
  if (!running_.load() || slots_.has_retired()) return false;
  {
    MutexLock lock(peers_mutex_);
    if (!peers_.empty()) return false;
  }
  tick_wake_.wait(seen);
  return true;
}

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
// Leaves the phones that stay in tick_live_; those that go are retired in the slot table.
void DesktopEngine::evict_peers() {
  tick_live_.clear();
  MutexLock lock(peers_mutex_);
  const size_t count = peers_.size();
  tick_ids_.resize(count);
  tick_states_.resize(count);
  for (size_t i = 0; i < count; ++i) {
    Peer& p = *peers_[i];
    MutexLock l(p.mutex);
    tick_ids_[i] = p.device_id;
    tick_states_[i] = p.session.state();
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
      admission_->give_back(older);
      if (&older == &p) break;
    }
  }
  // Dead links, and phones that never became active in time. Whether a phone goes is read
  // once: its session may mark it dead on another thread meanwhile, and a phone let go here
  // must be one whose slot entry was cleared, or the microphone pipe writes into it once freed.
  // One marked after this goes on the next tick.
  const uint64_t now = now_ns();
  tick_going_.assign(count, false);
  bool any_dead = false;
  for (size_t i = 0; i < count; ++i) {
    Peer& p = *peers_[i];
    if (!p.transport->is_connected()) p.dead.store(true);
    if (tick_states_[i] != SessionState::Active && now - p.connected_at >= kApprovalTimeoutNs)
      p.dead.store(true);
    if (p.dead.load()) {
      tick_going_[i] = true;
      any_dead = true;
    } else {
      tick_live_.push_back(peers_[i]);
    }
  }
  if (!any_dead) return;
  {
    MutexLock slots(slots_.mutex());
    for (size_t i = 0; i < count; ++i) {
      Peer& p = *peers_[i];
      if (!tick_going_[i] || p.mixer_handle == 0) continue;
      slots_.set(PeerMixer::slot_of(p.mixer_handle), nullptr);
      mixer_->remove_peer(p.mixer_handle);
      p.mixer_handle = 0;
    }
  }
  size_t kept = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!tick_going_[i]) {
      if (kept != i) peers_[kept] = std::move(peers_[i]);
      ++kept;
      continue;
    }
    Peer& p = *peers_[i];
    admission_->give_back(p);
    if (p.capture_ring) {
      tick_closed_.push_back(p.id);
      p.capture_ring = nullptr;
    }
    slots_.retire(std::move(peers_[i]));
  }
  peers_.resize(kept);
}

// Takes no engine lock; the recorder's briefly, to hand a capture stream over.
void DesktopEngine::reap_removed_peers() {
  slots_.free_retired(!audio_.started());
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
  MutexLock l(p.mutex);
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
  p.stream.pull(in_slot, p.refill.want(in_slot, slot_levels) + owed, now_ns());
  uint64_t decoded = p.stream.output.available();
  // A stream run dry has nothing queued to skip: the delay the gap took is gone with it.
  const uint64_t skip = decoded == 0 ? owed : std::min(owed, decoded);
  p.stream.output.skip(std::min(skip, decoded));
  if (skip > decoded) p.stream.note_forgiven(skip - decoded);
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
  MutexLock l(p.mutex);
  p.send_ring.skip(p.send_framing.drop(p.send_ring.available(), frame));
  // Until it is active a phone hears nothing, and gets no backlog when approved; what is
  // dropped goes in whole frames, so that the framing holds.
  if (p.session.state() != SessionState::Active || p.mic_only.load()) {
    while (p.send_ring.available() >= frame) p.send_ring.skip(frame);
    p.send_framing.held(p.send_ring.available());
    return;
  }
  float* scratch = encode_scratch_.data() + worker * frame;
  uint8_t* packet = packet_.data() + worker * kMaxAudioPayload;
  const uint32_t first = p.send_timestamp;
  send_voice_frames(p.send_ring, p.encoder, frame, {scratch, packet, kMaxAudioPayload}, false,
                    p.send_timestamp, p.send_framing.slack() ? kSlackRule : kSendRule,
                    [&p](const uint8_t* data, size_t len, uint32_t timestamp) {
                      p.mutex.assert_held(); // called back before send_voice_frames returns
                      // A refused datagram is one lost, which the phone's stream conceals.
                      (void)p.session.send_audio(data, len, timestamp, 0);
                    });
  p.send_framing.sent((p.send_timestamp - first) / frame, p.send_ring.available());
}

// ---------------------------------------------------------------------------------------------
// Microphone pipe

void DesktopEngine::engine_audio_callback(const float* far_end, float* out, uint32_t frames,
                                          void* ctx) {
  static_cast<DesktopEngine*>(ctx)->process_audio(far_end, out, frames);
}

void DesktopEngine::process_audio(const float* far_end, float* out, uint32_t frames) {
  slots_.begin_cycle();
  const uint32_t n = std::min<uint32_t>(frames, kMixMinusSamples);
  mixer_->pull_block(n);
  mixer_->mix_all(out, n);
  frames_mixed_.fetch_add(n, std::memory_order_relaxed);
  test_path_.record_far_end(far_end, n);
  const uint32_t mask =
      mixer_->mix_minus_all(far_end, n, mix_minus_ptrs_.data(), mix_minus_ptrs_.size(), n);
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (!((mask >> (i % kMaskBits)) & 1u)) continue;
    SampleRing* ring = slots_.ring(i);
    if (!ring) continue;
    test_path_.add_tone(i, mix_minus_ptrs_[i], n);
    (void)ring->write(mix_minus_ptrs_[i], n); // a send ring the tick has not drained drops it
  }
  slots_.end_cycle();
}

} // namespace kp
