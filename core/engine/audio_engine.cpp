#include "core/engine/audio_engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

namespace kp {
namespace {

constexpr AudioObjectPropertyAddress
address(AudioObjectPropertySelector selector,
        AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return {selector, scope, kAudioObjectPropertyElementMain};
}

// Frames a buffer holds by its own byte count; 0 for a missing buffer.
uint32_t buffer_frames(const AudioBuffer& b) {
  if (!b.mData) return 0;
  return b.mDataByteSize / (std::max<uint32_t>(b.mNumberChannels, 1) * sizeof(float));
}

// The frame count of a procedure's list: taken from its first buffer.
uint32_t list_frames(const AudioBufferList* list) {
  if (!list || list->mNumberBuffers == 0) return 0;
  const AudioBuffer& b = list->mBuffers[0];
  return b.mDataByteSize / (std::max<uint32_t>(b.mNumberChannels, 1) * sizeof(float));
}

// Whether two devices are clocked together: both name one clock domain (0 names none).
bool share_one_clock(AudioObjectID a, AudioObjectID b) {
  const auto domain_addr = address(kAudioDevicePropertyClockDomain);
  UInt32 da = 0, db = 0;
  UInt32 size = sizeof da;
  if (AudioObjectGetPropertyData(a, &domain_addr, 0, nullptr, &size, &da) != kAudioHardwareNoError)
    return false;
  size = sizeof db;
  if (AudioObjectGetPropertyData(b, &domain_addr, 0, nullptr, &size, &db) != kAudioHardwareNoError)
    return false;
  return da != 0 && da == db;
}

std::string format_rate(double hz) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", hz);
  return buf;
}

// Pulls n samples at `ratio` from ring + leftover into out; the input buffer holds the
// leftover first. Returns how many of them the input covered: fewer than n when the ring gave
// fewer samples than asked (the rest repeat its last sample).
uint32_t pull_resampled(SampleRing& ring, std::vector<float>& input, float* leftover,
                        uint64_t& leftover_count, Resampler& resampler, double ratio, float* out,
                        uint32_t n) {
  const uint64_t need = Resampler::max_output(n, ratio);
  std::copy(leftover, leftover + leftover_count, input.begin());
  uint64_t have = leftover_count;
  bool short_read = false;
  if (need > have) {
    const uint64_t want = std::min<uint64_t>(input.size() - have, need - have);
    const uint64_t got = ring.read(input.data() + have, want);
    if (got < want) short_read = true;
    have += got;
  }
  const uint64_t consumed = resampler.process(input.data(), have, out, n, nullptr, ratio);
  const uint64_t rest = std::min<uint64_t>(have - std::min(consumed, have), 64);
  std::copy(input.begin() + static_cast<std::ptrdiff_t>(have - rest),
            input.begin() + static_cast<std::ptrdiff_t>(have), leftover);
  leftover_count = rest;
  if (!short_read) return n;
  // Output k reads input up to floor(k × ratio) + 2 past the resampler's position (below 1).
  const double covered = (static_cast<double>(have) - 3.0) / ratio;
  return covered <= 0.0 ? 0 : static_cast<uint32_t>(std::min<double>(n, covered));
}

} // namespace

AudioObjectID find_audio_device_by_uid(const std::string& uid) {
  const auto devices_addr = address(kAudioHardwarePropertyDevices);
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &devices_addr, 0, nullptr, &size) !=
          kAudioHardwareNoError ||
      size == 0)
    return 0;
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &devices_addr, 0, nullptr, &size,
                                 ids.data()) != kAudioHardwareNoError)
    return 0;
  ids.resize(size / sizeof(AudioObjectID));
  const auto uid_addr = address(kAudioDevicePropertyDeviceUID);
  for (AudioObjectID id : ids) {
    CFStringRef s = nullptr;
    UInt32 sz = sizeof s;
    if (AudioObjectGetPropertyData(id, &uid_addr, 0, nullptr, &sz, &s) != kAudioHardwareNoError ||
        !s)
      continue;
    char buf[512] = {};
    const bool ok = CFStringGetCString(s, buf, sizeof buf, kCFStringEncodingUTF8);
    CFRelease(s);
    if (ok && std::strlen(buf) == uid.size() && std::memcmp(buf, uid.data(), uid.size()) == 0)
      return id;
  }
  return 0;
}

