// OrvaneAudio: an audio server plug-in publishing two virtual loopback devices,
// "Orvane Speaker" and "Orvane Microphone". What a device's output stream is
// given comes back on the same device's input stream.
//
// Plain functions, static tables and fixed global records behind the driver
// interface table. Nothing on the I/O path (DoIOOperation, GetZeroTimeStamp) locks or
// allocates; a device's mutex orders only the StartIO calls of its clients.
//
// Results: every interface operation answers an OSStatus, as the interface requires.

#include "core/dsp/gap_concealer.h"
#include "platform/audio/driver_interface.h"
#include "platform/cf/host_clock.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <pthread.h>

#ifndef ORVANE_AUDIO_MANUFACTURER
// Used by maker_name when the build defines no name of its own.
#define ORVANE_AUDIO_MANUFACTURER "Vardmoor"
#endif

namespace {

constexpr Float64 kSampleRate = 48000.0;
constexpr UInt32 kChannels = 2;
// 16384 frames hold about 0.34 s at 48 kHz; being a power of two, kRingMask (16383) gives any
// frame's slot.
constexpr UInt32 kRingFrames = 16384;
constexpr UInt64 kRingMask = kRingFrames - 1;
// A zero time stamp falls every 2048 frames, about 42.7 ms at 48 kHz.
constexpr UInt32 kZeroTimeStampPeriod = 2048;
// A read is bridged in stretches of this many frames, one channel at a time.
constexpr UInt32 kLaneFrames = 256;

static_assert((kRingFrames & kRingMask) == 0, "the ring is indexed by masking");

// Fixed IDs for the plug-in, both devices and their streams; find_object maps each back to its
// record.
enum : AudioObjectID {
  kPlugInId = 1,
  kSpeakerDeviceId = 2,
  kSpeakerInputStreamId = 3,
  kSpeakerOutputStreamId = 4,
  kMicDeviceId = 5,
  kMicInputStreamId = 6,
  kMicOutputStreamId = 7,
};

// The frames the writes since StartIO covered without a break, and what bridges a read that
// reaches outside them: when the writer came late and its cycles were skipped, or a read
// reaches past the last write, the last audio read continues and fades instead of a step into
// silence or audio from a lap ago. The device's I/O thread only, once it runs.
struct WrittenRun {
  bool any = false; // nothing written yet: reads give the ring as it is
  // The half-open range [from, end) of sample times written without a break.
  SInt64 from = 0, end = 0;
  // One concealer per channel, so each channel bridges from its own last samples.
  kp::GapConcealer conceal[kChannels];
  // Scratch space for one channel of one stretch, reused for every channel and stretch, so
  // read_pipe needs no buffer of its own.
  float lane[kLaneFrames] = {};
};

struct LoopbackDevice {
  AudioObjectID object_id;
  AudioObjectID input_stream_id;
  AudioObjectID output_stream_id;
  CFStringRef name;
  CFStringRef uid;
  // Interleaved left and right: frame f occupies ring[(f & kRingMask) * 2] and the float after it.
  float ring[kRingFrames * kChannels];
  // StartIO calls not yet matched by StopIO; the device reports itself running while this is
  // nonzero.
  std::atomic<UInt32> io_client_count;
  std::atomic<UInt64> anchor_host_time; // sample time 0 of the running timeline
  // Initialised statically in gDevices and held only around StartIO's first-client setup.
  pthread_mutex_t mutex;
  WrittenRun written = {};
};

// Forward declarations of the interface operations.
HRESULT QueryInterface(void* driver, REFIID uuid, LPVOID* out_interface);
ULONG AddRef(void* driver);
ULONG Release(void* driver);
OSStatus Initialize(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
OSStatus CreateDevice(AudioServerPlugInDriverRef, CFTypeRef, const AudioServerPlugInClientInfo*,
                      AudioObjectID*);
OSStatus DestroyDevice(AudioServerPlugInDriverRef, AudioObjectID);
OSStatus AddDeviceClient(AudioServerPlugInDriverRef, AudioObjectID,
                         const AudioServerPlugInClientInfo*);
OSStatus RemoveDeviceClient(AudioServerPlugInDriverRef, AudioObjectID,
                            const AudioServerPlugInClientInfo*);
OSStatus PerformDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID, UInt64, void*);
OSStatus AbortDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID, UInt64, void*);
Boolean HasProperty(AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                    const AudioObjectPropertyAddress* address);
OSStatus IsPropertySettable(AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                            const AudioObjectPropertyAddress* address, Boolean* out_settable);
OSStatus GetPropertyDataSize(AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                             const AudioObjectPropertyAddress* address, UInt32, const void*,
                             UInt32* out_size);
OSStatus GetPropertyData(AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                         const AudioObjectPropertyAddress* address, UInt32 qualifier_size,
                         const void* qualifier, UInt32 data_size, UInt32* out_size, void* out_data);
