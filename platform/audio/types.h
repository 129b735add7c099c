/*
 * The four-character-code constants are built at compile time by FourCC, so each one reads as a
 * tag in source and in hex dumps. Property addresses combine a selector, a scope and an element
 * from these enums. Several selectors share one code across object kinds, so code that handles
 * more than one kind must also look at the object's class. The lists and layouts are
 * variable-length C records: each ends in a one-element array and is allocated for its real count,
 * with AudioBufferListSize giving the bytes for buffer lists.
 */
#pragma once

// Audio hardware vocabulary shared by the client API (hardware.h) and the
// audio server plug-in interface (driver_interface.h): object ids, property
// addresses, selectors, scopes, classes and status codes as four-character
// codes, and the plain records that cross between them.

#include "platform/cf/cf.h"

#include <stddef.h>
#include <stdint.h>

// 'abcd' as a number, first character in the high byte.
constexpr uint32_t FourCC(const char (&code)[5]) {
  // For example, "abcd" gives 0x61626364. Casting each character through uint8_t keeps a character
  // above 0x7F from sign-extending into the higher bytes. The array-reference parameter only
  // accepts literals of exactly four characters plus the terminator.
  return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
         (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}

extern "C" {

// The status codes below are cast from unsigned codes whose first characters are ASCII below 0x80,
// so all of them are positive and differ from the zero of no error.
typedef SInt32 OSStatus;
typedef UInt32 AudioObjectID;
typedef UInt32 AudioClassID;
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;
typedef UInt32 AudioFormatID;
typedef UInt32 AudioFormatFlags;
typedef UInt32 AudioChannelLabel;
typedef UInt32 AudioChannelLayoutTag;
typedef UInt32 AudioChannelBitmap;
typedef UInt32 AudioChannelFlags;

typedef struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
} AudioObjectPropertyAddress;

// Status codes.
enum : OSStatus {
  kAudioHardwareNoError = 0,
  // Each code spells its tag, so a returned status can be read back as four characters.
  kAudioHardwareNotRunningError = (OSStatus)FourCC("stop"),
  kAudioHardwareUnspecifiedError = (OSStatus)FourCC("what"),
  kAudioHardwareUnknownPropertyError = (OSStatus)FourCC("who?"),
  kAudioHardwareBadPropertySizeError = (OSStatus)FourCC("!siz"),
  kAudioHardwareIllegalOperationError = (OSStatus)FourCC("nope"),
  kAudioHardwareBadObjectError = (OSStatus)FourCC("!obj"),
  kAudioHardwareBadDeviceError = (OSStatus)FourCC("!dev"),
  kAudioHardwareBadStreamError = (OSStatus)FourCC("!str"),
  kAudioHardwareUnsupportedOperationError = (OSStatus)FourCC("unop"),
  kAudioDeviceUnsupportedFormatError = (OSStatus)FourCC("!dat"),
  kAudioDevicePermissionsError = (OSStatus)FourCC("!hog"),
};

// Well-known objects.
enum : AudioObjectID {
  kAudioObjectUnknown = 0,
  // The system object and the plug-in object share the value 1. An enum accepts the duplicate, so
  // a comparison with either name matches the same id.
  kAudioObjectSystemObject = 1,
  kAudioObjectPlugInObject = 1,
};

// Scopes and elements.
enum : UInt32 {
  kAudioObjectPropertyScopeGlobal = FourCC("glob"),
  kAudioObjectPropertyScopeInput = FourCC("inpt"),
  kAudioObjectPropertyScopeOutput = FourCC("outp"),
  kAudioObjectPropertyScopePlayThrough = FourCC("ptru"),
  kAudioObjectPropertyElementMain = 0,
  // With all bits set, this element value is distinct from any real index; the selector wildcard
  // is "****" instead.
  kAudioObjectPropertyElementWildcard = 0xFFFFFFFFu,
  kAudioObjectPropertySelectorWildcard = FourCC("****"),
};

// Classes, transport and terminal types.
enum : UInt32 {
  kAudioObjectClassID = FourCC("aobj"),
  kAudioSystemObjectClassID = FourCC("asys"),
  kAudioPlugInClassID = FourCC("aplg"),
  kAudioDeviceClassID = FourCC("adev"),
  kAudioStreamClassID = FourCC("astr"),
  // Zero is unknown, so a zero-initialised transport field reads as unknown.
  kAudioDeviceTransportTypeUnknown = 0,
  kAudioDeviceTransportTypeBuiltIn = FourCC("bltn"),
  kAudioDeviceTransportTypeVirtual = FourCC("virt"),
  kAudioStreamTerminalTypeMicrophone = FourCC("micr"),
  kAudioStreamTerminalTypeSpeaker = FourCC("spkr"),
};

// Property selectors: every object.
enum : AudioObjectPropertySelector {
  kAudioObjectPropertyBaseClass = FourCC("bcls"),
  kAudioObjectPropertyClass = FourCC("clas"),
  kAudioObjectPropertyOwner = FourCC("stdv"),
  kAudioObjectPropertyName = FourCC("lnam"),
  kAudioObjectPropertyModelName = FourCC("lmod"),
  kAudioObjectPropertyManufacturer = FourCC("lmak"),
  kAudioObjectPropertyOwnedObjects = FourCC("ownd"),
  kAudioObjectPropertyControlList = FourCC("ctrl"),
};

// Property selectors: the system object (client side) and a plug-in (driver side).
enum : AudioObjectPropertySelector {
  // The device list and the UID translation use the same codes on the system object and on a
  // plug-in. A switch handling both sides would get duplicate case labels.
  kAudioHardwarePropertyDevices = FourCC("dev#"),
  kAudioHardwarePropertyTranslateUIDToDevice = FourCC("uidd"),
  kAudioPlugInPropertyBundleID = FourCC("piid"),
  kAudioPlugInPropertyDeviceList = FourCC("dev#"),
  kAudioPlugInPropertyTranslateUIDToDevice = FourCC("uidd"),
  kAudioPlugInPropertyBoxList = FourCC("box#"),
  kAudioPlugInPropertyTranslateUIDToBox = FourCC("uidb"),
  kAudioPlugInPropertyResourceBundle = FourCC("rsrc"),
};

// Property selectors: devices.
enum : AudioObjectPropertySelector {
  // The trailing space fills the fourth byte, because FourCC takes exactly four characters.
  kAudioDevicePropertyDeviceUID = FourCC("uid "),
  kAudioDevicePropertyModelUID = FourCC("muid"),
  kAudioDevicePropertyTransportType = FourCC("tran"),
  kAudioDevicePropertyRelatedDevices = FourCC("akin"),
  kAudioDevicePropertyClockDomain = FourCC("clkd"),
  kAudioDevicePropertyDeviceIsAlive = FourCC("livn"),
  kAudioDevicePropertyDeviceIsRunning = FourCC("goin"),
  kAudioDevicePropertyDeviceCanBeDefaultDevice = FourCC("dflt"),
  kAudioDevicePropertyDeviceCanBeDefaultSystemDevice = FourCC("sflt"),
  kAudioDevicePropertyIsHidden = FourCC("hidn"),
  kAudioDevicePropertyLatency = FourCC("ltnc"),
  kAudioDevicePropertySafetyOffset = FourCC("saft"),
  kAudioDevicePropertyNominalSampleRate = FourCC("nsrt"),
  kAudioDevicePropertyAvailableNominalSampleRates = FourCC("nsr#"),
  kAudioDevicePropertyZeroTimeStampPeriod = FourCC("ring"),
  kAudioDevicePropertyPreferredChannelsForStereo = FourCC("dch2"),
  kAudioDevicePropertyPreferredChannelLayout = FourCC("srnd"),
  kAudioDevicePropertyStreams = FourCC("stm#"),
  // Client side only: answered by the audio server, not by a plug-in.
  kAudioDevicePropertyStreamConfiguration = FourCC("slay"),
  kAudioDevicePropertyBufferFrameSize = FourCC("fsiz"),
  kAudioDevicePropertyBufferFrameSizeRange = FourCC("fsz#"),
};

// Property selectors: streams.
enum : AudioObjectPropertySelector {
  kAudioStreamPropertyIsActive = FourCC("sact"),
  kAudioStreamPropertyDirection = FourCC("sdir"),
  kAudioStreamPropertyTerminalType = FourCC("term"),
  kAudioStreamPropertyStartingChannel = FourCC("schn"),
  // This is the same code as device latency; only the object's class tells them apart.
  kAudioStreamPropertyLatency = FourCC("ltnc"),
  kAudioStreamPropertyVirtualFormat = FourCC("sfmt"),
  kAudioStreamPropertyPhysicalFormat = FourCC("pft "),
  kAudioStreamPropertyAvailableVirtualFormats = FourCC("sfma"),
  kAudioStreamPropertyAvailablePhysicalFormats = FourCC("pfta"),
};

// Formats and channel layouts.
enum : UInt32 {
  kAudioFormatLinearPCM = FourCC("lpcm"),
  kAudioFormatFlagIsFloat = 1u << 0,
  kAudioFormatFlagIsBigEndian = 1u << 1,
  kAudioFormatFlagIsSignedInteger = 1u << 2,
  kAudioFormatFlagIsPacked = 1u << 3,
  kAudioFormatFlagIsNonInterleaved = 1u << 5,
  // This is bit 0 plus bit 3, that is 9.
  kAudioFormatFlagsNativeFloatPacked = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
  // Tag 0 means the layout is given entirely by the channel descriptions that follow.
  kAudioChannelLayoutTag_UseChannelDescriptions = 0,
  kAudioChannelLabel_Left = 1,
  kAudioChannelLabel_Right = 2,
};

typedef struct AudioValueRange {
  Float64 mMinimum;
  Float64 mMaximum;
} AudioValueRange;

// For packed interleaved 32-bit float stereo, bytes per frame is 4 × 2 = 8, a packet is one frame,
// so bytes per packet is also 8, and bits per channel is 32.
typedef struct AudioStreamBasicDescription {
  Float64 mSampleRate;
  AudioFormatID mFormatID;
  AudioFormatFlags mFormatFlags;
  UInt32 mBytesPerPacket;
  UInt32 mFramesPerPacket;
  UInt32 mBytesPerFrame;
  UInt32 mChannelsPerFrame;
  UInt32 mBitsPerChannel;
  UInt32 mReserved;
} AudioStreamBasicDescription;

typedef struct AudioStreamRangedDescription {
  AudioStreamBasicDescription mFormat;
  AudioValueRange mSampleRateRange;
} AudioStreamRangedDescription;

typedef struct AudioChannelDescription {
  AudioChannelLabel mChannelLabel;
  AudioChannelFlags mChannelFlags;
  Float32 mCoordinates[3];
} AudioChannelDescription;

// Variable length: mNumberChannelDescriptions entries follow the header.
typedef struct AudioChannelLayout {
  AudioChannelLayoutTag mChannelLayoutTag;
  AudioChannelBitmap mChannelBitmap;
  UInt32 mNumberChannelDescriptions;
  // Only one entry is declared, so storage for n descriptions must be sized from the offset of
  // this field plus n entries.
  AudioChannelDescription mChannelDescriptions[1];
} AudioChannelLayout;

typedef struct SMPTETime {
  int16_t mSubframes;
  int16_t mSubframeDivisor;
  UInt32 mCounter;
  UInt32 mType;
  UInt32 mFlags;
  int16_t mHours;
  int16_t mMinutes;
  int16_t mSeconds;
  int16_t mFrames;
} SMPTETime;

enum : UInt32 {
  kAudioTimeStampSampleTimeValid = 1u << 0,
  kAudioTimeStampHostTimeValid = 1u << 1,
  kAudioTimeStampRateScalarValid = 1u << 2,
  // This is bit 0 plus bit 1, that is 3: both the sample time and the host time are valid.
  kAudioTimeStampSampleHostTimeValid =
      kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid,
};

// A point on a device's timeline: sample time in frames, host time in host clock ticks.
typedef struct AudioTimeStamp {
  // Frames are counted as a Float64, so whole frame counts stay exact far beyond what a 32-bit
  // count could hold.
  Float64 mSampleTime;
  UInt64 mHostTime;
  Float64 mRateScalar;
  UInt64 mWordClockTime;
  SMPTETime mSMPTETime;
  UInt32 mFlags;
  UInt32 mReserved;
} AudioTimeStamp;

// One stream's samples, interleaved mNumberChannels per frame.
typedef struct AudioBuffer {
  UInt32 mNumberChannels;
  // This is frames × channels × bytes per sample; for 128 stereo float frames that is 128 × 2 × 4
  // = 1024.
  UInt32 mDataByteSize;
  void* mData;
} AudioBuffer;

// Variable length: mNumberBuffers buffers follow the count.
typedef struct AudioBufferList {
  UInt32 mNumberBuffers;
  // Indexing past element 0 is only valid in storage sized by AudioBufferListSize.
  AudioBuffer mBuffers[1];
} AudioBufferList;

} // extern "C"

// Bytes of an AudioBufferList with n buffers.
constexpr size_t AudioBufferListSize(UInt32 n) {
  // The offset is used rather than the struct's size so the built-in element is not counted twice.
  // On a 64-bit target, pointer alignment puts the offset at 8 and each buffer takes 16 bytes, so
  // n = 2 gives 8 + 32 = 40.
  return offsetof(AudioBufferList, mBuffers) + size_t(n) * sizeof(AudioBuffer);
}
