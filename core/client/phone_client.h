#pragma once

// The phone's end of the link: connects to a desktop by DNS-SD name or by
// address, says Hello through a ClientSession, then on its own worker thread
// sends the microphone audio the application pushes, decodes the desktop's
// audio into a playout ring the application pulls from, pings every second,
// reports status every two seconds and reconnects when the desktop stays
// silent. Applications reach it through the kp_client_ C interface.
//
// Results: a connect answers why it failed as text for the user, empty once the link is up
// ([[nodiscard]]); create answers null for codec settings it cannot work with. What fails later, on
// the worker, is kept for last_error. The C interface turns the text into -1 and a copied message.

#include "core/client/kp_client.h"
#include "core/dsp/gap_concealer.h"
#include "core/dsp/receive_stream.h"
#include "core/dsp/sample_ring.h"
#include "core/dsp/voice_coder.h"
#include "core/dsp/voice_send.h"
#include "core/link/callback_gate.h"
#include "core/link/client_session.h"
#include "core/link/clock_estimator.h"
#include "core/link/dtls_transport.h"
#include "core/link/step_pace.h"
#include "core/link/transport.h"
#include "core/link/wire.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kp {

enum class ClientState : int {
  Idle = 0,
  Connecting = 1, // also reported while the worker reconnects
  Handshaking = 2,
  Streaming = 3,
  Rejected = 4,
  Failed = 5,
  Disconnected = 6,
};

struct PhoneClientTestAccess;

class PhoneClient {
public:
  static constexpr uint32_t kDefaultSampleRate = 48000;
  static constexpr uint32_t kDefaultFrameTenths = 100;
  static constexpr uint32_t kDefaultBitrate = 24000;
  static constexpr size_t kMicRingFrames = 50;
  // Every whole frame the microphone left goes out at once, up to four a step: the phone adds no
  // slack of its own to the desktop's jitter buffer.
  static constexpr VoiceSendRule kSendRule{4, 0};
  static constexpr int kPingEverySteps = 100;
  static constexpr int kStatusEverySteps = 200;
  // Saying Hello this long without an answer on a link that has carried a
  // session means the desktop lost it: start over with a new handshake.
  static constexpr uint64_t kReconnectAfterNs = 3'000'000'000ull;
  // A desktop holding a fresh connection for its user's approval stays silent;
  // it gives up on it after 30 s. Replacing the connection sooner would take
  // the pending request away from under the user, so wait that long first.
  static constexpr uint64_t kApprovalWaitNs = 33'000'000'000ull;
  static constexpr int kConnectServiceWaitMs = 8000;
  static constexpr int kConnectAddressWaitMs = 6000;
  static constexpr int kReconnectWaitMs = 4000;
  // How long before the microphone's next push the worker steps: what the push may come early
  // by and the worker wake up late by.
  static constexpr uint64_t kMicStepLeadNs = 250'000;

  static constexpr const char* kKeyRequiredText = "a pairing key of at least 16 bytes is required";
  static constexpr const char* kFormatText =
      "the computer asked for an audio format this phone cannot produce";

  // Null when the codec settings cannot be set up. 0 selects a default.
  static std::unique_ptr<PhoneClient> create(uint32_t sample_rate, uint32_t frame_tenths_ms,
                                             uint32_t bitrate);
  ~PhoneClient();
  PhoneClient(const PhoneClient&) = delete;
  PhoneClient& operator=(const PhoneClient&) = delete;

  // Blocking; empty on success (link up, session and worker running), else the
  // error text, which is also kept as the last error with state Failed. A null
  // or empty name sends "iPhone".
  [[nodiscard]] std::string connect_service(const char* service_name, const uint8_t* key,
                                            size_t key_len, const char* name);
  [[nodiscard]] std::string connect_address(const char* host, uint16_t port, const uint8_t* key,
                                            size_t key_len, const char* name);
  void disconnect();

  // Capture thread; lock-free. Returns the samples that fitted. `at_ns` is the capture
  // callback's time on now_ns()'s clock where the platform gives it (0: read now); the worker
  // steps by these times (see next_step).
  size_t push_mic(const float* samples, size_t n, uint64_t at_ns = 0);
  // Playback thread; lock-free. Fills n samples, bridging a gap in the ring (never zeros),
  // returns those taken from the ring.
  size_t pull_speaker(float* out, size_t n);

