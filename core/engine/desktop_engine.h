#pragma once

// The desktop server core: the audio devices, the phones, their admission, the mixer, the
// capture files, the tick thread and the room check. Driven by the C interface in kp_engine.h.
//
// Threads, and what each may call:
// - The control thread (the application's, through the C interface; one at a time): start,
//   stop, the commands, the snapshots and the room check. Start, stop and a phone's admission
//   exclude each other.
// - Network threads: the listener hands a new phone over (`on_transport`, then `add_peer`, which
//   any thread may call); each transport delivers its datagrams to the phone's session under the
//   phone's mutex, which runs the session callbacks.
// - The tick thread, every frame (10 ms): the phone list's upkeep, then each phone's receive and
//   send work, spread over a few helper threads (see TickWorkers); with no phone it sleeps until
//   one arrives. Tests step it by hand. The tick and the I/O thread's procedure below live in
//   desktop_engine_paths.cpp.
// - The microphone pipe's audio I/O thread: `process_audio` mixes the phones into the pipe and
//   writes each phone's mix-minus into its send ring; it takes no lock, allocates nothing and
//   makes no system call. What it shares with the other threads:
//   - SampleRings with one writer and one reader: each mixer slot's ring (the tick writes it)
//     and each phone's send ring (the tick reads it);
//   - the slot table (SlotTable): its entries, changed under the slot lock by add_peer and the
//     tick, and its counts of cycles begun and ended, by which the tick frees a phone that left;
//   - the mixer's per-slot atomics: claims, gains and mutes set by the others, the levels and
//     the samples a slot bridged set by the I/O thread (the tick reads those to skip as many);
//   - the test path's far-end echo reference, which the tick's cancellers read at a delay behind
//     the position the I/O thread publishes;
//   - the counters, atomics.
// The locks nest in the one order ARCHITECTURE.md gives ("Lock order"); what each guards is
// marked where it is declared (GUARDED_BY, REQUIRES), which the Clang build checks. The
// counters and the streaming cap are atomics, read anywhere.

#include "core/dsp/sample_ring.h"
#include "core/dsp/voice_coder.h"
#include "core/engine/audio_engine.h"
#include "core/engine/capture_recorder.h"
#include "core/engine/engine_peer.h"
#include "core/engine/peer_mixer.h"
#include "core/engine/phone_admission.h"
#include "core/engine/room_check.h"
#include "core/engine/slot_table.h"
#include "core/engine/start_failure.h"
#include "core/engine/test_path.h"
#include "core/engine/tick_workers.h"
#include "core/link/callback_gate.h"
#include "core/link/dtls_listener.h"
#include "core/link/peer_session.h"
#include "core/link/step_pace.h"
#include "core/link/wire.h"
#include "platform/sync/mutex.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kp {

class DtlsTransport;
class Transport;

// The engine-side copy of one phone, for the C interface.
struct PeerSnapshot {
  uint32_t peer_id = 0;
  std::string name;
  DeviceId device_id{};
  SessionState state = SessionState::Idle;
  bool answered = false; // active and heard from since it was let in
  bool approved = false;
  float peak = 0.0f;
  float rms = 0.0f;
  float gain = 1.0f;
  bool muted = false;
  bool slot_in_use = false;
  double jitter_ms = 0.0;
  double target_ms = 0.0;
  double buffered_ms = 0.0;
  double drift_ppm = 0.0;
  double rtt_ms = 0.0; // 0: the desktop pings no phone; a phone measures its own round trip
  float battery = -1.0f;
  bool mic_only = false;
  uint64_t packets_in = 0;
  uint64_t lost = 0;
  uint64_t concealed = 0;
  uint64_t ring_underruns = 0;
  float automix_share = 1.0f;
  uint32_t same_room_mask = 0;
  uint64_t frames_received = 0;
  double seconds_connected = 0.0;
  double seconds_silent = 0.0; // since the phone's last datagram
};

struct EngineCounters {
  uint64_t ticks = 0;
  uint64_t overruns = 0;
  uint64_t frames_mixed = 0;
  uint64_t phones = 0;
  double seconds_since_start = 0.0;
};

// How long the tick thread's ticks took since the engine was made or the times were restarted:
// counts per 50 µs up to 50 ms, an overflow bucket for every longer tick, and the longest tick
// itself, so that a maximum beyond the buckets is still its true length.
struct TickTimes {
  static constexpr uint64_t kBucketNs = 50'000;
  static constexpr size_t kBuckets = 1000;
  std::array<uint64_t, kBuckets> counts{};
  uint64_t overflow = 0; // ticks of kBuckets * kBucketNs and longer
  uint64_t max_ns = 0;
};

