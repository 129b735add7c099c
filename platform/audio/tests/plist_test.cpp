/*
 * These tests feed the plist parser XML text and walk the result through the find, dict, array and
 * string accessors and the variant's alternatives. The first test reads the driver bundle's built
 * Info.plist from disk and checks the keys the bundle declares. The second checks value types,
 * entity and character references, and empty elements. The third checks that malformed input and
 * deep nesting make parse return an empty result.
 */
#include "platform/audio/plist.h"
#include "platform/audio/testing.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace hal::plist {
namespace {

TEST(Plist, ReadsTheBuiltBundleInfo) {
  std::ifstream in(testing::built_driver_bundle() + "/Contents/Info.plist");
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = parse(ss.str());
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->dict());
  const Value* version = v->find("CFBundleVersion");
  ASSERT_TRUE(version && version->string());
  // The installer compares this as a whole decimal number.
  EXPECT_FALSE(version->string()->empty());
  // For example "12" passes, while "1.2" fails because the first non-digit is found at index 1.
  EXPECT_EQ(version->string()->find_first_not_of("0123456789"), std::string::npos);
  const Value* types = v->find("CFPlugInTypes");
  ASSERT_TRUE(types && types->dict());
  const Value* ids = types->find("443ABAB8-E7B3-491A-B985-BEB9187030DB");
  ASSERT_TRUE(ids && ids->array() && ids->array()->size() == 1);
  // The factory's key is not fixed here: it is the single string held in the types entry's array.
  const Value* factory = v->find("CFPlugInFactories")->find(*(*ids->array())[0].string());
  ASSERT_TRUE(factory && factory->string());
  EXPECT_EQ(*factory->string(), "OrvaneAudioFactory");
}

TEST(Plist, ValuesAndEntities) {
  // The XML declaration and the comment ahead of the plist element have to be skipped.
  auto v = parse(R"(<?xml version="1.0"?><!-- c --><plist version="1.0"><dict>
      <key>a &amp; b</key><string>&lt;x&gt; &#233;&#x1F3A4;</string>
      <key>n</key><integer>-42</integer><key>r</key><real>0.5</real>
      <key>t</key><true/><key>e</key><string/><key>l</key><array><false/><dict/></array>
    </dict></plist>)");
  ASSERT_TRUE(v);
  // Decimal 233 is above 127, so it becomes two UTF-8 bytes; hex 1F3A4 is above FFFF, so it
  // becomes four.
  EXPECT_EQ(*v->find("a & b")->string(), "<x> \xC3\xA9\xF0\x9F\x8E\xA4");
  EXPECT_EQ(std::get<long long>(v->find("n")->v), -42);
  EXPECT_EQ(std::get<double>(v->find("r")->v), 0.5);
  EXPECT_TRUE(std::get<bool>(v->find("t")->v));
  // A self-closing string element gives an empty string, not a missing value.
  EXPECT_EQ(*v->find("e")->string(), "");
  EXPECT_EQ(v->find("l")->array()->size(), 2u);
}

TEST(Plist, RejectsMalformedText) {
  for (const char* bad :
       {"", "<plist>", "<plist><dict><key>a</key></dict></plist>",
        "<plist><dict><string>a</string></dict></plist>", "<plist><integer>1x</integer></plist>",
        "<plist><string>a &bogus; b</string></plist>", "<plist><string>a</string></plist> trailing",
        "<plist><array><string>a</string></plist>"}) {
    // In order, these are: empty input, an unclosed plist, a key with no value, a value with no
    // key, digits followed by junk, an unknown entity, text after the closing tag, and a
    // mismatched close.
    EXPECT_FALSE(parse(bad)) << bad;
  }
  // There are 1000 unclosed arrays, and parse must return empty for them.
  std::string deep = "<plist>";
  for (int i = 0; i < 1000; ++i) deep += "<array>";
  EXPECT_FALSE(parse(deep)) << "nesting is bounded";
}

} // namespace
} // namespace hal::plist
