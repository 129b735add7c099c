#pragma once

// The audio server plug-in interface: what a plug-in bundle in the HAL plug-in
// folder implements and what the audio server (server.cpp) calls.
//
// A bundle's Info.plist names, under "CFPlugInTypes", the plug-in type
// kAudioServerPlugInTypeUUID mapped to a list of factory UUIDs, and under
// "CFPlugInFactories" each factory UUID mapped to the exported function name.
// The server calls that factory with kAudioServerPlugInTypeUUID, asks the
// returned object (a pointer to a pointer to the interface table) with
// QueryInterface for kAudioServerPlugInDriverInterfaceUUID, then Initialize,
// then reads the plug-in object's device list.

#include "platform/audio/types.h"

#include <sys/types.h>

extern "C" {

// COM-style names keep the table in the IUnknown layout. REFIID is a CFUUIDBytes value passed by
// value as 16 bytes, not a pointer to a UUID.
typedef SInt32 HRESULT;
typedef UInt32 ULONG;
typedef void* LPVOID;
typedef CFUUIDBytes REFIID;

enum : HRESULT {
  S_OK = 0,
  // The cast is needed because the literal exceeds SInt32's positive range. The stored value is
  // negative, as failing HRESULTs are, and QueryInterface answers it for an interface it does not
  // support.
  E_NOINTERFACE = (HRESULT)0x80000004,
};

// 443ABAB8-E7B3-491A-B985-BEB9187030DB
#define kAudioServerPlugInTypeUUID                                                                 \
  CFUUIDGetConstantUUIDWithBytes(NULL, 0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9, 0x85, \
                                 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB)
// EEA5773D-CC43-49F1-8E00-8F96E7D23B17
#define kAudioServerPlugInDriverInterfaceUUID                                                      \
  CFUUIDGetConstantUUIDWithBytes(NULL, 0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, 0x00, \
                                 0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17)
// 00000000-0000-0000-C000-000000000046
#define IUnknownUUID                                                                               \
  CFUUIDGetConstantUUIDWithBytes(NULL, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, \
                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)

// The factory a bundle exports: (allocator, requested type) -> an interface
// reference or null.
typedef void* (*CFPlugInFactoryFunction)(CFAllocatorRef allocator, CFUUIDRef type_uuid);

// I/O operations of a cycle.
enum : UInt32 {
  // These codes are passed as `operation` to WillDoIOOperation, BeginIOOperation, DoIOOperation
  // and EndIOOperation. FourCC must be usable in a constant expression for these enumerators to
  // compile.
  kAudioServerPlugInIOOperationThread = FourCC("thrd"),
  kAudioServerPlugInIOOperationCycle = FourCC("cycl"),
  kAudioServerPlugInIOOperationReadInput = FourCC("read"),
  kAudioServerPlugInIOOperationConvertInput = FourCC("cinp"),
  kAudioServerPlugInIOOperationProcessInput = FourCC("pinp"),
  kAudioServerPlugInIOOperationProcessOutput = FourCC("pout"),
  kAudioServerPlugInIOOperationMixOutput = FourCC("mixo"),
  kAudioServerPlugInIOOperationProcessMix = FourCC("pmix"),
  kAudioServerPlugInIOOperationConvertMix = FourCC("cmix"),
  kAudioServerPlugInIOOperationWriteMix = FourCC("rite"),
};

// Identifies a client to CreateDevice, AddDeviceClient and RemoveDeviceClient, which take it by
// const pointer.
typedef struct AudioServerPlugInClientInfo {
  UInt32 mClientID;
  pid_t mProcessID;
  Boolean mIsNativeEndian;
  CFStringRef mBundleID;
} AudioServerPlugInClientInfo;

// What the server knows of the current I/O cycle.
typedef struct AudioServerPlugInIOCycleInfo {
  UInt64 mIOCycleCounter;
  UInt32 mNominalIOBufferFrameSize;
  AudioTimeStamp mCurrentTime;
  AudioTimeStamp mInputTime;
  AudioTimeStamp mOutputTime;
  UInt64 mMainHostTicksPerFrame;
  UInt64 mDeviceHostTicksPerFrame;
} AudioServerPlugInIOCycleInfo;

typedef struct AudioServerPlugInHostInterface AudioServerPlugInHostInterface;
// The host is handed over as a pointer to a const table, and every host entry takes that same kind
// of pointer back as its first argument.
typedef const AudioServerPlugInHostInterface* AudioServerPlugInHostRef;

// Services the server offers a plug-in.
struct AudioServerPlugInHostInterface {
  // `addresses` must point to `number_addresses` entries, all for the one `object`.
  OSStatus (*PropertiesChanged)(AudioServerPlugInHostRef host, AudioObjectID object,
                                UInt32 number_addresses,
                                const AudioObjectPropertyAddress* addresses);
  // The three storage entries keep CFType values under CFStringRef keys. CopyFromStorage answers
  // through out_data, which makes it the only one of the three that returns data.
  OSStatus (*CopyFromStorage)(AudioServerPlugInHostRef host, CFStringRef key, CFTypeRef* out_data);
  OSStatus (*WriteToStorage)(AudioServerPlugInHostRef host, CFStringRef key, CFTypeRef data);
  OSStatus (*DeleteFromStorage)(AudioServerPlugInHostRef host, CFStringRef key);
  OSStatus (*RequestDeviceConfigurationChange)(AudioServerPlugInHostRef host, AudioObjectID device,
                                               UInt64 change_action, void* change_info);
};

typedef struct AudioServerPlugInDriverInterface AudioServerPlugInDriverInterface;
// The double indirection puts the table pointer in the first word of the driver object, which is
// the layout CFPlugIn and IUnknown callers dereference.
typedef AudioServerPlugInDriverInterface** AudioServerPlugInDriverRef;

// The driver interface table: a reserved entry, then the 22 operations in this order.
struct AudioServerPlugInDriverInterface {
  // This slot keeps QueryInterface second, as IUnknown requires. Inserting or reordering any of
  // the 22 entries would shift every slot a compiled plug-in expects.
  void* _reserved;
  // Only the three IUnknown entries take the driver as void*; every other entry takes an
  // AudioServerPlugInDriverRef.
  HRESULT (*QueryInterface)(void* driver, REFIID uuid, LPVOID* out_interface);
  ULONG (*AddRef)(void* driver);
  ULONG (*Release)(void* driver);
  // Passes the plug-in the host table through which it can later report property changes, use
  // storage or request configuration changes.
  OSStatus (*Initialize)(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
  OSStatus (*CreateDevice)(AudioServerPlugInDriverRef driver, CFTypeRef description,
                           const AudioServerPlugInClientInfo* client_info,
                           AudioObjectID* out_device);
  OSStatus (*DestroyDevice)(AudioServerPlugInDriverRef driver, AudioObjectID device);
  OSStatus (*AddDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                              const AudioServerPlugInClientInfo* client_info);
  OSStatus (*RemoveDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                 const AudioServerPlugInClientInfo* client_info);
  // This entry and AbortDeviceConfigurationChange take the same device, change_action and
  // change_info shape as the host's RequestDeviceConfigurationChange.
  OSStatus (*PerformDeviceConfigurationChange)(AudioServerPlugInDriverRef driver,
                                               AudioObjectID device, UInt64 change_action,
                                               void* change_info);
  OSStatus (*AbortDeviceConfigurationChange)(AudioServerPlugInDriverRef driver,
                                             AudioObjectID device, UInt64 change_action,
                                             void* change_info);
  // Answers presence directly as a Boolean with no status; all the other property entries report
  // failure as an OSStatus.
  Boolean (*HasProperty)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t pid,
                         const AudioObjectPropertyAddress* address);
  OSStatus (*IsPropertySettable)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t pid,
                                 const AudioObjectPropertyAddress* address, Boolean* out_settable);
  // out_size is the byte count that a GetPropertyData call with the same address and
  // qualifier_size bytes of qualifier would need.
  OSStatus (*GetPropertyDataSize)(AudioServerPlugInDriverRef driver, AudioObjectID object,
                                  pid_t pid, const AudioObjectPropertyAddress* address,
                                  UInt32 qualifier_size, const void* qualifier, UInt32* out_size);
  // data_size is the room at out_data and out_size the bytes actually written. On the client side
  // these two values are combined into io_size.
  OSStatus (*GetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t pid,
                              const AudioObjectPropertyAddress* address, UInt32 qualifier_size,
                              const void* qualifier, UInt32 data_size, UInt32* out_size,
                              void* out_data);
  OSStatus (*SetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t pid,
                              const AudioObjectPropertyAddress* address, UInt32 qualifier_size,
                              const void* qualifier, UInt32 data_size, const void* data);
  OSStatus (*StartIO)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client_id);
  OSStatus (*StopIO)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client_id);
  // Reports a sample time paired with a host time; out_seed lets the caller tell one timeline from
  // another across calls.
  OSStatus (*GetZeroTimeStamp)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                               UInt32 client_id, Float64* out_sample_time, UInt64* out_host_time,
                               UInt64* out_seed);
  OSStatus (*WillDoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                UInt32 client_id, UInt32 operation, Boolean* out_will_do,
                                Boolean* out_will_do_in_place);
  OSStatus (*BeginIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                               UInt32 client_id, UInt32 operation, UInt32 frame_count,
                               const AudioServerPlugInIOCycleInfo* cycle_info);
  // Unlike BeginIOOperation and EndIOOperation, which are per device, this entry also names a
  // stream and receives the buffers.
  OSStatus (*DoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                            AudioObjectID stream, UInt32 client_id, UInt32 operation,
                            UInt32 frame_count, const AudioServerPlugInIOCycleInfo* cycle_info,
                            void* main_buffer, void* secondary_buffer);
  OSStatus (*EndIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                             UInt32 client_id, UInt32 operation, UInt32 frame_count,
                             const AudioServerPlugInIOCycleInfo* cycle_info);
};

} // extern "C"