// What runs the tick loop from a start to its stop (see DesktopEngine::Dependencies).
class TickRunner {
public:
  virtual ~TickRunner() = default;
  // At a start: `loop` paces `step` until the engine stops. A runner runs the loop, or keeps
  // `step` to call by hand. Empty when it runs, else why not.
  [[nodiscard]] virtual std::string start(std::function<void()> loop,
                                          std::function<void()> step) = 0;
  // At a stop, once the loop has been told to end: returns when it has.
  virtual void join() = 0;
};

// Where the engine's phones come from over the network (see DesktopEngine::Dependencies); the
// calls are DtlsListener's.
class PhoneListener {
public:
  virtual ~PhoneListener() = default;
  [[nodiscard]] virtual std::string listen(uint16_t port, const DtlsCredentials& credentials,
                                           DtlsListener::TransportHandler on_transport, void* ctx,
                                           const std::string& name) = 0;
  virtual void stop() = 0;
  virtual uint16_t port() const = 0;
  // The name the network publishes, once it is published (it can differ from the name asked
  // for when another desktop holds it); empty before, and from a listener that publishes none.
  virtual std::string advertised_name() const { return {}; }
  // Why the last listen failed.
  virtual DtlsListener::Failure last_failure() const { return DtlsListener::Failure::none; }
};

class DesktopEngine {
public:
  // The mixer's masks hold one bit per slot.
  static constexpr uint32_t kMaskBits = 32;
  // One slot per bit of a mask (handles, which carry the slot in 8 bits, could name more).
  static constexpr uint32_t kMaxSlots = kMaskBits;
  static_assert(kMaxSlots <= PeerMixer::kMaxSlots);
  // The longest device block a start accepts: the most the mixer mixes at once.
  static constexpr uint64_t kMaxBlockFrames = PeerMixer::Config{}.block_max;
  // The longest far-end ring a start accepts: the most a ring holds.
  static constexpr uint64_t kMaxRingFrames = SampleRing::kMaxCapacity - 1;

  // What a start takes. With the two pipes and the pairing key filled in, the defaults start.
  // "App": the C interface sets it from the application's settings; it keeps every other
  // default, which only tests and diagnostic runs change.
  struct Config {
    // The devices, by UID (app). The pipes are required.
    std::string speaker_uid; // the far end is read from its input
    std::string mic_uid;     // the phones' mix is played into its output
    std::string room_uid;    // the room check's chirp plays here; empty: no room output
    // The devices' clocking, as the audio engine defaults it.
    // Frames each I/O cycle asks for, 1 to kMaxBlockFrames; a start refuses any other.
    uint32_t block_frames = AudioEngineSettings{}.block_frames;
    double sample_rate = AudioEngineSettings{}.sample_rate; // Hz, every device is set to it
    // Far end held between the two pipes on separate clocks, and before the room output, in ms;
    // a start refuses less than two blocks.
    double target_fill_ms = AudioEngineSettings{}.target_fill_ms;
    // How far that fill may stray from its target, in ms, before the path resynchronises.
    double resync_ms = AudioEngineSettings{}.resync_ms;
    // The rings from the speaker pipe to the microphone pipe and the room output, in frames;
    // at most kMaxRingFrames, a start refuses more.
    uint64_t ring_frames = AudioEngineSettings{}.ring_frames;
    // The listener.
    uint16_t port = 0;                // app: UDP; 0: any free port
    std::vector<uint8_t> pairing_key; // app: the DTLS pre-shared key, at least 16 bytes; required
    // The PSK identity every phone presents; the C interface keeps this default.
    std::string psk_identity = DtlsCredentials{}.identity;
    std::string name; // app: the desktop's advertised name; empty: derived from the machine
    // The phones.
    VoiceEncoder::Config opus{}; // the codec both ways; its frame (10 ms) is the tick's period
    // Mixer slots, the phones connected at once (app; 0 to kMaxSlots, a start refuses more);
    // also the cap on phones streaming at once, unless set_max_phones set one before. The C
    // interface's default too, for a max_phones of 0.
    uint64_t max_peers = 4;
    bool accept_any = false; // app: every phone is let in without the user's approval
    std::string capture_dir; // app: each phone's recording is saved here; empty: none
    bool automix = true;     // app: the mixer turns down the phones not speaking
    // The test path, off unless a diagnostic run sets it (the application never does).
    bool tone_test = false;       // tone bursts in the phones' mixes, detectors on their voices
    float tone_amplitude = 0.05f; // of full scale
    bool echo_cancel = false;     // a canceller of the far end's echo on each phone's voice
    uint64_t echo_taps = 2048;    // the canceller's length, in samples, 32 bits' worth
    double echo_delay_ms = 0.0;   // the echo's delay, in ms; 0: none until set per phone
  };

  // One phone (see engine_peer.h).
  using Peer = EnginePeer;

