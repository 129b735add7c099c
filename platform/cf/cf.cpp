/*
 * Implements the C interface from cf.h over two heap structs, a UTF-8 string and a 16-byte UUID.
 * Each begins with an Object header that holds an atomic reference count and a type tag. Create
 * calls return objects with a count of 1, and CFRelease deletes them when the count reaches zero,
 * choosing which struct to delete by the tag. CFSTR constants and constant UUIDs are interned in
 * per-kind maps guarded by one shared mutex and carry the immortal count, so they are never freed.
 * A string's UTF-16 length is computed once, at creation, by the same validator that rejects
 * malformed UTF-8.
 */
#include "platform/cf/cf.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

enum TypeId : CFTypeID { kStringType = 7, kUUIDType = 29 };

// Interned objects carry this count; retain and release leave them alone.
constexpr long kImmortal = -1;

// Both object structs start with this header. refs is kImmortal for interned objects; otherwise it
// is the live count, starting at 1.
struct Object {
  std::atomic<long> refs;
  CFTypeID type;
};

} // namespace

struct OrvaneCFString {
  Object base;
  std::string utf8;
  // Cached at creation, so CFStringGetLength does not rescan utf8.
  CFIndex utf16_length;
};

struct OrvaneCFUUID {
  Object base;
  CFUUIDBytes bytes;
};

namespace {

// Reads the Object header at the start of any object. The cast drops const so that counts can
// change through const refs.
Object* object_of(CFTypeRef cf) { return const_cast<Object*>(static_cast<const Object*>(cf)); }

// Length in UTF-16 units, or -1 when the bytes are not valid UTF-8.
CFIndex utf16_length(const unsigned char* p, size_t n) {
  CFIndex units = 0;
  size_t i = 0;
  // Each step decodes one sequence: the lead byte gives the number of continuation bytes and the
  // top bits of the code point. Example: bytes C3 A9 give extra 1 and cp 0x03, then (0x03 << 6) |
  // 0x29 = 0xE9, which passes the 0x80 minimum and counts as one unit.
  while (i < n) {
    unsigned char c = p[i];
    size_t extra;
    uint32_t cp;
    if (c < 0x80) {
      extra = 0;
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return -1;
    }
    // Rejects a sequence cut off by the end of the input before its continuation bytes are read.
    if (i + extra >= n) return -1;
    for (size_t k = 1; k <= extra; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return -1;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms (a value that fits a shorter sequence), values above 0x10FFFF and
    // surrogate halves. Code points from 0x10000 up count as two UTF-16 units.
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    units += cp >= 0x10000 ? 2 : 1;
    i += extra + 1;
  }
  return units;
}

// Returns null and allocates nothing when the bytes are not valid UTF-8. refs is 1 for created
// strings and kImmortal for interned ones.
OrvaneCFString* make_string(const char* bytes, size_t n, long refs) {
  CFIndex units = utf16_length(reinterpret_cast<const unsigned char*>(bytes), n);
  if (units < 0) return nullptr;
  auto* s = new OrvaneCFString{{{refs}, kStringType}, std::string(bytes, n), units};
  return s;
}

// One mutex serializes both intern tables, the string table and the UUID table.
std::mutex& intern_mutex() {
  static std::mutex mu;
  return mu;
}

} // namespace

extern "C" {

CFTypeRef CFRetain(CFTypeRef cf) {
  if (!cf) return cf;
  Object* o = object_of(cf);
  // Immortal objects are skipped so that their count stays at kImmortal.
  if (o->refs.load(std::memory_order_relaxed) != kImmortal)
    o->refs.fetch_add(1, std::memory_order_relaxed);
  return cf;
}

void CFRelease(CFTypeRef cf) {
  if (!cf) return;
  Object* o = object_of(cf);
  if (o->refs.load(std::memory_order_relaxed) == kImmortal) return;
  // fetch_sub returns the old value, so only the release that takes the count from 1 to 0 deletes
  // the object. acq_rel orders other threads' earlier uses before the delete.
  if (o->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Any tag other than the string type is deleted as a UUID.
  if (o->type == kStringType)
    delete static_cast<const OrvaneCFString*>(cf);
  else
    delete static_cast<const OrvaneCFUUID*>(cf);
}

CFIndex CFGetRetainCount(CFTypeRef cf) {
  if (!cf) return 0;
  long refs = object_of(cf)->refs.load(std::memory_order_relaxed);
  // Immortal objects report a fixed large count rather than -1.
  return refs == kImmortal ? 0x7FFFFFFF : refs;
}

CFTypeID CFGetTypeID(CFTypeRef cf) { return cf ? object_of(cf)->type : 0; }
CFTypeID CFStringGetTypeID(void) { return kStringType; }
CFTypeID CFUUIDGetTypeID(void) { return kUUIDType; }

Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
  if (!a || !b) return false;
  if (a == b) return true;
  // Objects with different tags are never equal, so a string and a UUID whose bytes match compare
  // false.
  if (CFGetTypeID(a) != CFGetTypeID(b)) return false;
  if (CFGetTypeID(a) == kStringType)
    return static_cast<CFStringRef>(a)->utf8 == static_cast<CFStringRef>(b)->utf8;
  return std::memcmp(&static_cast<CFUUIDRef>(a)->bytes, &static_cast<CFUUIDRef>(b)->bytes, 16) == 0;
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding encoding) {
  if (!text || encoding != kCFStringEncodingUTF8) return nullptr;
  return make_string(text, std::strlen(text), 1);
}

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex length,
                                    CFStringEncoding encoding, Boolean) {
  // A null pointer is accepted only with length 0, which makes an empty string. The trailing
  // Boolean is ignored.
  if ((!bytes && length > 0) || length < 0 || encoding != kCFStringEncodingUTF8) return nullptr;
  return make_string(reinterpret_cast<const char*>(bytes), size_t(length), 1);
}

CFStringRef CFStringGetConstant(const char* text) {
  // Allocated once and never freed, so interned strings outlive static destruction. Keys are the
  // caller's text, so repeated CFSTR calls with the same literal return the same pointer.
  static auto* table = new std::map<std::string, OrvaneCFString*>;
  std::lock_guard lock(intern_mutex());
  auto it = table->find(text);
  if (it != table->end()) return it->second;
  OrvaneCFString* s = make_string(text, std::strlen(text), kImmortal);
  // Text that is not valid UTF-8 is interned as an empty immortal string under its own key, so
  // this call does not return null for it.
  if (!s) s = make_string("", 0, kImmortal);
  table->emplace(text, s);
  return s;
}

CFIndex CFStringGetLength(CFStringRef s) { return s ? s->utf16_length : 0; }

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
  if (encoding != kCFStringEncodingUTF8 || length < 0) return -1;
  // Three bytes per UTF-16 unit bounds every case: a surrogate pair is two units but only four
  // UTF-8 bytes. No room for a terminating zero is included.
  return length * 3;
}