OSStatus SetPropertyData(AudioServerPlugInDriverRef, AudioObjectID, pid_t,
                         const AudioObjectPropertyAddress*, UInt32, const void*, UInt32,
                         const void*);
OSStatus StartIO(AudioServerPlugInDriverRef, AudioObjectID object, UInt32);
OSStatus StopIO(AudioServerPlugInDriverRef, AudioObjectID object, UInt32);
OSStatus GetZeroTimeStamp(AudioServerPlugInDriverRef, AudioObjectID object, UInt32,
                          Float64* out_sample_time, UInt64* out_host_time, UInt64* out_seed);
OSStatus WillDoIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32 operation,
                           Boolean* out_will_do, Boolean* out_will_do_in_place);
OSStatus BeginIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32,
                          const AudioServerPlugInIOCycleInfo*);
OSStatus DoIOOperation(AudioServerPlugInDriverRef, AudioObjectID object, AudioObjectID, UInt32,
                       UInt32 operation, UInt32 frame_count,
                       const AudioServerPlugInIOCycleInfo* cycle_info, void* main_buffer, void*);
OSStatus EndIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32,
                        const AudioServerPlugInIOCycleInfo*);

// The entries follow the field order of AudioServerPlugInDriverInterface; the leading nullptr
// fills its reserved slot.
AudioServerPlugInDriverInterface gInterface = {
    nullptr,
    QueryInterface,
    AddRef,
    Release,
    Initialize,
    CreateDevice,
    DestroyDevice,
    AddDeviceClient,
    RemoveDeviceClient,
    PerformDeviceConfigurationChange,
    AbortDeviceConfigurationChange,
    HasProperty,
    IsPropertySettable,
    GetPropertyDataSize,
    GetPropertyData,
    SetPropertyData,
    StartIO,
    StopIO,
    GetZeroTimeStamp,
    WillDoIOOperation,
    BeginIOOperation,
    DoIOOperation,
    EndIOOperation,
};
// The driver ref handed out is the address of this pointer, a pointer to a pointer to the table,
// which is the layout the host dereferences.
AudioServerPlugInDriverInterface* gInterfacePtr = &gInterface;

// Guards gRefCount and the one-time setup in Initialize.
pthread_mutex_t gPlugInMu = PTHREAD_MUTEX_INITIALIZER;
// Counted up by QueryInterface and AddRef and down by Release, never below zero; no state is freed
// at zero, since all of it is static.
UInt32 gRefCount = 0;
bool gInitialized = false; // guarded by gPlugInMu
AudioServerPlugInHostRef gHost = nullptr;
// Host clock ticks per frame, set by the first Initialize; with a timebase of 125/3 it is 3e9 /
// 125 / 48000 = 500.
Float64 gHostTicksPerFrame = 0.0;

// The mutexes are initialised statically, so a repeated Initialize never
// re-initialises one that a running device may hold. They are default mutexes, each locked and
// unlocked in pairs on one thread, which cannot fail: their results are not looked at.
LoopbackDevice gDevices[2] = {
    {kSpeakerDeviceId,
     kSpeakerInputStreamId,
     kSpeakerOutputStreamId,
     nullptr,
     nullptr,
     {},
     {0},
     {0},
     PTHREAD_MUTEX_INITIALIZER},
    {kMicDeviceId,
     kMicInputStreamId,
     kMicOutputStreamId,
     nullptr,
     nullptr,
     {},
     {0},
     {0},
     PTHREAD_MUTEX_INITIALIZER},
};

AudioServerPlugInDriverRef driver_ref() { return &gInterfacePtr; }

CFStringRef maker_name() { return CFSTR(ORVANE_AUDIO_MANUFACTURER); }

// --- objects ----------------------------------------------------------------

enum class ObjectKind { None, PlugIn, Device, InputStream, OutputStream };

// Which kind of object an ID names and, for a device or one of its streams, that device's record.
struct Target {
  ObjectKind kind = ObjectKind::None;
  LoopbackDevice* device = nullptr;
};

// Checks the plug-in ID first, then each device's three IDs; an unknown ID gives kind None with a
// null device.
Target find_object(AudioObjectID id) {
  if (id == kPlugInId) return {ObjectKind::PlugIn, nullptr};
  for (LoopbackDevice& d : gDevices) {
    if (id == d.object_id) return {ObjectKind::Device, &d};
    if (id == d.input_stream_id) return {ObjectKind::InputStream, &d};
    if (id == d.output_stream_id) return {ObjectKind::OutputStream, &d};
  }
  return {};
}

LoopbackDevice* find_device_record(AudioObjectID id) { return find_object(id).device; }

// --- property values --------------------------------------------------------

enum class ValueKind { Fixed, Text, List, Empty, UIDToDevice };

