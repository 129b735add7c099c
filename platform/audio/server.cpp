// The stand-in audio server: the C entry points of hardware.h, the hal:: calls that control
// the server, and its device registry. The work is in the units server_state.h lists; the
// entry points check their arguments, find the device and call them.

#include "platform/audio/server_state.h"
#include "platform/cf/host_clock.h"

#include <algorithm>
#include <cstdlib>

namespace hal::server {

// One process-wide server state, built on first use; its mutex mu guards the device list, the
// plug-ins and the configuration in this file.
ServerState& state() {
  static ServerState s;
  return s;
}

// Buffers are sized for kMaxBufferFrames whatever buffer_frames is, and are at least one channel
// wide, so a device with no inputs still has a non-empty input buffer.
std::shared_ptr<Device> make_device(UInt32 in_ch, UInt32 out_ch, UInt32 buffer_frames) {
  auto d = std::make_shared<Device>();
  // The id counter is never reset in this file, so ids are not reused after a stop and restart.
  d->id = state().next_id++;
  d->input_channels = in_ch;
  d->output_channels = out_ch;
  d->buffer_frames = buffer_frames;
  d->input.assign(size_t(kMaxBufferFrames) * std::max<UInt32>(in_ch, 1), 0.0f);
  d->mix.assign(size_t(kMaxBufferFrames) * std::max<UInt32>(out_ch, 1), 0.0f);
  for (ProcSlot& s : d->slots)
    s.output.assign(size_t(kMaxBufferFrames) * std::max<UInt32>(out_ch, 1), 0.0f);
  return d;
}

// A linear search; the caller must hold state().mu, as each caller here does.
std::shared_ptr<Device> find_device(AudioObjectID id) {
  for (auto& d : state().devices)
    if (d->id == id) return d;
  return nullptr;
}

namespace {

// Expects mu held. Returns an empty string on success and the reason text otherwise.
[[nodiscard]] std::string start_locked(const ServerConfig& config) {
  ServerState& s = state();
  if (s.running) return "the audio server is already running";
  s.config = config;
  // An out-of-range default buffer size is clamped, not rejected.
  s.config.default_buffer_frames =
      std::clamp(config.default_buffer_frames, kMinBufferFrames, kMaxBufferFrames);
  s.load_errors.clear();
  s.devices.clear();
  // The manual host clock is set before any plug-in loads; stop_server restores real time only
  // when this configuration chose Manual.
  if (config.clock == ClockKind::Manual) HostClockSetManual(1'000'000'000);
  // Loading errors do not fail the start: each is recorded in load_errors and the start still
  // reports success.
  load_and_publish_plugins(s);
  s.running = true;
  return {};
}

} // namespace

// Starts the server with default settings on the first use by any entry point; the system root may
// come from an environment variable.
void ensure_running() {
  ServerState& s = state();
  std::lock_guard lock(s.mu);
  if (s.running) return;
  ServerConfig c;
  if (const char* root = std::getenv("ORVANE_SYSTEM_ROOT")) c.system_root = root;
  // Cannot fail: the server is not running. A bundle that failed is in load_errors.
  (void)start_locked(c);
}

// Returns a shared_ptr, so the device stays alive for the caller even if it is unlisted after the
// lock is released.
std::shared_ptr<Device> lookup(AudioObjectID id) {
  ensure_running();
  std::lock_guard lock(state().mu);
  return find_device(id);
}

} // namespace hal::server

// --- server control --------------------------------------------------------------

namespace hal {

using namespace server;

std::string start_server(const ServerConfig& config) {
  std::lock_guard lock(state().mu);
  return start_locked(config);
}

// Devices are swapped out under the lock, so lookups stop finding them at once, and their I/O is
// then stopped without holding mu; the local vector keeps them alive meanwhile.
void stop_server() {
  ServerState& s = state();
  std::vector<std::shared_ptr<Device>> devices;
  bool manual;
  {
    std::lock_guard lock(s.mu);
    if (!s.running) return;
    devices.swap(s.devices);
    manual = s.config.clock == ClockKind::Manual;
  }
  for (auto& d : devices) stop_all_io(*d);
  std::lock_guard lock(s.mu);
  // Plug-ins stay loaded and only their published devices are forgotten, so a later start reuses
  // the loaded libraries.
  for (auto& p : s.plugins) {
    p->info.device_ids.clear();
    p->published = false;
  }
  s.running = false;
  if (manual) HostClockSetRealTime();
}

bool server_running() {
  std::lock_guard lock(state().mu);
  return state().running;
}

std::vector<LoadedPlugIn> loaded_plugins() {
  ServerState& s = state();
  std::lock_guard lock(s.mu);
  std::vector<LoadedPlugIn> out;
  // A stopped server reports no plug-ins, even though they stay loaded.
  if (!s.running) return out;
  for (auto& p : s.plugins)
    if (p->published) out.push_back(p->info);
  return out;
}

std::vector<std::string> load_errors() {
  std::lock_guard lock(state().mu);
  return state().load_errors;
}

AudioObjectID plugin_object_id(AudioObjectID device) {
  std::lock_guard lock(state().mu);
  auto d = find_device(device);
  // Simulated devices have no plug-in object, so they give 0, as unknown ids do.
  return d && !d->simulated ? d->object : 0;
}

AudioObjectID add_simulated_device(const SimulatedDevice& config) {
  ensure_running();
  ServerState& s = state();
  std::lock_guard lock(s.mu);
  // Channel counts above kMaxChannels are cut down without error.
  UInt32 in_ch = std::min(config.input_channels, kMaxChannels);
  UInt32 out_ch = std::min(config.output_channels, kMaxChannels);
  auto d = make_device(in_ch, out_ch, s.config.default_buffer_frames);
  d->simulated = true;
  d->sim = config;
  // A zero or negative rate falls back to 48000.
  d->nominal_rate = config.sample_rate > 0 ? config.sample_rate : 48000.0;
  AudioObjectID id = d->id;
  s.devices.push_back(std::move(d));
  return id;
}

// Only simulated devices can be removed; plug-in or unknown ids are ignored. I/O is stopped after
// the device is unlisted and the lock released, with d keeping it alive.
void remove_simulated_device(AudioObjectID device) {
  ServerState& s = state();
  std::shared_ptr<Device> d;
  {
    std::lock_guard lock(s.mu);
    auto it = std::find_if(s.devices.begin(), s.devices.end(),
                           [&](auto& x) { return x->id == device && x->simulated; });
    if (it == s.devices.end()) return;
    d = *it;
    s.devices.erase(it);
  }
  stop_all_io(*d);
}

void set_faults(AudioObjectID device, const Faults& faults) {
  std::lock_guard lock(state().mu);
  // Faults apply only to simulated devices.
  if (auto d = find_device(device); d && d->simulated) d->faults = faults;
}

void inject_stall(AudioObjectID device, uint32_t ms) {
  std::lock_guard lock(state().mu);
  // Any device, simulated or not, can be stalled; the value is stored atomically.
  if (auto d = find_device(device)) d->stall_ms.store(ms);
}

DeviceCounters device_counters(AudioObjectID device) {
  std::lock_guard lock(state().mu);
  auto d = find_device(device);
  if (!d) return {};
  // An unknown device gives zeroed counters.
  return {d->cycles.load(), d->skipped.load(), d->wakes.load()};
}

} // namespace hal

// --- client API -------------------------------------------------------------------

using namespace hal::server;

extern "C" {

Boolean AudioObjectHasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address) {
  UInt32 size = 0;
  // Existence is tested by asking for the property's size; any error, including a null address,
  // means false.
  return address && get_property(object, address, 0, nullptr, &size, nullptr, nullptr) == 0;
}

OSStatus AudioObjectIsPropertySettable(AudioObjectID object,
                                       const AudioObjectPropertyAddress* address,
                                       Boolean* out_settable) {
  if (!address || !out_settable) return kAudioHardwareIllegalOperationError;
  UInt32 size = 0;
  OSStatus st = get_property(object, address, 0, nullptr, &size, nullptr, nullptr);
  if (st != 0) return st;
  // Settability is asked only once the property is known to exist; an object with no registered
  // device is reported as not settable.
  auto d = lookup(object);
  *out_settable = d && property_settable(*d, *address);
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
  // The size-only output gets a scratch variable, while io_size and out_data go in the data slots.
  return get_property(object, address, qualifier_size, qualifier, &size, io_size, out_data);
}

OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifier_size, const void* qualifier, UInt32 data_size,
                                    const void* data) {
  if (!address || !data) return kAudioHardwareIllegalOperationError;
  auto d = lookup(object);
  // The system object gets 'unsupported' rather than 'bad object', since it is a valid target
  // whose properties cannot be set here.
  if (!d)
    return object == kAudioObjectSystemObject ? kAudioHardwareUnsupportedOperationError
                                              : kAudioHardwareBadObjectError;
  return set_property(*d, *address, qualifier_size, qualifier, data_size, data);
}

