/*
 * Lists the system's audio devices for the C interface. kp_list_audio_devices asks the system
 * object for every device ID, then for each device reads its UID and name through read_string and
 * counts its input and output channels with count_device_channels. copy_cut trims each text to the
 * record's field. A device without a usable UID gets no record.
 */
#include "core/engine/device_list.h"

#include "core/engine/kp_engine.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kp {
namespace {

// The string property as UTF-8 in a zeroed 256-byte buffer; false when absent or unreadable.
bool read_string(AudioObjectID device, AudioObjectPropertySelector selector, char (&buf)[256]) {
  const AudioObjectPropertyAddress a{selector, kAudioObjectPropertyScopeGlobal,
                                     kAudioObjectPropertyElementMain};
  CFStringRef s = nullptr;
  UInt32 size = sizeof s;
  // Zeroing first means every return path leaves a terminated buffer, which stays empty when the
  // property cannot be read.
  std::memset(buf, 0, sizeof buf);
  if (AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, &s) != kAudioHardwareNoError || !s)
    return false;
  // Longer texts are cut at the buffer; the record keeps at most 127 bytes anyway.
  if (!CFStringGetCString(s, buf, sizeof buf, kCFStringEncodingUTF8)) {
    if (const char* p = CFStringGetCStringPtr(s, kCFStringEncodingUTF8))
      std::strncpy(buf, p, sizeof buf - 1);
  }
  // The string fetched from the property is released here, once its bytes have been copied.
  CFRelease(s);
  return true;
}

// Copies at most cap - 1 bytes and always terminates, so cap must be at least 1; for example, a
// 200-byte name in a 128-byte field keeps 127 bytes.
void copy_cut(char* dst, size_t cap, const char* src) {
  const size_t n = std::min(std::strlen(src), cap - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

} // namespace

UInt32 count_device_channels(AudioObjectID device, AudioObjectPropertyScope scope) {
  const AudioObjectPropertyAddress a{kAudioDevicePropertyStreamConfiguration, scope,
                                     kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(device, &a, 0, nullptr, &size) != kAudioHardwareNoError ||
      size < AudioBufferListSize(0))
    return 0;
  // The buffer is never smaller than one AudioBufferList, so reading mNumberBuffers and the first
  // entry stays inside it even when size covers only the header.
  std::vector<unsigned char> bytes(std::max<size_t>(size, sizeof(AudioBufferList)));
  auto* list = reinterpret_cast<AudioBufferList*>(bytes.data());
  if (AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, list) != kAudioHardwareNoError)
    return 0;
  // Never trust the count beyond the bytes actually written.
  const UInt32 fits = static_cast<UInt32>((size - AudioBufferListSize(0)) / sizeof(AudioBuffer));
  // Example: a size of the header plus two AudioBuffer entries gives fits = 2, so a list that
  // claims three buffers is summed over only two; a 2-channel and a 1-channel buffer give 3.
  UInt32 total = 0;
  for (UInt32 i = 0; i < std::min(list->mNumberBuffers, fits); ++i)
    total += list->mBuffers[i].mNumberChannels;
  return total;
}

} // namespace kp

extern "C" size_t kp_list_audio_devices(kp_audio_device* out, size_t max) {
  if (!out || max == 0) return 0;
  const AudioObjectPropertyAddress a{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                     kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &a, 0, nullptr, &size) !=
          kAudioHardwareNoError ||
      size == 0)
    return 0;
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, ids.data()) !=
      kAudioHardwareNoError)
    return 0;
  // The read reports how many bytes it wrote. Shrinking to that count drops entries left unfilled
  // if the device list got shorter between the two calls.
  ids.resize(size / sizeof(AudioObjectID));
  size_t n = 0;
  for (AudioObjectID id : ids) {
    if (n >= max) break;
    char uid[256];
    // A device whose UID cannot be read, or reads empty, is skipped without using a record, so n
    // counts only the records written and never exceeds max.
    if (!kp::read_string(id, kAudioDevicePropertyDeviceUID, uid) || uid[0] == '\0') continue;
    kp_audio_device& d = out[n];
    // Zeroing the record leaves name empty when the device's name cannot be read.
    std::memset(&d, 0, sizeof d);
    kp::copy_cut(d.uid, sizeof d.uid, uid);
    char name[256];
    if (kp::read_string(id, kAudioObjectPropertyName, name))
      kp::copy_cut(d.name, sizeof d.name, name);
    d.in_channels = kp::count_device_channels(id, kAudioObjectPropertyScopeInput);
    d.out_channels = kp::count_device_channels(id, kAudioObjectPropertyScopeOutput);
    ++n;
  }
  return n;
}