// A channel layout with room for two descriptions, because the system's AudioChannelLayout
// declares only one.
struct ChannelLayout2 {
  AudioChannelLayoutTag mChannelLayoutTag;
  AudioChannelBitmap mChannelBitmap;
  UInt32 mNumberChannelDescriptions;
  AudioChannelDescription mChannelDescriptions[2];
};
// These sizes keep every Fixed value inside Value::bytes: the largest,
// AudioStreamRangedDescription, fills all 56 bytes, and the layout is 12 header bytes plus 2 x 20.
static_assert(sizeof(AudioStreamBasicDescription) == 40);
static_assert(sizeof(AudioStreamRangedDescription) == 56);
static_assert(sizeof(AudioValueRange) == 16);
static_assert(sizeof(ChannelLayout2) == 52);

// One property's answer, built on the stack for each call; kind selects the field that holds it
// and how GetPropertyData copies it out.
struct Value {
  ValueKind kind = ValueKind::Empty;
  UInt32 size = 0; // Fixed: bytes; Text: 8; List: 4 x count
  // Aligned to 8 for the Float64 members of the stream descriptions copied in.
  alignas(8) unsigned char bytes[56] = {};
  // Not retained here; GetPropertyData retains the string when it hands it out.
  CFStringRef text = nullptr;
  AudioObjectID ids[2] = {};
  UInt32 id_count = 0;
};

template <typename T>
void set_fixed(Value& v, const T& x) {
  static_assert(sizeof(T) <= sizeof(v.bytes));
  v.kind = ValueKind::Fixed;
  v.size = sizeof(T);
  std::memcpy(v.bytes, &x, sizeof(T));
}

void set_text(Value& v, CFStringRef s) {
  v.kind = ValueKind::Text;
  v.size = sizeof(CFStringRef);
  v.text = s;
}

void set_list(Value& v, AudioObjectID a, AudioObjectID b, UInt32 count) {
  v.kind = ValueKind::List;
  v.ids[0] = a;
  v.ids[1] = b;
  v.id_count = count;
  // With count 2 the size is 8 bytes; an unused id slot is carried but never copied out.
  v.size = count * UInt32(sizeof(AudioObjectID));
}

void set_empty(Value& v) {
  v.kind = ValueKind::Empty;
  v.size = 0;
}

// Interleaved native 32-bit float stereo: one frame per packet and 8 bytes per frame.
AudioStreamBasicDescription stream_format() {
  AudioStreamBasicDescription f{};
  f.mSampleRate = kSampleRate;
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags = kAudioFormatFlagsNativeFloatPacked;
  f.mBytesPerPacket = kChannels * sizeof(float);
  f.mFramesPerPacket = 1;
  f.mBytesPerFrame = kChannels * sizeof(float);
  f.mChannelsPerFrame = kChannels;
  f.mBitsPerChannel = 32;
  f.mReserved = 0;
  return f;
}

// The plug-in object's properties; false makes the callers report an unknown property.
bool plugin_value(AudioObjectPropertySelector selector, Value& v) {
  switch (selector) {
  case kAudioObjectPropertyBaseClass:
    set_fixed(v, UInt32(kAudioObjectClassID));
    return true;
  case kAudioObjectPropertyClass:
    set_fixed(v, UInt32(kAudioPlugInClassID));
    return true;
  case kAudioObjectPropertyOwner:
    set_fixed(v, UInt32(kAudioObjectUnknown));
    return true;
  case kAudioObjectPropertyManufacturer:
    set_text(v, maker_name());
    return true;
  case kAudioObjectPropertyOwnedObjects:
  case kAudioPlugInPropertyDeviceList:
    set_list(v, kSpeakerDeviceId, kMicDeviceId, 2);
    return true;
  case kAudioPlugInPropertyBoxList:
    set_empty(v);
    return true;
  case kAudioPlugInPropertyResourceBundle:
    set_text(v, CFSTR(""));
    return true;
  case kAudioPlugInPropertyTranslateUIDToBox:
    set_fixed(v, UInt32(kAudioObjectUnknown));
    return true;
  case kAudioPlugInPropertyTranslateUIDToDevice:
    // Only the size is known here; the lookup needs the qualifier, so it happens in translate_uid
    // during GetPropertyData.
    v.kind = ValueKind::UIDToDevice;
    v.size = sizeof(AudioObjectID);
    return true;
  default:
    return false;
  }
}

