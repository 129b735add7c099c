/*
 * Gives each test a private server: the built driver bundle is copied into the HAL plug-in folder
 * of a fresh temporary root, and only then is the server started on that root, because it loads
 * bundles when it starts. The destructor stops the server and deletes the root. Device lookup
 * turns a UID into an id through the system object's translation property, and frames become
 * nanoseconds for the manual clock.
 */
#include "platform/audio/testing.h"

#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <stdlib.h>

namespace hal::testing {

namespace fs = std::filesystem;

std::string built_driver_bundle() { return ORVANE_AUDIO_BUNDLE_DIR; }

void install_bundle(const std::string& root, const std::string& bundle_path) {
  fs::path folder = fs::path(root) / "Library/Audio/Plug-Ins/HAL";
  fs::create_directories(folder);
  fs::path target = folder / fs::path(bundle_path).filename();
  // A recursive copy onto an existing copy would fail, so an older install is removed first.
  fs::remove_all(target);
  fs::copy(bundle_path, target, fs::copy_options::recursive);
}

AudioServerWithDriver::AudioServerWithDriver(ClockKind clock, UInt32 default_buffer_frames) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvane-audio-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary system root");
  root_ = pattern;
  install_bundle(root_, built_driver_bundle());
  std::string err = start_server({root_, clock, default_buffer_frames});
  // A bundle that failed to load counts as a failure even when the server started.
  if (err.empty() && load_errors().size() > 0) err = load_errors().front();
  if (!err.empty()) {
    // A throwing constructor runs no destructor, so the cleanup happens here.
    stop_server();
    fs::remove_all(root_);
    throw std::runtime_error("audio server: " + err);
  }
}

AudioServerWithDriver::~AudioServerWithDriver() {
  stop_server();
  std::error_code ec;
  fs::remove_all(root_, ec);
}

AudioObjectID AudioServerWithDriver::device(const std::string& uid) const {
  CFStringRef want = CFStringCreateWithCString(nullptr, uid.c_str(), kCFStringEncodingUTF8);
  AudioObjectPropertyAddress a{kAudioHardwarePropertyTranslateUIDToDevice,
                               kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  AudioObjectID id = kAudioObjectUnknown;
  UInt32 size = sizeof id;
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, sizeof want, &want, &size, &id) != 0)
    id = kAudioObjectUnknown;
  CFRelease(want);
  return id;
}

void* AudioServerWithDriver::driver() const {
  for (const LoadedPlugIn& p : loaded_plugins())
    if (p.factory_name == "OrvaneAudioFactory") return p.driver;
  return nullptr;
}

void AudioServerWithDriver::advance_frames(uint64_t frames, double sample_rate) {
  // Rounded to whole nanoseconds: 512 frames at 48000 Hz give 10666666.67, so 10666667 ns.
  advance_manual_clock(uint64_t(std::llround(double(frames) * 1e9 / sample_rate)));
}

} // namespace hal::testing
