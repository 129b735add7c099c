#include "core/engine/tests/cycle_watch.h"

#include "platform/cf/host_clock.h"

#include <algorithm>
#include <ctime>
#include <sys/resource.h>

namespace kp::e2e {

namespace {

constexpr double kPipeRate = 48000.0;

uint64_t host_ns(uint64_t ticks) {
  static const double ns_per_tick = [] {
    mach_timebase_info_data_t tb{};
    mach_timebase_info(&tb);
    return double(tb.numer) / double(tb.denom);
  }();
  return static_cast<uint64_t>(double(ticks) * ns_per_tick);
}

uint64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

long voluntary_switches() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_nvcsw;
}

uint32_t input_frames(const AudioBufferList* in) {
  if (!in || in->mNumberBuffers == 0) return 0;
  const AudioBuffer& b = in->mBuffers[0];
  return b.mDataByteSize / (std::max<uint32_t>(b.mNumberChannels, 1) * sizeof(float));
}

void raise_max(std::atomic<uint64_t>& max, uint64_t v) {
  uint64_t seen = max.load(std::memory_order_relaxed);
  while (v > seen && !max.compare_exchange_weak(seen, v, std::memory_order_relaxed)) {
  }
}

template <class T>
bool append(std::vector<T>& items, std::atomic<size_t>& count, const T& item) {
  const size_t n = count.load(std::memory_order_relaxed);
  if (n >= items.size()) return false;
  items[n] = item;
  count.store(n + 1, std::memory_order_release);
  return true;
}

} // namespace

CycleWatch::CycleWatch(AudioObjectID speaker_pipe, AudioObjectID mic_pipe)
    : speaker_(speaker_pipe), mic_(mic_pipe) {
  for (int i = 0; i < 2; ++i) {
    pipes_[i].watch = this;
    pipes_[i].index = i;
  }
  AudioDeviceCreateIOProcID(speaker_, &CycleWatch::arrival_probe, &pipes_[0], &speaker_probe_);
  AudioDeviceCreateIOProcID(mic_, &CycleWatch::arrival_probe, &pipes_[1], &before_probe_);
  AudioDeviceStart(speaker_, speaker_probe_);
  AudioDeviceStart(mic_, before_probe_);
}

CycleWatch::~CycleWatch() {
  if (after_probe_) AudioDeviceDestroyIOProcID(mic_, after_probe_);
  AudioDeviceDestroyIOProcID(speaker_, speaker_probe_);
  AudioDeviceDestroyIOProcID(mic_, before_probe_);
}

void CycleWatch::begin(const DesktopEngine* engine, uint64_t engine_budget_ns) {
  budget_ns_ = engine_budget_ns;
  began_ns_ = host_ns(mach_absolute_time());
  if (!after_probe_) {
    AudioDeviceCreateIOProcID(mic_, &CycleWatch::after_engine_probe, this, &after_probe_);
    AudioDeviceStart(mic_, after_probe_);
  }
  engine_.store(engine, std::memory_order_release);
}

CycleWatch::Report CycleWatch::end() {
  engine_.store(nullptr, std::memory_order_release);
  // Stopping waits for a cycle in progress, so nothing writes the arrays after this.
  AudioDeviceStop(mic_, after_probe_);
  AudioDeviceStop(mic_, before_probe_);
  AudioDeviceStop(speaker_, speaker_probe_);
  Report r;
  r.span_ns = host_ns(mach_absolute_time()) - began_ns_;
  r.engine_calls = engine_calls_.load();
  r.unpaired_cycles = unpaired_.load();
  r.engine_cpu_max_ns = cpu_max_.load();
  r.engine_cpu_total_ns = cpu_total_.load();
  r.engine_over_budget = over_budget_.load();
  r.engine_blocked = blocked_.load();
  for (int i = 0; i < 2; ++i) {
    r.late_max_ns[i] = pipes_[i].late_max.load();
    const size_t n = pipes_[i].late_count.load(std::memory_order_acquire);
    r.late.insert(r.late.end(), pipes_[i].late.begin(), pipes_[i].late.begin() + long(n));
    r.overflowed |= n == kCapacity;
  }
  const size_t n = event_count_.load(std::memory_order_acquire);
  r.events.assign(events_.begin(), events_.begin() + long(n));
  r.overflowed |= n == kCapacity;
  return r;
}