// A device's timing, format, channels and streams.
bool device_io_value(const LoopbackDevice& d, const AudioObjectPropertyAddress& a, Value& v) {
  switch (a.mSelector) {
  case kAudioDevicePropertyLatency:
    set_fixed(v, UInt32(0));
    return true;
  case kAudioDevicePropertySafetyOffset:
    set_fixed(v, UInt32(0));
    return true;
  case kAudioObjectPropertyControlList:
    set_empty(v);
    return true;
  case kAudioDevicePropertyNominalSampleRate:
    set_fixed(v, kSampleRate);
    return true;
  case kAudioDevicePropertyAvailableNominalSampleRates:
    // One range whose minimum and maximum are both 48 kHz, the sole rate on offer.
    set_fixed(v, AudioValueRange{kSampleRate, kSampleRate});
    return true;
  case kAudioDevicePropertyZeroTimeStampPeriod:
    set_fixed(v, kZeroTimeStampPeriod);
    return true;
  case kAudioDevicePropertyPreferredChannelsForStereo: {
    // Channels are numbered from 1: left is 1 and right is 2.
    const UInt32 channels[2] = {1, 2};
    set_fixed(v, channels);
    return true;
  }
  case kAudioDevicePropertyPreferredChannelLayout: {
    ChannelLayout2 layout{};
    layout.mChannelLayoutTag = kAudioChannelLayoutTag_UseChannelDescriptions;
    layout.mNumberChannelDescriptions = 2;
    layout.mChannelDescriptions[0].mChannelLabel = kAudioChannelLabel_Left;
    layout.mChannelDescriptions[1].mChannelLabel = kAudioChannelLabel_Right;
    set_fixed(v, layout);
    return true;
  }
  case kAudioDevicePropertyStreams:
    // A scope other than these three has no streams: size and data agree on nothing.
    if (a.mScope == kAudioObjectPropertyScopeGlobal)
      set_list(v, d.input_stream_id, d.output_stream_id, 2);
    else if (a.mScope == kAudioObjectPropertyScopeInput)
      set_list(v, d.input_stream_id, 0, 1);
    else if (a.mScope == kAudioObjectPropertyScopeOutput)
      set_list(v, d.output_stream_id, 0, 1);
    else
      set_list(v, 0, 0, 0);
    return true;
  default:
    return false;
  }
}

// A device's identity and state, then device_io_value.
bool device_value(const LoopbackDevice& d, const AudioObjectPropertyAddress& a, Value& v) {
  switch (a.mSelector) {
  case kAudioObjectPropertyBaseClass:
    set_fixed(v, UInt32(kAudioObjectClassID));
    return true;
  case kAudioObjectPropertyClass:
    set_fixed(v, UInt32(kAudioDeviceClassID));
    return true;
  case kAudioObjectPropertyOwner:
    set_fixed(v, UInt32(kPlugInId));
    return true;
  case kAudioObjectPropertyName:
    set_text(v, d.name);
    return true;
  case kAudioObjectPropertyManufacturer:
    set_text(v, maker_name());
    return true;
  case kAudioObjectPropertyOwnedObjects:
    set_list(v, d.input_stream_id, d.output_stream_id, 2);
    return true;
  case kAudioDevicePropertyDeviceUID:
  case kAudioDevicePropertyModelUID:
    set_text(v, d.uid);
    return true;
  case kAudioDevicePropertyTransportType:
    set_fixed(v, UInt32(kAudioDeviceTransportTypeVirtual));
    return true;
  case kAudioDevicePropertyRelatedDevices:
    // The related-device list holds only the device itself.
    set_fixed(v, UInt32(d.object_id));
    return true;
  case kAudioDevicePropertyClockDomain:
    // Both devices report the same clock domain value.
    set_fixed(v, UInt32(1));
    return true;
  case kAudioDevicePropertyDeviceIsAlive:
    set_fixed(v, UInt32(1));
    return true;
  case kAudioDevicePropertyDeviceIsRunning:
    // Read without the mutex; the acquire load pairs with the acq_rel updates in StartIO and
    // StopIO.
    set_fixed(v, UInt32(d.io_client_count.load(std::memory_order_acquire) != 0 ? 1 : 0));
    return true;
  case kAudioDevicePropertyDeviceCanBeDefaultDevice:
    set_fixed(v, UInt32(1));
    return true;
  case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
    set_fixed(v, UInt32(0));
    return true;
  case kAudioDevicePropertyIsHidden:
    set_fixed(v, UInt32(0));
    return true;
  default:
    // Any selector not about identity or state goes on to device_io_value, which returns false for
    // one it does not know.
    return device_io_value(d, a, v);
  }
}

bool stream_value(const LoopbackDevice& d, bool input, AudioObjectPropertySelector selector,
                  Value& v) {
  switch (selector) {
  case kAudioObjectPropertyBaseClass:
    set_fixed(v, UInt32(kAudioObjectClassID));
    return true;
  case kAudioObjectPropertyClass:
    set_fixed(v, UInt32(kAudioStreamClassID));
    return true;
  case kAudioObjectPropertyOwner:
    set_fixed(v, UInt32(d.object_id));
    return true;
  case kAudioStreamPropertyIsActive:
    set_fixed(v, UInt32(1));
    return true;
  case kAudioStreamPropertyDirection:
    // Direction 1 marks an input stream and 0 an output stream.
    set_fixed(v, UInt32(input ? 1 : 0));
    return true;
  case kAudioStreamPropertyTerminalType:
    set_fixed(v,
              UInt32(input ? kAudioStreamTerminalTypeMicrophone : kAudioStreamTerminalTypeSpeaker));
    return true;
  case kAudioStreamPropertyStartingChannel:
    set_fixed(v, UInt32(1));
    return true;
  case kAudioStreamPropertyLatency:
    set_fixed(v, UInt32(0));
    return true;
  case kAudioStreamPropertyVirtualFormat:
  case kAudioStreamPropertyPhysicalFormat:
    set_fixed(v, stream_format());
    return true;
  case kAudioStreamPropertyAvailableVirtualFormats:
  case kAudioStreamPropertyAvailablePhysicalFormats:
    set_fixed(v, AudioStreamRangedDescription{stream_format(), {kSampleRate, kSampleRate}});
    return true;
  default:
    return false;
  }
}

