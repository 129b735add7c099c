// The stand-in audio server's plug-in host: finds the bundles in the HAL folder, loads each
// once for the life of the process, and publishes the devices its plug-in lists.

#include "platform/audio/plist.h"
#include "platform/audio/server_state.h"

#include <algorithm>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <strings.h>

namespace hal::server {
namespace {

namespace fs = std::filesystem;

// --- the host interface a plug-in is given ------------------------------------------

OSStatus host_properties_changed(AudioServerPlugInHostRef, AudioObjectID, UInt32,
                                 const AudioObjectPropertyAddress*) {
  // Change notifications are accepted and dropped.
  return kAudioHardwareNoError;
}
// Storage is always empty: a read clears the out value and reports no data, and writes and deletes
// are unsupported.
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
// Configuration change requests from a plug-in are refused.
OSStatus host_request_change(AudioServerPlugInHostRef, AudioObjectID, UInt64, void*) {
  return kAudioHardwareUnsupportedOperationError;
}
// One host interface is shared by every plug-in; aggregate initialization fills the fields in the
// order AudioServerPlugInHostInterface declares them.
const AudioServerPlugInHostInterface g_host = {host_properties_changed, host_copy_from_storage,
                                               host_write_to_storage, host_delete_from_storage,
                                               host_request_change};

// --- a plug-in's properties ------------------------------------------------------------

template <typename T>
[[nodiscard]] bool plugin_get(AudioServerPlugInDriverRef drv, AudioObjectID obj,
                              const AudioObjectPropertyAddress& a, T* out) {
  // Succeeds only when the call returns 0 and fills exactly sizeof(T) bytes, so a shorter answer
  // counts as failure.
  UInt32 size = 0;
  return (*drv)->GetPropertyData(drv, obj, 0, &a, 0, nullptr, sizeof(T), &size, out) == 0 &&
         size == sizeof(T);
}

std::vector<AudioObjectID> plugin_list(AudioServerPlugInDriverRef drv, AudioObjectID obj,
                                       const AudioObjectPropertyAddress& a) {
  UInt32 size = 0;
  if ((*drv)->GetPropertyDataSize(drv, obj, 0, &a, 0, nullptr, &size) != 0) return {};
  // size is rounded down to whole ids: with 4-byte ids, a 10-byte answer gives 2.
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  if (ids.empty()) return ids;
  UInt32 got = 0;
  if ((*drv)->GetPropertyData(drv, obj, 0, &a, 0, nullptr, size, &got, ids.data()) != 0) return {};
  // Trimmed to what the second call actually wrote, which may be fewer than the size first
  // reported.
  ids.resize(got / sizeof(AudioObjectID));
  return ids;
}

// The first stream of a scope and its channel count.
void plugin_stream(AudioServerPlugInDriverRef drv, AudioObjectID device,
                   AudioObjectPropertyScope scope, AudioObjectID* stream, UInt32* channels) {
  *stream = 0;
  *channels = 0;
  // Only the scope's first stream is used; with no streams or a rejected format, both outputs stay
  // 0.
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

// --- bundles -------------------------------------------------------------------------

std::string read_file(const fs::path& p) {
  // A missing or unreadable file gives an empty string, which load_bundle treats as having no
  // Info.plist.
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Loads one bundle; the error text when it cannot be.
[[nodiscard]] std::string load_bundle(const fs::path& bundle, std::unique_ptr<PlugIn>* out) {
  const std::string name = bundle.filename().string();
  std::string xml = read_file(bundle / "Contents" / "Info.plist");
  auto info = plist::parse(xml);
  // An empty file, a parse failure and a top level that is not a dictionary all give the same
  // error.
  if (xml.empty() || !info || !info->dict()) return name + ": no readable Contents/Info.plist";
  const plist::Value* exe = info->find("CFBundleExecutable");
  // A name containing '/' is refused, so the executable is a single path component under
  // Contents/MacOS.
  if (!exe || !exe->string() || exe->string()->empty() ||
      exe->string()->find('/') != std::string::npos)
    return name + ": no CFBundleExecutable";
  const plist::Value* types = info->find("CFPlugInTypes");
  const plist::Value* factories = info->find("CFPlugInFactories");
  CFStringRef type_text = CFUUIDCreateString(nullptr, kAudioServerPlugInTypeUUID);
  // The plug-in type UUID, as text, is the key searched for in CFPlugInTypes.
  std::string type_key = CFStringGetCStringPtr(type_text, kCFStringEncodingUTF8);
  CFRelease(type_text);
  const plist::Value* ids = nullptr;
  if (types && types->dict()) {
    // Keys are compared as UUIDs, so their case does not matter.
    for (const auto& [k, v] : *types->dict()) {
      // If several keys match case-insensitively, the last one in map order wins.
      if (strcasecmp(k.c_str(), type_key.c_str()) == 0) ids = &v;
    }
  }
  if (!ids || !ids->array() || ids->array()->empty() || !factories || !factories->dict())
    return name + ": not an audio server plug-in";
  // Only the first factory listed for the type is used; a non-string entry leaves factory_uuid
  // null and fails below.
  const std::string* factory_uuid = (*ids->array())[0].string();
  const std::string* factory_name = nullptr;
  if (factory_uuid) {
    for (const auto& [k, v] : *factories->dict()) {
      // CFPlugInFactories maps the factory UUID to the name of the exported symbol to call.
      if (strcasecmp(k.c_str(), factory_uuid->c_str()) == 0) factory_name = v.string();
    }
  }
  if (!factory_name || factory_name->empty()) return name + ": no factory for the plug-in type";

  fs::path lib = bundle / "Contents" / "MacOS" / *exe->string();
  // RTLD_NOW resolves every symbol at load, so a missing one fails here; RTLD_LOCAL keeps this
  // library's symbols from resolving those of later loads.
  void* handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return name + ": " + dlerror();
  auto factory = reinterpret_cast<CFPlugInFactoryFunction>(dlsym(handle, factory_name->c_str()));
  if (!factory) return name + ": factory " + *factory_name + " not exported";
  // The factory is called with the plug-in type, and the driver interface is then queried from the
  // object it returns.
  auto* iunknown =
      static_cast<AudioServerPlugInDriverRef>(factory(nullptr, kAudioServerPlugInTypeUUID));
  if (!iunknown) return name + ": the factory returned nothing";
  void* driver_ptr = nullptr;
  HRESULT hr = (*iunknown)->QueryInterface(
      iunknown, CFUUIDGetUUIDBytes(kAudioServerPlugInDriverInterfaceUUID), &driver_ptr);
  if (hr != S_OK || !driver_ptr) return name + ": no driver interface";
  auto driver = static_cast<AudioServerPlugInDriverRef>(driver_ptr);
  // Initialize receives the shared host table, and a nonzero status rejects the bundle.
  OSStatus st = (*driver)->Initialize(driver, &g_host);
  if (st != 0) return name + ": Initialize failed (" + std::to_string(st) + ")";

  auto p = std::make_unique<PlugIn>();
  p->handle = handle;
  p->driver = driver;
  // The bundle path is the canonical key load_and_publish_plugins passed in, and it matches on
  // this to avoid loading a bundle twice.
  p->info.bundle_path = bundle.string();
  if (const plist::Value* id = info->find("CFBundleIdentifier"); id && id->string())
    p->info.bundle_id = *id->string();
  p->info.factory_name = *factory_name;
  CFStringRef fu = CFStringCreateWithCString(nullptr, factory_uuid->c_str(), kCFStringEncodingUTF8);
  // factory_uuid is null when the text cannot be made into a CFString.
  p->info.factory_uuid = fu ? CFUUIDCreateFromString(nullptr, fu) : nullptr;
  if (fu) CFRelease(fu);
  p->info.factory = reinterpret_cast<void*>(factory);
  p->info.driver = driver;
  *out = std::move(p);
  return {};
}

// Rebuilds the plug-in's device id list from scratch; each call registers new server devices, with
// new ids, for the plug-in's objects.
void publish_plugin_devices(ServerState& s, PlugIn& p) {
  p.info.device_ids.clear();
  AudioServerPlugInDriverRef drv = p.driver;
  for (AudioObjectID local :
       plugin_list(drv, kAudioObjectPlugInObject, address(kAudioPlugInPropertyDeviceList))) {
    AudioObjectID in_stream, out_stream;
    UInt32 in_ch, out_ch;
    // A device without a usable stream in a scope gets 0 channels there.
    plugin_stream(drv, local, kAudioObjectPropertyScopeInput, &in_stream, &in_ch);
    plugin_stream(drv, local, kAudioObjectPropertyScopeOutput, &out_stream, &out_ch);
    auto d = make_device(in_ch, out_ch, s.config.default_buffer_frames);
    d->plugin = &p;
    d->object = local;
    d->input_stream = in_stream;
    d->output_stream = out_stream;
    Float64 rate = 0;
    // Without a positive nominal rate from the plug-in, the device keeps the nominal_rate it was
    // created with.
    if (plugin_get(drv, local, address(kAudioDevicePropertyNominalSampleRate), &rate) && rate > 0)
      d->nominal_rate = rate;
    p.info.device_ids.push_back(d->id);
    s.devices.push_back(std::move(d));
  }
}

} // namespace

void load_and_publish_plugins(ServerState& s) {
  // An empty system root means the real filesystem root.
  fs::path root = s.config.system_root.empty() ? fs::path("/") : fs::path(s.config.system_root);
  fs::path folder = root / "Library/Audio/Plug-Ins/HAL";
  std::vector<fs::path> bundles;
  std::error_code ec;
  // A missing folder sets ec and yields no entries, so no plug-ins load and no error is recorded.
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    // Only directories with the .driver extension count as bundles.
    if (e.path().extension() == ".driver" && e.is_directory(ec)) bundles.push_back(e.path());
  }
  // Sorted by path, so bundles load and their devices receive ids in a stable order.
  std::sort(bundles.begin(), bundles.end());
  for (const fs::path& b : bundles) {
    // weakly_canonical resolves symlinks and '..', so two paths to the same bundle share one key.
    std::string key = fs::weakly_canonical(b, ec).string();
    PlugIn* p = nullptr;
    for (auto& loaded : s.plugins)
      if (loaded->info.bundle_path == key) p = loaded.get();
    // A bundle loaded in an earlier start is reused, not reopened; a bundle that failed is never
    // added, so it is retried on the next start.
    if (!p) {
      std::unique_ptr<PlugIn> fresh;
      std::string err = load_bundle(key, &fresh);
      if (!err.empty()) {
        s.load_errors.push_back(err);
        continue;
      }
      s.plugins.push_back(std::move(fresh));
      p = s.plugins.back().get();
    }
    publish_plugin_devices(s, *p);
    p->published = true;
  }
}

} // namespace hal::server