OSStatus AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* client_data,
                                   AudioDeviceIOProcID* out_proc_id) {
  if (!proc || !out_proc_id) return kAudioHardwareIllegalOperationError;
  auto d = lookup(device);
  if (!d) return kAudioHardwareBadDeviceError;
  {
    // faults is read under mu because set_faults writes it under mu.
    std::lock_guard lock(state().mu);
    if (d->faults.refuse_create_ioproc) return kAudioHardwareIllegalOperationError;
  }
  // The lock is released before create_proc is called.
  return create_proc(*d, proc, client_data, out_proc_id);
}

OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID proc_id) {
  auto d = lookup(device);
  if (!d) return kAudioHardwareBadDeviceError;
  if (!proc_id) return kAudioHardwareIllegalOperationError;
  {
    std::lock_guard lock(state().mu);
    if (d->faults.refuse_start) return kAudioHardwareNotRunningError;
  }
  return start_proc(*d, proc_id);
}

OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID proc_id) {
  auto d = lookup(device);
  if (!d) return kAudioHardwareBadDeviceError;
  if (!proc_id) return kAudioHardwareIllegalOperationError;
  return stop_proc(*d, proc_id);
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID proc_id) {
  auto d = lookup(device);
  if (!d) return kAudioHardwareBadDeviceError;
  // Destroying from within the device's own I/O cycle is refused. Otherwise the proc is stopped
  // first, and a stop failure aborts the destroy.
  if (!proc_id || in_cycle_of(*d)) return kAudioHardwareIllegalOperationError;
  OSStatus st = AudioDeviceStop(device, proc_id);
  if (st != 0) return st;
  return destroy_proc(*d, proc_id);
}

} // extern "C"
