#pragma once

// Audio hardware, client side: the system object, its devices and their I/O
// procedures, answered by an in-process stand-in audio server.
//
// Usage, as an audio client:
//
//   AudioObjectPropertyAddress a{kAudioHardwarePropertyDevices,
//                                kAudioObjectPropertyScopeGlobal,
//                                kAudioObjectPropertyElementMain};
//   UInt32 size = 0;
//   AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &a, 0, nullptr, &size);
//   std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
//   AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, ids.data());
//
//   a = {kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal,
//        kAudioObjectPropertyElementMain};
//   CFStringRef uid = nullptr;
//   size = sizeof(uid);
//   AudioObjectGetPropertyData(ids[0], &a, 0, nullptr, &size, &uid);  // caller releases uid
//
//   AudioDeviceIOProcID proc = nullptr;
//   AudioDeviceCreateIOProcID(device, my_ioproc, my_context, &proc);
//   AudioDeviceStart(device, proc);   // my_ioproc now runs on the device's I/O thread
//   AudioDeviceStop(device, proc);    // once this returns my_ioproc is not running and won't again
//   AudioDeviceDestroyIOProcID(device, proc);
//
// The server starts itself on the first call, with a real-time clock and the
// system root from the environment variable ORVANE_SYSTEM_ROOT (empty: "/"). It
// loads every "*.driver" bundle in <root>/Library/Audio/Plug-Ins/HAL. Tests start
// it explicitly with hal::start_server (see below, and platform/audio/testing.h
// for a ready fixture that installs the built OrvaneAudio.driver into a
// temporary root).
//
// Devices: the plug-ins' devices (in bundle-name order, each plug-in's device
// list order), then simulated devices in the order they were added. Each device
// has at most one input and one output stream, interleaved 32-bit float.
//
// Properties answered (scope and element are ignored unless noted):
//   system object: 'dev#' devices (AudioObjectID list), 'uidd' UID to device
//     (qualifier: a CFStringRef; answers kAudioObjectUnknown when none).
//   device: 'uid ' and 'lnam' and 'lmak' (CFStringRef, retained for the caller),
//     'slay' stream configuration for scope 'inpt' / 'outp' (an AudioBufferList
//     with one buffer per stream, mData null), 'nsrt' nominal rate (Float64,
//     settable), 'nsr#' available rates (AudioValueRange list), 'fsiz' buffer
//     frame size (UInt32, settable, 16 to 4096), 'fsz#' its range, 'goin'
//     running (UInt32), 'livn', 'tran'. A plug-in device also answers the
//     other properties its plug-in has, except those whose values are the
//     plug-in's own object ids ('ownd', 'stm#', 'stdv'); 'akin' gives the
//     client-side id. Client-side device ids start at 64.
// Setting 'nsrt' to the current rate always succeeds; another rate is asked of
// the device, which may refuse (a plug-in device's answer is its own; a
// simulated device accepts only its available rates, unless a refusal is injected).
//
// I/O procedures on one device run one after the other on that device's I/O
// thread, every cycle of 'fsiz' frames. Each gets the same input buffer list
// and its own zeroed output buffer list; the server writes the sum of all
// running procedures' outputs to the device (zeros when none writes). A cycle
// runs when the device clock reaches t + F: its input covers sample times
// [t, t + F) and its output starts at t + F, so on a loopback pipe what is
// written at output time T is read at input time T, one cycle later. Input
// that no cycle wrote on the current timeline (after a skip, or when 'fsiz'
// grew) is silenced first. A plug-in device's timeline is the plug-in's zero
// timestamps; a simulated device's starts at 0 when its first procedure starts.

#include "platform/audio/types.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

extern "C" {

typedef struct AudioDeviceIOProcRecord* AudioDeviceIOProcID;

typedef OSStatus (*AudioDeviceIOProc)(AudioObjectID device, const AudioTimeStamp* now,
                                      const AudioBufferList* input_data,
                                      const AudioTimeStamp* input_time,
                                      AudioBufferList* output_data,
                                      const AudioTimeStamp* output_time, void* client_data);

Boolean AudioObjectHasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address);
OSStatus AudioObjectIsPropertySettable(AudioObjectID object,
                                       const AudioObjectPropertyAddress* address,
                                       Boolean* out_settable);
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object,
                                        const AudioObjectPropertyAddress* address,
                                        UInt32 qualifier_size, const void* qualifier,
                                        UInt32* out_size);
// io_size: in, the room at out_data; out, the bytes written.
OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifier_size, const void* qualifier, UInt32* io_size,
                                    void* out_data);
OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifier_size, const void* qualifier, UInt32 data_size,
                                    const void* data);

OSStatus AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* client_data,
                                   AudioDeviceIOProcID* out_proc_id);
// Stops the procedure first when it runs. Refused from inside the device's own procedures.
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID proc_id);
// Starting a started procedure succeeds and changes nothing.
OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID proc_id);
// Synchronous, except when called from inside one of the device's own I/O
// procedures: then the procedure is not called again from the next cycle on.
OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID proc_id);

} // extern "C"