// The value of a property, or false when the object has no such property.
[[nodiscard]] bool property_value(const Target& t, const AudioObjectPropertyAddress& a, Value& v) {
  // ObjectKind::None yields false, so HasProperty answers no for an unknown object.
  switch (t.kind) {
  case ObjectKind::PlugIn:
    return plugin_value(a.mSelector, v);
  case ObjectKind::Device:
    return device_value(*t.device, a, v);
  case ObjectKind::InputStream:
    return stream_value(*t.device, true, a.mSelector, v);
  case ObjectKind::OutputStream:
    return stream_value(*t.device, false, a.mSelector, v);
  case ObjectKind::None:
    return false;
  }
  return false;
}

OSStatus translate_uid(UInt32 qualifier_size, const void* qualifier, UInt32 data_size,
                       UInt32* out_size, void* out_data) {
  // The qualifier must hold exactly one CFStringRef, which is copied out byte-wise before its type
  // is checked.
  if (qualifier_size != sizeof(CFStringRef) || !qualifier)
    return kAudioHardwareIllegalOperationError;
  CFStringRef uid;
  std::memcpy(&uid, qualifier, sizeof uid);
  if (!uid || CFGetTypeID(uid) != CFStringGetTypeID()) return kAudioHardwareIllegalOperationError;
  if (data_size < sizeof(AudioObjectID)) return kAudioHardwareBadPropertySizeError;
  AudioObjectID found = kAudioObjectUnknown;
  for (const LoopbackDevice& d : gDevices) {
    if (d.uid && CFEqual(uid, d.uid)) {
      found = d.object_id;
      break;
    }
  }
  // A UID matching neither device still succeeds, answering kAudioObjectUnknown.
  std::memcpy(out_data, &found, sizeof found);
  *out_size = sizeof found;
  return kAudioHardwareNoError;
}

void restart_run(WrittenRun& w) {
  // With any false, reads pass the ring through until the first write; each concealer restarts at
  // the device rate with kFadeMs.
  w.any = false;
  for (kp::GapConcealer& c : w.conceal) c.init(float(kSampleRate), kp::GapConcealer::kFadeMs);
}

// Clears the ring, the client count and the anchor; Initialize calls it under gPlugInMu, before
// any StartIO has run.
void reset_device(LoopbackDevice& d, CFStringRef name, CFStringRef uid) {
  d.name = name;
  d.uid = uid;
  std::memset(d.ring, 0, sizeof d.ring);
  d.io_client_count.exchange(0);
  d.anchor_host_time.store(0);
  restart_run(d.written);
}

// The frame of a sample time, or false for a time that names no frame.
[[nodiscard]] bool frame_of(Float64 sample_time, UInt64* frame) {
  // Beyond +-2^63 the conversion to a signed frame is undefined.
  if (!std::isfinite(sample_time) || std::fabs(sample_time) >= 9.2e18) return false;
  *frame = UInt64(SInt64(sample_time));
  // A negative time becomes a large unsigned frame whose low bits still give the right ring slot:
  // -1 maps to slot 16383.
  return true;
}

// --- the pipe ----------------------------------------------------------------

// The frames [t, t + n) of the ring (n at most a lap) as at most two contiguous spans, so that
// a cycle's copies run without a mask per frame.
template <typename Fn>
void for_ring_spans(UInt64 t, UInt32 n, Fn&& fn) {
  // For t = 16380 and n = 10, first is 16380 and head is 4, so the calls are fn(16380, 0, 4) and
  // then fn(0, 4, 6).
  const UInt32 first = UInt32(t & kRingMask);
  const UInt32 head = std::min(n, kRingFrames - first);
  fn(first, 0u, head);
  if (n > head) fn(0u, head, n - head);
}

