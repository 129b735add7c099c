// The OrvaneAudio plug-in as the stand-in audio server loads it from its bundle:
// factory, interface, properties and errors, called through the driver table.

#include "platform/audio/driver_interface.h"
#include "platform/audio/testing.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string>
#include <variant>
#include <vector>

namespace {

// The plug-in is object 1; the speaker is device 2 with input stream 3 and output stream 4, and
// the microphone is device 5 with streams 6 and 7, as property_table lists them.
constexpr AudioObjectID kPlugIn = 1, kSpeaker = 2, kMic = 5;
// Short names for the statuses the tests expect, so the error matrix reads as one row per call.
constexpr OSStatus kNope = kAudioHardwareIllegalOperationError;
constexpr OSStatus kBadObject = kAudioHardwareBadObjectError;
constexpr OSStatus kWho = kAudioHardwareUnknownPropertyError;
constexpr OSStatus kSize = kAudioHardwareBadPropertySizeError;
constexpr OSStatus kUnop = kAudioHardwareUnsupportedOperationError;

// Addresses always target the main element; scope defaults to global, which is also the scope of
// every probe in ObjectsHaveExactlyTheirProperties.
AudioObjectPropertyAddress addr(AudioObjectPropertySelector s,
                                AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return {s, scope, kAudioObjectPropertyElementMain};
}

class Driver : public ::testing::Test {
protected:
  Driver() : server_(hal::ClockKind::Manual) {
    ref_ = static_cast<AudioServerPlugInDriverRef>(server_.driver());
  }
  AudioServerPlugInDriverInterface* d() { return *ref_; }

  // Puts the buffer size before the outputs and makes the qualifier optional; only the UID
  // translation passes one.
  OSStatus get(AudioObjectID obj, const AudioObjectPropertyAddress& a, UInt32 size, void* out,
               UInt32* out_size, UInt32 qsize = 0, const void* q = nullptr) {
    return d()->GetPropertyData(ref_, obj, 0, &a, qsize, q, size, out_size, out);
  }

