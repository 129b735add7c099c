// The stand-in audio server: loads audio server plug-in bundles, publishes their
// devices and simulated physical devices, answers the client API of hardware.h
// and drives each started device's I/O cycles.

#include "platform/audio/driver_interface.h"
#include "platform/audio/hardware.h"
#include "platform/audio/plist.h"
#include "platform/audio/realtime.h"
#include "platform/cf/host_clock.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sstream>
#include <strings.h>
#include <thread>
#include <time.h>
#include <unistd.h>

struct AudioDeviceIOProcRecord {
  int unused;
};

namespace hal {
namespace {

namespace fs = std::filesystem;

constexpr UInt32 kMinBufferFrames = 16;
constexpr UInt32 kMaxBufferFrames = 4096;
constexpr int kMaxProcs = 16;
constexpr UInt32 kMaxChannels = 64;
// A real-time device later than this many cycles, and at least this many
// frames, skips ahead instead of catching up.
constexpr uint64_t kMaxCatchUpCycles = 8;
constexpr double kMaxCatchUpFrames = 4800;
constexpr AudioObjectID kFirstDeviceId = 64;

enum ProcState : int { kFree = 0, kCreated = 1, kStarted = 2 };

struct ProcSlot {
  std::atomic<int> state{kFree};
  AudioDeviceIOProc proc = nullptr;
  void* client_data = nullptr;
  AudioDeviceIOProcRecord* record = nullptr;
  std::vector<float> output; // kMaxBufferFrames x output channels
};

struct PlugIn {
  LoadedPlugIn info;
  AudioServerPlugInDriverRef driver = nullptr;
  void* handle = nullptr;
  bool published = false; // found in the folder by the running server
};

struct Device {
  AudioObjectID id = 0;
  bool simulated = false;

  // A plug-in device.
  PlugIn* plugin = nullptr;
  AudioObjectID object = 0; // the plug-in's own id
  AudioObjectID input_stream = 0, output_stream = 0;

  // A simulated device.
  SimulatedDevice sim;
  Faults faults; // under g_mu

  UInt32 input_channels = 0, output_channels = 0;
  std::atomic<double> nominal_rate{48000.0};
  std::atomic<UInt32> buffer_frames{512};

  // Start, stop, create and destroy of procedures; also held by manual stepping.
  std::mutex ctl_mu;
  ProcSlot slots[kMaxProcs];

