#pragma once

// Internal to the stand-in audio server: its one state and what its units share.
//
//   server.cpp             the C entry points of hardware.h and the hal:: control calls
//   server_bundle.cpp      loading plug-in bundles and publishing their devices
//   server_properties.cpp  the property tables the server answers
//   server_procs.cpp       creating, starting, stopping and destroying I/O procedures
//   server_io.cpp          the I/O cycles and their clock (the only code on the I/O threads)
//
// Results: what carries out a C entry point answers its OSStatus; a lookup answers null.
//
// Locks: ServerState::manual_mu, Device::ctl_mu and ServerState::mu, nested in the order
// ARCHITECTURE.md gives ("Lock order"). A device is found under ServerState::mu and used
// afterwards through its shared_ptr.

#include "platform/audio/driver_interface.h"
#include "platform/audio/hardware.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// What an AudioDeviceIOProcID points at: only its address matters.
struct AudioDeviceIOProcRecord {
  int unused;
};

namespace hal::server {

inline constexpr UInt32 kMinBufferFrames = 16;
inline constexpr UInt32 kMaxBufferFrames = 4096;
inline constexpr int kMaxProcs = 16;
inline constexpr UInt32 kMaxChannels = 64;
inline constexpr AudioObjectID kFirstDeviceId = 64;

enum ProcState : int { kFree = 0, kCreated = 1, kStarted = 2 };

struct ProcSlot {
  // proc, client_data and record are set before the state turns kCreated, under ctl_mu.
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
  Faults faults; // under ServerState::mu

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
  std::atomic<uint32_t> wake{0}; // bumped with every stop: ends the I/O thread's sleep at once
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
  std::atomic<uint64_t> wakes{0}; // returns of the I/O thread from its wait between cycles
};

// Everything the server holds, once per process.
struct ServerState {
  std::mutex mu; // guards the fields below and every Device::faults
  bool running = false;
  ServerConfig config;
  std::vector<std::shared_ptr<Device>> devices;
  // Loaded for the life of the process, so never destroyed.
  std::vector<std::unique_ptr<PlugIn>>& plugins = *new std::vector<std::unique_ptr<PlugIn>>;
  std::vector<std::string> load_errors;
  AudioObjectID next_id = kFirstDeviceId;
  // One manual clock step at a time.
  std::mutex manual_mu;
};

ServerState& state();

inline AudioObjectPropertyAddress
address(AudioObjectPropertySelector sel,
        AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return {sel, scope, kAudioObjectPropertyElementMain};
}

inline bool any_started(const Device& d) {
  for (const ProcSlot& s : d.slots)
    if (s.state.load() == kStarted) return true;
  return false;
}

// server.cpp: the device registry.
// A new device with its buffers sized, not yet published. ServerState::mu held.
std::shared_ptr<Device> make_device(UInt32 in_ch, UInt32 out_ch, UInt32 buffer_frames);
// The published device, or null. ServerState::mu held.
[[nodiscard]] std::shared_ptr<Device> find_device(AudioObjectID id);
// The server a client call talks to, started with the defaults on first use.
void ensure_running();
// ensure_running() and find_device() under the lock.
[[nodiscard]] std::shared_ptr<Device> lookup(AudioObjectID id);

// server_bundle.cpp
// Loads the bundles not loaded yet from the HAL folder under the configured root (their
// errors into load_errors) and publishes the devices of every bundle found there.
// ServerState::mu held.
void load_and_publish_plugins(ServerState& s);

// server_properties.cpp: size (io_size null) or data of a property.
[[nodiscard]] OSStatus get_property(AudioObjectID object, const AudioObjectPropertyAddress* a,
                                    UInt32 qualifier_size, const void* qualifier, UInt32* size,
                                    UInt32* io_size, void* out);
[[nodiscard]] OSStatus set_property(Device& d, const AudioObjectPropertyAddress& a,
                                    UInt32 qualifier_size, const void* qualifier, UInt32 data_size,
                                    const void* data);
[[nodiscard]] bool property_settable(Device& d, const AudioObjectPropertyAddress& a);

// server_procs.cpp
[[nodiscard]] OSStatus create_proc(Device& d, AudioDeviceIOProc proc, void* client_data,
                                   AudioDeviceIOProcID* out_proc_id);
[[nodiscard]] OSStatus start_proc(Device& d, AudioDeviceIOProcID proc_id);
[[nodiscard]] OSStatus stop_proc(Device& d, AudioDeviceIOProcID proc_id);
// Frees the slot of a procedure already stopped.
[[nodiscard]] OSStatus destroy_proc(Device& d, AudioDeviceIOProcID proc_id);
// Forgets every procedure and ends the device's I/O.
void stop_all_io(Device& d);

// server_io.cpp
double ticks_per_ns();
// True on the thread running one of the device's I/O cycles, inside it.
bool in_cycle_of(const Device& d);
// Starts the I/O of a device whose first procedure was just marked started: its timeline and,
// with the real-time clock, its I/O thread. ctl_mu held.
void activate(Device& d);
// Ends the I/O of an idle device. ctl_mu held.
void deactivate(Device& d);
// Stops that procedures asked for from inside a cycle.
void settle_deferred_stops(Device& d);

} // namespace hal::server