  // Reported state: Connecting while the worker reconnects.
  ClientState state() const;
  uint32_t reject_reason() const { return reject_reason_.load(std::memory_order_acquire); }
  std::string last_error() const;
  size_t frame_samples() const { return frame_samples_.load(std::memory_order_acquire); }

  void set_device_id(const uint8_t* id);
  DeviceId device_id() const;
  void set_mic_muted(bool on) { mic_muted_.store(on, std::memory_order_release); }
  void set_speaker_muted(bool on) { speaker_muted_.store(on, std::memory_order_release); }
  bool mic_muted() const { return mic_muted_.load(std::memory_order_acquire); }
  bool speaker_muted() const { return speaker_muted_.load(std::memory_order_acquire); }
  bool recording_notice() const { return recording_notice_.load(std::memory_order_acquire); }
  void set_speaker_gain(float gain);
  float speaker_gain() const { return speaker_gain_.load(std::memory_order_acquire); }
  void set_battery(float level, bool charging);
  void set_app_figure(double value) { app_figure_.store(value, std::memory_order_release); }

  void stats(kp_client_stats_info* out) const;

  // Current codec settings (changed by an Accept asking for another format).
  VoiceEncoder::Config codec() const;

  // CPU time the worker thread has used so far; 0 when none runs. Control
  // thread only (a diagnostic for measuring the send path).
  uint64_t worker_cpu_ns();

  // Tests: the session runs over `transport` (which must outlive the client's
  // use of it) with no worker thread; each step_by_hand() is one worker step at
  // now_ns(). True when the step decided to make the link anew, which by hand
  // it then does not do.
  void start_by_hand(Transport* transport, const char* name);
  bool step_by_hand();

private:
  friend struct PhoneClientTestAccess;
  PhoneClient() = default;

  // What the worker carries from one step to the next.
  struct WorkerState {
    int ping_countdown = 0;
    bool handshaking = false;
    uint64_t handshake_start = 0;
    bool first_step = true;
    uint64_t last_acquired = 0;
    uint64_t forgiven = 0; // the playback's forgiven count the stream was last told
  };

  struct Target {
    std::string service; // non-empty: connect by DNS-SD name
    std::string host;
    uint16_t port = 0;
  };

  std::string connect(const Target& target, const uint8_t* key, size_t key_len, const char* name);
  std::string fail(const std::string& text);
  std::string open_link(int wait_ms);
  void start_session(const char* name);
  void stop_worker();
  void worker();
  // The worker's pace from `start_ns` on; the simulated meeting steps the worker by it too.
  StepPace worker_pace(uint64_t start_ns);
  // A step has ended at `now`: when the next is due. While the microphone pushes, just before
  // its next push (and the speaker's pull the audio callbacks make with it): the playout is
  // topped up just before it is read, and the packets leave on the phone's audio clock, so the
  // desktop sees that clock's skew in when they arrive, where a pace of the worker's own would
  // show it only once the skew had built up a whole frame (every 10 ms / skew). Otherwise
  // `pace`.
  uint64_t next_step(StepPace& pace, uint64_t now);
  // One worker step; true when the link is to be made anew.
  bool worker_step(WorkerState& w);
  void open_session(const char* name);
  void reconnect();
  void set_error(const std::string& text);
  void set_state(ClientState s) { state_.store(s, std::memory_order_release); }
  void apply_format(const AcceptPayload& accept);

  // The playback thread reads the playout ring without a lock; these bracket
  // every reset or re-creation of it (client lock held) so that a pull never
  // touches a ring that is being replaced: it plays silence for that call.
  void begin_playout_change();
  void end_playout_change();

