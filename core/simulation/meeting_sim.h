#pragma once

// A meeting in simulated time: the real plug-in's two pipes in the stand-in audio server on its
// manual clock, a meeting application on them, the desktop engine with its tick stepped by hand,
// and phones (the real phone client, its worker stepped by hand) on simulated links. One virtual
// clock drives all of them: the scheduler runs every due step in time order, the audio server's
// cycles included, so a minute takes seconds and every run on every machine is the same.
//
// Trouble a busy machine or network makes is injected on purpose, drawn from the seed: ticks and
// pipe cycles that come late (or so late that cycles are skipped), a phone's worker that stalls,
// network bursts that hold packets back and deliver them together.
//
//   sim::Meeting m({.seed = 7, .trouble = {.late_tick_chance = 0.01,
//                                           .late_tick_max_ns = 30 * sim::kMs}});
//   sim::SimPhone& p = m.join({.name = "A", .tone_hz = 550.0});
//   m.run_for(60 * sim::kSecond);
//   EXPECT_EQ(sim::zero_runs(m.app().take_recording()).runs, 0u);
//   EXPECT_EQ(p.dry_pulls(), 0u);
//
// A fault planted on purpose (Fault) shows that a verdict catches what it is there for.

#include "core/client/phone_client.h"
#include "core/engine/desktop_engine.h"
#include "core/engine/kp_engine_internal.h"
#include "core/engine/tests/engine_e2e_support.h"
#include "core/link/loopback.h"
#include "core/link/now.h"
#include "core/link/step_pace.h"
#include "platform/audio/testing.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace kp {
class ManualTick;
} // namespace kp

namespace kp::sim {

inline constexpr uint64_t kMs = 1'000'000;
inline constexpr uint64_t kSecond = 1'000'000'000;
inline constexpr uint64_t kNever = UINT64_MAX;

// Seeded draws, the same on every machine (splitmix64).
class Draws {
public:
  explicit Draws(uint64_t seed) : state_(seed) {}
  uint64_t next();
  // Uniform in [0, n]; 0 when n is 0.
  uint64_t upto(uint64_t n) { return n ? next() % (n + 1) : 0; }
  bool chance(double p) { return p > 0.0 && static_cast<double>(next() >> 11) * 0x1p-53 < p; }

private:
  uint64_t state_;
};

// The one virtual clock: the engine's and the phones' now_ns() and the audio server's host
// clock. Made once the server runs on its manual clock; starts at the server's host time.
class Scheduler {
public:
  // Runs at `now`; returns when it runs next (kNever: not again; a time before now: now).
  using Task = std::function<uint64_t(uint64_t now)>;

  Scheduler();
  uint64_t now() const { return now_; }
  void at(uint64_t due, Task task);
  // Runs every step due up to `t` in time order (the pipes' cycles before the tasks of the same
  // time, tasks due together in the order they were scheduled), then leaves the clock at `t`.
  void run_until(uint64_t t);
  void run_for(uint64_t ns) { run_until(now_ + ns); }
  // Called whenever the clock has moved, before the step due then (links deliver from here).
  void on_advance(std::function<void(uint64_t now)> hook) { hooks_.push_back(std::move(hook)); }

private:
  struct Entry {
    uint64_t due;
    uint64_t order;
    Task task;
  };
  void advance_to(uint64_t t);