void fan_out_mono(AudioBufferList* list, uint32_t n, const float* mono) {
  if (!list) return;
  for (UInt32 b = 0; b < list->mNumberBuffers; ++b) {
    AudioBuffer& buf = list->mBuffers[b];
    if (!buf.mData) continue;
    const uint32_t channels = std::max<uint32_t>(buf.mNumberChannels, 1);
    const uint32_t frames = buffer_frames(buf);
    const uint32_t m = std::min(n, frames);
    auto* out = static_cast<float*>(buf.mData);
    if (channels == 1) {
      std::memcpy(out, mono, m * sizeof(float));
    } else if (channels == 2) { // the pipes' own layout, in a loop the compiler can widen
      for (uint32_t i = 0; i < m; ++i) out[2 * i] = out[2 * i + 1] = mono[i];
    } else {
      for (uint32_t i = 0; i < m; ++i)
        for (uint32_t c = 0; c < channels; ++c) out[i * channels + c] = mono[i];
    }
    if (frames > m) std::memset(out + m * channels, 0, (frames - m) * channels * sizeof(float));
  }
}

AudioEngine::~AudioEngine() { close(); }

std::string AudioEngine::configure_device(AudioObjectID device, const char* label) {
  const auto rate_addr = address(kAudioDevicePropertyNominalSampleRate);
  const Float64 rate = settings_.sample_rate;
  if (AudioObjectSetPropertyData(device, &rate_addr, 0, nullptr, sizeof rate, &rate) !=
      kAudioHardwareNoError) {
    Float64 current = 0.0;
    UInt32 size = sizeof current;
    if (AudioObjectGetPropertyData(device, &rate_addr, 0, nullptr, &size, &current) ==
            kAudioHardwareNoError &&
        std::fabs(current - rate) > 1.0)
      return fail(StartFailure::rate_refused,
                  std::string(label) + " is at " + format_rate(current) +
                      " Hz and would not switch to " + format_rate(rate));
  }
  const auto frames_addr = address(kAudioDevicePropertyBufferFrameSize);
  const UInt32 frames = settings_.block_frames;
  AudioObjectSetPropertyData(device, &frames_addr, 0, nullptr, sizeof frames, &frames);
  return {};
}