void CycleWatch::note_arrival(PipeState& pipe, const AudioTimeStamp& now,
                              const AudioTimeStamp& in_time, uint32_t frames) {
  const double first = in_time.mSampleTime;
  // The block this cycle should have begun with: earlier than `first` after a skip.
  const double expected = pipe.next_in_sample < 0.0 ? first : pipe.next_in_sample;
  pipe.next_in_sample = first + frames;
  if (!engine_.load(std::memory_order_acquire)) return;
  const double due =
      double(host_ns(in_time.mHostTime)) + (expected - first + frames) / kPipeRate * 1e9;
  const double arrived = double(host_ns(now.mHostTime));
  if (arrived <= due) return;
  const auto late = static_cast<uint64_t>(arrived - due);
  raise_max(pipe.late_max, late);
  if (late >= kLateNs) append(pipe.late, pipe.late_count, Late{uint64_t(arrived), late});
}

OSStatus CycleWatch::arrival_probe(AudioObjectID, const AudioTimeStamp* now,
                                   const AudioBufferList* in, const AudioTimeStamp* in_time,
                                   AudioBufferList*, const AudioTimeStamp*, void* ctx) {
  auto& pipe = *static_cast<PipeState*>(ctx);
  CycleWatch& self = *pipe.watch;
  if (!now || !in_time) return 0;
  self.note_arrival(pipe, *now, *in_time, input_frames(in));
  const DesktopEngine* engine = self.engine_.load(std::memory_order_acquire);
  if (pipe.index != 1 || !engine) return 0;
  // Right before the engine's procedure: the readings closest to it come last.
  self.before_stats_ = engine->audio_stats();
  self.before_cycle_ = in_time->mSampleTime;
  self.before_voluntary_ = voluntary_switches();
  self.before_cpu_ns_ = thread_cpu_ns();
  return 0;
}

OSStatus CycleWatch::after_engine_probe(AudioObjectID, const AudioTimeStamp*,
                                        const AudioBufferList*, const AudioTimeStamp* in_time,
                                        AudioBufferList*, const AudioTimeStamp*, void* ctx) {
  const uint64_t cpu = thread_cpu_ns();
  const long voluntary = voluntary_switches();
  auto& self = *static_cast<CycleWatch*>(ctx);
  const DesktopEngine* engine = self.engine_.load(std::memory_order_acquire);
  if (!engine || !in_time) return 0;
  const AudioEngineStats stats = engine->audio_stats();
  const bool paired = self.before_cycle_ == in_time->mSampleTime &&
                      stats.mic_callbacks == self.before_stats_.mic_callbacks + 1;
  self.before_cycle_ = -1.0;
  if (!paired) {
    self.unpaired_.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  self.engine_calls_.fetch_add(1, std::memory_order_relaxed);
  const uint64_t used = cpu - self.before_cpu_ns_;
  raise_max(self.cpu_max_, used);
  self.cpu_total_.fetch_add(used, std::memory_order_relaxed);
  if (used > self.budget_ns_) self.over_budget_.fetch_add(1, std::memory_order_relaxed);
  if (voluntary != self.before_voluntary_) self.blocked_.fetch_add(1, std::memory_order_relaxed);
  const uint64_t at = host_ns(mach_absolute_time());
  for (uint64_t i = self.before_stats_.mic_underruns; i < stats.mic_underruns; ++i)
    append(self.events_, self.event_count_, Event{at, false});
  for (uint64_t i = self.before_stats_.resyncs; i < stats.resyncs; ++i)
    append(self.events_, self.event_count_, Event{at, true});
  return 0;
}

CycleWatch::Verdict CycleWatch::judge(const Report& report) {
  // A late cycle's thread was held up from its due time until it arrived; what the other
  // pipe did meanwhile, and the catch-up after it, are the machine's doing.
  std::vector<std::pair<uint64_t, uint64_t>> excused;
  for (const Late& l : report.late)
    excused.emplace_back(l.arrived_ns - l.late_ns, l.arrived_ns + kAfterLateNs);
  std::sort(excused.begin(), excused.end());
  Verdict v;
  uint64_t covered = 0, reach = 0;
  for (const auto& [from, to] : excused) {
    const uint64_t start = std::max(from, reach);
    if (to > start) covered += to - start;
    reach = std::max(reach, to);
  }
  v.excused_fraction =
      report.span_ns ? std::min(1.0, double(covered) / double(report.span_ns)) : 0.0;
  for (const Event& e : report.events) {
    const bool explained = std::any_of(excused.begin(), excused.end(), [&](const auto& w) {
      return e.at_ns >= w.first && e.at_ns <= w.second;
    });
    if (explained)
      ++v.explained;
    else
      ++(e.resync ? v.unexplained_resyncs : v.unexplained_underruns);
  }
  return v;
}

} // namespace kp::e2e