  testing::ManualClock clock_;
  uint64_t now_ = 0;
  uint64_t order_ = 0;
  std::vector<Entry> entries_;
  std::vector<std::function<void(uint64_t)>> hooks_;
};

// What a busy machine and network do, drawn from the meeting's seed. All off by default.
struct Trouble {
  // Each engine tick wakes late with this chance, by up to late_tick_max_ns (uniform).
  double late_tick_chance = 0.0;
  uint64_t late_tick_max_ns = 0;
  // Every 10 ms, each pipe's next cycle starts late with this chance, by up to
  // late_cycle_max_ms; past about 100 ms the server skips the cycles it missed.
  double late_cycle_chance = 0.0;
  uint32_t late_cycle_max_ms = 0;
  // Late cycles come only for this long after the start; 0: all along.
  uint64_t late_cycles_for_ns = 0;
  // The engine's tick stalls once: no tick from tick_stall_at_ns (after the start) for
  // tick_stall_ns; what follows is the tick thread's own pace.
  uint64_t tick_stall_at_ns = 0;
  uint64_t tick_stall_ns = 0;
  // Each phone's worker stalls once: no step from stall_at_ns (after the phone joined) for
  // stall_ns, then the missed steps run back to back as the real worker's deadline makes them.
  uint64_t worker_stall_at_ns = 0;
  uint64_t worker_stall_ns = 0;
  // Every second, each link holds its packets back for up to burst_ns with this chance and then
  // delivers them together.
  double burst_chance = 0.0;
  uint64_t burst_ns = 0;
};

// A fault planted in the desktop or the phone, to show that a verdict catches it.
enum class Fault {
  None,
  // The tick moves one frame per phone whatever the slot holds: a tick that came too late to be
  // on time is never made good.
  TickNotMadeGood,
  // The same, and the mixer's count of the slot's underruns never rises: only the audio shows it.
  TickNotMadeGoodUncounted,
  // The desktop's receive stream of each phone starts a base target (30 ms) short: the ready
  // audio in its mixer slot is cut by that much once its drift controller takes over.
  StreamStartsShort,
  // Each phone's playout keeps no reserve: after every worker step its ring holds at most the
  // frame the next pull takes.
  PlayoutWithoutReserve,
  // Each phone's playout keeps playing on after a gap it bridged, never skipping its length, and
  // its receive stream takes no stall for one (so leaves waiting what the stall left): the gap
  // adds to the phone's delay.
  PlayoutGapsNotSkipped,
  // The desktop never skips what a mixer slot bridged: a late tick's gap adds to the delay.
  SlotGapsNotSkipped,
  // While the speaker pipe runs dry, the phones' voices in the mixer slots are dropped.
  DryFarEndDropsPhones,
  // The desktop keeps a phone that said Bye, as if it had merely fallen silent.
  ByeIgnored,
  // The desktop holds a phone waiting for the user's approval for 20 s instead of 30.
  ApprovalHeldShort,
  // Every phone's room-check capture takes in the first phone's audio.
  CapturesTakeTheFirstPhone,
  // Neither end's receive stream learns the sender's clock skew: its estimate stays at 0.
  SkewNotLearnt,
  // The far end's margin for a late cycle of the pipes stays at its floor: it starts there and
  // a late cycle, even one that runs the far end dry, never grows it.
  LateCycleMarginAtFloor,
};

// Ticks up to 15 ms late and pipe cycles up to 10 ms late: what a phone's mixer slot is sized for.
inline constexpr Trouble kLateTicksAndCycles{.late_tick_chance = 0.02,
                                             .late_tick_max_ns = 15 * kMs,
                                             .late_cycle_chance = 0.01,
                                             .late_cycle_max_ms = 10};

// A verdict's scenario: clean, under trouble, or with a planted fault; `holds` is whether the
// verdict must hold in it.
struct Scenario {
  const char* name;
  Trouble trouble;
  Fault fault;
  bool holds;
};
void PrintTo(const Scenario& run, std::ostream* os);
// Clean, with late ticks and cycles, and with those and a tick that is not made good, counted
// and uncounted.
std::vector<Scenario> late_tick_scenarios();
// Names a parameterised test's instance after its scenario.
struct ScenarioName {
  template <class Info>
  std::string operator()(const Info& info) const {
    return info.param.name;
  }
};

struct PhoneSetup {
  std::string name = "Phone";
  double tone_hz = 1000.0;
  float tone_amplitude = 0.25f;
  // Speech-like instead of a tone: a voice at tone_hz with its harmonics, its pitch gliding and
  // its level rising and falling with the syllables, never silent.
  bool speech = false;
  // The phone's audio clock against the virtual clock.
  double skew_ppm = 0.0;
  uint64_t link_delay_ns = 5 * kMs;
  uint64_t link_jitter_ns = 1 * kMs;
  double link_loss = 0.0;
  // The room output's sound reaches its microphone, under its own voice.
  bool hears_room = false;
};

// A phone whose audio clock runs `skew_ppm` fast receives the desktop's audio that much slower
// than it plays it: the skew its receive stream should learn (the desktop's learns skew_ppm).
inline double skew_seen_by_the_phone(double skew_ppm) {
  return (1.0 / (1.0 + skew_ppm * 1e-6) - 1.0) * 1e6;
}

using e2e::mean_between;
using e2e::StreamReading;

class Meeting;

// The real phone client on a simulated link, its worker stepped by hand, with an application
// that pushes a tone and pulls the speaker every 10 ms of the phone's own audio clock.
class SimPhone {
public:
  SimPhone(Meeting& meeting, const PhoneSetup& setup, uint64_t seed);
  ~SimPhone();
  SimPhone(const SimPhone&) = delete;
  SimPhone& operator=(const SimPhone&) = delete;

