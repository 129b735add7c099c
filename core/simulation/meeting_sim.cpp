#include "core/simulation/meeting_sim.h"

#include "core/engine/tests/engine_test_support.h"
#include "platform/audio/hardware.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace kp {

struct PeerMixerTestAccess {
  // Every slot's count of underruns back to none.
  static void silence_underruns(PeerMixer& m) {
    for (uint64_t i = 0; i < m.count_; ++i) m.slots_[i].underruns.store(0);
  }
};

struct PhoneClientTestAccess {
  static SampleRing& playout(PhoneClient& c) { return c.rx_.output; }
  static const ReceiveStream& stream(PhoneClient& c) { return c.rx_; }
  static StepPace worker_pace(PhoneClient& c, uint64_t start_ns) { return c.worker_pace(start_ns); }
  static uint64_t next_step(PhoneClient& c, StepPace& pace, uint64_t now) {
    return c.next_step(pace, now);
  }
  // The playout owes nothing for the gaps it bridged (its own state, on the audio thread).
  static void forget_playout_gaps(PhoneClient& c) { c.playout_owed_ = 0; }
  static ReceiveStream& mutable_stream(PhoneClient& c) { return c.rx_; }
};

struct AudioEngineTestAccess {
  // Before the pipes' first cycle after a start.
  static void keep_margin_at_floor(AudioEngine& a) {
    if (!a.mic_locked_) return;
    a.mic_cover_ = a.mic_floor_;
    a.mic_target_ = a.mic_level_ = std::min(a.mic_target_, a.mic_floor_);
  }
};

struct ReceiveStreamTestAccess {
  static void forget_skew(ReceiveStream& s) { s.skew_.reset(); }
  // The stream takes no stall for a gap: no re-settle begun, nothing skipped.
  static void forget_stalls(ReceiveStream& s) {
    s.stall_left_ = 0;
    if (s.settle_averaged_ == ReceiveStream::kResettleAveraged) s.settle_left_ = 0;
  }
};

namespace sim {

namespace {

constexpr const char* kSpeakerUid = "nl.vardmoor.orvane.speaker";
constexpr const char* kMicUid = "nl.vardmoor.orvane.microphone";
constexpr const char* kRoomUid = "sim.room.speaker";
constexpr uint32_t kFrame = 480;
constexpr uint64_t kPeriod = 10 * kMs; // a frame at 48 kHz
constexpr uint64_t kPumpEvery = 1 * kMs;
constexpr uint64_t kReadEvery = 20 * kMs;

} // namespace

uint64_t Draws::next() {
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// ---------------------------------------------------------------------------------------------

Scheduler::Scheduler() : clock_(hal::host_time_ns()) { now_ = clock_.now(); }

void Scheduler::at(uint64_t due, Task task) {
  entries_.push_back({std::max(due, now_), order_++, std::move(task)});
}

void Scheduler::run_until(uint64_t t) {
  for (;;) {
    auto first =
        std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
          return a.due != b.due ? a.due < b.due : a.order < b.order;
        });
    if (first == entries_.end() || first->due > t) break;
    Entry e = std::move(*first);
    entries_.erase(first);
    advance_to(e.due);
    const uint64_t next = e.task(now_);
    if (next == kNever) continue;
    e.due = std::max(next, now_);
    e.order = order_++;
    entries_.push_back(std::move(e));
  }
  advance_to(t);
}

void Scheduler::advance_to(uint64_t t) {
  if (t <= now_) return;
  // The pipes' cycles due by then run first, each at its own host time.
  const uint64_t host = hal::host_time_ns();
  if (t > host) hal::advance_manual_clock(t - host);
  clock_.set(t);
  now_ = t;
  for (auto& hook : hooks_) hook(t);
}

// ---------------------------------------------------------------------------------------------