std::string AudioEngine::open(const AudioEngineSettings& settings) {
  settings_ = settings;
  failure_ = StartFailure::none;
  speaker_device_ = find_audio_device_by_uid(settings_.speaker_uid);
  if (!speaker_device_)
    return fail(StartFailure::speaker_missing, "speaker pipe not found: " + settings_.speaker_uid);
  mic_device_ = find_audio_device_by_uid(settings_.mic_uid);
  if (!mic_device_)
    return fail(StartFailure::mic_missing, "mic pipe not found: " + settings_.mic_uid);
  if (speaker_device_ == mic_device_)
    return fail(StartFailure::same_device,
                "speaker and mic pipes are the same device; one virtual device is one loopback "
                "pipe and cannot serve as both");
  const double block_ms = settings_.block_frames / settings_.sample_rate * 1000.0;
  if (2.0 * block_ms > settings_.target_fill_ms)
    return fail(StartFailure::internal,
                "in engine mode target_fill_ms must cover the engine's tick granularity and "
                "scheduler jitter, not just one device block");
  room_device_ = 0;
  if (!settings_.room_uid.empty()) {
    room_device_ = find_audio_device_by_uid(settings_.room_uid);
    if (!room_device_)
      return fail(StartFailure::room_missing, "room output not found: " + settings_.room_uid);
  }
  if (auto err = configure_device(speaker_device_, "speaker pipe"); !err.empty()) return err;
  if (auto err = configure_device(mic_device_, "mic pipe"); !err.empty()) return err;

  ring_a_.init(settings_.ring_frames);
  ring_b_.init(settings_.ring_frames);
  chirp_ = Chirp(settings_.sample_rate);
  chirp_.position = chirp_.length();
  chirp_.trigger.store(false);

  const size_t block = settings_.block_frames;
  mono_.assign(8 * block, 0.0f);
  mic_scratch_.assign(8 * block, 0.0f);
  far_copy_.assign(8 * block, 0.0f);
  mic_input_.assign(16 * block + 16, 0.0f);
  room_scratch_.assign(8 * block, 0.0f);
  room_input_.assign(16 * block + 16, 0.0f);
  mic_leftover_count_ = 0;
  room_leftover_count_ = 0;
  room_primed_.store(false);
  mic_resampler_.reset();
  room_resampler_.reset();
  DriftController::Config dc;
  dc.scale = settings_.sample_rate;
  dc.target = settings_.target_fill_ms * 0.001 * settings_.sample_rate;
  room_drift_.init(dc);
  room_target_ = dc.target;
  // Pipes on one clock never drift apart: the far end is read at its own rate, with no drift
  // to steer, and the fill before a read need only hold the block just written, the blocks read
  // while a late cycle is awaited, and what the resampler reads ahead. A drift margin on top
  // would only add to the far end's delay to the phones, and a controller would chase every
  // late cycle as if it were drift.
  mic_locked_ = share_one_clock(speaker_device_, mic_device_);
  mic_target_ = dc.target;
  if (mic_locked_) {
    const uint32_t block = settings_.block_frames;
    const double late_blocks = std::ceil(kCycleLateMs * 0.001 * settings_.sample_rate / block);
    const auto ahead = static_cast<double>(Resampler::max_output(block, 1.0));
    mic_cover_ = std::min(mic_target_, late_blocks * block + ahead);
    mic_floor_ = std::min(mic_cover_, block + ahead);
    mic_target_ = mic_cover_;
  }
  mic_level_ = mic_target_;
  mic_on_time_ = 0;
  mic_late_seen_ = false;
  dc.target = mic_target_;
  mic_drift_.init(dc);
  // A restart begins with empty rings; a path still marked primed would read them dry for
  // seconds while the drift controller slowly builds the fill back up, so it primes again.
  primed_.store(false);
  far_concealer_.init(static_cast<float>(settings_.sample_rate), GapConcealer::kFadeMs);
  speaker_meter_.init(static_cast<float>(settings_.sample_rate));
  mic_meter_.init(static_cast<float>(settings_.sample_rate));
  speaker_peak_.store(0.0f);
  mic_peak_.store(0.0f);
  for (auto& l : level_copy_) l.store(0.0f);
  channel_count_.store(0);

  if (AudioDeviceCreateIOProcID(speaker_device_, speaker_pipe_ioproc, this, &speaker_proc_) !=
          kAudioHardwareNoError ||
      !speaker_proc_)
    return fail(StartFailure::device_refused, "could not create speaker-pipe IOProc");
  if (AudioDeviceCreateIOProcID(mic_device_, mic_pipe_ioproc, this, &mic_proc_) !=
          kAudioHardwareNoError ||
      !mic_proc_)
    return fail(StartFailure::device_refused, "could not create mic-pipe IOProc");
  if (room_device_ && (AudioDeviceCreateIOProcID(room_device_, room_output_ioproc, this,
                                                 &room_proc_) != kAudioHardwareNoError ||
                       !room_proc_))
    return fail(StartFailure::device_refused, "could not create room-output IOProc");
  return {};
}

std::string AudioEngine::start() {
  failure_ = StartFailure::none;
  if (started_) return {};
  if (!speaker_proc_ || !mic_proc_)
    return fail(StartFailure::device_refused, "could not start speaker pipe");
  if (AudioDeviceStart(speaker_device_, speaker_proc_) != kAudioHardwareNoError)
    return fail(StartFailure::device_refused, "could not start speaker pipe");
  if (room_proc_ && AudioDeviceStart(room_device_, room_proc_) != kAudioHardwareNoError) {
    AudioDeviceStop(speaker_device_, speaker_proc_);
    return fail(StartFailure::device_refused, "could not start the room output");
  }
  // Half a cycle apart, where the pipes start here: the microphone pipe then reads a far end
  // written half a cycle before, never one written in the same instant on a thread the scheduler
  // may run second, and the two I/O threads never wake together, which costs each wake more.
  std::this_thread::sleep_for(
      std::chrono::duration<double>(0.5 * settings_.block_frames / settings_.sample_rate));
  if (AudioDeviceStart(mic_device_, mic_proc_) != kAudioHardwareNoError) {
    AudioDeviceStop(speaker_device_, speaker_proc_);
    if (room_proc_) AudioDeviceStop(room_device_, room_proc_);
    return fail(StartFailure::device_refused, "could not start mic pipe");
  }
  started_ = true;
  return {};
}