void write_pipe(LoopbackDevice& d, UInt64 t, UInt32 n, const float* buffer) {
  // For n = 20000, lap is 16384, so the first 3616 frames are skipped and the rest land at t +
  // 3616 onward, keeping every slot aligned with its sample time.
  const UInt32 lap = std::min(n, kRingFrames); // only the last lap stays
  const float* last = buffer + size_t(n - lap) * kChannels;
  for_ring_spans(t + (n - lap), lap, [&](UInt32 slot, UInt32 at, UInt32 m) {
    std::memcpy(d.ring + size_t(slot) * kChannels, last + size_t(at) * kChannels,
                size_t(m) * kChannels * sizeof(float));
  });
  WrittenRun& w = d.written;
  const SInt64 from = SInt64(t), end = from + SInt64(n);
  // A write that overlaps or touches the run extends it; a write after a gap, or the first after
  // StartIO, starts a new run, so earlier frames count as unwritten.
  if (w.any && from <= w.end && end >= w.from) {
    w.from = std::min(w.from, from);
    w.end = std::max(w.end, end);
  } else {
    w.any = true;
    w.from = from;
    w.end = end;
  }
}

void read_pipe(LoopbackDevice& d, UInt64 t, UInt32 n, float* buffer) {
  WrittenRun& w = d.written;
  // Before any write, the ring is copied through as it is, at most one lap per pass, because
  // for_ring_spans covers at most one lap.
  if (!w.any) {
    for (UInt32 done = 0; done < n;) {
      const UInt32 m = std::min(n - done, kRingFrames);
      for_ring_spans(t + done, m, [&](UInt32 slot, UInt32 at, UInt32 k) {
        std::memcpy(buffer + size_t(done + at) * kChannels, d.ring + size_t(slot) * kChannels,
                    size_t(k) * kChannels * sizeof(float));
      });
      done += m;
    }
    return;
  }
  // Only the last lap of the run is still in the ring.
  const SInt64 oldest = std::max(w.from, w.end - SInt64(kRingFrames));
  for (UInt32 done = 0; done < n;) {
    const UInt32 m = std::min(n - done, kLaneFrames);
    const SInt64 first = SInt64(t) + done, last = first + m;
    // [a, b) of this stretch was written; what comes before or after it is bridged.
    SInt64 a = std::clamp(oldest, first, last), b = std::clamp(w.end, first, last);
    if (a >= b) a = b = first;
    const UInt32 before = UInt32(a - first), fresh = UInt32(b - a);
    for (UInt32 ch = 0; ch < kChannels; ++ch) {
      float* lane = w.lane;
      // Gathers this channel's fresh frames out of the interleaved ring into lane, just after the
      // before slots.
      for_ring_spans(UInt64(a), fresh, [&](UInt32 slot, UInt32 at, UInt32 k) {
        const float* from = d.ring + size_t(slot) * kChannels + ch;
        float* to = lane + before + at;
        for (UInt32 i = 0; i < k; ++i) to[i] = from[kChannels * i];
      });
      // The concealer sees the stretch front to back: first the before frames, none of them fresh,
      // then the rest, whose first fresh frames came from the ring.
      w.conceal[ch].process(lane, 0, before);
      w.conceal[ch].process(lane + before, fresh, m - before);
      float* out = buffer + size_t(done) * kChannels + ch;
      // Interleaves the finished lane back into the host's buffer at this channel's offset.
      for (UInt32 i = 0; i < m; ++i) out[kChannels * i] = lane[i];
    }
    done += m;
  }
}

// --- interface operations ---------------------------------------------------

HRESULT QueryInterface(void* driver, REFIID uuid, LPVOID* out_interface) {
  // IUnknown and the driver interface are both answered with the same driver ref, and each success
  // adds one reference.
  if (!driver || !out_interface) return kAudioHardwareIllegalOperationError;
  CFUUIDRef asked = CFUUIDCreateFromUUIDBytes(nullptr, uuid);
  bool known =
      CFEqual(asked, IUnknownUUID) || CFEqual(asked, kAudioServerPlugInDriverInterfaceUUID);
  // The UUID comes from a Create function, so it is released once compared.
  CFRelease(asked);
  if (!known) {
    *out_interface = nullptr;
    return E_NOINTERFACE;
  }
  pthread_mutex_lock(&gPlugInMu);
  ++gRefCount;
  pthread_mutex_unlock(&gPlugInMu);
  *out_interface = driver_ref();
  return S_OK;
}

ULONG AddRef(void* driver) {
  if (!driver) return 0;
  pthread_mutex_lock(&gPlugInMu);
  ULONG count = ++gRefCount;
  pthread_mutex_unlock(&gPlugInMu);
  return count;
}

ULONG Release(void* driver) {
  if (!driver) return 0;
  pthread_mutex_lock(&gPlugInMu);
  if (gRefCount > 0) --gRefCount;
  ULONG count = gRefCount;
  pthread_mutex_unlock(&gPlugInMu);
  return count;
}