  const PhoneSetup& setup() const { return setup_; }
  // Its worker and application steps end (the link still carries what is on its way).
  void leave() { left_ = true; }
  PhoneClient& client() { return *client_; }
  LoopbackLink& link() { return *link_; }
  // What the speaker played since the first pull that found audio.
  const std::vector<float>& played() const { return played_; }
  // The virtual time that pull was made: played()[i] sounded i samples of 48 kHz after it.
  uint64_t played_from() const { return played_from_; }
  // Pulls since then that found the playout ring short.
  uint64_t dry_pulls() const { return dry_pulls_; }
  // Worker steps taken.
  uint64_t worker_steps() const { return worker_steps_; }
  // Worker steps that decided to give up the link and make it anew.
  uint64_t reconnects_decided() const { return reconnects_decided_; }
  // The phone's and the desktop's receive streams from their first audio on, every 20 ms.
  const std::vector<StreamReading>& phone_readings() const { return phone_readings_; }
  const std::vector<StreamReading>& desktop_readings() const { return desktop_readings_; }
  // The phone client's receive stream (the far end's audio) and the desktop's of this phone
  // (none before the desktop has it); read them on the scheduler's thread.
  const ReceiveStream& phone_stream();
  const ReceiveStream* desktop_stream();
  // The room output's cycle (on the scheduler's thread): what this phone's microphone picks up.
  void hear_room(const float* interleaved, uint32_t frames, uint32_t channels);

private:
  uint64_t worker_step(uint64_t now);
  uint64_t audio_step(uint64_t now);
  uint64_t burst_step(uint64_t now);
  void pump(uint64_t now);
  uint64_t read_step(uint64_t now);

  Meeting& meeting_;
  PhoneSetup setup_;
  Draws draws_;
  std::shared_ptr<LoopbackLink> link_;
  std::unique_ptr<PhoneClient> client_;
  uint64_t joined_ = 0;
  std::optional<StepPace> worker_pace_;
  uint64_t audio_steps_ = 0;
  uint64_t burst_end_ = 0;
  double phase_ = 0.0;
  bool playing_ = false;
  uint64_t played_from_ = 0;
  bool left_ = false;
  uint64_t dry_pulls_ = 0;
  uint64_t reconnects_decided_ = 0;
  uint64_t worker_steps_ = 0;
  std::vector<float> played_;
  SampleRing room_;
  std::vector<StreamReading> phone_readings_, desktop_readings_;
  uint64_t phone_first_ = 0, desktop_first_ = 0;
};

class Meeting {
public:
  struct Options {
    uint64_t seed = 1;
    Trouble trouble{};
    double far_end_hz = 440.0;
    float far_end_amplitude = 0.2f;
    uint32_t max_phones = 4;
    // Phones join without waiting for the user's approval.
    bool auto_approve = true;
    // A simulated room speaker as the engine's room output.
    bool room_output = false;
    Fault fault = Fault::None;
  };

  explicit Meeting(const Options& options);
  ~Meeting();
  Meeting(const Meeting&) = delete;
  Meeting& operator=(const Meeting&) = delete;