SimPhone::SimPhone(Meeting& meeting, const PhoneSetup& setup, uint64_t seed)
    : meeting_(meeting), setup_(setup), draws_(seed), link_(std::make_shared<LoopbackLink>(seed)),
      client_(PhoneClient::create(0, 0, 0)) {
  if (!client_) throw std::runtime_error("the phone client could not be made");
  LoopbackLink::Settings s;
  s.delay_ns = setup_.link_delay_ns;
  s.jitter_ns = setup_.link_jitter_ns;
  s.loss_probability = setup_.link_loss;
  link_->set_settings(s);
  DeviceId id{};
  for (auto& b : id) b = static_cast<uint8_t>(draws_.next());
  client_->set_device_id(id.data());
  room_.init(1u << 16);
  client_->start_by_hand(&link_->endpoint1, setup_.name.c_str());
  if (!meeting_.engine().add_peer(std::shared_ptr<Transport>(link_, &link_->endpoint0)))
    throw std::runtime_error("the engine turned the phone away");

  Scheduler& s0 = meeting_.scheduler();
  joined_ = s0.now();
  worker_pace_ = PhoneClientTestAccess::worker_pace(*client_, joined_);
  // Sends leave at the virtual time they are made; arrivals are delivered within a millisecond.
  s0.on_advance([this](uint64_t now) { pump(now); });
  auto step = [this](uint64_t (SimPhone::*fn)(uint64_t)) {
    return [this, fn](uint64_t now) { return left_ ? kNever : (this->*fn)(now); };
  };
  s0.at(joined_, step(&SimPhone::worker_step));
  s0.at(joined_, step(&SimPhone::audio_step));
  s0.at(joined_ + kPumpEvery, [this](uint64_t now) { return burst_step(now); });
  s0.at(joined_ + kReadEvery, step(&SimPhone::read_step));
}

SimPhone::~SimPhone() = default;

uint64_t SimPhone::worker_step(uint64_t now) {
  ReceiveStream& stream = PhoneClientTestAccess::mutable_stream(*client_);
  if (meeting_.fault() == Fault::SkewNotLearnt) ReceiveStreamTestAccess::forget_skew(stream);
  reconnects_decided_ += client_->step_by_hand();
  if (meeting_.fault() == Fault::PlayoutGapsNotSkipped)
    ReceiveStreamTestAccess::forget_stalls(stream);
  ++worker_steps_;
  if (meeting_.fault() == Fault::PlayoutWithoutReserve) {
    SampleRing& playout = PhoneClientTestAccess::playout(*client_);
    playout.skip(playout.available() - std::min<uint64_t>(playout.available(), kFrame));
  }
  // The real worker's pace: by the microphone's pushes, and back to back while whole frames
  // wait (after a stall).
  uint64_t next = std::max(PhoneClientTestAccess::next_step(*client_, *worker_pace_, now), now);
  const Trouble& t = meeting_.trouble();
  const uint64_t stall_at = joined_ + t.worker_stall_at_ns;
  if (t.worker_stall_ns > 0 && next >= stall_at && next < stall_at + t.worker_stall_ns)
    next = stall_at + t.worker_stall_ns;
  return next;
}

uint64_t SimPhone::audio_step(uint64_t now) {
  float block[kFrame];
  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  for (size_t i = 0; i < kFrame; ++i) {
    double hz = setup_.tone_hz, level = 1.0, voice = std::sin(phase_);
    if (setup_.speech) {
      const double t = static_cast<double>(audio_steps_ * kFrame + i) / 48000.0;
      hz *= 1.0 + 0.3 * std::sin(kTwoPi * 0.7 * t);     // intonation
      level = 0.55 + 0.45 * std::sin(kTwoPi * 4.0 * t); // syllables
      voice = 0.0;
      for (int k = 1; k <= 8; ++k) voice += std::sin(k * phase_) / (k + 1.0);
    }
    block[i] = setup_.tone_amplitude * static_cast<float>(level * voice);
    phase_ += kTwoPi * hz / 48000.0;
    if (phase_ > kTwoPi) phase_ -= kTwoPi;
  }
  float room[kFrame] = {};
  if (room_.available() >= kFrame) room_.read(room, kFrame);
  for (uint32_t i = 0; i < kFrame; ++i) block[i] += 0.8f * room[i];
  client_->push_mic(block, kFrame, now);
  if (meeting_.fault() == Fault::PlayoutGapsNotSkipped)
    PhoneClientTestAccess::forget_playout_gaps(*client_);
  const size_t got = client_->pull_speaker(block, kFrame);
  if (!playing_ && got > 0) played_from_ = now;
  playing_ = playing_ || got > 0;
  if (playing_) {
    played_.insert(played_.end(), block, block + kFrame);
    if (got < kFrame) ++dry_pulls_;
  }
  ++audio_steps_;
  // The phone's audio clock, skew_ppm fast against the virtual clock.
  return joined_ + static_cast<uint64_t>(std::llround(static_cast<double>(audio_steps_ * kPeriod) /
                                                      (1.0 + setup_.skew_ppm * 1e-6)));
}