Boolean CFStringGetCString(CFStringRef s, char* buffer, CFIndex buffer_size,
                           CFStringEncoding encoding) {
  if (!s || !buffer || encoding != kCFStringEncodingUTF8) return false;
  // The buffer must hold the text plus its zero. For 10 bytes of text, a size of 11 is needed, and
  // a size of 10 fails with nothing copied.
  if (buffer_size < 0 || size_t(buffer_size) < s->utf8.size() + 1) return false;
  std::memcpy(buffer, s->utf8.c_str(), s->utf8.size() + 1);
  return true;
}

const char* CFStringGetCStringPtr(CFStringRef s, CFStringEncoding encoding) {
  if (!s || encoding != kCFStringEncodingUTF8) return nullptr;
  // Points into the string's own storage, so it stays valid only until the string is freed.
  return s->utf8.c_str();
}

CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, UInt32) {
  int c = a->utf8.compare(b->utf8);
  return c < 0 ? kCFCompareLessThan : c > 0 ? kCFCompareGreaterThan : kCFCompareEqualTo;
}

CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef, UInt8 b0, UInt8 b1, UInt8 b2, UInt8 b3,
                                         UInt8 b4, UInt8 b5, UInt8 b6, UInt8 b7, UInt8 b8, UInt8 b9,
                                         UInt8 b10, UInt8 b11, UInt8 b12, UInt8 b13, UInt8 b14,
                                         UInt8 b15) {
  // Keyed by the 16 raw bytes, so equal bytes always yield one shared immortal object. The lock is
  // the same one the string table uses.
  static auto* table = new std::map<std::string, OrvaneCFUUID*>;
  CFUUIDBytes bytes{b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15};
  std::string key(reinterpret_cast<const char*>(&bytes), sizeof bytes);
  std::lock_guard lock(intern_mutex());
  auto it = table->find(key);
  if (it != table->end()) return it->second;
  auto* u = new OrvaneCFUUID{{{kImmortal}, kUUIDType}, bytes};
  table->emplace(key, u);
  return u;
}

CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef, CFUUIDBytes bytes) {
  return new OrvaneCFUUID{{{1}, kUUIDType}, bytes};
}

CFUUIDRef CFUUIDCreateFromString(CFAllocatorRef, CFStringRef text) {
  if (!text || CFGetTypeID(text) != kStringType) return nullptr;
  const std::string& s = text->utf8;
  if (s.size() != 36) return nullptr;
  UInt8 raw[16];
  size_t out = 0;
  // Dashes must sit at offsets 8, 13, 18 and 23. Every other pair of characters becomes one byte,
  // high digit first, so "44" becomes 0x44, and the 32 digits fill raw exactly.
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return nullptr;
      ++i;
      continue;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = hex(s[i]), lo = hex(s[i + 1]);
    if (hi < 0 || lo < 0) return nullptr;
    raw[out++] = UInt8(hi * 16 + lo);
    i += 2;
  }
  CFUUIDBytes bytes;
  std::memcpy(&bytes, raw, 16);
  return CFUUIDCreateFromUUIDBytes(nullptr, bytes);
}

CFStringRef CFUUIDCreateString(CFAllocatorRef, CFUUIDRef uuid) {
  if (!uuid) return nullptr;
  // Reads the 16 consecutive byte fields as an array, starting at byte0.
  const UInt8* b = &uuid->bytes.byte0;
  // Holds 36 characters of text plus the terminating zero.
  char text[37];
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return make_string(text, 36, 1);
}

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid) {
  // A null UUID yields value-initialized bytes.
  if (!uuid) return CFUUIDBytes{};
  return uuid->bytes;
}

} // extern "C"