  // Starts the engine (again after a stop); empty on success.
  [[nodiscard]] std::string start();
  // Stops the engine; the phones leave the meeting.
  void stop();
  // A phone joins over a new link and its steps begin now.
  SimPhone& join(const PhoneSetup& setup);
  void run_for(uint64_t ns) { scheduler_.run_for(ns); }

  Scheduler& scheduler() { return scheduler_; }
  DesktopEngine& engine() { return *kp_engine_core(engine_); }
  e2e::MeetingApp& app() { return *app_; }
  AudioObjectID speaker_pipe() const { return speaker_; }
  AudioObjectID mic_pipe() const { return mic_; }
  const Trouble& trouble() const { return options_.trouble; }
  Fault fault() const { return options_.fault; }

private:
  uint64_t tick_step(uint64_t now);
  // The planted faults that act on the desktop around its tick.
  void fault_before_tick();
  void fault_after_tick();
  uint64_t trouble_step(uint64_t now);
  void cut_streams_short();

  Options options_;
  Draws draws_;
  hal::testing::AudioServerWithDriver server_;
  Scheduler scheduler_;
  AudioObjectID speaker_ = 0, mic_ = 0;
  std::unique_ptr<e2e::MeetingApp> app_;
  std::shared_ptr<ManualTick> ticker_; // the desktop's tick, stepped on the simulated clock
  kp_engine* engine_ = nullptr;
  std::vector<uint8_t> key_;
  std::optional<StepPace> tick_pace_;
  uint64_t started_ = 0;
  uint64_t generation_ = 0; // the engine's tick steps belong to one start
  std::vector<std::unique_ptr<SimPhone>> phones_;
  std::set<uint32_t> cut_short_;  // phones whose stream the planted fault cut
  std::set<uint32_t> held_short_; // phones whose approval hold the planted fault shortened
};

// A phone's level in the microphone pipe's mix, at user gain one.
inline constexpr double kMixGain = 0.5;

// A tone as it arrived, judged every 10 ms (over 20 ms, so that tones 50 Hz apart, or any
// multiple of that, do not disturb each other) from the first block that carries it: each
// block's amplitude against the amplitude it should arrive at, and its phase against the phase
// of the tone that was sent. That phase lags by the path's delay, which moves smoothly
// while the delay is steered and jumps where audio was cut, bridged or skipped.
struct ToneBlocks {
  size_t blocks = 0;
  size_t off_level = 0;     // blocks more than 10% off the amplitude
  size_t off_phase = 0;     // blocks whose lag moved more than 0.2 rad from the block before
  double worst_level = 0.0; // the largest relative amplitude error
  double worst_phase = 0.0; // rad
  size_t first_off = 0;     // the first block off either way (when any is)
  bool whole() const { return blocks > 0 && off_level == 0 && off_phase == 0; }
};
ToneBlocks judge_tone(const std::vector<float>& x, double hz, double amplitude);
std::ostream& operator<<(std::ostream& os, const ToneBlocks& t);

// Runs of exact zeros in a recording from the first sample above `signal` on.
struct ZeroRuns {
  size_t runs = 0;    // of at least `shortest` samples
  size_t longest = 0; // samples
};
ZeroRuns zero_runs(const std::vector<float>& x, float signal = 0.01f, size_t shortest = 8);

// How a receive stream started: 3 s in against its steady state (the median over the last half
// minute, the delay at the end). The drift judged is the ratio's steer beyond the skew learnt and
// beyond what the skew not yet learnt explains, given its true value. A start at the steady delay
// is within 10 ppm and 1 ms of it; the delay is averaged over 2 s.
struct Start {
  double steady_ppm = 0.0, at_3s_ppm = 0.0;
  double delay_3s_ms = 0.0, delay_end_ms = 0.0;
  bool at_steady_delay() const;
};
Start judge_start(const std::vector<StreamReading>& r, double true_ppm);
std::ostream& operator<<(std::ostream& os, const Start& s);

// The median of a field over readings from `from` seconds on.
double median_from(const std::vector<StreamReading>& r, double from, double StreamReading::*field);

} // namespace kp::sim
