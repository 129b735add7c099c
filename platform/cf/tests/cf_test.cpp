/*
 * Checks the CF string and UUID objects and the host clock through the public C calls only,
 * covering reference counts, interning and the manual clock mode.
 */
#include "platform/cf/cf.h"
#include "platform/cf/host_clock.h"

#include <cstring>
#include <gtest/gtest.h>

TEST(CFString, CreateCompareAndConvert) {
  // Ten bytes of UTF-8: three one-byte letters, a two-byte letter, a space and a four-byte
  // character, which come to 7 UTF-16 units.
  CFStringRef a = CFStringCreateWithCString(kCFAllocatorDefault, "caf\xC3\xA9 \xF0\x9F\x8E\xA4",
                                            kCFStringEncodingUTF8);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(CFStringGetLength(a), 7); // the emoji is two UTF-16 units
  EXPECT_EQ(CFGetRetainCount(a), 1);
  char buf[32];
  ASSERT_TRUE(CFStringGetCString(a, buf, sizeof buf, kCFStringEncodingUTF8));
  EXPECT_STREQ(buf, "caf\xC3\xA9 \xF0\x9F\x8E\xA4");
  // Needs 11 bytes: 10 of text and the zero.
  EXPECT_FALSE(CFStringGetCString(a, buf, 10, kCFStringEncodingUTF8));
  EXPECT_TRUE(CFStringGetCString(a, buf, 11, kCFStringEncodingUTF8));

  // Rebuilds the string from the first 10 bytes of buf, which hold the whole text, so the result
  // equals a by value.
  CFStringRef b = CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(buf), 10,
                                          kCFStringEncodingUTF8, false);
  EXPECT_TRUE(CFEqual(a, b));
  EXPECT_FALSE(CFEqual(a, CFSTR("caf")));
  EXPECT_FALSE(CFEqual(a, nullptr));
  CFRelease(b);
  CFRelease(a);
}

TEST(CFString, RejectsInvalidUtf8) {
  // Each input fails a different check in utf16_length: a truncated sequence, an overlong form, a
  // surrogate, a value above the limit, and a byte that starts no sequence.
  for (const char* bad : {"\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\xFF"})
    EXPECT_EQ(CFStringCreateWithCString(nullptr, bad, kCFStringEncodingUTF8), nullptr) << bad;
}

TEST(CFString, ConstantsAreInternedAndImmortal) {
  CFStringRef k = CFSTR("nl.example");
  EXPECT_EQ(k, CFSTR("nl.example"));
  // Releasing more times than retained must leave the interned object alive and still readable.
  for (int i = 0; i < 5; ++i) CFRelease(k);
  CFRetain(k);
  EXPECT_STREQ(CFStringGetCStringPtr(k, kCFStringEncodingUTF8), "nl.example");
}

TEST(CFString, RetainReleaseCounts) {
  CFStringRef s = CFStringCreateWithCString(nullptr, "x", kCFStringEncodingUTF8);
  CFRetain(s);
  EXPECT_EQ(CFGetRetainCount(s), 2);
  CFRelease(s);
  EXPECT_EQ(CFGetRetainCount(s), 1);
  CFRelease(s); // freed; ASan would report a leak otherwise
}

TEST(CFUUID, BytesStringsAndEquality) {
  CFUUIDRef k =
      CFUUIDGetConstantUUIDWithBytes(nullptr, 0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9,
                                     0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB);
  // Lower-case text parses to the same bytes as the constant, because the hex parser accepts
  // either case.
  CFUUIDRef parsed = CFUUIDCreateFromString(nullptr, CFSTR("443abab8-e7b3-491a-b985-beb9187030db"));
  ASSERT_NE(parsed, nullptr);
  EXPECT_TRUE(CFEqual(k, parsed));
  CFStringRef text = CFUUIDCreateString(nullptr, parsed);
  EXPECT_TRUE(CFEqual(text, CFSTR("443ABAB8-E7B3-491A-B985-BEB9187030DB")));
  CFUUIDRef copy = CFUUIDCreateFromUUIDBytes(nullptr, CFUUIDGetUUIDBytes(k));
  EXPECT_TRUE(CFEqual(copy, k));
  EXPECT_FALSE(CFEqual(copy, text)); // another type
  for (const char* bad :
       {"", "443ABAB8-E7B3-491A-B985-BEB9187030D", "443ABAB8xE7B3-491A-B985-BEB9187030DB",
        "G43ABAB8-E7B3-491A-B985-BEB9187030DB"}) {
    CFStringRef s = CFStringCreateWithCString(nullptr, bad, kCFStringEncodingUTF8);
    EXPECT_EQ(CFUUIDCreateFromString(nullptr, s), nullptr) << bad;
    // Every bad text is valid UTF-8, so s is non-null here and must be released.
    CFRelease(s);
  }
  CFRelease(copy);
  CFRelease(text);
  CFRelease(parsed);
}

TEST(HostClock, ManualAndRealTime) {
  mach_timebase_info_data_t tb{};
  EXPECT_EQ(mach_timebase_info(&tb), 0);
  EXPECT_GT(tb.numer, 0u);
  EXPECT_GT(tb.denom, 0u);
  uint64_t a = mach_absolute_time();
  EXPECT_GE(mach_absolute_time(), a);
  // The clock stays manual until HostClockSetRealTime at the end of the test, because the mode
  // affects the whole process.
  HostClockSetManual(1000);
  EXPECT_TRUE(HostClockIsManual());
  EXPECT_EQ(mach_absolute_time(), 1000u);
  HostClockAdvanceManual(234);
  EXPECT_EQ(mach_absolute_time(), 1234u);
  HostClockSetRealTime();
  EXPECT_GE(mach_absolute_time(), a);
}