  // The parts an engine runs on, given when it is made; each left empty is the product's.
  // Tests give a tick they step by hand and no listener (their phones come through add_peer
  // over a simulated link).
  struct Dependencies {
    std::shared_ptr<TickRunner> tick;             // empty: a thread of the engine's own
    std::unique_ptr<PhoneListener> listener;      // empty: a DtlsListener
    size_t tick_helpers = default_tick_helpers(); // threads beside the tick's own
  };

  DesktopEngine() : DesktopEngine(Dependencies{}) {}
  explicit DesktopEngine(Dependencies dependencies);
  ~DesktopEngine();
  DesktopEngine(const DesktopEngine&) = delete;
  DesktopEngine& operator=(const DesktopEngine&) = delete;

  // Control thread.
  [[nodiscard]] std::string start(const Config& config);
  // Why the last start failed, beside its text; none after a success.
  StartFailure start_failure() const { return start_failure_; }
  void stop();
  bool running() const { return running_.load(std::memory_order_acquire); }

  uint16_t listen_port() const;
  EngineCounters counters() const;
  TickTimes tick_times() const;
  // Any thread: counts from here on (a tick ending meanwhile may be counted before or after).
  void restart_tick_times();
  // The name phones find the desktop by: the one DNS-SD publishes, which the daemon changes
  // when another desktop on the network has it; else the name the start chose.
  std::string desktop_name() const;
  const Config& config() const { return config_; }

  // The listener's hand-over of a new phone (a network thread).
  static void on_transport(std::shared_ptr<DtlsTransport> transport, void* ctx);
  // Any thread, any transport; the simulated link uses this directly. False when the phone was
  // turned away (engine not running or starting or stopping, no slot, codec failure).
  [[nodiscard]] bool add_peer(std::shared_ptr<Transport> transport);

  // Commands and snapshots (control thread); they take the peer list and a phone's mutex.
  [[nodiscard]] bool approve_peer(uint32_t peer_id);
  [[nodiscard]] bool reject_peer(uint32_t peer_id);
  [[nodiscard]] bool set_peer_gain(uint32_t peer_id, float gain);
  [[nodiscard]] bool set_peer_muted(uint32_t peer_id, bool muted);
  [[nodiscard]] bool set_peer_room_group(uint32_t peer_id, uint32_t group);
  void set_recording_notice(bool on);
  void set_approved_devices(std::vector<DeviceId> ids) {
    admission_->set_approved_devices(std::move(ids));
  }
  bool is_approved_device(const uint8_t* id) { return admission_->is_approved_device(id); }
  void set_max_phones(uint32_t cap) { admission_->set_cap(cap); }
  void set_accept_any(bool on) { admission_->set_accept_any(on); }
  void set_mix_gain(float gain);
  std::vector<PeerSnapshot> snapshot_peers();

  uint32_t streaming_count() const { return admission_->streaming_count(); }
  uint32_t streaming_cap() const { return admission_->streaming_cap(); }
  uint64_t admission_refusals() const { return admission_->refusals(); }
  // The phones' recordings: whether they are being saved, and what each one lost.
  const CaptureRecorder& recorder() const { return recorder_; }
  AudioEngineStats audio_stats() const { return audio_.stats(); }
  double limiter_db() const { return mixer_ ? mixer_->master_gain_reduction_db() : 0.0; }

  // Room check (control thread).
  [[nodiscard]] bool start_room_check();
  bool room_check_running();
  std::vector<RoomCheckResult> room_check_results();

  // Diagnostics of the test path (control thread).
  [[nodiscard]] bool set_peer_echo_delay(uint32_t peer_id, double ms);
  EchoStats echo_stats();
  ToneMatrix tone_matrix() { return test_path_.tone_matrix(); }

  // For tests, benchmarks and the simulated meeting, which look into the engine and step its
  // threads' work by hand; the application calls none of these.
  // The phone list as it stands, in order of joining (taken under its lock).
  std::vector<std::shared_ptr<Peer>> peers_for_test() const EXCLUDES(peers_mutex_);
  // The mixer of the current or last start; none before the first.
  PeerMixer* mixer_for_test() { return mixer_.get(); }
  AudioEngine& audio_for_test() { return audio_; }
  // One mixing step of the microphone pipe's I/O thread, on the caller's thread.
  void mix_for_test(const float* far_end, float* out, uint32_t frames) {
    process_audio(far_end, out, frames);
  }
  // The tick thread's pace from `start_ns` on, to step the tick by on a simulated clock.
  StepPace tick_pace_for_test(uint64_t start_ns) const { return tick_pace(start_ns); }

private:
  // Each slot's mix-minus buffer, in samples: room for the longest block a start accepts.
  static constexpr size_t kMixMinusSamples = 4096;
  static_assert(kMixMinusSamples >= kMaxBlockFrames);

  using PeerRef = std::shared_ptr<Peer>;

  // One step of the tick thread.
  void tick();
  // The microphone pipe's mixing step (I/O thread).
  void process_audio(const float* far_end, float* out, uint32_t frames);