OSStatus Initialize(AudioServerPlugInDriverRef, AudioServerPlugInHostRef host) {
  pthread_mutex_lock(&gPlugInMu);
  gHost = host;
  // A repeated call keeps the running devices, their clocks and rings as they are.
  if (!gInitialized) {
    mach_timebase_info_data_t tb{};
    mach_timebase_info(&tb); // always succeeds
    // Ticks per nanosecond are denom / numer; multiplying by 1e9 and dividing by the rate gives
    // ticks per frame.
    gHostTicksPerFrame = Float64(tb.denom) * 1e9 / Float64(tb.numer) / kSampleRate;
    reset_device(gDevices[0], CFSTR("Orvane Speaker"), CFSTR("nl.vardmoor.orvane.speaker"));
    reset_device(gDevices[1], CFSTR("Orvane Microphone"), CFSTR("nl.vardmoor.orvane.microphone"));
    gInitialized = true;
  }
  pthread_mutex_unlock(&gPlugInMu);
  return kAudioHardwareNoError;
}

// The two devices are fixed, so creating or destroying one is refused.
OSStatus CreateDevice(AudioServerPlugInDriverRef, CFTypeRef, const AudioServerPlugInClientInfo*,
                      AudioObjectID*) {
  return kAudioHardwareUnsupportedOperationError;
}

OSStatus DestroyDevice(AudioServerPlugInDriverRef, AudioObjectID) {
  return kAudioHardwareUnsupportedOperationError;
}

OSStatus AddDeviceClient(AudioServerPlugInDriverRef, AudioObjectID,
                         const AudioServerPlugInClientInfo*) {
  return kAudioHardwareNoError;
}

OSStatus RemoveDeviceClient(AudioServerPlugInDriverRef, AudioObjectID,
                            const AudioServerPlugInClientInfo*) {
  return kAudioHardwareNoError;
}

OSStatus PerformDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID, UInt64,
                                          void*) {
  return kAudioHardwareUnsupportedOperationError;
}

OSStatus AbortDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID, UInt64, void*) {
  return kAudioHardwareNoError;
}

Boolean HasProperty(AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                    const AudioObjectPropertyAddress* address) {
  if (!address) return false;
  // Builds the value and discards it, only to learn whether it exists.
  Value v;
  return property_value(find_object(object), *address, v);
}

OSStatus IsPropertySettable(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t pid,
                            const AudioObjectPropertyAddress* address, Boolean* out_settable) {
  if (!address || !out_settable) return kAudioHardwareIllegalOperationError;
  *out_settable = false;
  // No property is settable, matching SetPropertyData, which refuses every write.
  return HasProperty(driver, object, pid, address) ? kAudioHardwareNoError
                                                   : kAudioHardwareUnknownPropertyError;
}

OSStatus GetPropertyDataSize(AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                             const AudioObjectPropertyAddress* address, UInt32, const void*,
                             UInt32* out_size) {
  if (!address || !out_size) return kAudioHardwareIllegalOperationError;
  Target t = find_object(object);
  if (t.kind == ObjectKind::None) return kAudioHardwareBadObjectError;
  Value v;
  if (!property_value(t, *address, v)) return kAudioHardwareUnknownPropertyError;
  *out_size = v.size;
  return kAudioHardwareNoError;
}