uint64_t SimPhone::burst_step(uint64_t now) {
  const Trouble& t = meeting_.trouble();
  if ((now - joined_) % kSecond < kPumpEvery && draws_.chance(t.burst_chance))
    burst_end_ = now + draws_.upto(t.burst_ns);
  // A burst: whatever is sent until its end arrives together at its end.
  LoopbackLink::Settings s = link_->settings();
  s.delay_ns = setup_.link_delay_ns + (now < burst_end_ ? burst_end_ - now : 0);
  link_->set_settings(s);
  pump(now);
  return now + kPumpEvery;
}

void SimPhone::hear_room(const float* interleaved, uint32_t frames, uint32_t channels) {
  if (!setup_.hears_room || left_) return;
  for (uint32_t i = 0; i < frames; ++i) room_.write(interleaved + i * channels, 1);
}

const ReceiveStream& SimPhone::phone_stream() { return PhoneClientTestAccess::stream(*client_); }

const ReceiveStream* SimPhone::desktop_stream() {
  // Read between the simulation's steps, when no engine thread runs.
  for (const auto& peer : meeting_.engine().peers_for_test()) {
    MutexLock lock(peer->mutex);
    if (peer->name == setup_.name) return &peer->stream;
  }
  return nullptr;
}

void SimPhone::pump(uint64_t now) { link_->pump(now - joined_ - link_->now()); }

uint64_t SimPhone::read_step(uint64_t now) {
  // The delay as the streams hold it at their pulls' times: packets that leave on the phone's
  // audio clock cross the desktop's pulls (and the desktop's the phone's) slowly, and counted in
  // whole packets the buffers would move by a frame as they do.
  kp_client_stats_info s{};
  client_->stats(&s);
  if (s.packets_received > 0) {
    if (!phone_first_) phone_first_ = now;
    const ReceiveStream::Stats rs = phone_stream().stats();
    phone_readings_.push_back({static_cast<double>(now - phone_first_) * 1e-9, s.drift_ppm,
                               rs.due_buffered_ms, s.target_ms, rs.drift_estimate_ppm});
  }
  for (const PeerSnapshot& p : meeting_.engine().snapshot_peers()) {
    if (p.name != setup_.name) continue;
    if (p.frames_received == 0) break;
    if (!desktop_first_) desktop_first_ = now;
    const ReceiveStream* d = desktop_stream();
    const ReceiveStream::Stats rs = d ? d->stats() : ReceiveStream::Stats{};
    desktop_readings_.push_back({static_cast<double>(now - desktop_first_) * 1e-9, p.drift_ppm,
                                 rs.due_buffered_ms, p.target_ms, rs.drift_estimate_ppm});
    break;
  }
  return now + kReadEvery;
}

// ---------------------------------------------------------------------------------------------

Meeting::Meeting(const Options& options)
    : options_(options), draws_(options.seed), server_(hal::ClockKind::Manual), key_(32, 0x5a) {
  speaker_ = server_.device(kSpeakerUid);
  mic_ = server_.device(kMicUid);
  if (!speaker_ || !mic_) throw std::runtime_error("the plug-in's pipes are missing");
  if (options_.room_output) {
    hal::SimulatedDevice room;
    room.uid = kRoomUid;
    room.name = "Room Speaker";
    room.output_channels = 2;
    room.output_sink = [this](const float* data, UInt32 frames, Float64) {
      for (auto& p : phones_) p->hear_room(data, frames, 2);
    };
    hal::add_simulated_device(room);
  }
  app_ = std::make_unique<e2e::MeetingApp>(speaker_, mic_, options_.far_end_hz,
                                           options_.far_end_amplitude);
  ticker_ = std::make_shared<ManualTick>();
  engine_ = kp_engine_create_with(test_parts(ticker_));
  if (const std::string err = start(); !err.empty())
    throw std::runtime_error("the engine did not start: " + err);
  scheduler_.at(scheduler_.now(), [this](uint64_t now) { return trouble_step(now); });
  // Whenever the clock has moved, after the pipes' cycles that ran by then.
  if (options_.fault == Fault::TickNotMadeGoodUncounted)
    scheduler_.on_advance(
        [this](uint64_t) { PeerMixerTestAccess::silence_underruns(*engine().mixer_for_test()); });
}

