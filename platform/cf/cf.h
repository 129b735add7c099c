#pragma once

// A small CoreFoundation-like library: reference-counted strings and UUIDs with
// retain/release and value equality. It is one shared library (liborvane_cf.so)
// so that references made in an audio server plug-in and in the process that
// loaded it are the same kind of object on both sides.
//
//   CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, "abc", kCFStringEncodingUTF8);
//   if (CFEqual(s, CFSTR("abc"))) ...
//   CFRelease(s);
//
// CFSTR strings are interned and immortal: retain and release do nothing to them.
// Every other object is freed when its count drops to zero. All calls are
// thread-safe; retain and release are lock-free.

#include <stddef.h>
#include <stdint.h>

extern "C" {

typedef unsigned char Boolean;
typedef uint8_t UInt8;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef uint64_t UInt64;
typedef int64_t SInt64;
typedef float Float32;
typedef double Float64;
typedef long CFIndex;
typedef unsigned long CFTypeID;
typedef UInt32 CFStringEncoding;
typedef CFIndex CFComparisonResult;

typedef const void* CFTypeRef;
typedef const struct OrvaneCFString* CFStringRef;
typedef const struct OrvaneCFUUID* CFUUIDRef;
typedef const struct OrvaneCFAllocator* CFAllocatorRef;

// Only the default allocator exists.
#define kCFAllocatorDefault ((CFAllocatorRef)0)

enum : CFStringEncoding { kCFStringEncodingUTF8 = 0x08000100 };
enum : CFComparisonResult {
  kCFCompareLessThan = -1,
  kCFCompareEqualTo = 0,
  kCFCompareGreaterThan = 1
};

// Null-tolerant only where noted; like the original, passing null elsewhere is a bug.
CFTypeRef CFRetain(CFTypeRef cf);
void CFRelease(CFTypeRef cf);
CFIndex CFGetRetainCount(CFTypeRef cf);
// Same type and same value. False when either is null.
Boolean CFEqual(CFTypeRef a, CFTypeRef b);
CFTypeID CFGetTypeID(CFTypeRef cf);
CFTypeID CFStringGetTypeID(void);
CFTypeID CFUUIDGetTypeID(void);

// Strings hold UTF-8 text; lengths are counted in UTF-16 units as in the original.
// Create returns null for invalid UTF-8 or an unsupported encoding.
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* text,
                                      CFStringEncoding encoding);
CFStringRef CFStringCreateWithBytes(CFAllocatorRef alloc, const UInt8* bytes, CFIndex length,
                                    CFStringEncoding encoding, Boolean external_representation);
// The interned constant for a literal; see CFSTR.
CFStringRef CFStringGetConstant(const char* text);
#define CFSTR(literal) CFStringGetConstant("" literal "")

CFIndex CFStringGetLength(CFStringRef s);
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
// Copies the text and a terminating zero; false (buffer untouched beyond size) when it does not
// fit.
Boolean CFStringGetCString(CFStringRef s, char* buffer, CFIndex buffer_size,
                           CFStringEncoding encoding);
// The string's own UTF-8 bytes, zero-terminated; valid while the string lives.
const char* CFStringGetCStringPtr(CFStringRef s, CFStringEncoding encoding);
// Byte-wise comparison of the UTF-8 text (options are ignored).
CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, UInt32 options);

typedef struct {
  UInt8 byte0, byte1, byte2, byte3, byte4, byte5, byte6, byte7;
  UInt8 byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15;
} CFUUIDBytes;

// Interned and immortal, like CFSTR strings.
CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef alloc, UInt8 b0, UInt8 b1, UInt8 b2,
                                         UInt8 b3, UInt8 b4, UInt8 b5, UInt8 b6, UInt8 b7, UInt8 b8,
                                         UInt8 b9, UInt8 b10, UInt8 b11, UInt8 b12, UInt8 b13,
                                         UInt8 b14, UInt8 b15);
CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef alloc, CFUUIDBytes bytes);
// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" in either case; null when malformed.
CFUUIDRef CFUUIDCreateFromString(CFAllocatorRef alloc, CFStringRef text);
// Upper-case canonical text.
CFStringRef CFUUIDCreateString(CFAllocatorRef alloc, CFUUIDRef uuid);
CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid);

} // extern "C"