  static void engine_audio_callback(const float* far_end, float* out, uint32_t frames, void* ctx);
  static void on_datagram(const uint8_t* data, size_t len, void* ctx);
  static void on_session_name(const char* name, void* ctx);
  static void on_session_audio(uint32_t seq, uint32_t aux, uint8_t flags, const uint8_t* payload,
                               size_t len, void* ctx);
  static void on_session_status_report(const StatusReport* report, void* ctx);
  static void on_session_state(SessionState state, void* ctx);
  static uint64_t session_clock(void* ctx);

  // Start's steps.
  void make_mixer() REQUIRES(lifecycle_);
  void prepare_tick() REQUIRES(lifecycle_);
  // Undoes what a start did so far and returns its error.
  std::string fail_start(StartFailure why, std::string error) REQUIRES(lifecycle_);
  void tick_loop();
  // The tick thread's pace from `start_ns` on.
  StepPace tick_pace(uint64_t start_ns) const;
  // The tick's steps, in order.
  void evict_peers() EXCLUDES(peers_mutex_);
  void reap_removed_peers();
  void receive_pass(bool spread);
  void send_pass(bool spread);
  void receive_phone(Peer& p) EXCLUDES(p.mutex);
  void send_phone(Peer& p, size_t worker) EXCLUDES(p.mutex);
  // The least each phone's mixer slot holds after a tick, in samples.
  uint64_t slot_fill_samples() const;
  // After a session call, under the phone's mutex.
  void send_due_notice(Peer& peer) REQUIRES(peer.mutex);
  void release_all_peers() REQUIRES(lifecycle_) EXCLUDES(peers_mutex_);
  // fn(phone) under the peer list, for the phone with that id (and a mixer slot if asked).
  template <typename Fn>
  bool with_peer(uint32_t peer_id, bool need_slot, Fn&& fn) EXCLUDES(peers_mutex_);
  void publish_tone_matrix() EXCLUDES(peers_mutex_);
  bool sleep_while_idle() EXCLUDES(peers_mutex_);

  EngineTestPath test_path_;
  std::atomic<bool> room_check_started_{false};

  Config config_;
  AudioEngine audio_;
  std::unique_ptr<PhoneListener> listener_;
  std::unique_ptr<PeerMixer> mixer_;
  mutable Mutex peers_mutex_;
  std::vector<PeerRef> peers_ GUARDED_BY(peers_mutex_);
  std::atomic<uint32_t> next_peer_id_{1};
  // Shared with every phone, which gives its place back as it goes.
  const std::shared_ptr<PhoneAdmission> admission_ = std::make_shared<PhoneAdmission>();
  CaptureRecorder recorder_;
  std::shared_ptr<TickRunner> tick_runner_;
  TickWorkers tick_workers_;
  std::atomic<bool> running_{false};
  // Bumped by a phone's arrival and by a stop: ends the tick thread's sleep while it has none.
  std::atomic<uint32_t> tick_wake_{0};
  uint32_t frame_size_ = 480;
  std::string name_;
  StartFailure start_failure_ = StartFailure::none;
  // Per thread the tick's work runs on: encode scratch of one frame.
  std::vector<float> encode_scratch_;
  // The I/O thread's mix-minus buffers, one per slot.
  std::vector<std::vector<float>> mix_minus_;
  std::vector<float*> mix_minus_ptrs_;
  // Each slot's send ring, and the phones that left waiting to be freed.
  SlotTable slots_;
  // Per thread the tick's work runs on: a packet buffer.
  std::vector<uint8_t> packet_;
  std::unique_ptr<DatagramBatch> send_batch_; // a lane per tick thread
  std::atomic<uint64_t> ticks_{0};
  std::atomic<uint64_t> overruns_{0};
  std::array<std::atomic<uint64_t>, TickTimes::kBuckets + 1> tick_buckets_{}; // last: overflow
  std::atomic<uint64_t> tick_max_ns_{0};
  std::atomic<uint64_t> frames_mixed_{0};
  std::atomic<uint64_t> start_time_{0};

  // Start, stop and the admission of a phone exclude each other; a hand-over that finds a start
  // or stop in progress is refused rather than waited for.
  SharedMutex lifecycle_;
  const size_t tick_helpers_;
  float mix_gain_ = 1.0f;
  // Tick-thread scratch, kept to avoid allocating per tick.
  std::vector<PeerRef> tick_live_;
  std::vector<DeviceId> tick_ids_;
  std::vector<SessionState> tick_states_;
  std::vector<bool> tick_going_; // leaves on this tick, as read once
  std::vector<uint32_t> tick_closed_;
  // The listener reaches this engine only through its gate (see CallbackGate).
  std::shared_ptr<CallbackGate> engine_gate_;
};

} // namespace kp