  hal::testing::AudioServerWithDriver server_;
  AudioServerPlugInDriverRef ref_ = nullptr;
};

// --- expected values ---------------------------------------------------------------

struct Text {
  // Expected UTF-8 text of a CFString property; the 8-byte reference itself is never compared.
  std::string s;
};
struct List {
  std::vector<AudioObjectID> ids;
};
using Bytes = std::vector<unsigned char>;
using Expect = std::variant<Bytes, Text, List>;

// Copies the object representation of v so the expected value can be compared byte for byte with
// what the driver writes.
template <typename T>
Bytes bytes(const T& v) {
  Bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}
Bytes u32(UInt32 v) { return bytes(v); }

// Fields in AudioStreamBasicDescription order: 48 kHz linear PCM, flags 9, 8 bytes per packet, 1
// frame per packet, 8 bytes per frame (2 channels at 4 bytes), 2 channels, 32 bits per channel.
AudioStreamBasicDescription format() {
  return {48000.0, kAudioFormatLinearPCM, 9, 8, 1, 8, 2, 32, 0};
}

// 52 bytes: a 12-byte header of tag 0, bitmap 0 and 2 descriptions, then two 20-byte channel
// descriptions whose first field is the label, 1 at offset 12 and 2 at offset 32, every other
// field zero.
Bytes layout() {
  Bytes b(52, 0);
  UInt32 head[3] = {0, 0, 2};
  std::memcpy(b.data(), head, 12);
  UInt32 left = 1, right = 2;
  std::memcpy(b.data() + 12, &left, 4);
  std::memcpy(b.data() + 32, &right, 4);
  return b;
}

// One expected property; which alternative the value holds decides how
// EveryPropertyHasItsSizeAndValue checks the answer.
struct Row {
  AudioObjectID object;
  AudioObjectPropertyAddress address;
  Expect value;
};

// Splits selector and scope into their four bytes, most significant first, each nul-terminated, so
// a failure's trace names the property by its code.
std::string name(const Row& r) {
  char sel[5] = {char(r.address.mSelector >> 24), char(r.address.mSelector >> 16),
                 char(r.address.mSelector >> 8), char(r.address.mSelector), 0};
  char sc[5] = {char(r.address.mScope >> 24), char(r.address.mScope >> 16),
                char(r.address.mScope >> 8), char(r.address.mScope), 0};
  return "object " + std::to_string(r.object) + " '" + sel + "' '" + sc + "'";
}

// Nine plug-in rows, then for each device 27 rows and 12 per stream, input stream before output;
// the ids, owners and stream lists here form the object graph the other tests rely on.
std::vector<Row> property_table() {
  std::vector<Row> rows = {
      {kPlugIn, addr(kAudioObjectPropertyBaseClass), u32(FourCC("aobj"))},
      {kPlugIn, addr(kAudioObjectPropertyClass), u32(FourCC("aplg"))},
      {kPlugIn, addr(kAudioObjectPropertyOwner), u32(0)},
      {kPlugIn, addr(kAudioObjectPropertyManufacturer), Text{"Vardmoor"}},
      {kPlugIn, addr(kAudioObjectPropertyOwnedObjects), List{{2, 5}}},
      {kPlugIn, addr(kAudioPlugInPropertyDeviceList), List{{2, 5}}},
      {kPlugIn, addr(kAudioPlugInPropertyBoxList), List{{}}},
      {kPlugIn, addr(kAudioPlugInPropertyResourceBundle), Text{""}},
      {kPlugIn, addr(kAudioPlugInPropertyTranslateUIDToBox), u32(0)},
  };
  struct Dev {
    AudioObjectID id, in, out;
    const char* name;
    const char* uid;
  };
  // Each device owns exactly its own two streams and names itself as its only related device.
  for (Dev v : {Dev{2, 3, 4, "Orvane Speaker", "nl.vardmoor.orvane.speaker"},
                Dev{5, 6, 7, "Orvane Microphone", "nl.vardmoor.orvane.microphone"}}) {
    std::vector<Row> dev = {
        {v.id, addr(kAudioObjectPropertyBaseClass), u32(FourCC("aobj"))},
        {v.id, addr(kAudioObjectPropertyClass), u32(FourCC("adev"))},
        {v.id, addr(kAudioObjectPropertyOwner), u32(1)},
        {v.id, addr(kAudioObjectPropertyName), Text{v.name}},
        {v.id, addr(kAudioObjectPropertyManufacturer), Text{"Vardmoor"}},
        {v.id, addr(kAudioObjectPropertyOwnedObjects), List{{v.in, v.out}}},
        {v.id, addr(kAudioDevicePropertyDeviceUID), Text{v.uid}},
        {v.id, addr(kAudioDevicePropertyModelUID), Text{v.uid}},
        {v.id, addr(kAudioDevicePropertyTransportType), u32(FourCC("virt"))},
        {v.id, addr(kAudioDevicePropertyRelatedDevices), u32(v.id)},
        {v.id, addr(kAudioDevicePropertyClockDomain), u32(1)},
        {v.id, addr(kAudioDevicePropertyDeviceIsAlive), u32(1)},
        {v.id, addr(kAudioDevicePropertyDeviceIsRunning), u32(0)},
        {v.id, addr(kAudioDevicePropertyDeviceCanBeDefaultDevice), u32(1)},
        {v.id, addr(kAudioDevicePropertyDeviceCanBeDefaultSystemDevice), u32(0)},
        {v.id, addr(kAudioDevicePropertyIsHidden), u32(0)},
        {v.id, addr(kAudioDevicePropertyLatency), u32(0)},
        {v.id, addr(kAudioDevicePropertySafetyOffset), u32(0)},
        {v.id, addr(kAudioObjectPropertyControlList), List{{}}},
        {v.id, addr(kAudioDevicePropertyNominalSampleRate), bytes(48000.0)},
        {v.id, addr(kAudioDevicePropertyAvailableNominalSampleRates),
         bytes(AudioValueRange{48000.0, 48000.0})},
        {v.id, addr(kAudioDevicePropertyZeroTimeStampPeriod), u32(2048)},
        {v.id, addr(kAudioDevicePropertyPreferredChannelsForStereo),
         bytes(std::array<UInt32, 2>{1, 2})},
        {v.id, addr(kAudioDevicePropertyPreferredChannelLayout), layout()},
        {v.id, addr(kAudioDevicePropertyStreams), List{{v.in, v.out}}},
        {v.id, addr(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput), List{{v.in}}},
        {v.id, addr(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput), List{{v.out}}},
    };
    rows.insert(rows.end(), dev.begin(), dev.end());
    // Direction is 1 for the input stream and 0 for the output one, and the terminal type follows
    // it.
    for (bool input : {true, false}) {
      AudioObjectID s = input ? v.in : v.out;
      std::vector<Row> stream = {
          {s, addr(kAudioObjectPropertyBaseClass), u32(FourCC("aobj"))},
          {s, addr(kAudioObjectPropertyClass), u32(FourCC("astr"))},
          {s, addr(kAudioObjectPropertyOwner), u32(v.id)},
          {s, addr(kAudioStreamPropertyIsActive), u32(1)},
          {s, addr(kAudioStreamPropertyDirection), u32(input ? 1 : 0)},
          {s, addr(kAudioStreamPropertyTerminalType), u32(FourCC(input ? "micr" : "spkr"))},
          {s, addr(kAudioStreamPropertyStartingChannel), u32(1)},
          {s, addr(kAudioStreamPropertyLatency), u32(0)},
          {s, addr(kAudioStreamPropertyVirtualFormat), bytes(format())},
          {s, addr(kAudioStreamPropertyPhysicalFormat), bytes(format())},
          {s, addr(kAudioStreamPropertyAvailableVirtualFormats),
           bytes(AudioStreamRangedDescription{format(), {48000.0, 48000.0}})},
          {s, addr(kAudioStreamPropertyAvailablePhysicalFormats),
           bytes(AudioStreamRangedDescription{format(), {48000.0, 48000.0}})},
      };
      rows.insert(rows.end(), stream.begin(), stream.end());
    }
  }
  return rows;
}

TEST_F(Driver, EveryPropertyHasItsSizeAndValue) {
  for (const Row& r : property_table()) {
    SCOPED_TRACE(name(r));
    EXPECT_TRUE(d()->HasProperty(ref_, r.object, 0, &r.address));
    // Every row must be present and read-only; settable starts true so a call that leaves it
    // unwritten fails.
    Boolean settable = true;
    EXPECT_EQ(d()->IsPropertySettable(ref_, r.object, 0, &r.address, &settable), 0);
    EXPECT_FALSE(settable);

    // The 999 sentinels show a size the driver never wrote, and the 0xAB fill shows bytes it never
    // wrote.
    UInt32 size = 999;
    ASSERT_EQ(d()->GetPropertyDataSize(ref_, r.object, 0, &r.address, 0, nullptr, &size), 0);
    // 128 bytes hold the largest expected value, the 56-byte ranged format description, and
    // alignas(8) lets doubles and references be read out of it.
    alignas(8) unsigned char buf[128];
    std::memset(buf, 0xAB, sizeof buf);
    UInt32 out = 999;
    ASSERT_EQ(get(r.object, r.address, sizeof buf, buf, &out), 0);

    if (auto* b = std::get_if<Bytes>(&r.value)) {
      EXPECT_EQ(size, b->size());
      ASSERT_EQ(out, b->size());
      EXPECT_EQ(Bytes(buf, buf + out), *b);
      EXPECT_EQ(buf[out], 0xAB) << "wrote past the value";
      // One byte short: refused, nothing written.
      std::memset(buf, 0xAB, sizeof buf);
      // For example the nominal rate is 8 bytes; asked with 7 it is refused with kSize and the
      // first byte keeps its fill.
      EXPECT_EQ(get(r.object, r.address, size - 1, buf, &out), kSize);
      EXPECT_EQ(buf[0], 0xAB);
    } else if (auto* t = std::get_if<Text>(&r.value)) {
      // A text value is a CFStringRef, 8 bytes, which the caller owns, so each successful read is
      // released.
      EXPECT_EQ(size, 8u);
      ASSERT_EQ(out, 8u);
      CFStringRef s;
      std::memcpy(&s, buf, sizeof s);
      ASSERT_NE(s, nullptr);
      EXPECT_STREQ(CFStringGetCStringPtr(s, kCFStringEncodingUTF8), t->s.c_str());
      CFRelease(s);
      // A second read with exactly 8 bytes also succeeds and is released; 7 bytes cannot hold the
      // reference and are refused.
      EXPECT_EQ(get(r.object, r.address, 8, buf, &out), 0);
      std::memcpy(&s, buf, sizeof s);
      CFRelease(s);
      EXPECT_EQ(get(r.object, r.address, 7, buf, &out), kSize);
    } else {
      const auto& ids = std::get<List>(r.value).ids;
      // 4 bytes per id; the box and control lists are empty, so their size is 0 and the memcmp is
      // skipped.
      EXPECT_EQ(size, 4 * ids.size());
      ASSERT_EQ(out, 4 * ids.size());
      if (!ids.empty()) {
        EXPECT_EQ(std::memcmp(buf, ids.data(), out), 0);
      }
      // Lists never fail for a small buffer: they return what fits.
      if (!ids.empty()) {
        // 7 bytes hold one whole id, so 4 are written; 3 hold none, so 0 are written, and both
        // calls still succeed.
        EXPECT_EQ(get(r.object, r.address, 7, buf, &out), 0);
        EXPECT_EQ(out, 4u);
        EXPECT_EQ(std::memcmp(buf, ids.data(), 4), 0);
        EXPECT_EQ(get(r.object, r.address, 3, buf, &out), 0);
        EXPECT_EQ(out, 0u);
      }
    }
  }
}

// Every selector that any object has, asked of every object: the counts show
// that nothing beyond the tables is answered.
TEST_F(Driver, ObjectsHaveExactlyTheirProperties) {
  // Gathers every selector in the table plus three that the table leaves out.
  std::vector<AudioObjectPropertySelector> all;
  for (const Row& r : property_table()) all.push_back(r.address.mSelector);
  all.push_back(kAudioPlugInPropertyTranslateUIDToDevice);
  all.push_back(kAudioDevicePropertyBufferFrameSize);
  all.push_back(kAudioDevicePropertyStreamConfiguration);
  // Sorting and removing duplicates probes each selector shared by several objects, such as class
  // and owner, only once.
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  struct Count {
    AudioObjectID object;
    int count;
  };
  // The plug-in answers one selector beyond its 9 rows, out of the three added above; a device's
  // 25 are its distinct selectors, Streams counting once for its three scopes; a stream has its
  // 12; ids 0, 8 and 9 answer nothing.
  for (Count c : {Count{1, 10}, Count{2, 25}, Count{3, 12}, Count{4, 12}, Count{5, 25},
                  Count{6, 12}, Count{7, 12}, Count{0, 0}, Count{8, 0}, Count{9, 0}}) {
    int n = 0;
    for (auto sel : all) {
      auto a = addr(sel);
      n += d()->HasProperty(ref_, c.object, 0, &a) ? 1 : 0;
    }
    EXPECT_EQ(n, c.count) << "object " << c.object;
  }
}

TEST_F(Driver, ListEdgesAndStreamScopes) {
  AudioObjectID ids[2] = {};
  UInt32 out = 99;
  // 6 bytes fit one whole id, so out is 4 and the first device, the speaker, comes back; 2 bytes
  // fit none.
  EXPECT_EQ(get(kPlugIn, addr(kAudioPlugInPropertyDeviceList), 6, ids, &out), 0);
  EXPECT_EQ(out, 4u);
  EXPECT_EQ(ids[0], 2u);
  EXPECT_EQ(get(kPlugIn, addr(kAudioPlugInPropertyDeviceList), 2, ids, &out), 0);
  EXPECT_EQ(out, 0u);
  // Scope selects the streams: the microphone's output scope gives stream 7, and global scope with
  // room for one gives the first of 6 and 7.
  EXPECT_EQ(
      get(kMic, addr(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput), 8, ids, &out),
      0);
  EXPECT_EQ(out, 4u);
  EXPECT_EQ(ids[0], 7u);
  EXPECT_EQ(get(kMic, addr(kAudioDevicePropertyStreams), 4, ids, &out), 0);
  EXPECT_EQ(out, 4u);
  EXPECT_EQ(ids[0], 6u);

  // A scope with no streams: the size and the data agree.
  auto through = addr(kAudioDevicePropertyStreams, kAudioObjectPropertyScopePlayThrough);
  UInt32 size = 99;
  EXPECT_EQ(d()->GetPropertyDataSize(ref_, kMic, 0, &through, 0, nullptr, &size), 0);
  EXPECT_EQ(get(kMic, through, 8, ids, &out), 0);
  EXPECT_EQ(size, out);
  EXPECT_EQ(out, 0u);
}

TEST_F(Driver, TranslatesUIDToDevice) {
  auto a = addr(kAudioPlugInPropertyTranslateUIDToDevice);
  // Presets the id to 77 so a lookup that ends with 0 must have written it; the qualifier is the
  // address of a CFStringRef with its size, 8.
  auto ask = [&](UInt32 qsize, const void* q, UInt32 size, AudioObjectID* id) {
    UInt32 out = 0;
    *id = 77;
    return get(kPlugIn, a, size, id, &out, qsize, q);
  };
  AudioObjectID id;
  // Built at runtime rather than as a constant literal, and released at the end.
  CFStringRef mic =
      CFStringCreateWithCString(nullptr, "nl.vardmoor.orvane.microphone", kCFStringEncodingUTF8);
  EXPECT_EQ(ask(8, &mic, 4, &id), 0);
  EXPECT_EQ(id, 5u);
  CFStringRef speaker = CFSTR("nl.vardmoor.orvane.speaker");
  EXPECT_EQ(ask(8, &speaker, 4, &id), 0);
  EXPECT_EQ(id, 2u);
  CFStringRef other = CFSTR("nl.vardmoor.orvane");
  // A prefix of both UIDs matches neither: success with id 0, not an error.
  EXPECT_EQ(ask(8, &other, 4, &id), 0);
  EXPECT_EQ(id, 0u);

  CFStringRef null_ref = nullptr;
  // A CF object that is not a string, to show the qualifier is refused by type as well as by null.
  CFUUIDRef not_text = CFUUIDGetConstantUUIDWithBytes(nullptr, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
                                                      12, 13, 14, 15, 16);
  // A 4-byte qualifier, a null qualifier, a null reference or a non-string are illegal operations;
  // a 3-byte result buffer is a size error.
  EXPECT_EQ(ask(4, &mic, 4, &id), kNope);
  EXPECT_EQ(ask(8, nullptr, 4, &id), kNope);
  EXPECT_EQ(ask(8, &null_ref, 4, &id), kNope);
  EXPECT_EQ(ask(8, &not_text, 4, &id), kNope);
  EXPECT_EQ(ask(8, &mic, 3, &id), kSize);
  CFRelease(mic);
}

TEST_F(Driver, ErrorMatrix) {
  // Neither the plug-in nor a stream answers the name selector; only devices have names.
  auto nsrt = addr(kAudioDevicePropertyNominalSampleRate);
  auto unknown = addr(FourCC("xxxx"));
  auto name = addr(kAudioObjectPropertyName);
  Boolean flag = false;
  UInt32 size = 0, out = 0;
  double rate = 0;
  Float64 st = 0;
  UInt64 ht = 0, seed = 0;
  struct Case {
    const char* what;
    OSStatus got;
    OSStatus want;
  };
  // Every call runs while the array is built, in its listed order, before any expectation is
  // checked; IsPropertySettable reports an unknown object as an unknown property, while the size
  // and data calls report a bad object.
  const Case cases[] = {
      {"IsPropertySettable null address", d()->IsPropertySettable(ref_, 2, 0, nullptr, &flag),
       kNope},
      {"IsPropertySettable null out", d()->IsPropertySettable(ref_, 2, 0, &nsrt, nullptr), kNope},
      {"IsPropertySettable object 9", d()->IsPropertySettable(ref_, 9, 0, &nsrt, &flag), kWho},
      {"IsPropertySettable unknown selector", d()->IsPropertySettable(ref_, 2, 0, &unknown, &flag),
       kWho},
      {"GetPropertyDataSize null address",
       d()->GetPropertyDataSize(ref_, 2, 0, nullptr, 0, nullptr, &size), kNope},
      {"GetPropertyDataSize null out",
       d()->GetPropertyDataSize(ref_, 2, 0, &nsrt, 0, nullptr, nullptr), kNope},
      {"GetPropertyDataSize object 9",
       d()->GetPropertyDataSize(ref_, 9, 0, &nsrt, 0, nullptr, &size), kBadObject},
      {"GetPropertyDataSize object 0",
       d()->GetPropertyDataSize(ref_, 0, 0, &nsrt, 0, nullptr, &size), kBadObject},
      {"GetPropertyDataSize unknown selector",
       d()->GetPropertyDataSize(ref_, 2, 0, &unknown, 0, nullptr, &size), kWho},
      {"GetPropertyDataSize name of the plug-in",
       d()->GetPropertyDataSize(ref_, 1, 0, &name, 0, nullptr, &size), kWho},
      {"GetPropertyData null address",
       d()->GetPropertyData(ref_, 2, 0, nullptr, 0, nullptr, 8, &out, &rate), kNope},
      {"GetPropertyData null out size",
       d()->GetPropertyData(ref_, 2, 0, &nsrt, 0, nullptr, 8, nullptr, &rate), kNope},
      {"GetPropertyData null out data",
       d()->GetPropertyData(ref_, 2, 0, &nsrt, 0, nullptr, 8, &out, nullptr), kNope},
      {"GetPropertyData object 9",
       d()->GetPropertyData(ref_, 9, 0, &nsrt, 0, nullptr, 8, &out, &rate), kBadObject},
      {"GetPropertyData unknown selector",
       d()->GetPropertyData(ref_, 2, 0, &unknown, 0, nullptr, 8, &out, &rate), kWho},
      {"GetPropertyData stream name",
       d()->GetPropertyData(ref_, 3, 0, &name, 0, nullptr, 8, &out, &rate), kWho},
      {"GetPropertyData rate in 4 bytes",
       d()->GetPropertyData(ref_, 2, 0, &nsrt, 0, nullptr, 4, &out, &rate), kSize},
      {"SetPropertyData", d()->SetPropertyData(ref_, 2, 0, &nsrt, 0, nullptr, 8, &rate), kUnop},
      {"CreateDevice", d()->CreateDevice(ref_, nullptr, nullptr, &out), kUnop},
      {"DestroyDevice", d()->DestroyDevice(ref_, 2), kUnop},
      {"PerformDeviceConfigurationChange",
       d()->PerformDeviceConfigurationChange(ref_, 2, 0, nullptr), kUnop},
      {"AbortDeviceConfigurationChange", d()->AbortDeviceConfigurationChange(ref_, 2, 0, nullptr),
       0},
      {"AddDeviceClient", d()->AddDeviceClient(ref_, 2, nullptr), 0},
      {"RemoveDeviceClient", d()->RemoveDeviceClient(ref_, 2, nullptr), 0},
      {"StartIO object 9", d()->StartIO(ref_, 9, 0), kBadObject},
      {"StartIO plug-in", d()->StartIO(ref_, 1, 0), kBadObject},
      {"StopIO object 9", d()->StopIO(ref_, 9, 0), kBadObject},
      {"GetZeroTimeStamp object 9", d()->GetZeroTimeStamp(ref_, 9, 0, &st, &ht, &seed), kBadObject},
      {"GetZeroTimeStamp null sample", d()->GetZeroTimeStamp(ref_, 2, 0, nullptr, &ht, &seed),
       kBadObject},
      {"GetZeroTimeStamp null host", d()->GetZeroTimeStamp(ref_, 2, 0, &st, nullptr, &seed),
       kBadObject},
      {"GetZeroTimeStamp null seed", d()->GetZeroTimeStamp(ref_, 2, 0, &st, &ht, nullptr),
       kBadObject},
      {"WillDoIOOperation null will-do",
       d()->WillDoIOOperation(ref_, 2, 0, FourCC("read"), nullptr, &flag), kNope},
      {"WillDoIOOperation null in-place",
       d()->WillDoIOOperation(ref_, 2, 0, FourCC("read"), &flag, nullptr), kNope},
      {"BeginIOOperation", d()->BeginIOOperation(ref_, 2, 0, FourCC("read"), 0, nullptr), 0},
      {"EndIOOperation", d()->EndIOOperation(ref_, 2, 0, FourCC("read"), 0, nullptr), 0},
      {"DoIOOperation with nothing",
       d()->DoIOOperation(ref_, 9, 0, 0, FourCC("rite"), 0, nullptr, nullptr, nullptr), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // Every call in the matrix that names rate as its output was refused, so it must still hold its
  // initial 0.
  EXPECT_EQ(rate, 0.0) << "a refused read wrote its value";
  // HasProperty reports failure as false rather than a status, for a null address, an unknown
  // object or an unknown selector.
  EXPECT_FALSE(d()->HasProperty(ref_, 2, 0, nullptr));
  EXPECT_FALSE(d()->HasProperty(ref_, 9, 0, &nsrt));
  EXPECT_FALSE(d()->HasProperty(ref_, 2, 0, &unknown));
}

TEST_F(Driver, FactoryAndInterfaceQuery) {
  auto loaded = hal::loaded_plugins();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].bundle_id, "nl.vardmoor.orvane.audio");
  EXPECT_EQ(loaded[0].factory_name, "OrvaneAudioFactory");
  auto factory = reinterpret_cast<CFPlugInFactoryFunction>(loaded[0].factory);

  // AddRef returns the new count and Release undoes it, so n - 1 is the count before the call,
  // left unchanged afterwards.
  auto count = [&] {
    ULONG n = d()->AddRef(ref_);
    d()->Release(ref_);
    return n - 1;
  };
  const ULONG before = count();
  EXPECT_EQ(before, 1u) << "the server's one QueryInterface";
  // The factory returns the same reference for the plug-in type and nothing for the driver
  // interface UUID or null.
  EXPECT_EQ(factory(nullptr, kAudioServerPlugInTypeUUID), ref_);
  EXPECT_EQ(factory(nullptr, kAudioServerPlugInTypeUUID), ref_);
  EXPECT_EQ(count(), before) << "the factory takes no reference";
  EXPECT_EQ(factory(nullptr, kAudioServerPlugInDriverInterfaceUUID), nullptr);
  EXPECT_EQ(factory(nullptr, nullptr), nullptr);

  void* out = nullptr;
  // Queries for IUnknown or the driver interface return the same reference and each add one, hence
  // before + 2.
  EXPECT_EQ(d()->QueryInterface(ref_, CFUUIDGetUUIDBytes(IUnknownUUID), &out), S_OK);
  EXPECT_EQ(out, ref_);
  out = nullptr;
  EXPECT_EQ(
      d()->QueryInterface(ref_, CFUUIDGetUUIDBytes(kAudioServerPlugInDriverInterfaceUUID), &out),
      S_OK);
  EXPECT_EQ(out, ref_);
  EXPECT_EQ(count(), before + 2);
  // out is preset to the reference so the refusal is seen to clear it to null.
  out = ref_;
  EXPECT_EQ(d()->QueryInterface(ref_, CFUUIDGetUUIDBytes(kAudioServerPlugInTypeUUID), &out),
            E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  // A null self or a null out is an illegal operation and leaves the count alone.
  EXPECT_EQ(d()->QueryInterface(nullptr, CFUUIDGetUUIDBytes(IUnknownUUID), &out), kNope);
  EXPECT_EQ(d()->QueryInterface(ref_, CFUUIDGetUUIDBytes(IUnknownUUID), nullptr), kNope);
  EXPECT_EQ(count(), before + 2);

  EXPECT_EQ(d()->AddRef(nullptr), 0u);
  EXPECT_EQ(d()->Release(nullptr), 0u);
  // Down to 0, then a surplus Release stays at 0; nothing is torn down.
  EXPECT_EQ(d()->Release(ref_), before + 1);
  EXPECT_EQ(d()->Release(ref_), before);
  EXPECT_EQ(d()->Release(ref_), 0u);
  EXPECT_EQ(d()->Release(ref_), 0u);
  EXPECT_EQ(d()->AddRef(ref_), 1u);
  EXPECT_EQ(server_.device("nl.vardmoor.orvane.speaker") != 0, true);
}

TEST_F(Driver, RepeatedInitializeKeepsRunningDevices) {
  // Starts the speaker and writes one stereo frame at sample time 100 through output stream 4,
  // then calls Initialize again.
  ASSERT_EQ(d()->StartIO(ref_, kSpeaker, 0), 0);
  Float64 s0;
  UInt64 h0, seed;
  ASSERT_EQ(d()->GetZeroTimeStamp(ref_, kSpeaker, 0, &s0, &h0, &seed), 0);
  float frame[2] = {0.25f, -0.5f};
  AudioServerPlugInIOCycleInfo info{};
  // Input and output times are both 100, so the later read through stream 3 looks at the slot the
  // write filled.
  info.mOutputTime.mSampleTime = 100;
  info.mInputTime.mSampleTime = 100;
  d()->DoIOOperation(ref_, kSpeaker, 4, 0, FourCC("rite"), 1, &info, frame, nullptr);

  // A second Initialize must keep the device running, its ring contents and its zero timestamp
  // anchor.
  EXPECT_EQ(d()->Initialize(ref_, nullptr), 0);

  UInt32 running = 0, out = 0;
  EXPECT_EQ(get(kSpeaker, addr(kAudioDevicePropertyDeviceIsRunning), 4, &running, &out), 0);
  EXPECT_EQ(running, 1u);
  float back[2] = {};
  d()->DoIOOperation(ref_, kSpeaker, 3, 0, FourCC("read"), 1, &info, back, nullptr);
  EXPECT_EQ(back[0], 0.25f);
  EXPECT_EQ(back[1], -0.5f);
  Float64 s1;
  UInt64 h1;
  ASSERT_EQ(d()->GetZeroTimeStamp(ref_, kSpeaker, 0, &s1, &h1, &seed), 0);
  // Same host and sample time as before Initialize: the clock was not re-anchored.
  EXPECT_EQ(h1, h0);
  EXPECT_EQ(s1, s0);
  EXPECT_EQ(d()->StopIO(ref_, kSpeaker, 0), 0);
}

// A copy of the bundle loaded on its own, never initialised: its clock has no
// period yet, and asking for a zero timestamp must still return.
TEST(DriverBeforeInitialize, ZeroTimeStampDoesNotSpin) {
  hal::testing::AudioServerWithDriver server(hal::ClockKind::Manual);
  std::string copy = server.root() + "/uninitialised";
  hal::testing::install_bundle(copy, hal::testing::built_driver_bundle());
  std::string lib =
      copy + "/Library/Audio/Plug-Ins/HAL/OrvaneAudio.driver/Contents/MacOS/OrvaneAudio";
  // A separate path loads a separate image, so its factory hands out its own driver; RTLD_LOCAL
  // keeps its symbols out of later global lookups.
  void* handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto factory = reinterpret_cast<CFPlugInFactoryFunction>(dlsym(handle, "OrvaneAudioFactory"));
  ASSERT_NE(factory, nullptr);
  auto ref = static_cast<AudioServerPlugInDriverRef>(factory(nullptr, kAudioServerPlugInTypeUUID));
  ASSERT_NE(ref, nullptr);
  ASSERT_NE(ref, server.driver()) << "a separate instance";
  Float64 sample = -1;
  UInt64 host = 99, seed = 0;
  // The uninitialised stamp is sample 0 and host 0 with seed 1; sample and host are preset to -1
  // and 99 so a stamp left unwritten fails.
  EXPECT_EQ((*ref)->GetZeroTimeStamp(ref, 2, 0, &sample, &host, &seed), 0);
  EXPECT_EQ(sample, 0.0);
  EXPECT_EQ(host, 0u);
  EXPECT_EQ(seed, 1u);
}

} // namespace