Meeting::~Meeting() {
  ++generation_;
  kp_engine_stop(engine_);
  phones_.clear();
  kp_engine_destroy(engine_);
  app_.reset();
}

std::string Meeting::start() {
  kp_engine_config cfg{};
  cfg.speaker_uid = kSpeakerUid;
  cfg.mic_uid = kMicUid;
  if (options_.room_output) cfg.room_uid = kRoomUid;
  cfg.name = "sim-desk";
  cfg.pairing_key = key_.data();
  cfg.pairing_key_len = key_.size();
  cfg.max_phones = options_.max_phones;
  // Every phone speaks all the time; balancing would rightly push some down to its floor.
  cfg.automix = 0;
  cfg.auto_approve = options_.auto_approve ? 1 : 0;
  char err[512] = {};
  if (kp_engine_start(engine_, &cfg, err, sizeof err) != 0) return err;
  // The pipes' cycles run only as the scheduler moves the clock.
  if (options_.fault == Fault::LateCycleMarginAtFloor)
    AudioEngineTestAccess::keep_margin_at_floor(engine().audio_for_test());
  const uint64_t generation = ++generation_;
  started_ = scheduler_.now();
  tick_pace_ = engine().tick_pace_for_test(started_);
  scheduler_.at(scheduler_.now(), [this, generation](uint64_t now) {
    return generation == generation_ ? tick_step(now) : kNever;
  });
  return {};
}

void Meeting::stop() {
  ++generation_;
  kp_engine_stop(engine_);
  for (auto& p : phones_) p->leave();
}

SimPhone& Meeting::join(const PhoneSetup& setup) {
  phones_.push_back(std::make_unique<SimPhone>(*this, setup, draws_.next()));
  return *phones_.back();
}

uint64_t Meeting::tick_step(uint64_t now) {
  fault_before_tick();
  if (options_.fault != Fault::TickNotMadeGood &&
      options_.fault != Fault::TickNotMadeGoodUncounted) {
    ticker_->step();
  } else {
    // Whatever the tick moved into a slot beyond one frame goes again (the pipes' cycles run on
    // this thread too, so nothing reads the slots meanwhile).
    PeerMixer& mixer = *engine().mixer_for_test();
    const auto peers = engine().peers_for_test();
    std::vector<uint64_t> before;
    for (auto& peer : peers)
      before.push_back(mixer.peer_ring(peer->mixer_handle)
                           ? mixer.peer_ring(peer->mixer_handle)->available()
                           : 0);
    ticker_->step();
    for (size_t i = 0; i < peers.size(); ++i)
      if (SampleRing* ring = mixer.peer_ring(peers[i]->mixer_handle))
        ring->skip(ring->available() - std::min(ring->available(), before[i] + kFrame));
  }
  fault_after_tick();
  // Paced as the engine's tick thread paces itself; a late wake-up comes on top.
  uint64_t next = tick_pace_->next(now);
  const Trouble& t = options_.trouble;
  if (draws_.chance(t.late_tick_chance)) next += draws_.upto(t.late_tick_max_ns);
  const uint64_t stall_at = started_ + t.tick_stall_at_ns;
  if (t.tick_stall_ns > 0 && next >= stall_at && next < stall_at + t.tick_stall_ns)
    next = stall_at + t.tick_stall_ns;
  return next;
}