OSStatus GetPropertyData(AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                         const AudioObjectPropertyAddress* address, UInt32 qualifier_size,
                         const void* qualifier, UInt32 data_size, UInt32* out_size,
                         void* out_data) {
  if (!address || !out_size || !out_data) return kAudioHardwareIllegalOperationError;
  Target t = find_object(object);
  if (t.kind == ObjectKind::None) return kAudioHardwareBadObjectError;
  Value v;
  if (!property_value(t, *address, v)) return kAudioHardwareUnknownPropertyError;
  switch (v.kind) {
  case ValueKind::Fixed:
    if (data_size < v.size) return kAudioHardwareBadPropertySizeError;
    std::memcpy(out_data, v.bytes, v.size);
    *out_size = v.size;
    return kAudioHardwareNoError;
  case ValueKind::Text: {
    if (data_size < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
    // The caller receives a reference of its own, so the string is retained before it is copied
    // out.
    CFStringRef s = static_cast<CFStringRef>(CFRetain(v.text));
    std::memcpy(out_data, &s, sizeof s);
    *out_size = sizeof s;
    return kAudioHardwareNoError;
  }
  case ValueKind::List: {
    // The list is cut to what fits: 6 bytes with two IDs give n = 1 and an out_size of 4.
    UInt32 n = data_size / UInt32(sizeof(AudioObjectID));
    if (n > v.id_count) n = v.id_count;
    std::memcpy(out_data, v.ids, n * sizeof(AudioObjectID));
    *out_size = n * UInt32(sizeof(AudioObjectID));
    return kAudioHardwareNoError;
  }
  case ValueKind::Empty:
    *out_size = 0;
    return kAudioHardwareNoError;
  case ValueKind::UIDToDevice:
    return translate_uid(qualifier_size, qualifier, data_size, out_size, out_data);
  }
  return kAudioHardwareUnspecifiedError;
}

OSStatus SetPropertyData(AudioServerPlugInDriverRef, AudioObjectID, pid_t,
                         const AudioObjectPropertyAddress*, UInt32, const void*, UInt32,
                         const void*) {
  return kAudioHardwareUnsupportedOperationError;
}

OSStatus StartIO(AudioServerPlugInDriverRef, AudioObjectID object, UInt32) {
  LoopbackDevice* d = find_device_record(object);
  if (!d) return kAudioHardwareBadObjectError;
  // The lock makes a second client's StartIO wait until the first has finished clearing the ring.
  pthread_mutex_lock(&d->mutex);
  // Only the first client after an idle spell (count 0 to 1) re-anchors the clock and clears the
  // ring and run; later clients join the running timeline.
  if (d->io_client_count.fetch_add(1, std::memory_order_acq_rel) == 0) {
    d->anchor_host_time.store(mach_absolute_time());
    std::memset(d->ring, 0, sizeof d->ring);
    restart_run(d->written);
  }
  pthread_mutex_unlock(&d->mutex);
  return kAudioHardwareNoError;
}

OSStatus StopIO(AudioServerPlugInDriverRef, AudioObjectID object, UInt32) {
  LoopbackDevice* d = find_device_record(object);
  if (!d) return kAudioHardwareBadObjectError;
  // The CAS loop decrements without going below zero, so an extra StopIO leaves the count at 0; a
  // failed exchange reloads count.
  UInt32 count = d->io_client_count.load(std::memory_order_acquire);
  while (count > 0 &&
         !d->io_client_count.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) {
  }
  return kAudioHardwareNoError;
}

OSStatus GetZeroTimeStamp(AudioServerPlugInDriverRef, AudioObjectID object, UInt32,
                          Float64* out_sample_time, UInt64* out_host_time, UInt64* out_seed) {
  LoopbackDevice* d = find_device_record(object);
  if (!d || !out_sample_time || !out_host_time || !out_seed) return kAudioHardwareBadObjectError;
  const UInt64 now = mach_absolute_time();
  const UInt64 anchor = d->anchor_host_time.load();
  // At 500 ticks per frame, a period is 500 x 2048 = 1,024,000 ticks.
  const UInt64 period = UInt64(gHostTicksPerFrame * kZeroTimeStampPeriod);
  // Whole periods since the anchor, counted at once: an idle device may be far
  // behind, and before Initialize the period is 0.
  const UInt64 periods = period > 0 && now >= anchor ? (now - anchor) / period : 0;
  *out_sample_time = Float64(periods) * kZeroTimeStampPeriod;
  *out_host_time = anchor + periods * period;
  *out_seed = 1;
  return kAudioHardwareNoError;
}

OSStatus WillDoIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32 operation,
                           Boolean* out_will_do, Boolean* out_will_do_in_place) {
  if (!out_will_do || !out_will_do_in_place) return kAudioHardwareIllegalOperationError;
  *out_will_do = operation == kAudioServerPlugInIOOperationReadInput ||
                 operation == kAudioServerPlugInIOOperationWriteMix;
  *out_will_do_in_place = true;
  return kAudioHardwareNoError;
}

OSStatus BeginIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32,
                          const AudioServerPlugInIOCycleInfo*) {
  return kAudioHardwareNoError;
}

OSStatus DoIOOperation(AudioServerPlugInDriverRef, AudioObjectID object, AudioObjectID, UInt32,
                       UInt32 operation, UInt32 frame_count,
                       const AudioServerPlugInIOCycleInfo* cycle_info, void* main_buffer, void*) {
  LoopbackDevice* d = find_device_record(object);
  // An empty or unusable call changes nothing yet still returns success.
  if (frame_count == 0 || !main_buffer || !cycle_info || !d) return kAudioHardwareNoError;
  float* buffer = static_cast<float*>(main_buffer);
  UInt64 t;
  if (operation == kAudioServerPlugInIOOperationWriteMix) {
    // Writes use the cycle's output time and reads its input time, both on one timeline, so a read
    // at time T gets what was written for T.
    if (!frame_of(cycle_info->mOutputTime.mSampleTime, &t)) return kAudioHardwareNoError;
    write_pipe(*d, t, frame_count, buffer);
  } else if (operation == kAudioServerPlugInIOOperationReadInput) {
    if (!frame_of(cycle_info->mInputTime.mSampleTime, &t)) return kAudioHardwareNoError;
    read_pipe(*d, t, frame_count, buffer);
  }
  return kAudioHardwareNoError;
}

OSStatus EndIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32,
                        const AudioServerPlugInIOCycleInfo*) {
  return kAudioHardwareNoError;
}

} // namespace

// The only symbol the bundle exports; the audio server finds it through Info.plist.
extern "C" __attribute__((visibility("default"))) void* OrvaneAudioFactory(CFAllocatorRef,
                                                                           CFUUIDRef type_uuid) {
  // Only the plug-in type is answered; any other type gets nullptr.
  if (!type_uuid || !CFEqual(type_uuid, kAudioServerPlugInTypeUUID)) return nullptr;
  return driver_ref();
}
