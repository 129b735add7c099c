// The stand-in audio server's property tables: what it answers itself for the system object
// and for every device, and what it leaves to a plug-in device. Runs on client threads.

#include "platform/audio/server_state.h"

#include <algorithm>
#include <cstring>
#include <unistd.h>

namespace hal::server {
namespace {

// Fails with kAudioHardwareBadPropertySizeError when the caller's buffer is smaller than the
// value, and nothing is copied. On success io_size shrinks to the bytes written: a buffer of 8
// given for a 4-byte value ends with *io_size == 4.
[[nodiscard]] OSStatus write_value(const void* value, UInt32 size, UInt32* io_size, void* out) {
  if (*io_size < size) return kAudioHardwareBadPropertySizeError;
  std::memcpy(out, value, size);
  *io_size = size;
  return 0;
}

// The CFString is made under the Create rule, so the caller owns the reference placed in out and
// must release it. Only the pointer is copied, so the size check is against sizeof(CFStringRef),
// not the text's length.
[[nodiscard]] OSStatus write_text(const std::string& s, UInt32* io_size, void* out) {
  if (*io_size < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
  CFStringRef str = CFStringCreateWithCString(nullptr, s.c_str(), kCFStringEncodingUTF8);
  if (!str) return kAudioHardwareUnspecifiedError;
  std::memcpy(out, &str, sizeof str);
  *io_size = sizeof str;
  return 0;
}

// Where a property's answer goes: its size always, its data when io_size is given.
struct Answer {
  // Always set, even for a size-only query.
  UInt32* size;
  // Null means the caller asked only for the size, and nothing is written to out or status.
  UInt32* io_size;
  void* out;
  // Left as the caller initialised it unless a write happens or a branch sets an error.
  OSStatus* status;

  void value(const void* v, UInt32 n) {
    *size = n;
    if (io_size) *status = write_value(v, n, io_size, out);
  }
  void text(const std::string& s) {
    *size = sizeof(CFStringRef);
    if (io_size) *status = write_text(s, io_size, out);
  }
  // Unlike value, a short buffer is not an error: it gets as many whole items as fit. With
  // *io_size 10, item_size 4 and count 5, two items (8 bytes) are copied and *io_size becomes 8,
  // while *size still reports 20.
  void list(const void* items, UInt32 item_size, UInt32 count) {
    *size = item_size * count;
    if (io_size) {
      UInt32 n = std::min<UInt32>(*io_size / item_size, count);
      std::memcpy(out, items, n * item_size);
      *io_size = n * item_size;
      *status = 0;
    }
  }
};

// A device has at most one stream per direction, and only if it has channels in that direction;
// the global or any other scope counts none.
UInt32 stream_count(const Device& d, AudioObjectPropertyScope scope) {
  if (scope == kAudioObjectPropertyScopeInput) return d.input_channels > 0 ? 1 : 0;
  if (scope == kAudioObjectPropertyScopeOutput) return d.output_channels > 0 ? 1 : 0;
  return 0;
}

// Each range is a single rate (minimum equals maximum). With no offered list, the only range is
// the current nominal rate.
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

// The size follows from the stream count, so the global scope yields a list of zero buffers.
// Buffers carry only the channel count, with no data size and no data pointer.
void stream_configuration(const Device& d, AudioObjectPropertyScope scope, Answer& answer) {
  UInt32 n = stream_count(d, scope);
  *answer.size = UInt32(AudioBufferListSize(n));
  if (!answer.io_size) return;
  if (*answer.io_size < *answer.size) {
    *answer.status = kAudioHardwareBadPropertySizeError;
    return;
  }
  auto* list = static_cast<AudioBufferList*>(answer.out);
  list->mNumberBuffers = n;
  if (n == 1) {
    UInt32 ch = scope == kAudioObjectPropertyScopeInput ? d.input_channels : d.output_channels;
    list->mBuffers[0] = {ch, 0, nullptr};
  }
  *answer.io_size = *answer.size;
  *answer.status = 0;
}

// What a simulated device answers beyond what every device does.
void simulated_property(const Device& d, const AudioObjectPropertyAddress& a, Answer& answer) {
  switch (a.mSelector) {
  case kAudioObjectPropertyBaseClass: {
    UInt32 v = kAudioObjectClassID;
    answer.value(&v, 4);
    return;
  }
  case kAudioObjectPropertyClass: {
    UInt32 v = kAudioDeviceClassID;
    answer.value(&v, 4);
    return;
  }
  case kAudioDevicePropertyDeviceUID:
  case kAudioDevicePropertyModelUID:
  case kAudioObjectPropertyName: {
    // Name comes from sim.name, and both UID selectors come from sim.uid. An unset one makes the
    // device report that property as unknown.
    const auto& text = a.mSelector == kAudioObjectPropertyName ? d.sim.name : d.sim.uid;
    if (!text) {
      *answer.status = kAudioHardwareUnknownPropertyError;
      return;
    }
    answer.text(*text);
    return;
  }
  case kAudioObjectPropertyManufacturer:
    answer.text(d.sim.manufacturer);
    return;
  case kAudioDevicePropertyNominalSampleRate: {
    Float64 v = d.nominal_rate.load();
    answer.value(&v, sizeof v);
    return;
  }
  case kAudioDevicePropertyAvailableNominalSampleRates: {
    auto r = rate_ranges(d);
    answer.list(r.data(), sizeof(AudioValueRange), UInt32(r.size()));
    return;
  }
  // Running here means at least one procedure is in the started state.
  case kAudioDevicePropertyDeviceIsRunning: {
    UInt32 v = any_started(d) ? 1 : 0;
    answer.value(&v, 4);
    return;
  }
  case kAudioDevicePropertyDeviceIsAlive: {
    UInt32 v = 1;
    answer.value(&v, 4);
    return;
  }
  case kAudioDevicePropertyTransportType: {
    UInt32 v = kAudioDeviceTransportTypeBuiltIn;
    answer.value(&v, 4);
    return;
  }
  case kAudioDevicePropertyLatency:
  case kAudioDevicePropertySafetyOffset: {
    UInt32 v = 0;
    answer.value(&v, 4);
    return;
  }
  // Only status is set, so *size keeps whatever the caller passed in.
  default:
    *answer.status = kAudioHardwareUnknownPropertyError;
    return;
  }
}

// Properties the server answers for every device; false when it leaves it to the device.
bool server_property(const Device& d, const AudioObjectPropertyAddress& a, Answer& answer) {
  switch (a.mSelector) {
  case kAudioDevicePropertyStreamConfiguration:
    stream_configuration(d, a.mScope, answer);
    return true;
  // The stored value is what set_property clamped, so it stays inside the range reported just
  // below.
  case kAudioDevicePropertyBufferFrameSize: {
    UInt32 v = d.buffer_frames.load();
    answer.value(&v, sizeof v);
    return true;
  }
  case kAudioDevicePropertyBufferFrameSizeRange: {
    AudioValueRange r{double(kMinBufferFrames), double(kMaxBufferFrames)};
    answer.value(&r, sizeof r);
    return true;
  }
  // Ids inside these would be the plug-in's own; clients do not see streams.
  case kAudioObjectPropertyOwnedObjects:
  case kAudioDevicePropertyStreams:
  case kAudioObjectPropertyOwner:
    *answer.status = kAudioHardwareUnknownPropertyError;
    return true;
  // A device lists only itself as related.
  case kAudioDevicePropertyRelatedDevices: {
    UInt32 v = d.id;
    answer.value(&v, sizeof v);
    return true;
  }
  default:
    break;
  }
  // A plug-in device gets everything else from its driver; a simulated device never reaches a
  // driver.
  if (!d.simulated) return false;
  simulated_property(d, a, answer);
  return true;
}

// The published device whose UID equals uid, else kAudioObjectUnknown.
AudioObjectID device_of_uid(const std::vector<AudioObjectID>& ids, CFStringRef uid) {
  // Each UID is read through the public property call, which re-enters get_property, so the caller
  // must not hold ServerState::mu here. Devices whose UID read fails or yields null are skipped,
  // each string read is released, and the first match wins.
  for (AudioObjectID id : ids) {
    CFStringRef u = nullptr;
    UInt32 n = sizeof u;
    AudioObjectPropertyAddress ua = address(kAudioDevicePropertyDeviceUID);
    if (AudioObjectGetPropertyData(id, &ua, 0, nullptr, &n, &u) == 0 && u) {
      bool eq = CFEqual(u, uid);
      CFRelease(u);
      if (eq) return id;
    }
  }
  return kAudioObjectUnknown;
}

[[nodiscard]] OSStatus system_property(const AudioObjectPropertyAddress& a, UInt32 qualifier_size,
                                       const void* qualifier, UInt32* size, UInt32* io_size,
                                       void* out) {
  // Ids are copied under the lock and the lock is released before answering, which lets
  // device_of_uid re-enter get_property.
  std::vector<AudioObjectID> ids;
  {
    ServerState& s = state();
    std::lock_guard lock(s.mu);
    for (auto& d : s.devices) ids.push_back(d->id);
  }
  OSStatus status = 0;
  Answer answer{size, io_size, out, &status};
  switch (a.mSelector) {
  case kAudioHardwarePropertyDevices:
  case kAudioObjectPropertyOwnedObjects:
    answer.list(ids.data(), sizeof(AudioObjectID), UInt32(ids.size()));
    return 0;
  case kAudioHardwarePropertyTranslateUIDToDevice: {
    *size = sizeof(AudioObjectID);
    if (!io_size) return 0;
    CFStringRef uid = nullptr;
    // The qualifier must be exactly one CFStringRef, and its type is checked at the next step
    // before CFEqual uses it.
    if (qualifier_size != sizeof uid || !qualifier) return kAudioHardwareIllegalOperationError;
    std::memcpy(&uid, qualifier, sizeof uid);
    if (!uid || CFGetTypeID(uid) != CFStringGetTypeID()) return kAudioHardwareIllegalOperationError;
    AudioObjectID found = device_of_uid(ids, uid);
    // No match is not an error: kAudioObjectUnknown is written and the call succeeds.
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

} // namespace

OSStatus get_property(AudioObjectID object, const AudioObjectPropertyAddress* a,
                      UInt32 qualifier_size, const void* qualifier, UInt32* size, UInt32* io_size,
                      void* out) {
  // size is always required, and out is required whenever io_size asks for data.
  if (!a || !size || (io_size && !out)) return kAudioHardwareIllegalOperationError;
  ensure_running();
  if (object == kAudioObjectSystemObject)
    return system_property(*a, qualifier_size, qualifier, size, io_size, out);
  auto d = lookup(object);
  if (!d) return kAudioHardwareBadObjectError;
  {
    ServerState& s = state();
    std::lock_guard lock(s.mu);
    // Faults live under ServerState::mu and apply only to simulated devices; every property read
    // fails while this one is set.
    if (d->simulated && d->faults.fail_property_reads) return kAudioHardwareUnspecifiedError;
  }
  OSStatus status = 0;
  Answer answer{size, io_size, out, &status};
  if (server_property(*d, *a, answer)) return status;
  AudioServerPlugInDriverRef drv = d->plugin->driver;
  // A size-only query goes straight to the driver's size call.
  if (!io_size)
    return (*drv)->GetPropertyDataSize(drv, d->object, getpid(), a, qualifier_size, qualifier,
                                       size);
  UInt32 written = 0;
  // The driver is given *io_size as its buffer size and reports what it wrote, and io_size is
  // updated only on success.
  status = (*drv)->GetPropertyData(drv, d->object, getpid(), a, qualifier_size, qualifier, *io_size,
                                   &written, out);
  if (status == 0) *io_size = written;
  return status;
}

bool property_settable(Device& d, const AudioObjectPropertyAddress& a) {
  // Buffer size is settable on every device, since the server stores it itself.
  if (a.mSelector == kAudioDevicePropertyBufferFrameSize) return true;
  // A simulated rate is settable only when there is more than one offered rate to choose from.
  if (d.simulated)
    return a.mSelector == kAudioDevicePropertyNominalSampleRate && d.sim.available_rates.size() > 1;
  Boolean s = false;
  // A refusal leaves s false: not settable.
  (*d.plugin->driver)->IsPropertySettable(d.plugin->driver, d.object, getpid(), &a, &s);
  return s;
}

OSStatus set_property(Device& d, const AudioObjectPropertyAddress& a, UInt32 qualifier_size,
                      const void* qualifier, UInt32 data_size, const void* data) {
  switch (a.mSelector) {
  case kAudioDevicePropertyBufferFrameSize: {
    if (data_size != sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
    UInt32 frames;
    std::memcpy(&frames, data, sizeof frames);
    // Out-of-range sizes are clamped, not refused: a request below kMinBufferFrames stores
    // kMinBufferFrames.
    d.buffer_frames.store(std::clamp(frames, kMinBufferFrames, kMaxBufferFrames));
    return 0;
  }
  case kAudioDevicePropertyNominalSampleRate: {
    if (data_size != sizeof(Float64)) return kAudioHardwareBadPropertySizeError;
    Float64 rate;
    std::memcpy(&rate, data, sizeof rate);
    // Setting the current rate succeeds at once, skipping the offered list, the faults and, for a
    // plug-in device, the driver.
    if (rate == d.nominal_rate.load()) return 0;
    if (!d.simulated) break;
    // Faults are copied under ServerState::mu so the checks below run without the lock.
    Faults faults;
    {
      ServerState& s = state();
      std::lock_guard lock(s.mu);
      faults = d.faults;
    }
    bool offered = std::any_of(d.sim.available_rates.begin(), d.sim.available_rates.end(),
                               [&](double r) { return r == rate; });
    if (faults.refuse_rate || !offered) return kAudioDeviceUnsupportedFormatError;
    d.nominal_rate.store(rate);
    return 0;
  }
  default:
    break;
  }
  // Apart from the two selectors above, a simulated device has nothing settable.
  if (d.simulated) return kAudioHardwareUnknownPropertyError;
  AudioServerPlugInDriverRef drv = d.plugin->driver;
  return (*drv)->SetPropertyData(drv, d.object, getpid(), &a, qualifier_size, qualifier, data_size,
                                 data);
}

} // namespace hal::server