void AudioEngine::stop() {
  if (!started_) return;
  AudioDeviceStop(speaker_device_, speaker_proc_);
  AudioDeviceStop(mic_device_, mic_proc_);
  if (room_proc_) AudioDeviceStop(room_device_, room_proc_);
  started_ = false;
}

void AudioEngine::close() {
  stop();
  if (speaker_proc_) AudioDeviceDestroyIOProcID(speaker_device_, speaker_proc_);
  if (mic_proc_) AudioDeviceDestroyIOProcID(mic_device_, mic_proc_);
  if (room_proc_) AudioDeviceDestroyIOProcID(room_device_, room_proc_);
  speaker_proc_ = mic_proc_ = room_proc_ = nullptr;
  room_device_ = 0;
}

AudioEngineStats AudioEngine::stats() const {
  AudioEngineStats s;
  s.speaker_callbacks = speaker_callbacks_.load(std::memory_order_relaxed);
  s.mic_callbacks = mic_callbacks_.load(std::memory_order_relaxed);
  s.mic_underruns = mic_underruns_.load(std::memory_order_relaxed);
  s.speaker_overflows = speaker_overflows_.load(std::memory_order_relaxed);
  s.resyncs = resyncs_.load(std::memory_order_relaxed);
  s.fill = last_fill_.load(std::memory_order_relaxed);
  s.fill_ms = s.fill / settings_.sample_rate * 1000.0;
  s.drift_ppm = (last_ratio_.load(std::memory_order_relaxed) - 1.0) * 1e6;
  s.speaker_peak = speaker_peak_.load(std::memory_order_relaxed);
  s.mic_peak = mic_peak_.load(std::memory_order_relaxed);
  s.primed = primed_.load(std::memory_order_relaxed);
  return s;
}

uint32_t AudioEngine::channel_levels(float* out, uint32_t capacity) const {
  if (!out || capacity == 0) return 0;
  const uint32_t n = std::min<uint32_t>(capacity, 16);
  for (uint32_t i = 0; i < n; ++i) out[i] = level_copy_[i].load(std::memory_order_relaxed);
  return n;
}

OSStatus AudioEngine::speaker_pipe_ioproc(AudioObjectID, const AudioTimeStamp*,
                                          const AudioBufferList* input, const AudioTimeStamp*,
                                          AudioBufferList*, const AudioTimeStamp*, void* client) {
  auto* self = static_cast<AudioEngine*>(client);
  self->on_speaker_input(input, list_frames(input));
  return kAudioHardwareNoError;
}

OSStatus AudioEngine::mic_pipe_ioproc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                                      const AudioTimeStamp*, AudioBufferList* output,
                                      const AudioTimeStamp*, void* client) {
  auto* self = static_cast<AudioEngine*>(client);
  self->render_mic(output, list_frames(output));
  return kAudioHardwareNoError;
}

OSStatus AudioEngine::room_output_ioproc(AudioObjectID, const AudioTimeStamp*,
                                         const AudioBufferList*, const AudioTimeStamp*,
                                         AudioBufferList* output, const AudioTimeStamp*,
                                         void* client) {
  auto* self = static_cast<AudioEngine*>(client);
  self->render_room(output, list_frames(output));
  return kAudioHardwareNoError;
}