// Control of the stand-in audio server: for the process that hosts it and for tests.
// Results: a call that can fail answers why as text, empty when it succeeded; a lookup answers
// its value, or an empty one (0, an empty list) when there is none.
namespace hal {

enum class ClockKind {
  // Each running device has its own I/O thread woken by the host clock.
  RealTime,
  // The host clock (mach_absolute_time) is switched to manual; nothing runs by
  // itself. advance_manual_clock() moves host time and runs every I/O cycle
  // that became due, on the calling thread.
  Manual,
};

struct ServerConfig {
  // Root under which "/Library/Audio/Plug-Ins/HAL" is searched. Empty: "/".
  std::string system_root;
  ClockKind clock = ClockKind::RealTime;
  // 'fsiz' of every device until a client sets it.
  UInt32 default_buffer_frames = 512;
};

// Starts the server: loads the plug-in bundles and publishes their devices.
// Empty on success, else why it failed. A bundle that cannot be loaded is
// skipped (see loaded_plugins() / load_errors()). Fails when already running.
[[nodiscard]] std::string start_server(const ServerConfig& config);
// Stops every device's I/O and forgets all devices and procedures. Loaded
// plug-ins stay in memory (they cannot be unloaded); a later start reuses
// them without initialising them again. Also resets a manual host clock to real time.
void stop_server();
bool server_running();

// Moves the manual host clock forward (host ticks are nanoseconds) and runs the
// due I/O cycles of every running device, in host-time order. Only with ClockKind::Manual.
void advance_manual_clock(uint64_t ns);
uint64_t host_time_ns();

struct LoadedPlugIn {
  std::string bundle_path;  // ".../OrvaneAudio.driver"
  std::string bundle_id;    // CFBundleIdentifier
  std::string factory_name; // the exported factory's name
  CFUUIDRef factory_uuid = nullptr;
  void* factory = nullptr; // CFPlugInFactoryFunction
  void* driver = nullptr;  // AudioServerPlugInDriverRef, after QueryInterface and Initialize
  std::vector<AudioObjectID> device_ids; // client-side ids of its devices
};
std::vector<LoadedPlugIn> loaded_plugins();
// One line per bundle that was found but not loaded.
std::vector<std::string> load_errors();

// The plug-in's own object id behind a client-side device id (0 when the device
// is not a plug-in device).
AudioObjectID plugin_object_id(AudioObjectID device);

// A simulated physical device. Its clock runs at sample_rate * (1 + skew_ppm / 1e6)
// against the host clock.
struct SimulatedDevice {
  std::optional<std::string> uid;  // nullopt: the device answers no 'uid '
  std::optional<std::string> name; // nullopt: no 'lnam'
  std::string manufacturer = "Simulated";
  UInt32 input_channels = 0;  // 0: no input stream
  UInt32 output_channels = 2; // 0: no output stream
  Float64 sample_rate = 48000.0;
  // Rates a client may set; empty: only sample_rate.
  std::vector<Float64> available_rates;
  double skew_ppm = 0.0;
  // Real-time clock only: each cycle wakes up to this much late (uniform).
  uint32_t jitter_us = 0;
  // Called on the device's I/O thread each cycle before the procedures:
  // fill frames x input_channels interleaved samples (zeros when unset).
  std::function<void(float* interleaved, UInt32 frames, Float64 sample_time)> input_source;
  // Called on the I/O thread each cycle with the mix the device plays.
  std::function<void(const float* interleaved, UInt32 frames, Float64 sample_time)> output_sink;
};

AudioObjectID add_simulated_device(const SimulatedDevice& device);
// Stops its I/O and unpublishes it; its procedures are forgotten.
void remove_simulated_device(AudioObjectID device);

// Failures to inject into a simulated device.
struct Faults {
  bool refuse_start = false; // AudioDeviceStart: kAudioHardwareNotRunningError
  bool refuse_create_ioproc =
      false;                // AudioDeviceCreateIOProcID: kAudioHardwareIllegalOperationError
  bool refuse_rate = false; // setting another 'nsrt': kAudioDeviceUnsupportedFormatError
  bool fail_property_reads =
      false; // every AudioObjectGetPropertyData*: kAudioHardwareUnspecifiedError
};
void set_faults(AudioObjectID device, const Faults& faults);
// The next I/O cycle of the device starts this much late (its clock runs on, so
// the cycles missed are then run back to back, up to 8 cycles or 100 ms of
// frames, whichever is more; beyond that they are skipped and counted). With the
// manual clock the stalled cycle runs once the clock has been advanced past its late start.
void inject_stall(AudioObjectID device, uint32_t ms);

struct DeviceCounters {
  uint64_t cycles = 0;         // I/O cycles run
  uint64_t skipped_cycles = 0; // cycles dropped after a long stall
  uint64_t wakes = 0;          // real-time clock: times the I/O thread woke between cycles
};
DeviceCounters device_counters(AudioObjectID device);

} // namespace hal