void Meeting::fault_before_tick() {
  const Fault f = options_.fault;
  if (f == Fault::SkewNotLearnt)
    for (auto& peer : engine().peers_for_test()) {
      MutexLock lock(peer->mutex);
      ReceiveStreamTestAccess::forget_skew(peer->stream);
    }
  if (f != Fault::SlotGapsNotSkipped && f != Fault::ByeIgnored && f != Fault::ApprovalHeldShort)
    return;
  PeerMixer& mixer = *engine().mixer_for_test();
  for (auto& peer : engine().peers_for_test()) {
    if (f == Fault::SlotGapsNotSkipped) {
      // What the slot bridged counts as skipped already (the tick's own state, on its thread).
      if (const uint32_t handle = peer->mixer_handle.load())
        peer->slot_skipped = mixer.concealed_samples(handle);
    } else if (f == Fault::ByeIgnored) {
      peer->dead.store(false);
    } else if (held_short_.insert(peer->id).second) {
      MutexLock lock(peer->mutex);
      peer->connected_at -= 10 * kSecond;
    }
  }
}

void Meeting::fault_after_tick() {
  const Fault f = options_.fault;
  if (f == Fault::StreamStartsShort) cut_streams_short();
  if (f == Fault::DryFarEndDropsPhones && !engine().audio_stats().primed) {
    PeerMixer& mixer = *engine().mixer_for_test();
    for (auto& peer : engine().peers_for_test())
      if (SampleRing* slot = mixer.peer_ring(peer->mixer_handle)) slot->skip(slot->available());
  }
  if (f == Fault::CapturesTakeTheFirstPhone) {
    const auto peers = engine().peers_for_test();
    if (peers.size() < 2) return;
    RoomCheckCapture first;
    {
      EnginePeer& peer = *peers[0];
      MutexLock lock(peer.mutex);
      first = peer.room_capture;
    }
    for (size_t i = 1; i < peers.size(); ++i) {
      EnginePeer& peer = *peers[i];
      MutexLock lock(peer.mutex);
      peer.room_capture = first;
    }
  }
}

void Meeting::cut_streams_short() {
  for (auto& peer : engine().peers_for_test()) {
    // Once the stream's start has settled and its controller acts on it.
    if (peer->frames_received.load() < kFrame * (ReceiveStream::kSettlePulls + 10) ||
        !cut_short_.insert(peer->id).second)
      continue;
    // The slot holds the stream's ready audio (the pipes' cycles run on this thread too).
    if (SampleRing* slot = engine().mixer_for_test()->peer_ring(peer->mixer_handle))
      slot->skip(std::min<uint64_t>(slot->available(), 1440));
  }
}

uint64_t Meeting::trouble_step(uint64_t now) {
  const Trouble& t = options_.trouble;
  if (t.late_cycles_for_ns != 0 && now - started_ >= t.late_cycles_for_ns) return now + kPeriod;
  for (AudioObjectID pipe : {speaker_, mic_})
    if (draws_.chance(t.late_cycle_chance))
      hal::inject_stall(pipe, 1 + static_cast<uint32_t>(draws_.upto(t.late_cycle_max_ms - 1)));
  return now + kPeriod;
}

// ---------------------------------------------------------------------------------------------

ToneBlocks judge_tone(const std::vector<float>& x, double hz, double amplitude) {
  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  constexpr double kLevel = 0.10, kPhase = 0.2;
  // Two blocks under a Hann window, a block apart: its bins are 50 Hz wide and every other
  // tone a multiple of 50 Hz away falls on one of its nulls.
  constexpr uint32_t kSpan = 2 * kFrame;
  ToneBlocks t;
  const double w = kTwoPi * hz / 48000.0;
  double window_sum = 0.0;
  for (uint32_t n = 0; n < kSpan; ++n)
    window_sum += 0.5 * (1.0 - std::cos(kTwoPi * (n + 0.5) / kSpan));
  bool started = false;
  double lag = 0.0;
  for (size_t start = 0; start + kSpan <= x.size(); start += kFrame) {
    // The tone against the sent tone's phase at the same sample index.
    double re = 0.0, im = 0.0;
    for (uint32_t n = 0; n < kSpan; ++n) {
      const double win = 0.5 * (1.0 - std::cos(kTwoPi * (n + 0.5) / kSpan));
      const double v = x[start + n] * win;
      const double ph = w * static_cast<double>(start + n);
      re += v * std::cos(ph);
      im -= v * std::sin(ph);
    }
    const double level = 2.0 * std::hypot(re, im) / window_sum;
    const double block_lag = std::atan2(im, re);
    if (!started) {
      // From the first block the tone fills (its start is faded in).
      if (level < amplitude * (1.0 - kLevel)) continue;
      started = true;
      lag = block_lag;
    }
    const double level_error = std::fabs(level / amplitude - 1.0);
    const double moved = std::fabs(std::remainder(block_lag - lag, kTwoPi));
    lag = block_lag;
    const bool off_level = level_error > kLevel, off_phase = moved > kPhase;
    if ((off_level || off_phase) && t.off_level + t.off_phase == 0) t.first_off = t.blocks;
    t.off_level += off_level;
    t.off_phase += off_phase;
    t.worst_level = std::max(t.worst_level, level_error);
    t.worst_phase = std::max(t.worst_phase, moved);
    ++t.blocks;
  }
  return t;
}