void AudioEngine::on_speaker_input(const AudioBufferList* list, uint32_t frames) {
  speaker_callbacks_.fetch_add(1, std::memory_order_relaxed);
  if (frames == 0 || !list || list->mNumberBuffers == 0) return;
  const uint32_t n = std::min<uint32_t>(frames, static_cast<uint32_t>(mono_.size()));
  float* mono = mono_.data();
  const AudioBuffer& first = list->mBuffers[0];
  if (list->mNumberBuffers == 1 && first.mNumberChannels >= 2) {
    const uint32_t ch = first.mNumberChannels;
    const uint32_t m = std::min(n, buffer_frames(first));
    const auto* in = static_cast<const float*>(first.mData);
    channel_count_.store(ch, std::memory_order_relaxed);
    if (ch == 2 && all_zero_bits(in, 2 * static_cast<uint64_t>(m))) { // what the fold gives silence
      std::fill(mono, mono + m, 0.0f);
      level_copy_[0].store(0.0f, std::memory_order_relaxed);
      level_copy_[1].store(0.0f, std::memory_order_relaxed);
    } else if (ch == 2) { // the pipes' own layout: one pass, each channel's sum in its own order
      double left = 0.0, right = 0.0;
      for (uint32_t i = 0; i < m; ++i) {
        const float l = in[2 * i], r = in[2 * i + 1];
        left += static_cast<double>(l) * l;
        right += static_cast<double>(r) * r;
        mono[i] = (l + r) * 0.5f;
      }
      level_copy_[0].store(static_cast<float>(std::sqrt(left / n)), std::memory_order_relaxed);
      level_copy_[1].store(static_cast<float>(std::sqrt(right / n)), std::memory_order_relaxed);
    } else {
      for (uint32_t c = 0; c < std::min<uint32_t>(ch, 16); ++c) {
        double sum = 0.0;
        for (uint32_t i = 0; i < m; ++i)
          sum += static_cast<double>(in[i * ch + c]) * in[i * ch + c];
        level_copy_[c].store(static_cast<float>(std::sqrt(sum / n)), std::memory_order_relaxed);
      }
      for (uint32_t i = 0; i < m; ++i) mono[i] = (in[i * ch] + in[i * ch + 1]) * 0.5f;
    }
    std::fill(mono + m, mono + n, 0.0f);
  } else {
    channel_count_.store(list->mNumberBuffers, std::memory_order_relaxed);
    const uint32_t used = std::min<uint32_t>(list->mNumberBuffers, 2);
    std::fill(mono, mono + n, 0.0f);
    for (uint32_t b = 0; b < used; ++b) {
      const AudioBuffer& buf = list->mBuffers[b];
      const uint32_t ch = std::max<uint32_t>(buf.mNumberChannels, 1);
      const uint32_t m = std::min(n, buffer_frames(buf));
      const auto* in = static_cast<const float*>(buf.mData);
      for (uint32_t i = 0; i < m; ++i) mono[i] += in[i * ch];
    }
    const float scale = 1.0f / static_cast<float>(used);
    for (uint32_t i = 0; i < n; ++i) mono[i] *= scale;
  }
  speaker_meter_.process(mono, n);
  speaker_peak_.store(speaker_meter_.peak, std::memory_order_relaxed);
  if (ring_a_.write(mono, n) < n) speaker_overflows_.fetch_add(1, std::memory_order_relaxed);
  if (room_proc_) (void)ring_b_.write(mono, n); // overflows are counted once, on the first ring
}