  // I/O state: the I/O thread's (or the manual stepper's) alone while active.
  std::vector<float> input;
  std::vector<float> mix;
  std::thread thread;
  std::atomic<bool> run{false};
  std::atomic<bool> thread_done{true};
  bool active = false;          // under ctl_mu: the timeline is set up
  std::atomic<uint64_t> seq{0}; // odd while a cycle runs
  std::atomic<int> deferred_stops{0};
  int64_t pos = 0;         // sample time of the next input block
  uint64_t start_host = 0; // simulated: host time of sample 0
  uint64_t cycle_counter = 0;
  uint64_t rng = 0x9E3779B97F4A7C15ull;
  std::atomic<uint32_t> stall_ms{0};
  std::atomic<uint64_t> cycles{0};
  std::atomic<uint64_t> skipped{0};
};

std::mutex g_mu;
bool g_running = false;
ServerConfig g_config;
std::vector<std::shared_ptr<Device>> g_devices;
// Loaded for the life of the process, so never destroyed.
std::vector<std::unique_ptr<PlugIn>>& g_plugins = *new std::vector<std::unique_ptr<PlugIn>>;
std::vector<std::string> g_load_errors;
AudioObjectID g_next_id = kFirstDeviceId;
std::mutex g_manual_mu;
thread_local Device* t_cycle_device = nullptr;

double ticks_per_ns() {
  static const double r = [] {
    mach_timebase_info_data_t tb{};
    mach_timebase_info(&tb);
    return double(tb.denom) / double(tb.numer);
  }();
  return r;
}

// --- plug-in host --------------------------------------------------------------

OSStatus host_properties_changed(AudioServerPlugInHostRef, AudioObjectID, UInt32,
                                 const AudioObjectPropertyAddress*) {
  return kAudioHardwareNoError;
}
OSStatus host_copy_from_storage(AudioServerPlugInHostRef, CFStringRef, CFTypeRef* out) {
  if (out) *out = nullptr;
  return kAudioHardwareUnknownPropertyError;
}
OSStatus host_write_to_storage(AudioServerPlugInHostRef, CFStringRef, CFTypeRef) {
  return kAudioHardwareUnsupportedOperationError;
}
OSStatus host_delete_from_storage(AudioServerPlugInHostRef, CFStringRef) {
  return kAudioHardwareUnsupportedOperationError;
}
OSStatus host_request_change(AudioServerPlugInHostRef, AudioObjectID, UInt64, void*) {
  return kAudioHardwareUnsupportedOperationError;
}
const AudioServerPlugInHostInterface g_host = {host_properties_changed, host_copy_from_storage,
                                               host_write_to_storage, host_delete_from_storage,
                                               host_request_change};

// --- plug-in property helpers -------------------------------------------------------

AudioObjectPropertyAddress
address(AudioObjectPropertySelector sel,
        AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return {sel, scope, kAudioObjectPropertyElementMain};
}

template <typename T>
bool plugin_get(AudioServerPlugInDriverRef drv, AudioObjectID obj,
                const AudioObjectPropertyAddress& a, T* out) {
  UInt32 size = 0;
  return (*drv)->GetPropertyData(drv, obj, 0, &a, 0, nullptr, sizeof(T), &size, out) == 0 &&
         size == sizeof(T);
}

std::vector<AudioObjectID> plugin_list(AudioServerPlugInDriverRef drv, AudioObjectID obj,
                                       const AudioObjectPropertyAddress& a) {
  UInt32 size = 0;
  if ((*drv)->GetPropertyDataSize(drv, obj, 0, &a, 0, nullptr, &size) != 0) return {};
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  if (ids.empty()) return ids;
  UInt32 got = 0;
  if ((*drv)->GetPropertyData(drv, obj, 0, &a, 0, nullptr, size, &got, ids.data()) != 0) return {};
  ids.resize(got / sizeof(AudioObjectID));
  return ids;
}

// The first stream of a scope and its channel count.
void plugin_stream(AudioServerPlugInDriverRef drv, AudioObjectID device,
                   AudioObjectPropertyScope scope, AudioObjectID* stream, UInt32* channels) {
  *stream = 0;
  *channels = 0;
  auto ids = plugin_list(drv, device, address(kAudioDevicePropertyStreams, scope));
  if (ids.empty()) return;
  AudioStreamBasicDescription f{};
  if (!plugin_get(drv, ids[0], address(kAudioStreamPropertyVirtualFormat), &f)) return;
  // The server moves interleaved 32-bit float only.
  if (f.mFormatID != kAudioFormatLinearPCM || !(f.mFormatFlags & kAudioFormatFlagIsFloat) ||
      f.mBitsPerChannel != 32 || f.mChannelsPerFrame == 0 || f.mChannelsPerFrame > kMaxChannels)
    return;
  *stream = ids[0];
  *channels = f.mChannelsPerFrame;
}

// --- bundles ---------------------------------------------------------------------

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Loads one bundle; the error text when it cannot be.
std::string load_bundle(const fs::path& bundle, std::unique_ptr<PlugIn>* out) {
  const std::string name = bundle.filename().string();
  std::string xml = read_file(bundle / "Contents" / "Info.plist");
  auto info = plist::parse(xml);
  if (xml.empty() || !info || !info->dict()) return name + ": no readable Contents/Info.plist";
  const plist::Value* exe = info->find("CFBundleExecutable");
  if (!exe || !exe->string() || exe->string()->empty() ||
      exe->string()->find('/') != std::string::npos)
    return name + ": no CFBundleExecutable";
  const plist::Value* types = info->find("CFPlugInTypes");
  const plist::Value* factories = info->find("CFPlugInFactories");
  CFStringRef type_text = CFUUIDCreateString(nullptr, kAudioServerPlugInTypeUUID);
  std::string type_key = CFStringGetCStringPtr(type_text, kCFStringEncodingUTF8);
  CFRelease(type_text);
  const plist::Value* ids = nullptr;
  if (types && types->dict()) {
    // Keys are compared as UUIDs, so their case does not matter.
    for (const auto& [k, v] : *types->dict()) {
      if (strcasecmp(k.c_str(), type_key.c_str()) == 0) ids = &v;
    }
  }
  if (!ids || !ids->array() || ids->array()->empty() || !factories || !factories->dict())
    return name + ": not an audio server plug-in";
  const std::string* factory_uuid = (*ids->array())[0].string();
  const std::string* factory_name = nullptr;
  if (factory_uuid) {
    for (const auto& [k, v] : *factories->dict()) {
      if (strcasecmp(k.c_str(), factory_uuid->c_str()) == 0) factory_name = v.string();
    }
  }
  if (!factory_name || factory_name->empty()) return name + ": no factory for the plug-in type";

  fs::path lib = bundle / "Contents" / "MacOS" / *exe->string();
  void* handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return name + ": " + dlerror();
  auto factory = reinterpret_cast<CFPlugInFactoryFunction>(dlsym(handle, factory_name->c_str()));
  if (!factory) return name + ": factory " + *factory_name + " not exported";
  auto* iunknown =
      static_cast<AudioServerPlugInDriverRef>(factory(nullptr, kAudioServerPlugInTypeUUID));
  if (!iunknown) return name + ": the factory returned nothing";
  void* driver_ptr = nullptr;
  HRESULT hr = (*iunknown)->QueryInterface(
      iunknown, CFUUIDGetUUIDBytes(kAudioServerPlugInDriverInterfaceUUID), &driver_ptr);
  if (hr != S_OK || !driver_ptr) return name + ": no driver interface";
  auto driver = static_cast<AudioServerPlugInDriverRef>(driver_ptr);
  OSStatus st = (*driver)->Initialize(driver, &g_host);
  if (st != 0) return name + ": Initialize failed (" + std::to_string(st) + ")";

  auto p = std::make_unique<PlugIn>();
  p->handle = handle;
  p->driver = driver;
  p->info.bundle_path = bundle.string();
  if (const plist::Value* id = info->find("CFBundleIdentifier"); id && id->string())
    p->info.bundle_id = *id->string();
  p->info.factory_name = *factory_name;
  CFStringRef fu = CFStringCreateWithCString(nullptr, factory_uuid->c_str(), kCFStringEncodingUTF8);
  p->info.factory_uuid = fu ? CFUUIDCreateFromString(nullptr, fu) : nullptr;
  if (fu) CFRelease(fu);
  p->info.factory = reinterpret_cast<void*>(factory);
  p->info.driver = driver;
  *out = std::move(p);
  return {};
}

std::shared_ptr<Device> make_device(UInt32 in_ch, UInt32 out_ch, UInt32 buffer_frames) {
  auto d = std::make_shared<Device>();
  d->id = g_next_id++;
  d->input_channels = in_ch;
  d->output_channels = out_ch;
  d->buffer_frames = buffer_frames;
  d->input.assign(size_t(kMaxBufferFrames) * std::max<UInt32>(in_ch, 1), 0.0f);
  d->mix.assign(size_t(kMaxBufferFrames) * std::max<UInt32>(out_ch, 1), 0.0f);
  for (ProcSlot& s : d->slots)
    s.output.assign(size_t(kMaxBufferFrames) * std::max<UInt32>(out_ch, 1), 0.0f);
  return d;
}

void publish_plugin_devices(PlugIn& p) {
  p.info.device_ids.clear();
  AudioServerPlugInDriverRef drv = p.driver;
  for (AudioObjectID local :
       plugin_list(drv, kAudioObjectPlugInObject, address(kAudioPlugInPropertyDeviceList))) {
    AudioObjectID in_stream, out_stream;
    UInt32 in_ch, out_ch;
    plugin_stream(drv, local, kAudioObjectPropertyScopeInput, &in_stream, &in_ch);
    plugin_stream(drv, local, kAudioObjectPropertyScopeOutput, &out_stream, &out_ch);
    auto d = make_device(in_ch, out_ch, g_config.default_buffer_frames);
    d->plugin = &p;
    d->object = local;
    d->input_stream = in_stream;
    d->output_stream = out_stream;
    Float64 rate = 0;
    if (plugin_get(drv, local, address(kAudioDevicePropertyNominalSampleRate), &rate) && rate > 0)
      d->nominal_rate = rate;
    p.info.device_ids.push_back(d->id);
    g_devices.push_back(std::move(d));
  }
}

// --- I/O ---------------------------------------------------------------------------

bool any_started(const Device& d) {
  for (const ProcSlot& s : d.slots)
    if (s.state.load() == kStarted) return true;
  return false;
}

// Host ticks per device frame.
double ticks_per_frame(const Device& d) {
  double rate = d.nominal_rate.load(std::memory_order_relaxed);
  if (d.simulated) rate *= 1.0 + d.sim.skew_ppm * 1e-6;
  return 1e9 * ticks_per_ns() / rate;
}

// The device's timeline reference: (sample time, host time).
void timeline(Device& d, Float64* sample, UInt64* host) {
  if (d.simulated) {
    *sample = 0;
    *host = d.start_host;
    return;
  }
  UInt64 seed = 0;
  AudioServerPlugInDriverRef drv = d.plugin->driver;
  if ((*drv)->GetZeroTimeStamp(drv, d.object, 0, sample, host, &seed) != 0) {
    *sample = 0;
    *host = d.start_host;
  }
}

uint64_t host_of_sample(Device& d, int64_t sample) {
  Float64 s0;
  UInt64 h0;
  timeline(d, &s0, &h0);
  double h = double(h0) + (double(sample) - s0) * ticks_per_frame(d);
  return h <= 0 ? 0 : uint64_t(h);
}

double sample_of_host(Device& d, uint64_t host) {
  Float64 s0;
  UInt64 h0;
  timeline(d, &s0, &h0);
  return s0 + (double(host) - double(h0)) / ticks_per_frame(d);
}

AudioTimeStamp stamp(double sample, uint64_t host) {
  AudioTimeStamp t{};
  t.mSampleTime = sample;
  t.mHostTime = host;
  t.mRateScalar = 1.0;
  t.mFlags = kAudioTimeStampSampleHostTimeValid | kAudioTimeStampRateScalarValid;
  return t;
}

// One I/O cycle: input [pos, pos + frames), output at pos + frames.
void run_cycle(Device& d) {
  const UInt32 frames = std::clamp(d.buffer_frames.load(std::memory_order_relaxed),
                                   kMinBufferFrames, kMaxBufferFrames);
  d.seq.fetch_add(1); // odd: procedures may run
  t_cycle_device = &d;
  const double tpf = ticks_per_frame(d);
  const uint64_t now_host = mach_absolute_time();
  Float64 zs;
  UInt64 zh;
  timeline(d, &zs, &zh);
  const double in_time = double(d.pos);
  const double out_time = double(d.pos + frames);
  AudioTimeStamp now = stamp(out_time, now_host);
  AudioTimeStamp input_time = stamp(in_time, uint64_t(double(zh) + (in_time - zs) * tpf));
  AudioTimeStamp output_time = stamp(out_time, uint64_t(double(zh) + (out_time - zs) * tpf));

  AudioServerPlugInIOCycleInfo info{};
  info.mIOCycleCounter = d.cycle_counter++;
  info.mNominalIOBufferFrameSize = frames;
  info.mCurrentTime = now;
  info.mInputTime = input_time;
  info.mOutputTime = output_time;
  info.mMainHostTicksPerFrame = UInt64(tpf);
  info.mDeviceHostTicksPerFrame = UInt64(tpf);

  const size_t in_samples = size_t(frames) * d.input_channels;
  const size_t out_samples = size_t(frames) * d.output_channels;
  AudioServerPlugInDriverRef drv = d.simulated ? nullptr : d.plugin->driver;
  auto will_do = [&](UInt32 op) {
    Boolean will = false, in_place = true;
    return (*drv)->WillDoIOOperation(drv, d.object, 0, op, &will, &in_place) == 0 && will;
  };
  auto io = [&](UInt32 op, AudioObjectID stream, UInt32 n, const AudioServerPlugInIOCycleInfo& at,
                float* buffer) {
    (*drv)->BeginIOOperation(drv, d.object, 0, op, n, &at);
    (*drv)->DoIOOperation(drv, d.object, stream, 0, op, n, &at, buffer, nullptr);
    (*drv)->EndIOOperation(drv, d.object, 0, op, n, &at);
  };

  // Input.
  if (d.input_channels > 0) {
    std::fill_n(d.input.data(), in_samples, 0.0f);
    if (d.simulated) {
      if (d.sim.input_source) d.sim.input_source(d.input.data(), frames, in_time);
    } else if (will_do(kAudioServerPlugInIOOperationReadInput)) {
      io(kAudioServerPlugInIOOperationReadInput, d.input_stream, frames, info, d.input.data());
    }
  }
  AudioBufferList in_list{};
  if (d.input_channels > 0) {
    in_list.mNumberBuffers = 1;
    in_list.mBuffers[0] = {d.input_channels, UInt32(in_samples * sizeof(float)), d.input.data()};
  }

  // Client procedures, then the mix of all of them: zeros when none writes, so
  // the device never replays what it was given in an earlier cycle.
  std::fill_n(d.mix.data(), out_samples, 0.0f);
  for (ProcSlot& s : d.slots) {
    if (s.state.load() != kStarted) continue;
    AudioBufferList out_list{};
    if (d.output_channels > 0) {
      std::fill_n(s.output.data(), out_samples, 0.0f);
      out_list.mNumberBuffers = 1;
      out_list.mBuffers[0] = {d.output_channels, UInt32(out_samples * sizeof(float)),
                              s.output.data()};
    }
    s.proc(d.id, &now, &in_list, &input_time, &out_list, &output_time, s.client_data);
    if (d.output_channels > 0)
      for (size_t i = 0; i < out_samples; ++i) d.mix[i] += s.output[i];
  }

  if (d.output_channels > 0) {
    if (d.simulated) {
      if (d.sim.output_sink) d.sim.output_sink(d.mix.data(), frames, out_time);
    } else if (will_do(kAudioServerPlugInIOOperationWriteMix)) {
      io(kAudioServerPlugInIOOperationWriteMix, d.output_stream, frames, info, d.mix.data());
    }
  }

  d.pos += frames;
  d.cycles.fetch_add(1, std::memory_order_relaxed);
  t_cycle_device = nullptr;
  d.seq.fetch_add(1); // even: no procedure runs
}

// Stops that procedures asked for from inside a cycle.
void settle_deferred_stops(Device& d) {
  for (int n = d.deferred_stops.exchange(0); n > 0; --n) {
    if (!d.simulated) (*d.plugin->driver)->StopIO(d.plugin->driver, d.object, 0);
  }
}

void sleep_until_host(Device& d, uint64_t host) {
  // Short sleeps so a stop is noticed promptly.
  for (;;) {
    if (!d.run.load(std::memory_order_relaxed)) return;
    uint64_t now = mach_absolute_time();
    if (now >= host) return;
    uint64_t ns = uint64_t(double(host - now) / ticks_per_ns());
    ns = std::min<uint64_t>(ns, 2'000'000);
    timespec ts{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
    nanosleep(&ts, nullptr);
  }
}

UInt32 cycle_frames(const Device& d) {
  return std::clamp(d.buffer_frames.load(std::memory_order_relaxed), kMinBufferFrames,
                    kMaxBufferFrames);
}

uint64_t stall_ticks(uint32_t ms) { return uint64_t(ms * 1e6 * ticks_per_ns()); }

// Far behind (a stall): skip to the present rather than replay it all.
void skip_if_far_behind(Device& d, UInt32 frames) {
  double now_sample = sample_of_host(d, mach_absolute_time());
  if (now_sample - double(d.pos + frames) >
      std::max(double(kMaxCatchUpCycles * frames), kMaxCatchUpFrames)) {
    int64_t target = int64_t(std::floor(now_sample)) - frames;
    d.skipped.fetch_add(uint64_t((target - d.pos) / frames), std::memory_order_relaxed);
    d.pos = target;
  }
}

void io_thread(Device* d) {
  pthread_setname_np(pthread_self(), "kp-audio-io");
  (void)request_realtime(kAudioIoPriority); // as a sound server's I/O threads run, where allowed
  while (d->run.load()) {
    const UInt32 frames = cycle_frames(*d);
    uint64_t wake = host_of_sample(*d, d->pos + frames);
    if (d->simulated && d->sim.jitter_us > 0) {
      d->rng ^= d->rng << 13;
      d->rng ^= d->rng >> 7;
      d->rng ^= d->rng << 17;
      wake += uint64_t(double(d->rng % (uint64_t(d->sim.jitter_us) * 1000 + 1)) * ticks_per_ns());
    }
    wake += stall_ticks(d->stall_ms.exchange(0));
    sleep_until_host(*d, wake);
    if (!d->run.load()) break;
    skip_if_far_behind(*d, frames);
    run_cycle(*d);
    settle_deferred_stops(*d);
    if (!any_started(*d)) break;
  }
  d->thread_done.store(true);
}

// Waits until a cycle that may have seen a procedure as started is over.
void wait_for_cycle(Device& d) {
  uint64_t s = d.seq.load();
  if ((s & 1) == 0) return;
  while (d.seq.load() == s) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

// Ends the I/O of an idle device. ctl_mu held.
void deactivate(Device& d) {
  d.run.store(false);
  if (d.thread.joinable()) d.thread.join();
  d.active = false;
  settle_deferred_stops(d);
}

// Starts the I/O of a device whose first procedure was just marked started. ctl_mu held.
void activate(Device& d) {
  d.pos = 0;
  d.cycle_counter = 0;
  d.start_host = mach_absolute_time();
  if (!d.simulated) {
    // The first start of the plug-in device restarted its timeline; take up where it is.
    d.pos = int64_t(std::floor(sample_of_host(d, mach_absolute_time())));
  }
  d.active = true;
  if (g_config.clock == ClockKind::RealTime) {
    d.run.store(true);
    d.thread_done.store(false);
    d.thread = std::thread(io_thread, &d);
  }
}

std::shared_ptr<Device> find_device(AudioObjectID id) {
  for (auto& d : g_devices)
    if (d->id == id) return d;
  return nullptr;
}

std::string start_locked(const ServerConfig& config) {
  if (g_running) return "the audio server is already running";
  g_config = config;
  g_config.default_buffer_frames =
      std::clamp(config.default_buffer_frames, kMinBufferFrames, kMaxBufferFrames);
  g_load_errors.clear();
  g_devices.clear();
  if (config.clock == ClockKind::Manual) HostClockSetManual(1'000'000'000);
  fs::path root = config.system_root.empty() ? fs::path("/") : fs::path(config.system_root);
  fs::path folder = root / "Library/Audio/Plug-Ins/HAL";
  std::vector<fs::path> bundles;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (e.path().extension() == ".driver" && e.is_directory(ec)) bundles.push_back(e.path());
  }
  std::sort(bundles.begin(), bundles.end());
  for (const fs::path& b : bundles) {
    std::string key = fs::weakly_canonical(b, ec).string();
    PlugIn* p = nullptr;
    for (auto& loaded : g_plugins)
      if (loaded->info.bundle_path == key) p = loaded.get();
    if (!p) {
      std::unique_ptr<PlugIn> fresh;
      std::string err = load_bundle(key, &fresh);
      if (!err.empty()) {
        g_load_errors.push_back(err);
        continue;
      }
      g_plugins.push_back(std::move(fresh));
      p = g_plugins.back().get();
    }
    publish_plugin_devices(*p);
    p->published = true;
  }
  g_running = true;
  return {};
}

// The server a client call talks to, started with the defaults on first use.
void ensure_running() {
  std::lock_guard lock(g_mu);
  if (g_running) return;
  ServerConfig c;
  if (const char* root = std::getenv("ORVANE_SYSTEM_ROOT")) c.system_root = root;
  start_locked(c);
}

std::shared_ptr<Device> lookup(AudioObjectID id) {
  ensure_running();
  std::lock_guard lock(g_mu);
  return find_device(id);
}

void stop_all_io(Device& d) {
  std::lock_guard lock(d.ctl_mu);
  int running = 0;
  for (ProcSlot& s : d.slots) {
    if (s.state.load() == kStarted) ++running;
    if (s.state.load() != kFree) s.state.store(kFree);
    delete s.record;
    s.record = nullptr;
  }
  wait_for_cycle(d);
  deactivate(d);
  if (!d.simulated)
    for (; running > 0; --running) (*d.plugin->driver)->StopIO(d.plugin->driver, d.object, 0);
}

// --- client properties -----------------------------------------------------------

OSStatus write_value(const void* value, UInt32 size, UInt32* io_size, void* out) {
  if (*io_size < size) return kAudioHardwareBadPropertySizeError;
  std::memcpy(out, value, size);
  *io_size = size;
  return 0;
}

OSStatus write_text(const std::string& s, UInt32* io_size, void* out) {
  if (*io_size < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
  CFStringRef str = CFStringCreateWithCString(nullptr, s.c_str(), kCFStringEncodingUTF8);
  if (!str) return kAudioHardwareUnspecifiedError;
  std::memcpy(out, &str, sizeof str);
  *io_size = sizeof str;
  return 0;
}

UInt32 stream_count(const Device& d, AudioObjectPropertyScope scope) {
  if (scope == kAudioObjectPropertyScopeInput) return d.input_channels > 0 ? 1 : 0;
  if (scope == kAudioObjectPropertyScopeOutput) return d.output_channels > 0 ? 1 : 0;
  return 0;
}

std::vector<AudioValueRange> rate_ranges(const Device& d) {
  std::vector<AudioValueRange> r;
  if (d.sim.available_rates.empty()) {
    double rate = d.nominal_rate.load();
    r.push_back({rate, rate});
  } else {
    for (double x : d.sim.available_rates) r.push_back({x, x});
  }
  return r;
}

// Properties the server answers for every device; false when it leaves it to the device.
bool server_property(const Device& d, const AudioObjectPropertyAddress& a, UInt32* size,
                     UInt32* io_size, void* out, OSStatus* status) {
  auto value = [&](const void* v, UInt32 n) {
    *size = n;
    if (io_size) *status = write_value(v, n, io_size, out);
  };
  switch (a.mSelector) {
  case kAudioDevicePropertyStreamConfiguration: {
    UInt32 n = stream_count(d, a.mScope);
    *size = UInt32(AudioBufferListSize(n));
    if (!io_size) return true;
    if (*io_size < *size) {
      *status = kAudioHardwareBadPropertySizeError;
      return true;
    }
    auto* list = static_cast<AudioBufferList*>(out);
    list->mNumberBuffers = n;
    if (n == 1) {
      UInt32 ch = a.mScope == kAudioObjectPropertyScopeInput ? d.input_channels : d.output_channels;
      list->mBuffers[0] = {ch, 0, nullptr};
    }
    *io_size = *size;
    *status = 0;
    return true;
  }
  case kAudioDevicePropertyBufferFrameSize: {
    UInt32 v = d.buffer_frames.load();
    value(&v, sizeof v);
    return true;
  }
  case kAudioDevicePropertyBufferFrameSizeRange: {
    AudioValueRange r{double(kMinBufferFrames), double(kMaxBufferFrames)};
    value(&r, sizeof r);
    return true;
  }
  // Ids inside these would be the plug-in's own; clients do not see streams.
  case kAudioObjectPropertyOwnedObjects:
  case kAudioDevicePropertyStreams:
  case kAudioObjectPropertyOwner:
    *status = kAudioHardwareUnknownPropertyError;
    return true;
  case kAudioDevicePropertyRelatedDevices: {
    UInt32 v = d.id;
    value(&v, sizeof v);
    return true;
  }
  default:
    break;
  }
  if (!d.simulated) return false;
  switch (a.mSelector) {
  case kAudioObjectPropertyBaseClass: {
    UInt32 v = kAudioObjectClassID;
    value(&v, 4);
    return true;
  }
  case kAudioObjectPropertyClass: {
    UInt32 v = kAudioDeviceClassID;
    value(&v, 4);
    return true;
  }
  case kAudioDevicePropertyDeviceUID:
  case kAudioDevicePropertyModelUID:
  case kAudioObjectPropertyName: {
    const auto& text = a.mSelector == kAudioObjectPropertyName ? d.sim.name : d.sim.uid;
    if (!text) {
      *status = kAudioHardwareUnknownPropertyError;
      return true;
    }
    *size = sizeof(CFStringRef);
    if (io_size) *status = write_text(*text, io_size, out);
    return true;
  }
  case kAudioObjectPropertyManufacturer:
    *size = sizeof(CFStringRef);
    if (io_size) *status = write_text(d.sim.manufacturer, io_size, out);
    return true;
  case kAudioDevicePropertyNominalSampleRate: {
    Float64 v = d.nominal_rate.load();
    value(&v, sizeof v);
    return true;
  }
  case kAudioDevicePropertyAvailableNominalSampleRates: {
    auto r = rate_ranges(d);
    *size = UInt32(r.size() * sizeof(AudioValueRange));
    if (io_size) {
      UInt32 n = std::min<UInt32>(*io_size / sizeof(AudioValueRange), UInt32(r.size()));
      std::memcpy(out, r.data(), n * sizeof(AudioValueRange));
      *io_size = n * sizeof(AudioValueRange);
      *status = 0;
    }
    return true;
  }
  case kAudioDevicePropertyDeviceIsRunning: {
    UInt32 v = any_started(d) ? 1 : 0;
    value(&v, 4);
    return true;
  }
  case kAudioDevicePropertyDeviceIsAlive: {
    UInt32 v = 1;
    value(&v, 4);
    return true;
  }
  case kAudioDevicePropertyTransportType: {
    UInt32 v = kAudioDeviceTransportTypeBuiltIn;
    value(&v, 4);
    return true;
  }
  case kAudioDevicePropertyLatency:
  case kAudioDevicePropertySafetyOffset: {
    UInt32 v = 0;
    value(&v, 4);
    return true;
  }
  default:
    *status = kAudioHardwareUnknownPropertyError;
    return true;
  }
}

OSStatus system_property(const AudioObjectPropertyAddress& a, UInt32 qualifier_size,
                         const void* qualifier, UInt32* size, UInt32* io_size, void* out) {
  std::vector<AudioObjectID> ids;
  {
    std::lock_guard lock(g_mu);
    for (auto& d : g_devices) ids.push_back(d->id);
  }
  switch (a.mSelector) {
  case kAudioHardwarePropertyDevices:
  case kAudioObjectPropertyOwnedObjects: {
    *size = UInt32(ids.size() * sizeof(AudioObjectID));
    if (io_size) {
      UInt32 n = std::min<UInt32>(*io_size / sizeof(AudioObjectID), UInt32(ids.size()));
      std::memcpy(out, ids.data(), n * sizeof(AudioObjectID));
      *io_size = n * sizeof(AudioObjectID);
    }
    return 0;
  }
  case kAudioHardwarePropertyTranslateUIDToDevice: {
    *size = sizeof(AudioObjectID);
    if (!io_size) return 0;
    CFStringRef uid = nullptr;
    if (qualifier_size != sizeof uid || !qualifier) return kAudioHardwareIllegalOperationError;
    std::memcpy(&uid, qualifier, sizeof uid);
    if (!uid || CFGetTypeID(uid) != CFStringGetTypeID()) return kAudioHardwareIllegalOperationError;
    AudioObjectID found = kAudioObjectUnknown;
    for (AudioObjectID id : ids) {
      CFStringRef u = nullptr;
      UInt32 n = sizeof u;
      AudioObjectPropertyAddress ua = address(kAudioDevicePropertyDeviceUID);
      if (AudioObjectGetPropertyData(id, &ua, 0, nullptr, &n, &u) == 0 && u) {
        bool eq = CFEqual(u, uid);
        CFRelease(u);
        if (eq) {
          found = id;
          break;
        }
      }
    }
    return write_value(&found, sizeof found, io_size, out);
  }
  case kAudioObjectPropertyClass:
  case kAudioObjectPropertyBaseClass: {
    UInt32 v = a.mSelector == kAudioObjectPropertyClass ? UInt32(kAudioSystemObjectClassID)
                                                        : UInt32(kAudioObjectClassID);
    *size = 4;
    return io_size ? write_value(&v, 4, io_size, out) : 0;
  }
  default:
    return kAudioHardwareUnknownPropertyError;
  }
}

// Size (io_size null) or data of a property.
OSStatus get_property(AudioObjectID object, const AudioObjectPropertyAddress* a,
                      UInt32 qualifier_size, const void* qualifier, UInt32* size, UInt32* io_size,
                      void* out) {
  if (!a || !size || (io_size && !out)) return kAudioHardwareIllegalOperationError;
  ensure_running();
  if (object == kAudioObjectSystemObject)
    return system_property(*a, qualifier_size, qualifier, size, io_size, out);
  auto d = lookup(object);
  if (!d) return kAudioHardwareBadObjectError;
  {
    std::lock_guard lock(g_mu);
    if (d->simulated && d->faults.fail_property_reads) return kAudioHardwareUnspecifiedError;
  }
  OSStatus status = 0;
  if (server_property(*d, *a, size, io_size, out, &status)) return status;
  AudioServerPlugInDriverRef drv = d->plugin->driver;
  if (!io_size)
    return (*drv)->GetPropertyDataSize(drv, d->object, getpid(), a, qualifier_size, qualifier,
                                       size);
  UInt32 written = 0;
  status = (*drv)->GetPropertyData(drv, d->object, getpid(), a, qualifier_size, qualifier, *io_size,
                                   &written, out);
  if (status == 0) *io_size = written;
  return status;
}

} // namespace

// --- server control --------------------------------------------------------------

std::string start_server(const ServerConfig& config) {
  std::lock_guard lock(g_mu);
  return start_locked(config);
}

void stop_server() {
  std::vector<std::shared_ptr<Device>> devices;
  bool manual;
  {
    std::lock_guard lock(g_mu);
    if (!g_running) return;
    devices.swap(g_devices);
    manual = g_config.clock == ClockKind::Manual;
  }
  for (auto& d : devices) stop_all_io(*d);
  std::lock_guard lock(g_mu);
  for (auto& p : g_plugins) {
    p->info.device_ids.clear();
    p->published = false;
  }
  g_running = false;
  if (manual) HostClockSetRealTime();
}

bool server_running() {
  std::lock_guard lock(g_mu);
  return g_running;
}

uint64_t host_time_ns() { return uint64_t(double(mach_absolute_time()) / ticks_per_ns()); }

void advance_manual_clock(uint64_t ns) {
  std::lock_guard manual(g_manual_mu);
  std::vector<std::shared_ptr<Device>> devices;
  {
    std::lock_guard lock(g_mu);
    if (!g_running || g_config.clock != ClockKind::Manual) return;
    devices = g_devices;
  }
  const uint64_t target = mach_absolute_time() + uint64_t(double(ns) * ticks_per_ns());
  for (;;) {
    // The device whose next cycle is due first.
    Device* next = nullptr;
    uint64_t next_wake = 0;
    for (auto& d : devices) {
      std::lock_guard lock(d->ctl_mu);
      if (!d->active || !any_started(*d)) continue;
      uint64_t wake =
          host_of_sample(*d, d->pos + cycle_frames(*d)) + stall_ticks(d->stall_ms.load());
      if (wake <= target && (!next || wake < next_wake)) {
        next = d.get();
        next_wake = wake;
      }
    }
    if (!next) break;
    if (next_wake > mach_absolute_time()) HostClockSetManual(next_wake);
    std::lock_guard lock(next->ctl_mu);
    if (!next->active || !any_started(*next)) continue;
    next->stall_ms.store(0);
    skip_if_far_behind(*next, cycle_frames(*next));
    run_cycle(*next);
    settle_deferred_stops(*next);
    if (!any_started(*next)) deactivate(*next);
  }
  if (target > mach_absolute_time()) HostClockSetManual(target);
}

std::vector<LoadedPlugIn> loaded_plugins() {
  std::lock_guard lock(g_mu);
  std::vector<LoadedPlugIn> out;
  if (!g_running) return out;
  for (auto& p : g_plugins)
    if (p->published) out.push_back(p->info);
  return out;
}

std::vector<std::string> load_errors() {
  std::lock_guard lock(g_mu);
  return g_load_errors;
}

AudioObjectID plugin_object_id(AudioObjectID device) {
  std::lock_guard lock(g_mu);
  auto d = find_device(device);
  return d && !d->simulated ? d->object : 0;
}

AudioObjectID add_simulated_device(const SimulatedDevice& config) {
  ensure_running();
  std::lock_guard lock(g_mu);
  UInt32 in_ch = std::min(config.input_channels, kMaxChannels);
  UInt32 out_ch = std::min(config.output_channels, kMaxChannels);
  auto d = make_device(in_ch, out_ch, g_config.default_buffer_frames);
  d->simulated = true;
  d->sim = config;
  d->nominal_rate = config.sample_rate > 0 ? config.sample_rate : 48000.0;
  AudioObjectID id = d->id;
  g_devices.push_back(std::move(d));
  return id;
}

void remove_simulated_device(AudioObjectID device) {
  std::shared_ptr<Device> d;
  {
    std::lock_guard lock(g_mu);
    auto it = std::find_if(g_devices.begin(), g_devices.end(),
                           [&](auto& x) { return x->id == device && x->simulated; });
    if (it == g_devices.end()) return;
    d = *it;
    g_devices.erase(it);
  }
  stop_all_io(*d);
}

void set_faults(AudioObjectID device, const Faults& faults) {
  std::lock_guard lock(g_mu);
  if (auto d = find_device(device); d && d->simulated) d->faults = faults;
}

void inject_stall(AudioObjectID device, uint32_t ms) {
  std::lock_guard lock(g_mu);
  if (auto d = find_device(device)) d->stall_ms.store(ms);
}

DeviceCounters device_counters(AudioObjectID device) {
  std::lock_guard lock(g_mu);
  auto d = find_device(device);
  if (!d) return {};
  return {d->cycles.load(), d->skipped.load()};
}

} // namespace hal

// --- client API -------------------------------------------------------------------

using namespace hal;

extern "C" {

Boolean AudioObjectHasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address) {
  UInt32 size = 0;
  return address && get_property(object, address, 0, nullptr, &size, nullptr, nullptr) == 0;
}

OSStatus AudioObjectIsPropertySettable(AudioObjectID object,
                                       const AudioObjectPropertyAddress* address,
                                       Boolean* out_settable) {
  if (!address || !out_settable) return kAudioHardwareIllegalOperationError;
  UInt32 size = 0;
  OSStatus st = get_property(object, address, 0, nullptr, &size, nullptr, nullptr);
  if (st != 0) return st;
  auto d = lookup(object);
  bool settable = false;
  if (d && address->mSelector == kAudioDevicePropertyBufferFrameSize) {
    settable = true;
  } else if (d && d->simulated) {
    settable = address->mSelector == kAudioDevicePropertyNominalSampleRate &&
               d->sim.available_rates.size() > 1;
  } else if (d) {
    Boolean s = false;
    (*d->plugin->driver)->IsPropertySettable(d->plugin->driver, d->object, getpid(), address, &s);
    settable = s;
  }
  *out_settable = settable;
  return 0;
}

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object,
                                        const AudioObjectPropertyAddress* address,
                                        UInt32 qualifier_size, const void* qualifier,
                                        UInt32* out_size) {
  if (!out_size) return kAudioHardwareIllegalOperationError;
  return get_property(object, address, qualifier_size, qualifier, out_size, nullptr, nullptr);
}

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifier_size, const void* qualifier, UInt32* io_size,
                                    void* out_data) {
  if (!io_size || !out_data) return kAudioHardwareIllegalOperationError;
  UInt32 size = 0;
  return get_property(object, address, qualifier_size, qualifier, &size, io_size, out_data);
}

OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifier_size, const void* qualifier, UInt32 data_size,
                                    const void* data) {
  if (!address || !data) return kAudioHardwareIllegalOperationError;
  auto d = lookup(object);
  if (!d)
    return object == kAudioObjectSystemObject ? kAudioHardwareUnsupportedOperationError
                                              : kAudioHardwareBadObjectError;
  switch (address->mSelector) {
  case kAudioDevicePropertyBufferFrameSize: {
    if (data_size != sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
    UInt32 frames;
    std::memcpy(&frames, data, sizeof frames);
    d->buffer_frames.store(std::clamp(frames, kMinBufferFrames, kMaxBufferFrames));
    return 0;
  }
  case kAudioDevicePropertyNominalSampleRate: {
    if (data_size != sizeof(Float64)) return kAudioHardwareBadPropertySizeError;
    Float64 rate;
    std::memcpy(&rate, data, sizeof rate);
    if (rate == d->nominal_rate.load()) return 0;
    if (!d->simulated) break;
    Faults faults;
    {
      std::lock_guard lock(g_mu);
      faults = d->faults;
    }
    bool offered = std::any_of(d->sim.available_rates.begin(), d->sim.available_rates.end(),
                               [&](double r) { return r == rate; });
    if (faults.refuse_rate || !offered) return kAudioDeviceUnsupportedFormatError;
    d->nominal_rate.store(rate);
    return 0;
  }
  default:
    break;
  }
  if (d->simulated) return kAudioHardwareUnknownPropertyError;
  AudioServerPlugInDriverRef drv = d->plugin->driver;
  return (*drv)->SetPropertyData(drv, d->object, getpid(), address, qualifier_size, qualifier,
                                 data_size, data);
}

OSStatus AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* client_data,
                                   AudioDeviceIOProcID* out_proc_id) {
  if (!proc || !out_proc_id) return kAudioHardwareIllegalOperationError;
  auto d = lookup(device);
  if (!d) return kAudioHardwareBadDeviceError;
  {
    std::lock_guard lock(g_mu);
    if (d->faults.refuse_create_ioproc) return kAudioHardwareIllegalOperationError;
  }
  std::lock_guard lock(d->ctl_mu);
  for (ProcSlot& s : d->slots) {
    if (s.state.load() != kFree) continue;
    s.proc = proc;
    s.client_data = client_data;
    s.record = new AudioDeviceIOProcRecord{0};
    s.state.store(kCreated);
    *out_proc_id = s.record;
    return 0;
  }
  return kAudioHardwareIllegalOperationError;
}

OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID proc_id) {
  auto d = lookup(device);
  if (!d) return kAudioHardwareBadDeviceError;
  if (!proc_id) return kAudioHardwareIllegalOperationError;
  {
    std::lock_guard lock(g_mu);
    if (d->faults.refuse_start) return kAudioHardwareNotRunningError;
  }
  std::lock_guard lock(d->ctl_mu);
  for (ProcSlot& s : d->slots) {
    if (s.record != proc_id || s.state.load() == kFree) continue;
    if (s.state.load() == kStarted) return 0;
    const bool running = any_started(*d);
    // Idle but not yet wound down (its last procedure stopped itself inside a cycle).
    if (!running && d->active) deactivate(*d);
    if (!d->simulated) {
      OSStatus st = (*d->plugin->driver)->StartIO(d->plugin->driver, d->object, 0);
      if (st != 0) return st;
    }
    s.state.store(kStarted);
    if (!running) activate(*d);
    return 0;
  }
  return kAudioHardwareIllegalOperationError;
}

OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID proc_id) {
  auto d = lookup(device);
  if (!d) return kAudioHardwareBadDeviceError;
  if (!proc_id) return kAudioHardwareIllegalOperationError;
  if (t_cycle_device == d.get()) {
    // From inside one of this device's procedures: no lock, the cycle settles it.
    for (ProcSlot& s : d->slots) {
      int started = kStarted;
      if (s.record == proc_id && s.state.compare_exchange_strong(started, kCreated))
        d->deferred_stops.fetch_add(1);
    }
    return 0;
  }
  std::lock_guard lock(d->ctl_mu);
  for (ProcSlot& s : d->slots) {
    if (s.record != proc_id || s.state.load() == kFree) continue;
    if (s.state.load() != kStarted) {
      // It may have stopped itself and still be inside its call.
      wait_for_cycle(*d);
      return 0;
    }
    s.state.store(kCreated);
    wait_for_cycle(*d);
    if (!any_started(*d)) deactivate(*d);
    if (!d->simulated) (*d->plugin->driver)->StopIO(d->plugin->driver, d->object, 0);
    return 0;
  }
  return kAudioHardwareIllegalOperationError;
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID proc_id) {
  auto d = lookup(device);
  if (!d) return kAudioHardwareBadDeviceError;
  if (!proc_id || t_cycle_device == d.get()) return kAudioHardwareIllegalOperationError;
  OSStatus st = AudioDeviceStop(device, proc_id);
  if (st != 0) return st;
  std::lock_guard lock(d->ctl_mu);
  for (ProcSlot& s : d->slots) {
    if (s.record != proc_id || s.state.load() == kFree) continue;
    s.state.store(kFree);
    delete s.record;
    s.record = nullptr;
    return 0;
  }
  return kAudioHardwareIllegalOperationError;
}

} // extern "C"