std::ostream& operator<<(std::ostream& os, const ToneBlocks& t) {
  return os << t.blocks << " blocks: " << t.off_level << " off in level (worst "
            << t.worst_level * 100.0 << "%), " << t.off_phase << " off in phase (worst "
            << t.worst_phase << " rad), the first at block " << t.first_off;
}

ZeroRuns zero_runs(const std::vector<float>& x, float signal, size_t shortest) {
  ZeroRuns z;
  size_t i = 0;
  while (i < x.size() && std::fabs(x[i]) <= signal) ++i;
  size_t run = 0;
  for (; i < x.size(); ++i) {
    run = x[i] == 0.0f ? run + 1 : 0;
    if (run == shortest) ++z.runs;
    z.longest = std::max(z.longest, run);
  }
  return z;
}

void PrintTo(const Scenario& run, std::ostream* os) { *os << run.name; }

std::vector<Scenario> late_tick_scenarios() {
  return {{"Clean", {}, Fault::None, true},
          {"LateTicksAndCycles", kLateTicksAndCycles, Fault::None, true},
          {"LateTicksNotMadeGood", kLateTicksAndCycles, Fault::TickNotMadeGood, false},
          {"LateTicksNotMadeGoodUncounted", kLateTicksAndCycles, Fault::TickNotMadeGoodUncounted,
           false}};
}

bool Start::at_steady_delay() const {
  return std::fabs(at_3s_ppm - steady_ppm) <= 10.0 && std::fabs(delay_3s_ms - delay_end_ms) <= 1.0;
}

Start judge_start(const std::vector<StreamReading>& r, double true_ppm) {
  // The ratio's steer beyond the skew learnt, less what the skew not yet learnt explains (the
  // fill's steer carries it until the estimate has it): a start placed right steers no further.
  std::vector<StreamReading> own = r;
  for (auto& x : own) {
    const double steer = x.drift_ppm - x.estimate_ppm, unlearnt = true_ppm - x.estimate_ppm;
    x.drift_ppm = steer - std::clamp(steer, std::min(0.0, unlearnt), std::max(0.0, unlearnt));
  }
  Start s;
  const double end = r.empty() ? 0.0 : r.back().t;
  s.steady_ppm = median_from(own, end - 30.0, &StreamReading::drift_ppm);
  s.at_3s_ppm = mean_between(own, 3.0, 3.5, &StreamReading::drift_ppm);
  s.delay_3s_ms = mean_between(r, 2.0, 4.0, &StreamReading::buffered_ms);
  s.delay_end_ms = mean_between(r, end - 2.0, end, &StreamReading::buffered_ms);
  return s;
}

std::ostream& operator<<(std::ostream& os, const Start& s) {
  return os << "drift " << s.at_3s_ppm << " ppm at 3 s, " << s.steady_ppm << " steady; delay "
            << s.delay_3s_ms << " ms at 3 s, " << s.delay_end_ms << " at the end";
}

double median_from(const std::vector<StreamReading>& r, double from, double StreamReading::*field) {
  std::vector<double> v;
  for (const auto& x : r)
    if (x.t >= from) v.push_back(x.*field);
  if (v.empty()) return NAN;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

} // namespace sim
} // namespace kp