void AudioEngine::render_mic(AudioBufferList* list, uint32_t frames) {
  mic_callbacks_.fetch_add(1, std::memory_order_relaxed);
  if (!list || frames == 0) return;
  const uint32_t n = std::min<uint32_t>(frames, static_cast<uint32_t>(mic_scratch_.size()));
  const double rate = settings_.sample_rate;
  const double target = mic_target_;
  const double fill = static_cast<double>(ring_a_.available() + mic_leftover_count_);
  float* scratch = mic_scratch_.data();

  if (!primed_.load(std::memory_order_relaxed) && fill >= target) {
    if (fill > target) ring_a_.skip(static_cast<uint64_t>(fill - target));
    mic_level_ = target;
    mic_drift_.reset();
    mic_resampler_.reset();
    mic_leftover_count_ = 0;
    primed_.store(true, std::memory_order_relaxed);
  } else if (primed_.load(std::memory_order_relaxed) &&
             std::fabs(fill - target) > settings_.resync_ms * 0.001 * rate) {
    if (fill > target) ring_a_.skip(static_cast<uint64_t>(fill - target));
    mic_level_ = std::min(fill, target);
    mic_drift_.reset();
    mic_resampler_.reset();
    mic_leftover_count_ = 0;
    resyncs_.fetch_add(1, std::memory_order_relaxed);
  }

  uint32_t fresh = 0;
  if (primed_.load(std::memory_order_relaxed)) {
    last_fill_.store(fill, std::memory_order_relaxed);
    double ratio = 1.0;
    if (!mic_locked_) {
      ratio = mic_drift_.update(fill, n / rate);
    } else {
      // A speaker cycle that has not come yet leaves the fill a block short of where it stands.
      const bool late = fill < mic_level_ - 0.5 * settings_.block_frames;
      mic_on_time_ = late ? 0 : mic_on_time_ + n;
      mic_late_seen_ = mic_late_seen_ || late;
      const double hold = mic_late_seen_ ? kCoverHoldS : kFirstCoverHoldS;
      if (late)
        mic_target_ = mic_cover_;
      else if (static_cast<double>(mic_on_time_) > hold * rate)
        mic_target_ = mic_floor_;
      // Towards the target at the resampler's largest step, which no one hears.
      const double step = mic_drift_.config().max_ppm * 1e-6;
      if (mic_level_ != mic_target_) ratio = mic_level_ > mic_target_ ? 1.0 + step : 1.0 - step;
      const double level = mic_level_ + n * (1.0 - ratio);
      mic_level_ = (level - mic_target_) * (mic_level_ - mic_target_) > 0.0 ? level : mic_target_;
    }
    last_ratio_.store(ratio, std::memory_order_relaxed);
    fresh = pull_resampled(ring_a_, mic_input_, mic_leftover_, mic_leftover_count_, mic_resampler_,
                           ratio, scratch, n);
    if (fresh < n) {
      mic_underruns_.fetch_add(1, std::memory_order_relaxed);
      // A cycle came later than the fill covers: it primes again to the whole cover.
      if (mic_locked_) {
        mic_target_ = mic_cover_;
        mic_on_time_ = 0;
        mic_late_seen_ = true;
      }
      // Run dry: prime again. Left primed, the path would hover at an empty ring and repeat
      // samples for many seconds while the drift controller (at most 2000 ppm) slowly
      // refills it.
      primed_.store(false, std::memory_order_relaxed);
    }
  }
  // The far end has not started, or ran dry: what it last said is continued and fades out
  // (to silence, however long the speaker pipe stays dry), and the phones' mix still goes to
  // the meeting; when it is back it is crossfaded in.
  {
    const ScopedFlushDenormals ftz;
    far_concealer_.process(scratch, fresh, n);
  }

  if (callback_) {
    std::copy(scratch, scratch + n, far_copy_.begin());
    callback_(far_copy_.data(), scratch, n, callback_ctx_);
  }
  mic_meter_.process(scratch, n);
  mic_peak_.store(mic_meter_.peak, std::memory_order_relaxed);
  fan_out_mono(list, n, scratch);
}

void AudioEngine::render_room(AudioBufferList* list, uint32_t frames) {
  if (!list || frames == 0 || list->mNumberBuffers == 0 || !list->mBuffers[0].mData) return;
  AudioBuffer& buf = list->mBuffers[0];
  const uint32_t channels = std::max<uint32_t>(buf.mNumberChannels, 1);
  // Never past the buffer's own end, whatever the frame count claims.
  const uint32_t capacity = buffer_frames(buf);
  const uint32_t total = std::min(frames, capacity);
  const uint32_t n = std::min<uint32_t>(total, static_cast<uint32_t>(room_scratch_.size()));
  const double rate = settings_.sample_rate;
  const double fill = static_cast<double>(ring_b_.available() + room_leftover_count_);
  float* scratch = room_scratch_.data();
  auto* out = static_cast<float*>(buf.mData);

  if (!room_primed_.load(std::memory_order_relaxed)) {
    if (room_target_ > fill) {
      std::fill(scratch, scratch + n, 0.0f);
      std::memset(out, 0, static_cast<size_t>(total) * channels * sizeof(float));
      return;
    }
    room_drift_.reset();
    room_resampler_.reset();
    room_primed_.store(true, std::memory_order_relaxed);
  }
  const double ratio = room_drift_.update(fill, n / rate);
  pull_resampled(ring_b_, room_input_, room_leftover_, room_leftover_count_, room_resampler_, ratio,
                 scratch, n);
  if (chirp_.trigger.exchange(false, std::memory_order_acq_rel)) chirp_.position = 0;
  chirp_.add_into(scratch, n);
  for (uint32_t i = 0; i < n; ++i)
    for (uint32_t c = 0; c < channels; ++c) out[i * channels + c] = scratch[i];
  if (total > n)
    std::memset(out + static_cast<size_t>(n) * channels, 0,
                static_cast<size_t>(total - n) * channels * sizeof(float));
}

} // namespace kp