  // ctx is the client's gate number, not its address.
  static void on_datagram(const uint8_t* data, size_t len, void* ctx);
  static void on_audio(uint32_t seq, uint32_t aux, uint8_t flags, const uint8_t* payload,
                       size_t len, void* ctx);
  static void on_state(SessionState s, void* ctx);
  static void on_reject(uint8_t reason, void* ctx);
  static void on_accept(const AcceptPayload* accept, void* ctx);
  static void on_pong(const PongPayload* pong, uint64_t received_ns, void* ctx);
  static void on_recording_notice(bool on, void* ctx);
  static uint64_t clock(void* ctx);
  ClientCallbacks callbacks();

  // Codec and buffers; guarded by the client lock once the worker runs.
  VoiceEncoder::Config codec_{};
  VoiceEncoder encoder_;
  ReceiveStream rx_;
  SampleRing mic_ring_; // capture thread -> worker
  std::vector<float> frame_;
  std::vector<uint8_t> packet_;
  uint32_t audio_ts_ = 0; // never reset
  std::atomic<size_t> frame_samples_{0};
  ClockEstimator clock_est_;
  int32_t status_countdown_ = 0;
  double worst_lock_wait_ms_ = 0.0;
  double worst_step_gap_ms_ = 0.0;

  // Link.
  std::unique_ptr<DtlsTransport> transport_;
  Transport* link_ = nullptr; // what the session runs on: transport_, or one given by hand
  std::shared_ptr<CallbackGate> gate_;
  ClientSession session_;
  ClientSessionConfig session_config_{};
  Target target_;
  std::vector<uint8_t> key_;

  mutable std::mutex lock_; // the client lock
  std::thread worker_;
  std::atomic<bool> run_{false};
  std::atomic<bool> reconnecting_{false};
  WorkerState by_hand_; // step_by_hand() only

  std::atomic<ClientState> state_{ClientState::Idle};
  std::atomic<uint32_t> reject_reason_{0};
  mutable std::mutex error_lock_;
  std::string error_;

  std::atomic<bool> mic_muted_{false};
  std::atomic<bool> speaker_muted_{false};
  std::atomic<float> speaker_gain_{1.0f};
  std::atomic<float> battery_{-1.0f};
  std::atomic<bool> charging_{false};
  std::atomic<double> app_figure_{0.0};
  std::atomic<bool> recording_notice_{false};

  std::atomic<float> mic_peak_{0.0f};
  std::atomic<float> speaker_peak_{0.0f};
  std::atomic<uint64_t> packets_sent_{0};
  std::atomic<uint64_t> packets_received_{0};
  std::atomic<uint64_t> mic_overflows_{0};
  std::atomic<uint64_t> speaker_underruns_{0};
  std::atomic<uint64_t> mic_samples_pushed_{0};
  std::atomic<uint64_t> reconnects_{0};
  std::atomic<uint64_t> first_push_ns_{0};
  std::atomic<uint64_t> last_push_ns_{0}; // the capture callback's time of its last push

  // Odd while the playout ring is being replaced; readers counts pulls in it.
  std::atomic<uint32_t> playout_gen_{0};
  std::atomic<uint32_t> playout_readers_{0};
  // Samples the receive stream held beyond its target at the worker's last pull.
  std::atomic<uint64_t> playout_excess_{0};
  // Bridged samples the playback gave up making good, in total (written by the playback).
  std::atomic<uint64_t> playout_forgiven_{0};
  // Playback thread only: its gaps are concealed, and their length skipped once audio is back.
  GapConcealer playout_concealer_;
  uint64_t playout_owed_ = 0;
  uint32_t playout_seen_ = 0;    // the playout generation the owed samples belong to
  bool playout_started_ = false; // that generation has played audio

  mutable std::mutex id_lock_;
  DeviceId device_id_{};
};

// 32 bytes from the system random source.
DeviceId random_device_id();

// What a connect reports when the handshake wait ends without a link: by
// service name (non-empty) one sentence naming it, which says where nobody
// answered when addresses were found and tried; by address the transport's
// result, except that a time-out becomes the advice to check the network.
std::string handshake_failure_text(const std::string& service_name, const std::string& result);

// The protocol version from a desktop's TXT "v" text, read like atoi (leading
// blanks, an optional sign, digits up to the first other character) but with
// 0 for anything that does not fit an int rather than undefined behaviour.
int parse_version_text(const std::string& text);

} // namespace kp
